// The records of the commands, one in each file of this folder.
#ifndef KADRIX_TOOL_COMMANDS_H
#define KADRIX_TOOL_COMMANDS_H

#include "command.h"

namespace cli {
namespace commands {

#define KADRIX_COMMAND(name) extern const Command name;
#include "commands.def"
#undef KADRIX_COMMAND

}  // namespace commands
}  // namespace cli

#endif
