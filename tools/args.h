// The command line of one command, parsed by the options its record lists.
#ifndef KADRIX_TOOL_ARGS_H
#define KADRIX_TOOL_ARGS_H

#include <map>
#include <set>
#include <string>
#include <vector>

namespace cli {

struct Command;
struct Option;

// Parsed command line of one command: positional arguments and options.
struct Args {
    std::string command;
    const Command* record = nullptr;  // whose options these are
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
    // The number given to option `name`, checked against the range its
    // record gives (wrong usage outside it); `absent`, or the record's
    // default, when the option is not given.
    long long Int(const std::string& name) const;
    long long Int(const std::string& name, long long absent) const;
    double Number(const std::string& name, double absent) const;

private:
    const Option& Record(const std::string& name) const;
};

// Takes the words after the command's name with the options `command`
// lists: one that takes a value takes the next word (or "=VALUE", or
// "-j8"), a flag none; any other word that starts with a dash is wrong
// usage, and "--" ends the options.
Args Parse(const Command& command, int argc, char** argv);
// Wrong usage unless `min` to `max` positional arguments were given.
void Arity(const Args& a, size_t min, size_t max);
// A page number from the command line; wrong usage for anything else.
int PageArgument(const Args& a, const std::string& text);

}  // namespace cli

#endif
