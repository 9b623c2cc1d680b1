// The command line of one command, parsed by the options its record lists.
#ifndef KADRIX_TOOL_ARGS_H
#define KADRIX_TOOL_ARGS_H

#include <map>
#include <set>
#include <string>
#include <vector>

namespace cli {

// Parsed command line of one command: positional arguments and options.
struct Args {
    std::string command;
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;  // options with a value
    std::set<std::string> flags;                // options without one

    bool Has(const std::string& f) const { return flags.count(f) != 0; }
    bool Value(const std::string& name, std::string* v) const {
        auto it = values.find(name);
        if (it == values.end()) return false;
        *v = it->second;
        return true;
    }
    // The number of option `name`, `fallback` when it is not given; wrong
    // usage outside [min, max].
    long long Int(const std::string& name, long long fallback, long long min, long long max) const;
    double Number(const std::string& name, double fallback, double min, double max) const;
};

// Takes the words after the command's name: `valued` options take the next
// word (or "=VALUE", or "-j8"), `flags` none; anything else that starts with
// a dash is wrong usage, and "--" ends the options.
Args Parse(const std::string& command, int argc, char** argv, const std::set<std::string>& valued,
           const std::set<std::string>& flags);
// Wrong usage unless `min` to `max` positional arguments were given.
void Arity(const Args& a, size_t min, size_t max);
// A page number from the command line; wrong usage for anything else.
int PageArgument(const Args& a, const std::string& text);

}  // namespace cli

#endif
