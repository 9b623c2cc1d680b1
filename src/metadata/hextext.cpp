// Numbers as fixed-width decimal or hexadecimal text and back. The readers
// take exactly their number of characters: no terminator, space or sign.
#include <cstdio>

#include "Kadrix.h"

namespace {

// Digits first to last, most significant first; non-digits count as -1
// (wrapping), which callers do not pass.
uint32_t HexDigits(const char* s, int count) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i) v = v * 16 + static_cast<uint32_t>(hex(s[i]));
    return v;
}

}  // namespace

KADRIX_API int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

KADRIX_API unsigned char dec2c(char* s) {
    if (!s) return 0;
    return static_cast<unsigned char>(10 * (s[0] - '0') + (s[1] - '0'));
}

KADRIX_API unsigned char hex2c(char* s) { return s ? static_cast<unsigned char>(HexDigits(s, 2)) : 0; }
KADRIX_API unsigned short hex2s(char* s) { return s ? static_cast<unsigned short>(HexDigits(s, 4)) : 0; }
KADRIX_API unsigned int hex2i(char* s) { return s ? HexDigits(s, 8) : 0; }

// The writers need room for 3, 5 and 9 bytes.
KADRIX_API int c2hex(unsigned char v, char* text) { return text ? sprintf(text, "%02X", v) : 0; }
KADRIX_API int s2hex(unsigned short v, char* text) { return text ? sprintf(text, "%02X", v) : 0; }
KADRIX_API int i2hex(unsigned int v, char* text) { return text ? sprintf(text, "%04X", v) : 0; }
