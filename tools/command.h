// A command of the kadrix tool is one record: its name, its help, the
// options it takes and the function that runs it. The parser, `--help`, the
// manual page and the tests all read these records, so what a command
// accepts and what its help says cannot part.
#ifndef KADRIX_TOOL_COMMAND_H
#define KADRIX_TOOL_COMMAND_H

#include <string>
#include <vector>

#include "args.h"

namespace cli {

// What an option takes after its name.
enum class Arg {
    None,     // nothing: a flag such as --json
    Text,     // a word the command reads itself (--to EXT, --crop X,Y,W,H)
    Integer,  // a whole number from `min` to `max`
    Number,   // a decimal number from `min` to `max`
};

// One option of a command: its names, the word its help shows for its
// value, its help, what it takes and, where the command has one, the value
// it stands for when it is not given (the help says it).
struct Option {
    const char* names;        // "-o, --output"
    const char* value;        // "OUT"; null for a flag
    const char* text;
    Arg arg = Arg::None;
    double min = 0, max = 0;  // Integer and Number
    bool hasFallback = false;
    long long fallback = 0;   // Integer

    // The value when the option is not given.
    Option Default(long long given) const;
    // "-o, --output OUT", as the help lists it.
    std::string Shown() const;
    // The help, with the default where there is one.
    std::string Help() const;
    // "-o" and "--output".
    std::vector<std::string> Names() const;
};

Option Flag(const char* names, const char* text);
Option Text(const char* names, const char* value, const char* text);
Option Integer(const char* names, const char* value, long long min, long long max, const char* text);
Option Number(const char* names, const char* value, double min, double max, const char* text);

struct Command {
    const char* name;
    const char* synopsis;     // arguments after "kadrix NAME"
    const char* summary;      // one line
    const char* description;  // paragraphs separated by blank lines
    std::vector<Option> options;
    std::vector<const char*> examples;
    int (*run)(const Args&);
};

// Every command, in the order of the help (commands/commands.def).
const std::vector<const Command*>& Commands();
const Command* FindCommand(const std::string& name);
// The option of `command` that has the name `name`, or null.
const Option* FindOption(const Command& command, const std::string& name);

// The tool's command line: --legacy, --help, --version, --man or a command.
int Main(int argc, char** argv);
// Runs one command line of the tool in this process (words[0] is the command,
// "convert" for instance), as if typed; throws what the command throws.
int RunCommand(const std::vector<std::string>& words);

}  // namespace cli

#endif
