// The one text of the tool's help: `--help` prints it and `--man` turns the
// same text into the kadrix(1) manual page.
#ifndef KADRIX_TOOL_HELP_H
#define KADRIX_TOOL_HELP_H

#include <set>
#include <string>
#include <vector>

namespace cli {

struct Option {
    const char* flag;
    const char* text;
};

struct CommandHelp {
    const char* name;
    const char* synopsis;     // arguments after "kadrix NAME"
    const char* summary;      // one line
    const char* description;  // paragraphs separated by blank lines
    std::vector<Option> options;
    std::vector<const char*> examples;
};

const std::vector<CommandHelp>& Commands();
const CommandHelp* FindCommand(const std::string& name);
// The option names of a command as its help lists them, the only list the
// parser knows: an entry "-o, --output OUT" gives -o and --output, which take
// a value because a word follows the last name; "--json" takes none.
void OptionNames(const CommandHelp& command, std::set<std::string>* valued, std::set<std::string>* flags);
std::string ToolHelp();
std::string CommandHelpText(const CommandHelp& c);
std::string ManPage();

}  // namespace cli

#endif
