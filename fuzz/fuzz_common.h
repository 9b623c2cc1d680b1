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

// A private folder, removed at exit. Kept in a plain array: the exit
// handler runs after static strings are destroyed.
inline const char* Folder() {
    static char dir[] = "/tmp/kadrix-fuzz-XXXXXX";
    static bool made = [] {
        if (!mkdtemp(dir)) abort();
        atexit([] {
            std::string cmd = std::string("rm -rf '") + dir + "'";
            if (system(cmd.c_str()) != 0) {
            }
        });
        return true;
    }();
    (void)made;
    return dir;
}

// Writes the input to Folder()/name and returns the path.
inline std::string WriteInput(const std::string& name, const uint8_t* data, size_t size) {
    std::string path = std::string(Folder()) + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
    return path;
}

}  // namespace fuzz

#endif
