// The one text of the tool's help: `--help` prints it and `--man` turns the
// same text into the kadrix(1) manual page.
#ifndef KADRIX_TOOL_HELP_H
#define KADRIX_TOOL_HELP_H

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
std::string ToolHelp();
std::string CommandHelpText(const CommandHelp& c);
std::string ManPage();

}  // namespace cli

#endif
