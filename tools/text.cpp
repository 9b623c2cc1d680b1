// Numbers and ranges from the command line, JSON for scripts.
#include "text.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "errors.h"

namespace cli {

// --- text ---

// Decimal only: frame numbers copied from names like shot_000100 keep their value, and a leading
// zero never switches to octal.
bool ParseInt(const std::string& text, long long* value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text.c_str(), &end, 10);
    if (errno != 0 || !end || *end != '\0' || isspace(static_cast<unsigned char>(text[0]))) return false;
    *value = v;
    return true;
}

void ParseRange(const std::string& text, int pages, int* first, int* last, const std::string& command,
                const std::string& file) {
    size_t colon = text.find(':');
    std::string a = colon == std::string::npos ? text : text.substr(0, colon);
    std::string b = colon == std::string::npos ? text : text.substr(colon + 1);
    long long from = 0, to = pages - 1;
    if (!a.empty() && (!ParseInt(a, &from) || from < 0))
        BadUsage("--pages " + text + ": expected A:B with page numbers from 0", command);
    if (!b.empty() && (!ParseInt(b, &to) || to < 0))
        BadUsage("--pages " + text + ": expected A:B with page numbers from 0", command);
    if (to < from) BadUsage("--pages " + text + ": the last page comes before the first", command);
    if (from >= pages)
        Fail(file + ": page " + std::to_string(from) + " is beyond the last page (" + std::to_string(pages - 1) + ")");
    if (to >= pages)
        Fail(file + ": page " + std::to_string(to) + " is beyond the last page (" + std::to_string(pages - 1) + ")");
    *first = static_cast<int>(from);
    *last = static_cast<int>(to);
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c >= 0x7f) {
                    // Bytes of a record are not UTF-8 text: keep them visible and valid.
                    char buf[8];
                    snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string JsonNumber(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[32];
    snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

}  // namespace cli
