// The BLD sequence descriptor reader on arbitrary text.
#include "Kadrix.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::WriteInput("SEQ.DSC", data, size);
    _DSC_DESCR descr{};
    ReadDSCFile(path.c_str(), &descr);
    return 0;
}
