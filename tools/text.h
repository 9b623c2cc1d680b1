// Numbers and page ranges read from the command line, and JSON written out.
#ifndef KADRIX_TOOL_TEXT_H
#define KADRIX_TOOL_TEXT_H

#include <string>

namespace cli {

bool ParseInt(const std::string& text, long long* value);
// "A:B" (both included), "A:", ":B" or "A" into pages within [0, pages).
void ParseRange(const std::string& text, int pages, int* first, int* last, const std::string& command,
                const std::string& file);

std::string JsonString(const std::string& s);
std::string JsonNumber(double v);

}  // namespace cli

#endif
