// The MPEG decoder in its three modes: header, count, page, with buffers of
// exactly the delivered size (the probe the hostile-stream tests use).
#include "Kadrix.h"
#include "fuzz_common.h"
#include "probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    probe::RunMpeg(fuzz::WriteInput("input.mpg", data, size));
    return 0;
}
