// The plumbing of convert and extract: the settings of the output format,
// what the pages become on their way into it, and the jobs that the
// pipeline runs, reported as the commands report them.
#include "convert_jobs.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "errors.h"
#include "files.h"
#include "format_table.h"
#include "overlay.h"
#include "recover.h"
#include "shared_options.h"
#include "text.h"
#include "transform.h"

namespace cli {

namespace {

// The JPEG quality is a process-wide codec setting, in hundredths of a percent.
void SetJpegQuality(int quality) {
    _CODEC_INFO codec;
    memset(&codec, 0, sizeof codec);
    codec.size = sizeof codec;
    GetGCompressionCodec(GFILE_TYPE_JPG, &codec);
    codec.quality = static_cast<uint32_t>(quality) * 100u;
    if (SetGCompressionCodec(GFILE_TYPE_JPG, &codec) != 0) Fail("cannot set the JPEG quality");
}

// The descriptor to write the pages with: the transformed one, or, when the
// output format cannot hold colour-mosaic samples, the same samples as grey.
// Pages the format cannot hold are refused before anything is written, with
// the option that converts them.
// How the pages change on their way into a format that keeps less.
struct OutputChange {
    bool dropAlpha = false;     // the first plane only
    int paletteTo = 0;          // a palette the format does not store: 8 (grey values) or 24 (colours)
};

_GFILE_INFO OutputDescriptor(const PageTransform& t, const Sink& sink, OutputChange* change) {
    _GFILE_INFO info = t.info();
    const Layout& l = t.layout();
    const GFILE_FORMAT& format = FormatOf(sink.type());
    *change = OutputChange();
    const tagRGBQUAD* pal = t.palette();
    if (l.palette && pal && !IsGreyRamp(pal) && format.writes != 0 && !format.paletteColours) {
        // Indices without their colours would be other pictures: the colours
        // themselves, as grey values when every entry is grey.
        bool grey = true;
        for (int i = 0; i < 256; ++i)
            grey = grey && pal[i].rgbRed == pal[i].rgbGreen && pal[i].rgbGreen == pal[i].rgbBlue;
        _GFILE_INFO resolved = info;
        resolved.colorFormat = grey ? 0 : 2;
        resolved.bitsPerPixel = grey ? 8 : 24;
        const std::string fmt = FormatName(sink.type());
        if (!FormatKeeps(format, resolved))
            Fail(sink.FirstFile() + ": " + fmt + " keeps no palette, nor " + (grey ? "8-bit grey" : "24-bit colour") +
                 " pages that would show the same colours");
        fprintf(stderr, "kadrix: note: %s keeps no palette: the pages are stored as %s\n", fmt.c_str(),
                grey ? "the 8-bit grey values of their palette" : "24-bit colour");
        change->paletteTo = grey ? 8 : 24;
        return resolved;
    }
    if (l.alpha && format.writes != 0 && !FormatKeeps(format, info)) {
        // The colour (or grey) plane alone, where the format keeps that.
        _GFILE_INFO base = info;
        base.colorFormat = l.channels == 3 ? 2 : l.depth > 8 ? 0 : 1;
        base.bitsPerPixel = static_cast<uint32_t>(l.channels * l.depth);
        if (FormatKeeps(format, base)) {
            fprintf(stderr, "kadrix: note: %s keeps no alpha: the pages are stored without their alpha plane\n",
                    FormatName(sink.type()).c_str());
            change->dropAlpha = true;
            return base;
        }
    }
    if (!info.bayer && l.sampleBytes == 1 && !l.alpha) return info;
    // A format that writes nothing says so itself when the first page goes to it.
    if (format.writes == 0 || FormatKeeps(format, info)) return info;
    _GFILE_INFO grey = info;
    grey.bayer = 0;
    grey.bayerPattern = 0;
    grey.colorFormat = 0;
    grey.bitsPerPixel = static_cast<uint32_t>(l.depth);
    const std::string fmt = FormatName(sink.type());
    if (info.bayer && FormatKeeps(format, grey)) {
        fprintf(stderr,
                "kadrix: note: %s does not hold colour-mosaic data; writing the raw samples as %u-bit grey "
                "(--debayer writes colour)\n",
                fmt.c_str(), grey.bitsPerPixel);
        return grey;
    }
    std::string how = l.sampleBytes == 2 ? "--depth 8 with --window LO:HI or --normalize converts them" : "";
    if (info.bayer) how += std::string(how.empty() ? "" : "; ") + "--debayer makes colour of them";
    Fail(sink.FirstFile() + ": " + fmt + " does not hold " + KindText(info) + " pages" +
         (how.empty() ? "" : "; " + how));
}

// The outputs whose writers take the video settings, theirs by nature.
bool H264Output(int type) { return type == GFILE_TYPE_MP4 || type == GFILE_TYPE_MOV || type == GFILE_TYPE_M4V; }
bool VideoOutput(int type) { return H264Output(type) || type == GFILE_TYPE_MKV || type == GFILE_TYPE_AVI; }

// H.264 in 4:2:0 codes even sizes only: the writer repeats the last column
// and row, and the user hears of it.
void NotePadding(const _GFILE_INFO& info, const Sink& sink) {
    if (!H264Output(sink.type())) return;
    GFILE_VIDEO_SETTINGS v{};
    v.size = sizeof v;
    GetGVideoSettings(&v);
    if (v.chroma != 420 || (info.width % 2 == 0 && info.height % 2 == 0)) return;
    fprintf(stderr,
            "kadrix: note: %s: H.264 4:2:0 codes even sizes only: %u x %u padded to %u x %u (the last column or row "
            "repeated, as players show it; kadrix reads the pages back at their size; --chroma 444 keeps it)\n",
            sink.FirstFile().c_str(), info.width, info.height, info.width + info.width % 2, info.height + info.height % 2);
}

// A record for a page that comes without one: its size, rate, number and
// elapsed time, nothing invented.
Record FrameRecord(const _GFILE_INFO& info, int type, int page) {
    BORDER_DATA bd;
    SetPageBorder(&bd, &info, type, page, nullptr);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&bd);
    return Record(raw, raw + sizeof bd);
}

// The frame rate of `info` (--rate) in a record that came with the page.
void SetRecordRate(const _GFILE_INFO& info, int type, Record* record) {
    BORDER_DATA made, bd;
    SetFrameBorder(&made, &info, type);
    memcpy(&bd, record->data(), sizeof bd);
    bd.frameRate = made.frameRate;
    bd.frameRateIndex = made.frameRateIndex;
    memcpy(record->data(), &bd, sizeof bd);
}

// Whether pages without records need one made so that the frame rate is
// kept: the output's header would lose it otherwise.
bool RecordsForRate(Source& src, const Sink& sink, float rate) {
    if (rate <= 0.0f) return false;
    Record first;
    src.ReadRecord(0, &first);
    if (!IsEmptyRecord(first)) return false;
    return !FormatOf(sink.type()).headerKeepsRate;
}

// The numbers of a numbered output's files: the source pages, or from 0
// with --from-zero.
std::vector<int> FileNumbers(const std::vector<int>& pages, bool fromZero) {
    if (!fromZero) return pages;
    std::vector<int> v(pages.size());
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int>(i);
    return v;
}

// The page options of convert and extract as the steps of a job: files
// numbered by the source page (from 0 with --from-zero), never over an input
// and over existing files only with --force; pages cropped, made 8-bit or
// demosaiced; records made where the frame rate would be lost otherwise.
class PageSteps : public JobSteps {
public:
    PageSteps(const PageOptions& options, const OverlayOptions& overlay, const std::vector<int>& pages, bool fromZero,
              bool force, const std::string& name)
        : options_(options), overlay_(overlay), pages_(pages), numbers_(FileNumbers(pages, fromZero)),
          force_(force), name_(name) {}

    void Prepare(Source& src, Sink& sink, _GFILE_INFO* info, const tagRGBQUAD** palette) override {
        sink.NumberBy(numbers_);
        // The names the user will find (a temporary of --atomic is new).
        Sink named(name_, static_cast<int>(pages_.size()));
        named.NumberBy(numbers_);
        CheckTargets(named.Targets(), InputFiles(src), force_);
        std::vector<PageForm> forms;
        std::vector<std::vector<int>> pagesOf;
        FindLayouts(src, &forms, &pagesOf);
        if (forms.size() > 1 && !sink.numbered() && !FormatOf(sink.type()).pagesVary) {
            size_t k = 0;
            while (shapeOf_[k] == 0) ++k;
            const std::string fmt = FormatName(sink.type());
            Fail(sink.FirstFile() + ": " + fmt + " holds pages of one layout, and page " + std::to_string(pages_[k]) +
                 " (" + LayoutText(forms[shapeOf_[k]]) + ") differs from page " + std::to_string(pages_[0]) + " (" +
                 LayoutText(forms[0]) + "); a numbered series of single-image files or a multi-page TIFF keeps "
                 "each page in its own layout");
        }
        for (size_t s = 0; s < forms.size(); ++s) {
            shapes_.emplace_back(new Shape);
            Shape& shape = *shapes_.back();
            shape.transform.reset(new PageTransform(src, forms[s], options_, pagesOf[s]));
            shape.info = OutputDescriptor(*shape.transform, sink, &shape.change);
            if (shape.change.dropAlpha) {
                const Layout& l = shape.transform->layout();
                shape.firstPlane =
                    static_cast<size_t>(l.rowBytes / (l.channels + 1) * l.channels) * static_cast<size_t>(l.rows);
            }
            if (shape.change.paletteTo) memcpy(shape.palette, shape.transform->palette(), sizeof shape.palette);
            shape.info.frameRate = options_.rate > 0 ? options_.rate : src.frameRate();
            shape.writePalette = shape.change.paletteTo ? nullptr : shape.transform->palette();
            NotePadding(shape.info, sink);
        }
        const Shape& first = *shapes_[0];
        makeRecords_ = RecordsForRate(src, sink, first.info.frameRate);
        type_ = sink.type();
        frameRate_ = first.info.frameRate;
        if (overlay_.trigger) trigger_ = FindTriggerTimes(src);
        *info = first.info;
        *palette = first.writePalette;
    }

    const _GFILE_INFO* PageInfo(int index, const tagRGBQUAD** palette) const override {
        if (shapes_.size() < 2) return nullptr;
        const Shape& shape = *shapes_[shapeOf_[static_cast<size_t>(index)]];
        *palette = shape.writePalette;
        return &shape.info;
    }

    const std::vector<uint8_t>& Apply(int index, int page, const std::vector<uint8_t>& pixels, Record* record,
                                      std::vector<uint8_t>* scratch) const override {
        const Shape& shape = *shapes_[shapeOf_[static_cast<size_t>(index)]];
        const PageTransform& transform = *shape.transform;
        if (!overlay_.any()) {
            CompleteRecord(shape, page, record);
            if (transform.identity() && !shape.change.dropAlpha && !shape.change.paletteTo) return pixels;
            transform.Apply(pixels, scratch);
            Change(shape, scratch);
            return *scratch;
        }
        if (transform.identity())
            *scratch = pixels;
        else
            transform.Apply(pixels, scratch);
        OverlayPage shown;
        shown.page = page;
        shown.record = record;
        shown.frameRate = frameRate_;
        shown.fromTrigger = FromTrigger(trigger_, page);
        Change(shape, scratch);
        DrawOverlay(PageCanvas(shape.info, transform.layout(), transform.palette(), scratch->data()), overlay_,
                    OverlayLines(overlay_, shown));
        CompleteRecord(shape, page, record);
        return *scratch;
    }

private:
    // What the pages of one layout become.
    struct Shape {
        std::unique_ptr<PageTransform> transform;
        _GFILE_INFO info{};  // written with
        OutputChange change;
        size_t firstPlane = 0;
        tagRGBQUAD palette[256]{};  // the colours of palette pages stored as colours
        const tagRGBQUAD* writePalette = nullptr;
    };

    // The layouts of the pages that pass, in the order they first come, and
    // the pages of each; shapeOf_ gives each page's.
    void FindLayouts(Source& src, std::vector<PageForm>* forms, std::vector<std::vector<int>>* pagesOf) {
        shapeOf_.assign(pages_.size(), 0);
        forms->assign(1, src.firstForm());
        pagesOf->assign(1, {});
        size_t last = 0;
        for (size_t k = 0; k < pages_.size(); ++k) {
            size_t s = last;
            if (src.pagesVary()) {
                try {
                    const PageForm& f = src.FormOf(pages_[k]);
                    if (k == 0) (*forms)[0] = f;
                    for (s = 0; s < forms->size() && !SameLayout((*forms)[s], f); ++s) {
                    }
                    if (s == forms->size()) {
                        forms->push_back(f);
                        pagesOf->emplace_back();
                    }
                } catch (const Failure&) {
                    // A page the file lacks (cut short) fails when it is read.
                }
            }
            (*pagesOf)[s].push_back(pages_[k]);
            shapeOf_[k] = s;
            last = s;
        }
    }

    // The page as the format keeps it: without its alpha plane, or its
    // palette indices as the grey values or colours they stand for.
    static void Change(const Shape& shape, std::vector<uint8_t>* page) {
        if (shape.change.dropAlpha) page->resize(shape.firstPlane);
        if (shape.change.paletteTo == 8) {
            for (uint8_t& v : *page) v = shape.palette[v].rgbGreen;
        } else if (shape.change.paletteTo == 24) {
            std::vector<uint8_t> colour(page->size() * 3);
            for (size_t i = 0; i < page->size(); ++i) {
                const tagRGBQUAD& c = shape.palette[(*page)[i]];
                colour[3 * i] = c.rgbBlue;
                colour[3 * i + 1] = c.rgbGreen;
                colour[3 * i + 2] = c.rgbRed;
            }
            page->swap(colour);
        }
    }

    // A record made where the rate would be lost otherwise; --rate in one
    // that came with the page.
    void CompleteRecord(const Shape& shape, int page, Record* record) const {
        if (makeRecords_ && IsEmptyRecord(*record))
            *record = FrameRecord(shape.info, type_, page);
        else if (options_.rate > 0 && !IsEmptyRecord(*record))
            SetRecordRate(shape.info, type_, record);
    }

    PageOptions options_;
    OverlayOptions overlay_;
    std::vector<int> pages_, numbers_;
    bool force_;
    std::string name_;
    std::vector<std::unique_ptr<Shape>> shapes_;
    std::vector<size_t> shapeOf_;  // per page that passes
    bool makeRecords_ = false;
    int type_ = 0;
    double frameRate_ = 0;
    TriggerTimes trigger_;
};

// Changes one of the library's video settings; `what` names a refused value.
template <class Change>
void SetVideoOption(const Args& a, const std::string& what, Change change) {
    GFILE_VIDEO_SETTINGS v{};
    v.size = sizeof v;
    GetGVideoSettings(&v);
    change(&v);
    if (SetGVideoSettings(&v) != 0) BadUsage(what, a.command);
}

}  // namespace

// The settings of the output format that hold for the whole call (the
// library keeps them for the process): JPEG quality, TIFF compression, MPG
// playback rate. `out` is a name of the output type.
void SetOutputOptions(const Args& a, const std::string& out) {
    const int type = GetGFileType(out.c_str());
    if (a.values.count("--quality")) {
        int quality = static_cast<int>(a.Int("--quality"));
        if (type != GFILE_TYPE_JPG) BadUsage("--quality applies to JPEG output only", a.command);
        SetJpegQuality(quality);
    }
    std::string compress;
    if (a.Value("--compress", &compress)) {
        if (type != GFILE_TYPE_TIF && type != GFILE_TYPE_MPT)
            BadUsage("--compress applies to TIFF and MPT output only", a.command);
        int method = compress == "lzw" ? GFILE_TIFF_COMPRESSION_LZW
                     : compress == "deflate" ? GFILE_TIFF_COMPRESSION_DEFLATE
                     : compress == "none" ? GFILE_TIFF_COMPRESSION_NONE : -1;
        if (method < 0) BadUsage("--compress takes lzw, deflate or none, not '" + compress + "'", a.command);
        if (GetGFileConvention() != GFILE_CONVENTION_STANDARD)
            BadUsage("--compress needs the standard convention (without --legacy)", a.command);
        SetGFileTiffCompression(method);
    }
    if (a.values.count("--png-level")) {
        int level = static_cast<int>(a.Int("--png-level"));
        if (type != GFILE_TYPE_PNG) BadUsage("--png-level applies to PNG output only", a.command);
        SetGFilePngCompression(level);
    }
    const bool video = VideoOutput(type);
    std::string fps;
    if (a.Value("--fps", &fps)) {
        if (type != GFILE_TYPE_MPG && !video) BadUsage("--fps sets the playback rate of MPG and video output only", a.command);
        char* end = nullptr;
        double rate = strtod(fps.c_str(), &end);
        if (video) {
            if (!end || *end || !(rate > 0 && rate <= 1000))
                BadUsage("--fps " + fps + ": expected a playback rate above 0 and up to 1000 frames per second", a.command);
        } else if (!end || *end || SetGMpegPlaybackRate(static_cast<float>(rate)) != 0) {
            BadUsage("--fps " + fps + ": MPEG-1 plays at 23.976, 24, 25, 29.97, 30, 50, 59.94 or 60 frames per second",
                     a.command);
        }
        if (video) SetVideoOption(a, "--fps", [&](GFILE_VIDEO_SETTINGS* v) { v->playbackRate = static_cast<float>(rate); });
    }
    const bool h264 = H264Output(type);
    for (const char* option : {"--crf", "--preset", "--chroma", "--bits"})
        if (a.values.count(option) && !h264) BadUsage(std::string(option) + " applies to H.264 output (mp4, mov, m4v)", a.command);
    if (a.Has("--video-compact")) {
        if (!h264) BadUsage("--video-compact applies to H.264 output (mp4, mov, m4v)", a.command);
        SetGFileVideoDurability(GFILE_VIDEO_COMPACT);
    }
    if (a.values.count("--crf")) {
        const int crf = static_cast<int>(a.Int("--crf"));
        SetVideoOption(a, "--crf", [&](GFILE_VIDEO_SETTINGS* v) { v->crf = crf; });
    }
    std::string text;
    if (a.Value("--preset", &text))
        SetVideoOption(a, "--preset " + text + ": expected ultrafast, superfast, veryfast, faster, fast, medium, slow, "
                       "slower or veryslow", [&](GFILE_VIDEO_SETTINGS* v) {
            snprintf(v->preset, sizeof v->preset, "%s", text.c_str());
        });
    if (a.Value("--chroma", &text)) {
        if (text != "420" && text != "444") BadUsage("--chroma " + text + ": expected 420 or 444", a.command);
        SetVideoOption(a, "--chroma", [&](GFILE_VIDEO_SETTINGS* v) { v->chroma = atoi(text.c_str()); });
    }
    if (a.Value("--bits", &text)) {
        if (text != "8" && text != "10") BadUsage("--bits " + text + ": expected 8 or 10", a.command);
        SetVideoOption(a, "--bits", [&](GFILE_VIDEO_SETTINGS* v) { v->bitDepth = atoi(text.c_str()); });
    }
    if (a.Value("--codec", &text)) {
        if (type != GFILE_TYPE_AVI) BadUsage("--codec chooses the codec of AVI output only", a.command);  // its own
        if (text != "mjpeg" && text != "ffv1") BadUsage("--codec " + text + ": expected mjpeg or ffv1", a.command);
        SetVideoOption(a, "--codec", [&](GFILE_VIDEO_SETTINGS* v) {
            v->aviCodec = text == "ffv1" ? GFILE_VIDEO_CODEC_FFV1 : GFILE_VIDEO_CODEC_MJPEG;
        });
    }
    if (a.values.count("--sync")) SetGFileSyncInterval(static_cast<int>(a.Int("--sync")));
}

// The output of `input` for --to EXT: beside the input, named after it (a
// series after the part of its name before the number or the wildcard),
// numbered when a single-image format takes more than one page.
std::string OutputNameFor(const std::string& input, const std::string& ext, int pages) {
    std::string stem = input;
    const size_t slash = input.rfind('/');
    const size_t wild = input.find_first_of("%*?[", slash == std::string::npos ? 0 : slash + 1);
    if (wild != std::string::npos) {
        stem = input.substr(0, wild);
        while (!stem.empty() && (stem.back() == '_' || stem.back() == '-' || stem.back() == '.')) stem.pop_back();
    } else {
        const size_t dot = stem.rfind('.');
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) stem.erase(dot);
    }
    std::string escaped;
    for (char c : stem) escaped += c == '%' ? std::string("%%") : std::string(1, c);
    int type = GetGFileType(("x." + ext).c_str());
    if (IsSingleImageType(type) && pages > 1) return escaped + "_%06d." + ext;
    return escaped + "." + ext;
}

// After a numbered series is written, what an earlier series under its
// name left would read back as part of it: with --force, which replaced
// that series, those files go too; without, they were not in the way of
// any page (a series written in parts), and the note says they are read
// with it. Returns what could not be removed, or "".
std::string DropLeftovers(const std::vector<std::string>& files, const std::string& pattern, bool force) {
    if (files.empty()) return "";
    fflush(stdout);
    if (!force) {
        fprintf(stderr, "kadrix: note: %s, there before, continue%s the numbers of %s and read back as part of it\n",
                FileRange(files).c_str(), files.size() == 1 ? "s" : "", pattern.c_str());
        return "";
    }
    std::vector<std::string> removed;
    for (const std::string& f : files) {
        std::vector<std::string> names;
        char companion[4096];
        for (int i = 0; GetGFileCompanion(f.c_str(), i, companion, sizeof companion) == 0; ++i) names.push_back(companion);
        names.push_back(f);  // the file last, once nothing of it is left beside it
        for (const std::string& name : names)
            if (unlink(name.c_str()) != 0 && errno != ENOENT)
                return name + ": cannot remove what an earlier series under " + pattern + " left" + SystemReason(errno);
        removed.push_back(f);
    }
    fprintf(stderr, "kadrix: removed %s, left by an earlier series under %s (--force replaces it)\n",
            FileRange(removed).c_str(), pattern.c_str());
    return "";
}

// Runs the jobs of convert or extract on the workers of -j and reports
// them: with --to one line per input, otherwise the one job's failure as
// the command's; with --atomic each output goes under a temporary name of
// its own and is put in place once complete. A stop (SIGINT, SIGTERM) ends
// the call with status 130 and says what the output holds.
int RunJobs(const Args& a, std::vector<ConvertJob> jobs, bool perInput, bool quiet) {
    PipelineOptions options;
    options.workers = static_cast<int>(a.Int("-j", DefaultWorkers()));
    options.quiet = quiet;
    const bool atomic = a.Has("--atomic");
    std::vector<ConvertJob> run;  // the jobs with pages
    std::vector<std::unique_ptr<AtomicOutput>> temporaries;
    std::vector<std::vector<std::string>> leftovers;  // of an earlier series under each output's name
    for (const ConvertJob& job : jobs) {
        if (job.output.empty()) continue;
        RemoveDeadTemporaries(job.output);
        leftovers.push_back(SeriesLeftovers(ParsePattern(job.output), FileNumbers(job.pages, a.Has("--from-zero"))));
        temporaries.emplace_back(new AtomicOutput(job.output, atomic));
        run.push_back(job);
        run.back().output = temporaries.back()->path();
    }
    {
        StopSignals stopAtPageBoundary;
        options.stopRequested = StopRequested;
        RunConversions(&run, options);
    }
    for (size_t k = 0, r = 0; k < jobs.size(); ++k) {
        if (jobs[k].output.empty()) continue;
        const std::string name = jobs[k].output;
        if (run[r].ok) {
            temporaries[r]->Commit();
            const std::string left = DropLeftovers(leftovers[r], name, Force(a));
            if (!left.empty()) {
                run[r].ok = false;
                run[r].message = left;
            }
        }
        jobs[k] = run[r++];
        jobs[k].output = name;
    }
    int status = 0;
    std::string lines, stopped;
    for (const ConvertJob& job : jobs) {
        if (job.stopped) {
            if (stopped.empty())
                stopped = atomic ? "interrupted: " + job.output + " is left as it was (--atomic)" : job.message;
        } else if (job.ok) {
            lines += job.input + " -> " + job.output + ": " + std::to_string(job.written) + " pages\n";
            if (job.cutShort) {
                // The whole pages are converted; the status says the input was not whole.
                fflush(stdout);
                fprintf(stderr, "kadrix: %s\n", job.message.c_str());
                if (!a.Has("--allow-short")) status = 1;
            }
        } else if (!perInput) {
            Fail(job.message);
        } else {
            fflush(stdout);
            fprintf(stderr, "kadrix: %s\n", job.message.c_str());
            status = 1;
        }
    }
    if (perInput) fputs(lines.c_str(), stdout);
    if (!stopped.empty()) {
        fflush(stdout);
        throw Interrupted{stopped};
    }
    return status;
}

// The job that takes `pages` of `input` to `output` with the page options of `a`.
ConvertJob MakeJob(const Args& a, const std::string& input, const std::vector<int>& pages, const std::string& output) {
    ConvertJob job;
    job.input = input;
    job.output = output;
    job.pages = pages;
    job.series = ParseSeriesOptions(a);
    job.steps = std::make_shared<PageSteps>(ParsePageOptions(a), ParseOverlay(a), pages, a.Has("--from-zero"),
                                            Force(a), output);
    return job;
}

}  // namespace cli
