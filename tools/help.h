// The help of the tool and of each command, rendered from the records of the
// commands: `--help` prints it and `--man` turns the same text into the
// kadrix(1) manual page.
#ifndef KADRIX_TOOL_HELP_H
#define KADRIX_TOOL_HELP_H

#include <string>

#include "command.h"

namespace cli {

std::string ToolHelp();
std::string CommandHelpText(const Command& c);
std::string ManPage();

}  // namespace cli

#endif
