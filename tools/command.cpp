// The tool's command line, dispatched to the records of the commands.
#include "command.h"

#include <cstdio>
#include <cstring>

#include "Kadrix.h"
#include "commands/commands.h"
#include "errors.h"
#include "help.h"

namespace cli {

const std::vector<const Command*>& Commands() {
    static const std::vector<const Command*> all = {
#define KADRIX_COMMAND(name) &commands::name,
#include "commands/commands.def"
#undef KADRIX_COMMAND
    };
    return all;
}

const Command* FindCommand(const std::string& name) {
    for (const Command* c : Commands())
        if (name == c->name) return c;
    return nullptr;
}

Option Option::Default(long long given) const {
    Option o = *this;
    o.hasFallback = true;
    o.fallback = given;
    return o;
}

std::string Option::Shown() const { return std::string(names) + (value ? std::string(" ") + value : ""); }

std::string Option::Help() const {
    std::string help = text;
    if (!hasFallback) return help;
    if (!help.empty() && help.back() == '.') help.pop_back();
    return help + " (default " + std::to_string(fallback) + ").";
}

std::vector<std::string> Option::Names() const {
    std::vector<std::string> out;
    const std::string all = names;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find(", ", pos);
        if (end == std::string::npos) end = all.size();
        out.push_back(all.substr(pos, end - pos));
        pos = end + 2;
    }
    return out;
}

Option Flag(const char* names, const char* text) { return Option{names, nullptr, text}; }

Option Text(const char* names, const char* value, const char* text) {
    Option o{names, value, text};
    o.arg = Arg::Text;
    return o;
}

Option Integer(const char* names, const char* value, long long min, long long max, const char* text) {
    Option o{names, value, text};
    o.arg = Arg::Integer;
    o.min = static_cast<double>(min);
    o.max = static_cast<double>(max);
    return o;
}

Option Number(const char* names, const char* value, double min, double max, const char* text) {
    Option o{names, value, text};
    o.arg = Arg::Number;
    o.min = min;
    o.max = max;
    return o;
}

const Option* FindOption(const Command& command, const std::string& name) {
    for (const Option& o : command.options)
        for (const std::string& n : o.Names())
            if (n == name) return &o;
    return nullptr;
}

int Main(int argc, char** argv) {
    // The tool follows the format standards; --legacy, before the command,
    // selects the layouts of the camera's stored files.
    int convention = GFILE_CONVENTION_STANDARD;
    if (argc >= 2 && strcmp(argv[1], "--legacy") == 0) {
        convention = GFILE_CONVENTION_LEGACY;
        --argc;
        ++argv;
    }
    SetGFileConvention(convention);
    if (argc < 2) BadUsage("missing command");
    std::string command = argv[1];
    if (command == "-h" || command == "--help" || command == "help") {
        if (command == "help" && argc > 2) {
            const Command* c = FindCommand(argv[2]);
            if (!c) BadUsage(std::string("unknown command '") + argv[2] + "'");
            fputs(CommandHelpText(*c).c_str(), stdout);
            return 0;
        }
        fputs(ToolHelp().c_str(), stdout);
        return 0;
    }
    if (command == "--version") {
        int version = 0;
        GetGVersion(&version);
        printf("kadrix 1.0.0 (libKadrix version %d)\n", version);
        return 0;
    }
    if (command == "--man") {
        fputs(ManPage().c_str(), stdout);
        return 0;
    }
    if (const Command* entry = FindCommand(command)) {
        for (int i = 2; i < argc; ++i) {
            if (strcmp(argv[i], "--") == 0) break;
            if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
                fputs(CommandHelpText(*entry).c_str(), stdout);
                return 0;
            }
        }
        try {
            return entry->run(Parse(*entry, argc - 2, argv + 2));
        } catch (Usage& u) {
            if (u.command.empty()) u.command = command;
            throw;
        }
    }
    if (command[0] == '-') BadUsage("unknown option " + command);
    BadUsage("unknown command '" + command + "'");
}

int RunCommand(const std::vector<std::string>& words) {
    std::vector<std::string> line = {"kadrix"};
    // Main sets the convention from its arguments: keep the one in force.
    if (GetGFileConvention() == GFILE_CONVENTION_LEGACY) line.push_back("--legacy");
    line.insert(line.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& w : line) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    return Main(static_cast<int>(line.size()), argv.data());
}

}  // namespace cli
