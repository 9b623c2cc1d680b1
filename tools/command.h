// A command of the kadrix tool is one record: its name, its help, the
// options it takes and the function that runs it. The parser, `--help`, the
// manual page and the tests all read these records, so what a command
// accepts and what its help says cannot part.
#ifndef KADRIX_TOOL_COMMAND_H
#define KADRIX_TOOL_COMMAND_H

#include <set>
#include <string>
#include <vector>

#include "args.h"

namespace cli {

struct Option {
    const char* flag;  // "-o, --output OUT": its names, then the word of its value if it takes one
    const char* text;
};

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
// The option names of a command as its record lists them, the only list the
// parser knows: an entry "-o, --output OUT" gives -o and --output, which take
// a value because a word follows the last name; "--json" takes none.
void OptionNames(const Command& command, std::set<std::string>* valued, std::set<std::string>* flags);

// The tool's command line: --legacy, --help, --version, --man or a command.
int Main(int argc, char** argv);
// Runs one command line of the tool in this process (words[0] is the command,
// "convert" for instance), as if typed; throws what the command throws.
int RunCommand(const std::vector<std::string>& words);

}  // namespace cli

#endif
