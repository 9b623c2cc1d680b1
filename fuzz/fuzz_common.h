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

// A private folder, removed at exit, which is also made the working
// directory: inputs are named relative to it, so that a name derived by
// upper-casing the whole path (the BLD descriptor) stays inside it. Kept in a
// plain array: the exit handler runs after static strings are destroyed.
inline const char* Folder() {
    static char dir[] = "/tmp/kadrix-fuzz-XXXXXX";
    static bool made = [] {
        if (!mkdtemp(dir) || chdir(dir) != 0) abort();
        atexit([] {
            if (chdir("/") != 0) {
            }
            std::string cmd = std::string("rm -rf '") + dir + "'";
            if (system(cmd.c_str()) != 0) {
            }
        });
        return true;
    }();
    (void)made;
    return dir;
}

// Writes the bytes to `name` in Folder() and returns the name.
inline std::string WriteInput(const std::string& name, const uint8_t* data, size_t size) {
    Folder();
    FILE* f = fopen(name.c_str(), "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
    return name;
}

}  // namespace fuzz

#endif
