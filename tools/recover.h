// What the tool does so that no recording is lost to an interruption: stop
// at a page boundary on a signal, write through a temporary name when
// asked, say the system's reason for a failed write, and tell recordings
// whose page count disagrees with their length.
#ifndef KADRIX_TOOL_RECOVER_H
#define KADRIX_TOOL_RECOVER_H

#include <signal.h>

#include <string>
#include <vector>

#include "sink.h"

namespace cli {

// While alive, SIGINT and SIGTERM ask the command to stop at the next page
// boundary instead of ending the process; a second signal ends it.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    struct sigaction savedInt_, savedTerm_;
};
bool StopRequested();
// Closes `sink` properly and says what it holds after a stop.
std::string StopCopy(Sink& sink, int pagesWritten, int pagesWanted);
// ": No space left on device" for an errno, "" for 0.
std::string SystemReason(int error);
// The system's reason after a write the library refused with -4; nothing for
// other results, whose errno is whatever an earlier call left.
std::string WriteFailureReason(int rc, int error);

// With --atomic the output is written under a temporary name beside it
// and renamed into place by Commit; without Commit everything written
// under that name is removed.
// Removes the temporaries of --atomic that a process which has ended left
// beside `output` (of its recording: the file, sidecar, parts, descriptor),
// saying so on standard error.
void RemoveDeadTemporaries(const std::string& output);

class AtomicOutput {
public:
    AtomicOutput(const std::string& path, bool enabled);
    ~AtomicOutput();
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;
    // The name to write to.
    const std::string& path() const { return enabled_ ? temporary_ : final_; }
    void Commit();

private:
    std::vector<std::string> Temporaries() const;
    std::string final_, temporary_, prefix_;
    bool enabled_;
    bool committed_ = false;
};

// "incomplete: the header counts 1 page, the file holds 60 whole pages", or
// "" when the recording's count agrees with its length (or it keeps none).
std::string IncompleteText(const std::string& path, int type);
// "1 page", "60 pages".
std::string PagesText(int n);

}  // namespace cli

#endif
