// One harness per file type: the input is stored under the type's extension
// and read through the public interface as an application would, with the
// same probe that the hostile-file tests use.
#include <cstring>

#include "Kadrix.h"
#include "fuzz_common.h"
#include "probe.h"

#ifndef FUZZ_EXT
#error "FUZZ_EXT names the file extension, e.g. \".bmp\""
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string ext = FUZZ_EXT;
    if (ext == ".bld") {
        // A sequence is two files: the descriptor text, a NUL, the frames.
        const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
        size_t text = nul ? static_cast<size_t>(nul - data) : size;
        fuzz::WriteInput("INPUT.DSC", data, text);
        fuzz::WriteInput("input.bld", nul ? nul + 1 : data + size, nul ? size - text - 1 : 0);
    } else {
        fuzz::WriteInput("input" + ext, data, size);
    }
    probe::Run("input" + ext, ext);
    // A recording whose count disagrees with its length is mended and read again.
    int counted = 0, whole = 0;
    const std::string path = "input" + ext;
    if (CheckGFilePages(path.c_str(), &counted, &whole) == 0 && counted != whole &&
        RepairGFilePages(path.c_str(), &counted, &whole) == 0)
        probe::Run(path, ext);
    return 0;
}
