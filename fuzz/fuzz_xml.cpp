// The series XML reader on arbitrary text, for a few frame numbers.
#include "Kadrix.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::WriteInput("series.xml", data, size);
    BORDER_DATA record;
    for (int frame : {0, 1, 7}) ReadBorderDataFromXml(path.c_str(), frame, &record, sizeof record);
    return 0;
}
