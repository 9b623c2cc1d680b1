// Shared by the harnesses: each input becomes a file in a private folder,
// because the library's readers take paths.
#ifndef KADRIX_FUZZ_COMMON_H
#define KADRIX_FUZZ_COMMON_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

inline const std::string& Folder() {
    static const std::string dir = [] {
        char templ[] = "/tmp/kadrix-fuzz-XXXXXX";
        if (!mkdtemp(templ)) abort();
        std::string d = templ;
        atexit([] {
            std::string cmd = "rm -rf '" + Folder() + "'";
            if (system(cmd.c_str()) != 0) {
            }
        });
        return d;
    }();
    return dir;
}

// Writes the input to Folder()/name and returns the path.
inline std::string WriteInput(const std::string& name, const uint8_t* data, size_t size) {
    std::string path = Folder() + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
    return path;
}

}  // namespace fuzz

#endif
