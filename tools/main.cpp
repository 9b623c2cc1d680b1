// kadrix: the command-line tool of libKadrix. Each command is a record in
// tools/commands/; this is where the tool's ends become exit statuses.
#include <cstdio>
#include <new>

#include "command.h"
#include "errors.h"

// Turns the exceptions of the commands into a message on stderr and an exit status: 2 for wrong
// usage, 1 for a failure or lack of memory, 130 for a stop by a signal. Otherwise the status is
// the one the command returned.
int main(int argc, char** argv) {
    try {
        return cli::Main(argc, argv);
    } catch (const cli::Usage& u) {
        fprintf(stderr, "kadrix: %s\n", u.message.c_str());
        // The command is empty when the error came up before a command was recognised; the hint
        // then points to the general help.
        if (u.command.empty())
            fputs("Try 'kadrix --help'.\n", stderr);
        else
            fprintf(stderr, "Try 'kadrix %s --help'.\n", u.command.c_str());
        return 2;
    } catch (const cli::Failure& f) {
        fprintf(stderr, "kadrix: %s\n", f.message.c_str());
        return 1;
    } catch (const cli::Interrupted& i) {
        fprintf(stderr, "kadrix: %s\n", i.message.c_str());
        return 130;
    } catch (const std::bad_alloc&) {
        fputs("kadrix: out of memory\n", stderr);
        return 1;
    }
}
