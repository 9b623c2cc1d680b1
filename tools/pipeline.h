// Converting the pages of recordings on several threads at once.
//
// Workers take pages in order from a bounded window, read and convert them
// with handles of their own and, for numbered series, write their page's
// file themselves. One writer (the calling thread) takes the pages of
// container outputs in page order, writes them, and closes and checks each
// output once its last page is through. With one worker the calling thread
// does everything in turn, as a plain page loop would.
#ifndef KADRIX_TOOL_PIPELINE_H
#define KADRIX_TOOL_PIPELINE_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sink.h"
#include "source.h"

namespace cli {

// What a job does to its pages besides reading and writing them: set up on
// the calling thread, then used by every worker at once (Apply must not
// change the object).
class JobSteps {
public:
    virtual ~JobSteps() = default;
    // Once the output is made, before any page is read: may number the
    // output's files, check them, and change the descriptor and the palette
    // (null for none) the pages are written with. `src` stays open, unused
    // by the pipeline, until the run ends.
    virtual void Prepare(Source& src, Sink& sink, _GFILE_INFO* info, const tagRGBQUAD** palette) = 0;
    // The page to write at `index`, read from source page `page`; may change
    // the record. `scratch` is the worker's own, for a changed page.
    virtual const std::vector<uint8_t>& Apply(int index, int page, const std::vector<uint8_t>& pixels,
                                              Record* record, std::vector<uint8_t>* scratch) const = 0;
    // The descriptor and palette of page `index` where its layout is not the
    // job's first (pages of several layouts); null otherwise. Steps take
    // every page in its own layout.
    virtual const _GFILE_INFO* PageInfo(int, const tagRGBQUAD**) const { return nullptr; }
};

// One input to one output within a call.
struct ConvertJob {
    std::string input;       // a file, or a numbered series (shot_%06d.tif)
    std::string output;      // a file name, or a numbered pattern
    SeriesOptions series;    // how a numbered input series is found
    std::vector<int> pages;  // source pages, in the order they are written
    std::shared_ptr<JobSteps> steps;  // null: pages as they are read

    // What came of it.
    bool ok = false;
    bool stopped = false;  // by a stop request, with `written` pages kept
    std::string message;   // the failure or the stop, naming the file
    int written = 0;       // pages written
    bool cutShort = false;  // the input ended early: `written` pages kept, `message` says which
};

struct PipelineOptions {
    int workers = 1;
    bool quiet = false;  // no progress bar
    // Pages in flight per worker (read, not yet written): bounds the memory.
    int pagesPerWorker = 4;
    // Asked now and then (a signal came): when true, no page is claimed any
    // more, the pages in flight are written, and the outputs end properly
    // with the pages they hold.
    std::function<bool()> stopRequested;
};

// Runs every job; a job that fails leaves no file of its own behind and
// does not stop the others. Wrong usage (an output name no format takes)
// is thrown before any page is read.
void RunConversions(std::vector<ConvertJob>* jobs, const PipelineOptions& options);

// The default number of workers: the processors this process may run on.
int DefaultWorkers();

// Shows a progress bar on standard error while pages are processed; silent
// when stderr is no terminal, when quiet, or for work that ends quickly.
class Progress {
public:
    Progress(int total, bool quiet);
    ~Progress();
    void Step(int done);

private:
    int total_;
    bool enabled_;
    bool shown_ = false;
    double start_;
    double lastDraw_ = 0;
};

// Who hears of the progress of the conversions run on this thread (the
// viewer's export), besides the progress bar; null for no one.
void ListenToProgress(std::function<void(int done, int total)>* listener);

}  // namespace cli

#endif
