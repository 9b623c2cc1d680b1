#include "args.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "command.h"
#include "errors.h"
#include "text.h"

namespace cli {

const Option& Args::Record(const std::string& name) const {
    const Option* option = record ? FindOption(*record, name) : nullptr;
    // A command asks only for what its record lists: anything else is a
    // slip in the tool, not in the user's command line.
    if (!option) throw std::logic_error("kadrix " + command + " reads " + name + ", which its record does not list");
    return *option;
}

long long Args::Int(const std::string& name) const {
    const Option& option = Record(name);
    if (!option.hasFallback && !values.count(name))
        throw std::logic_error("kadrix " + command + " reads " + name + ", which has no default");
    return Int(name, option.fallback);
}

long long Args::Int(const std::string& name, long long absent) const {
    const Option& option = Record(name);
    std::string v;
    if (!Value(name, &v)) return absent;
    const long long min = static_cast<long long>(option.min), max = static_cast<long long>(option.max);
    long long n;
    if (!ParseInt(v, &n) || n < min || n > max)
        BadUsage(name + " " + v + ": expected a number from " + std::to_string(min) + " to " + std::to_string(max),
                 command);
    return n;
}

double Args::Number(const std::string& name, double absent) const {
    const Option& option = Record(name);
    std::string v;
    if (!Value(name, &v)) return absent;
    char* end = nullptr;
    const double n = strtod(v.c_str(), &end);
    if (v.empty() || *end || !std::isfinite(n) || n < option.min || n > option.max)
        BadUsage(name + " " + v + ": expected a number from " + JsonNumber(option.min) + " to " +
                     JsonNumber(option.max),
                 command);
    return n;
}

Args Parse(const Command& record, int argc, char** argv) {
    std::set<std::string> valued, flags;
    for (const Option& o : record.options)
        for (const std::string& n : o.Names()) (o.arg == Arg::None ? flags : valued).insert(n);
    const std::string command = record.name;
    Args a;
    a.command = command;
    a.record = &record;
    bool options = true;
    for (int i = 0; i < argc; ++i) {
        std::string s = argv[i];
        if (options && s == "--") {
            options = false;
        } else if (options && s.size() > 1 && s[0] == '-' && !isdigit(static_cast<unsigned char>(s[1]))) {
            std::string name = s, value;
            size_t eq = s.find('=');
            bool inlineValue = s.compare(0, 2, "--") == 0 && eq != std::string::npos;
            if (inlineValue) {
                name = s.substr(0, eq);
                value = s.substr(eq + 1);
            } else if (s[1] != '-' && s.size() > 2 && valued.count(s.substr(0, 2))) {
                name = s.substr(0, 2);  // -j8
                value = s.substr(2);
                inlineValue = true;
            }
            if (valued.count(name)) {
                if (!inlineValue) {
                    if (i + 1 >= argc) BadUsage(name + " needs a value", command);
                    value = argv[++i];
                }
                a.values[name] = value;
            } else if (flags.count(name) && !inlineValue) {
                a.flags.insert(name);
            } else {
                BadUsage("unknown option " + s, command);
            }
        } else {
            a.positional.push_back(s);
        }
    }
    return a;
}

void Arity(const Args& a, size_t min, size_t max) {
    if (a.positional.size() < min) BadUsage("missing arguments", a.command);
    if (a.positional.size() > max) BadUsage("too many arguments: " + a.positional[max], a.command);
}

int PageArgument(const Args& a, const std::string& text) {
    long long n;
    if (!ParseInt(text, &n) || n < 0 || n > 0x7fffffff)
        BadUsage("page " + text + ": expected a page number from 0", a.command);
    return static_cast<int>(n);
}

}  // namespace cli
