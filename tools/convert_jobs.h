// What convert and extract share: the settings of the output format, the
// job that takes pages of an input to an output with the page options, and
// the run of those jobs on the workers.
#ifndef KADRIX_TOOL_CONVERT_JOBS_H
#define KADRIX_TOOL_CONVERT_JOBS_H

#include <string>
#include <vector>

#include "args.h"
#include "pipeline.h"

namespace cli {

// The settings of the output format that hold for the whole call (the
// library keeps them for the process): JPEG quality, TIFF compression, MPG
// playback rate, the video settings. `out` is a name of the output type.
void SetOutputOptions(const Args& a, const std::string& out);
// The output of `input` for --to EXT: beside the input, named after it,
// numbered when a single-image format takes more than one page.
std::string OutputNameFor(const std::string& input, const std::string& ext, int pages);
// The job that takes `pages` of `input` to `output` with the page options of `a`.
ConvertJob MakeJob(const Args& a, const std::string& input, const std::vector<int>& pages, const std::string& output);
// Runs the jobs on the workers of -j and reports them: with `perInput` one
// line per input, otherwise the one job's failure as the command's. A stop
// (SIGINT, SIGTERM) ends the call with status 130.
int RunJobs(const Args& a, std::vector<ConvertJob> jobs, bool perInput, bool quiet);

}  // namespace cli

#endif
