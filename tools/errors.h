// How a command of the kadrix tool ends other than by success: each kind of
// end is an exception that main() turns into one line on standard error and
// the exit status of its kind.
#ifndef KADRIX_TOOL_ERRORS_H
#define KADRIX_TOOL_ERRORS_H

#include <string>

namespace cli {

// A failed operation: exit status 1. The text names the file and what is wrong.
struct Failure {
    std::string message;
};

// Wrong usage: exit status 2.
struct Usage {
    std::string message;
    std::string command;  // whose --help to point at; empty for the tool itself
};

// A command stopped by SIGINT or SIGTERM: exit status 130. The text says
// what the output holds.
struct Interrupted {
    std::string message;
};

[[noreturn]] inline void Fail(const std::string& message) { throw Failure{message}; }
[[noreturn]] inline void BadUsage(const std::string& message, const std::string& command = "") {
    throw Usage{message, command};
}

}  // namespace cli

#endif
