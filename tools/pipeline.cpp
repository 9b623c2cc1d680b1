// The page pipeline of `kadrix convert`: a bounded window of pages in
// flight, workers that read (and write numbered files), one writer that
// keeps page order in container outputs.
#include "pipeline.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "errors.h"
#include "files.h"
#include "format_table.h"
#include "recover.h"

namespace cli {

int DefaultWorkers() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

namespace {

// What the pages in flight may take, beyond one per worker and one more.
constexpr size_t kMemoryInFlight = size_t{512} << 20;

std::unique_ptr<Source> OpenSource(const ConvertJob& job) {
    return std::unique_ptr<Source>(new Source(job.input, job.series));
}

// Reads back what was written and fails unless it is the same kind of image.
void CheckWritten(const Sink& sink, const _GFILE_INFO& written, int pages) {
    std::string first = sink.FirstFile();
    _GFILE_INFO back{};
    back.size = sizeof back;
    int rc = ReadGFileHeader(first.c_str(), &back);
    const std::string fmt = FormatName(sink.type());
    if (rc != 0) Fail(first + ": written, but cannot be read back: " + ResultText(rc, sink.type()));
    if (!SameKind(written, back))
        Fail(first + ": " + fmt + " does not hold " + KindText(written) + " pages (it reads back as " +
             KindText(back) + ")");
    int n = 0;
    if (!sink.numbered() && (ReadGFilePagesNumber(first.c_str(), &n) != 0 || n != pages))
        Fail(first + ": written, but reads back with " + std::to_string(n) + " pages instead of " +
             std::to_string(pages));
}

// A job as the pipeline runs it.
struct Plan {
    ConvertJob* job = nullptr;
    std::unique_ptr<Source> source;  // the one the job was planned with
    std::unique_ptr<Sink> sink;
    _GFILE_INFO info{};  // the descriptor pages are written with
    tagRGBQUAD paletteCopy[256]{};
    const tagRGBQUAD* palette = nullptr;
    size_t frameBytes = 0;
    int firstTask = 0;  // index of its first page among all pages of the call
    std::atomic<bool> failed{false};
    std::mutex failureLock;
    std::string failure;
    int missingFrom = -1;  // the index of the first page the cut-short input lacks
    bool cut = false;      // when planned, the input's count said more pages than it held whole
    int whole = 0;         // its whole pages then

    void FailWith(const std::string& message) {
        std::lock_guard<std::mutex> hold(failureLock);
        if (failure.empty()) failure = message;
        failed = true;
    }
};

// A page in flight.
struct Slot {
    enum State { Free, Claimed, Read, Written, Failed, Skipped };
    State state = Free;
    std::vector<uint8_t> pixels, changed;
    const std::vector<uint8_t>* page = nullptr;  // what is written: pixels or changed
    EncodedPage encoded;  // the page as its writer stores it, when a worker encoded it
    bool isEncoded = false;
    Record record;
    std::string failure;
};

class Pipeline {
public:
    Pipeline(std::vector<ConvertJob>* jobs, const PipelineOptions& options) : options_(options) {
        for (ConvertJob& job : *jobs) {
            plans_.emplace_back(new Plan);
            Plan& plan = *plans_.back();
            plan.job = &job;
            plan.firstTask = total_;
            total_ += static_cast<int>(job.pages.size());
            for (size_t k = 0; k < job.pages.size(); ++k) taskJob_.push_back(static_cast<int>(plans_.size() - 1));
        }
        workers_ = std::max(1, options.workers);
    }

    void Run() {
        // Pages in flight: a few per worker, fewer when pages are large.
        size_t frameBytes = 1;
        for (const auto& plan : plans_) frameBytes = std::max(frameBytes, plan->frameBytes);
        const long long wanted = 1LL * workers_ * std::max(1, options_.pagesPerWorker);
        const long long byMemory = static_cast<long long>(kMemoryInFlight / frameBytes);
        capacity_ = workers_ == 1 ? 1 : static_cast<int>(std::max<long long>(workers_ + 1, std::min(byMemory, wanted)));
        slots_.resize(static_cast<size_t>(capacity_));
        Progress progress(total_, options_.quiet);
        progress_ = &progress;
        if (workers_ == 1) {
            // The calling thread reads each page and writes it in turn.
            Worker worker;
            for (int t = 0; t < total_; ++t) {
                if (Stopped()) break;
                Claim(t);
                Process(&worker, t);
                Retire(t);
            }
        } else {
            std::vector<std::thread> threads;
            for (int w = 0; w < workers_; ++w) threads.emplace_back([this] { WorkerLoop(); });
            for (int t = 0; t < total_; ++t) {
                {
                    std::unique_lock<std::mutex> hold(lock_);
                    WaitFor(&pageDone_, &hold, [&] { return Settled(t) || (Stopped() && next_ <= t); });
                    if (!Settled(t)) break;  // stopped before this page was taken
                }
                Retire(t);
            }
            {
                std::lock_guard<std::mutex> hold(lock_);
                quit_ = true;
            }
            room_.notify_all();
            for (std::thread& th : threads) th.join();
        }
        // Jobs whose pages were not all through (a stop) end here.
        for (size_t j = 0; j < plans_.size(); ++j)
            if (!finished_.count(j)) FinishJob(j, retired_ - plans_[j]->firstTask);
        progress_ = nullptr;
    }

    // Opens the outputs; a job whose input or output cannot be had fails here.
    void PlanJobs() {
        for (size_t j = 0; j < plans_.size(); ++j) {
            Plan& plan = *plans_[j];
            ConvertJob& job = *plan.job;
            try {
                plan.sink.reset(new Sink(job.output, static_cast<int>(job.pages.size())));
                plan.source = OpenSource(job);
                Source* src = plan.source.get();
                // Pages an input cut short counts but lacks are found missing when read.
                int counted = 0, whole = 0;
                plan.cut = src->Survey(&counted, &whole) && counted > whole;
                plan.whole = whole;
                for (int page : job.pages)
                    if (!plan.cut || page < whole || page >= counted) src->CheckPage(page);
                plan.info = src->info();
                memcpy(plan.paletteCopy, src->palette(), sizeof plan.paletteCopy);
                plan.palette = src->layout().palette ? plan.paletteCopy : nullptr;
                plan.frameBytes = src->layout().frameBytes;
                if (!job.steps) {
                    CheckTargets(plan.sink->Targets(), InputFiles(*src), true);  // never over an input
                } else {
                    job.steps->Prepare(*src, *plan.sink, &plan.info, &plan.palette);
                    // A changed page is held beside the one read.
                    plan.frameBytes += static_cast<size_t>(plan.info.width) * plan.info.height *
                                       ((plan.info.bitsPerPixel + 7) / 8);
                }
                // An encoded page is held beside it; about a page at worst.
                if (plan.sink->encodes()) plan.frameBytes += src->layout().frameBytes;
            } catch (const Failure& f) {
                plan.FailWith(f.message);
            }
        }
    }

private:
    // A worker's own handle on the input it reads now.
    struct Worker {
        size_t job = static_cast<size_t>(-1);
        std::unique_ptr<Source> source;
    };

    bool Stopped() const { return options_.stopRequested && options_.stopRequested(); }

    // A stop request comes without a notification: look at it now and then.
    template <class Ready>
    void WaitFor(std::condition_variable* cv, std::unique_lock<std::mutex>* hold, Ready ready) {
        while (!ready()) cv->wait_for(*hold, std::chrono::milliseconds(options_.stopRequested ? 50 : 1000));
    }

    Slot& SlotOf(int task) { return slots_[static_cast<size_t>(task % capacity_)]; }

    bool Settled(int task) {
        Slot::State s = SlotOf(task).state;
        return task < next_ && s != Slot::Claimed && s != Slot::Free;
    }

    void Claim(int task) {
        SlotOf(task).state = Slot::Claimed;
        next_ = task + 1;
    }

    void WorkerLoop() {
        Worker worker;
        for (;;) {
            int task;
            {
                std::unique_lock<std::mutex> hold(lock_);
                WaitFor(&room_, &hold, [&] {
                    if (quit_ || Stopped() || next_ >= total_) return true;
                    return next_ < retired_ + capacity_;
                });
                if (quit_ || Stopped() || next_ >= total_) {
                    pageDone_.notify_all();
                    return;
                }
                task = next_;
                Claim(task);
                // Pass the wake-up on while there is room for more.
                if (next_ < total_ && next_ < retired_ + capacity_) room_.notify_one();
            }
            Process(&worker, task);
            pageDone_.notify_one();  // only the writer waits for pages
        }
    }

    // Reads page `task` (and writes it when its output is a numbered series).
    void Process(Worker* worker, int task) {
        const size_t j = static_cast<size_t>(taskJob_[static_cast<size_t>(task)]);
        Plan& plan = *plans_[j];
        Slot& slot = SlotOf(task);
        Slot::State state;
        std::string failure;
        if (plan.failed) {
            state = Slot::Skipped;
        } else {
            try {
                if (worker->job != j) {
                    worker->source.reset();
                    worker->source = OpenSource(*plan.job);
                    worker->job = j;
                }
                const int index = task - plan.firstTask;
                const int page = plan.job->pages[static_cast<size_t>(index)];
                const JobSteps* steps = plan.job->steps.get();
                const PageForm* form = nullptr;
                worker->source->Read(page, &slot.pixels, &slot.record, steps ? &form : nullptr);
                slot.page = steps ? &steps->Apply(index, page, slot.pixels, &slot.record, &slot.changed) : &slot.pixels;
                // Workers encode container pages, so the one writer only stores bytes.
                const tagRGBQUAD* palette = nullptr;
                if (workers_ > 1)
                    slot.isEncoded = plan.sink->Encode(index, PageInfo(plan, index, &palette), *slot.page, &slot.record,
                                                       &slot.encoded);
                state = Slot::Read;
                if (plan.sink->numbered()) {
                    WritePage(plan, index, slot);
                    state = Slot::Written;
                }
            } catch (const Failure& f) {
                failure = f.message;
                state = Slot::Failed;
            } catch (const std::bad_alloc&) {
                failure = plan.job->input + ": out of memory";
                state = Slot::Failed;
            }
        }
        std::lock_guard<std::mutex> hold(lock_);
        slot.state = state;
        slot.failure = failure;
    }

    // The descriptor and palette page `index` is written with.
    static const _GFILE_INFO& PageInfo(const Plan& plan, int index, const tagRGBQUAD** palette) {
        const JobSteps* steps = plan.job->steps.get();
        const _GFILE_INFO* own = steps ? steps->PageInfo(index, palette) : nullptr;
        if (own) return *own;
        *palette = plan.palette;
        return plan.info;
    }

    void WritePage(Plan& plan, int index, const Slot& slot) {
        const tagRGBQUAD* palette = nullptr;
        const _GFILE_INFO& info = PageInfo(plan, index, &palette);
        plan.sink->Write(index, info, palette, *slot.page, &slot.record, slot.isEncoded ? slot.encoded.get() : nullptr);
    }

    // Takes page `task` through: written in order when its output is one file.
    void Retire(int task) {
        const size_t j = static_cast<size_t>(taskJob_[static_cast<size_t>(task)]);
        Plan& plan = *plans_[j];
        Slot& slot = SlotOf(task);
        const int index = task - plan.firstTask;
        if (slot.state == Slot::Failed && !plan.failed && plan.missingFrom < 0 && CutShortAt(plan, index))
            plan.missingFrom = index;
        else if (slot.state == Slot::Failed && plan.missingFrom < 0)
            plan.FailWith(slot.failure);
        if (slot.state == Slot::Read && !plan.failed && plan.missingFrom < 0) {
            try {
                WritePage(plan, index, slot);
            } catch (const Failure& f) {
                plan.FailWith(f.message);
            }
        }
        if (progress_) progress_->Step(task + 1);
        if (index + 1 == static_cast<int>(plan.job->pages.size())) FinishJob(j, index + 1);
        {
            std::lock_guard<std::mutex> hold(lock_);
            slot.state = Slot::Free;
            slot.failure.clear();
            slot.isEncoded = false;
            retired_ = task + 1;
        }
        room_.notify_one();  // one more page may be claimed
    }

    // Whether the read of the job's page `index` failed because the input
    // ends before it (a recording or copy cut short), not for a damaged page:
    // its count says more pages than it holds whole, or the page is its last.
    static bool CutShortAt(const Plan& plan, int index) {
        const Source* src = plan.source.get();
        if (!src || src->series()) return false;
        const int page = plan.job->pages[static_cast<size_t>(index)];
        int counted = 0, whole = 0;
        if (CheckGFilePages(src->FileOf(0).c_str(), &counted, &whole) == 0 && counted > whole) return page >= whole;
        return page == src->pages() - 1;
    }

    // Whether `last` is the input's last whole page while its count says more.
    static bool CutShortAfter(const Plan& plan, int last) { return plan.cut && last == plan.whole - 1; }

    // Closes and checks the output of job `j` after `pages` of its pages
    // went through; on failure removes the files it made.
    void FinishJob(size_t j, int pages) {
        finished_.insert(j);
        Plan& plan = *plans_[j];
        ConvertJob& job = *plan.job;
        pages = std::max(0, std::min(pages, static_cast<int>(job.pages.size())));
        // The library counts no more pages than the input holds whole: one
        // whose own count says more was cut short after its last page.
        if (plan.missingFrom < 0 && !plan.failed && !job.pages.empty() && pages == static_cast<int>(job.pages.size()) &&
            CutShortAfter(plan, job.pages.back()))
            plan.missingFrom = pages;
        if (plan.missingFrom >= 0 && !plan.failed) {
            // Cut short: the output keeps the pages before the cut, finished and checked.
            pages = plan.missingFrom;
            try {
                if (pages == 0) Fail(job.input + ": page " + std::to_string(job.pages[0]) + " onwards is missing; nothing to convert");
                plan.sink->Finish();
                CheckWritten(*plan.sink, plan.info, pages);
                job.ok = job.cutShort = true;
                job.written = pages;
                const bool repairable = plan.cut && FormatOf(plan.source->type()).pageCount != GFILE_COUNT_DIRECTORIES;
                const int firstMissing = pages < static_cast<int>(job.pages.size())
                                             ? job.pages[static_cast<size_t>(pages)]
                                             : job.pages.back() + 1;
                job.message = job.input + ": page " + std::to_string(firstMissing) +
                              " onwards is missing; converted " + std::to_string(job.pages[0]) + " to " +
                              std::to_string(job.pages[static_cast<size_t>(pages - 1)]) +
                              (repairable ? " ('kadrix repair' sets its count to the whole pages)" : "");
                return;
            } catch (const Failure& f) {
                plan.FailWith(f.message);
            }
        }
        if (!plan.failed && plan.sink && pages < static_cast<int>(job.pages.size())) {
            // Stopped: the output keeps the pages it has, closed properly.
            job.stopped = true;
            job.message = StopCopy(*plan.sink, pages, static_cast<int>(job.pages.size()));
            job.written = pages;
            return;
        }
        if (!plan.failed && plan.sink) {
            try {
                plan.sink->Finish();
                CheckWritten(*plan.sink, plan.info, pages);
            } catch (const Failure& f) {
                plan.FailWith(f.message);
            }
        }
        if (plan.failed && plan.sink) {
            plan.sink->Finish(false);
            for (const std::string& f : plan.sink->CreatedFiles()) remove(f.c_str());
        }
        job.ok = !plan.failed;
        job.message = plan.failure;
        job.written = job.ok ? pages : 0;
    }

    PipelineOptions options_;
    std::vector<std::unique_ptr<Plan>> plans_;
    std::vector<int> taskJob_;  // the job of each page of the call
    int total_ = 0;
    int workers_ = 1;
    int capacity_ = 1;
    std::vector<Slot> slots_;
    Progress* progress_ = nullptr;
    std::set<size_t> finished_;

    std::mutex lock_;
    std::condition_variable room_;      // a page may be claimed
    std::condition_variable pageDone_;  // a page was read or written
    int next_ = 0;                      // the next page to claim
    int retired_ = 0;                   // pages before this one are through
    bool quit_ = false;
};

}  // namespace

// --- progress ---

namespace {
thread_local std::function<void(int, int)>* t_progressListener = nullptr;
}  // namespace

void ListenToProgress(std::function<void(int, int)>* listener) { t_progressListener = listener; }

Progress::Progress(int total, bool quiet) : total_(total), enabled_(!quiet && isatty(2)), start_(Now()) {}

Progress::~Progress() {
    if (shown_) fputs("\r\033[K", stderr);
}

void Progress::Step(int done) {
    if (t_progressListener) (*t_progressListener)(done, total_);
    if (!enabled_) return;
    double now = Now(), elapsed = now - start_;
    if (elapsed < 0.5 || (now - lastDraw_ < 0.1 && done < total_)) return;
    lastDraw_ = now;
    shown_ = true;
    double rate = done / elapsed;
    double left = rate > 0 ? (total_ - done) / rate : 0;
    const int width = 30;
    int filled = total_ > 0 ? done * width / total_ : width;
    std::string bar(static_cast<size_t>(filled), '#');
    bar += std::string(static_cast<size_t>(width - filled), '.');
    fprintf(stderr, "\r[%s] %d/%d pages  %.1f pages/s  %d:%02d left\033[K", bar.c_str(), done, total_, rate,
            static_cast<int>(left) / 60, static_cast<int>(left) % 60);
    fflush(stderr);
}

void RunConversions(std::vector<ConvertJob>* jobs, const PipelineOptions& options) {
    Pipeline pipeline(jobs, options);
    pipeline.PlanJobs();
    pipeline.Run();
}

}  // namespace cli
