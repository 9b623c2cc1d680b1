// The conversion pipeline of the tool in-process, so that ThreadSanitizer
// (make test-tsan) watches its workers and its writer: several jobs in one
// run, numbered series written by the workers, containers in page order,
// MPEG inputs and outputs, failures that stop one job only, a stop.
#include <sys/stat.h>

#include <map>

#include "pipeline.h"
#include "transform.h"
#include "recording.h"

namespace {

using testutil::TempDir;

void WriteGrey(const std::string& path, int pages) {
    CBaseFile* h = nullptr;
    ASSERT_EQ(OpenGFile(path.c_str(), &h), 0) << path;
    recording::Kind kind{"mrf", 8, 1, true, false, true};
    for (int p = 0; p < pages; ++p) ASSERT_EQ(recording::WritePage(h, kind, recording::Shape(), p, pages, 40u + p), 0);
    CloseGFile(h);
}

std::vector<int> Pages(int n) {
    std::vector<int> pages;
    for (int p = 0; p < n; ++p) pages.push_back(p);
    return pages;
}

cli::ConvertJob Job(const std::string& in, const std::string& out, int pages) {
    cli::ConvertJob job;
    job.input = in;
    job.output = out;
    job.pages = Pages(pages);
    return job;
}

// The bytes of `job`'s output files (and sidecars) under their names without `dir`.
void Collect(const cli::ConvertJob& job, const std::string& dir, std::map<std::string, std::vector<unsigned char>>* out) {
    cli::NamePattern pattern = cli::ParsePattern(job.output);
    for (size_t k = 0; k < (pattern.numbered ? job.pages.size() : 1); ++k) {
        std::string name = pattern.Name(static_cast<int>(k));
        for (const std::string& f : {name, name + ".extra.bin"})
            if (testutil::Exists(f)) (*out)[f.substr(dir.size())] = testutil::ReadBytes(f);
    }
}

std::vector<cli::ConvertJob> Jobs(const std::string& in, const std::string& out) {
    std::vector<cli::ConvertJob> jobs = {
        Job(in + "/a.mrf", out + "/a_%03d.bmp", 30), Job(in + "/a.mrf", out + "/a.mpt", 30),
        Job(in + "/missing.mrf", out + "/m.mpt", 3),  Job(in + "/a.mrf", out + "/a_%03d.jpg", 30),
        Job(in + "/b.mpg", out + "/b.mrf", 12),       Job(in + "/b.mpg", out + "/b.mpg", 12),
        Job(in + "/a.mrf", out + "/a_%03d.png", 30), Job(in + "/a.mrf", out + "/a.mcf", 30),
    };
    return jobs;
}

TEST(Pipeline, WorkersGiveTheOutputsOfOneWorker) {
    TempDir t;
    const std::string in = t / "in";
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    WriteGrey(in + "/a.mrf", 30);
    std::vector<cli::ConvertJob> make = {Job(in + "/a.mrf", in + "/b.mpg", 12)};
    cli::RunConversions(&make, cli::PipelineOptions());
    ASSERT_TRUE(make[0].ok) << make[0].message;

    std::map<std::string, std::vector<unsigned char>> outputs[2];
    for (int round = 0; round < 2; ++round) {
        const std::string out = t / (round ? "four" : "one");
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        std::vector<cli::ConvertJob> jobs = Jobs(in, out);
        cli::PipelineOptions options;
        options.workers = round ? 4 : 1;
        options.quiet = true;
        options.pagesPerWorker = 2;
        cli::RunConversions(&jobs, options);
        for (size_t j = 0; j < jobs.size(); ++j) {
            if (j == 2) {
                EXPECT_FALSE(jobs[j].ok);
                EXPECT_NE(jobs[j].message.find("missing.mrf: cannot open"), std::string::npos) << jobs[j].message;
                continue;
            }
            EXPECT_TRUE(jobs[j].ok) << jobs[j].output << ": " << jobs[j].message;
            EXPECT_EQ(jobs[j].written, static_cast<int>(jobs[j].pages.size())) << jobs[j].output;
            Collect(jobs[j], out, &outputs[round]);
        }
        EXPECT_FALSE(testutil::Exists(out + "/m.mpt"));
    }
    EXPECT_GE(outputs[0].size(), 30u * 3 + 4);
    ASSERT_EQ(outputs[0].size(), outputs[1].size());
    // The encoder's buffer model runs on for the whole process, so a second
    // encode in one process has other VBV delays in its picture headers; the
    // tool's test compares MPEG outputs of separate processes whole.
    auto withoutDelays = [](std::vector<unsigned char> b) {
        for (size_t p = 0; p + 8 <= b.size(); ++p)
            if (b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 1 && b[p + 3] == 0) {
                b[p + 5] &= 0xF8;  // 10 + 3 bits, then 16 bits of delay
                b[p + 6] = 0;
                b[p + 7] &= 0x07;
            }
        return b;
    };
    for (const auto& f : outputs[0]) {
        const bool mpeg = f.first.size() > 4 && f.first.compare(f.first.size() - 4, 4, ".mpg") == 0;
        EXPECT_TRUE(mpeg ? withoutDelays(f.second) == withoutDelays(outputs[1][f.first]) : f.second == outputs[1][f.first])
            << f.first << " differs";
    }
}

// A job's own steps: prepared once, applied by every worker to its pages,
// written in page order.
TEST(Pipeline, JobStepsChangeEveryPage) {
    struct Invert : cli::JobSteps {
        int prepared = 0;
        void Prepare(cli::Source&, cli::Sink&, _GFILE_INFO* info, const tagRGBQUAD** palette) override {
            ++prepared;
            info->frameRate = 77.0f;
            *palette = nullptr;
        }
        const std::vector<uint8_t>& Apply(int index, int page, const std::vector<uint8_t>& pixels, cli::Record* record,
                                          std::vector<uint8_t>* scratch) const override {
            scratch->resize(pixels.size());
            for (size_t k = 0; k < pixels.size(); ++k) (*scratch)[k] = static_cast<uint8_t>(255 - pixels[k]);
            BORDER_DATA* bd = reinterpret_cast<BORDER_DATA*>(record->data());
            bd->exposure = static_cast<uint32_t>(1000 * index + page);
            return *scratch;
        }
    };
    TempDir t;
    WriteGrey(t / "a.mrf", 40);
    auto steps = std::make_shared<Invert>();
    std::vector<cli::ConvertJob> jobs = {Job(t / "a.mrf", t / "b.mrf", 0)};
    for (int p = 39; p >= 0; p -= 3) jobs[0].pages.push_back(p);  // backwards, every third page
    jobs[0].steps = steps;
    cli::PipelineOptions options;
    options.workers = 4;
    options.quiet = true;
    cli::RunConversions(&jobs, options);
    ASSERT_TRUE(jobs[0].ok) << jobs[0].message;
    EXPECT_EQ(steps->prepared, 1);
    _GFILE_INFO info{};
    ASSERT_EQ(ReadGFileHeader((t / "b.mrf").c_str(), &info), 0);
    EXPECT_EQ(info.frameRate, 77.0f);
    recording::Kind kind{"mrf", 8, 1, true, false, true};
    for (size_t k = 0; k < jobs[0].pages.size(); ++k) {
        const int page = jobs[0].pages[k];
        std::vector<unsigned char> want = recording::Frame(kind, recording::Shape(), 40u + page), got(want.size());
        for (unsigned char& v : want) v = static_cast<unsigned char>(255 - v);
        BORDER_DATA bd;
        ASSERT_EQ(ReadGFile((t / "b.mrf").c_str(), static_cast<int>(k), 32, 16, got.data(),
                            reinterpret_cast<unsigned char*>(&bd)), 0);
        EXPECT_EQ(got, want) << k;
        EXPECT_EQ(+bd.exposure, 1000u * k + page) << k;
    }
}

// The tool's page transforms (crop, depth, demosaic) applied by several
// workers at once give the pages one worker gives.
TEST(Pipeline, TransformedPagesAsOneWorkerGivesThem) {
    struct Transformed : cli::JobSteps {
        cli::PageOptions options;
        std::vector<int> pages;
        std::unique_ptr<cli::PageTransform> transform;
        void Prepare(cli::Source& src, cli::Sink&, _GFILE_INFO* info, const tagRGBQUAD** palette) override {
            transform.reset(new cli::PageTransform(src, options, pages));
            *info = transform->info();
            *palette = transform->palette();
        }
        const std::vector<uint8_t>& Apply(int, int, const std::vector<uint8_t>& pixels, cli::Record*,
                                          std::vector<uint8_t>* scratch) const override {
            if (transform->identity()) return pixels;
            transform->Apply(pixels, scratch);
            return *scratch;
        }
    };
    TempDir t;
    const int pages = 24;
    struct Source {
        std::string name;
        _GFILE_INFO info;
        size_t bytes;
        cli::PageOptions options;
    };
    cli::PageOptions deep, mosaic;
    deep.crop = true;
    deep.cropX = 4, deep.cropY = 2, deep.cropW = 20, deep.cropH = 10;
    deep.depth = 8;
    deep.window = true;
    deep.low = 100, deep.high = 40000;
    mosaic.debayer = true;
    _GFILE_INFO deepInfo = testutil::MakeInfo(32, 16, 16, 0, 100.0f, 0);
    _GFILE_INFO mosaicInfo = testutil::MakeInfo(32, 16, 24, 0, 100.0f, 0);
    mosaicInfo.bayer = 1;
    for (const Source& in : {Source{"deep.mrf", deepInfo, 32 * 16 * 2, deep}, Source{"raw.mrf", mosaicInfo, 32 * 16, mosaic}}) {
        SCOPED_TRACE(in.name);
        CBaseFile* h = nullptr;
        ASSERT_EQ(OpenGFile((t / in.name).c_str(), &h), 0);
        _GFILE_INFO info = in.info;
        for (int p = 0; p < pages; ++p) {
            std::vector<unsigned char> px = testutil::Pattern(in.bytes, 90u + p);
            ASSERT_EQ(WriteGFilePage(h, p, pages, &info, nullptr, nullptr, px.data()), 0);
        }
        CloseGFile(h);
        std::vector<unsigned char> outputs[2];
        for (int workers : {1, 4}) {
            auto steps = std::make_shared<Transformed>();
            steps->options = in.options;
            steps->pages = Pages(pages);
            std::vector<cli::ConvertJob> jobs = {Job(t / in.name, t / "out.mpt", pages)};
            jobs[0].steps = steps;
            cli::PipelineOptions options;
            options.workers = workers;
            options.quiet = true;
            cli::RunConversions(&jobs, options);
            ASSERT_TRUE(jobs[0].ok) << jobs[0].message;
            outputs[workers == 4] = testutil::ReadBytes(t / "out.mpt");
            remove((t / "out.mpt").c_str());
        }
        EXPECT_FALSE(outputs[0].empty());
        EXPECT_TRUE(outputs[0] == outputs[1]);
    }
}

// An input cut short: its jobs keep the whole pages before the cut, say where
// it ends, and the jobs around them are complete.
TEST(Pipeline, ACutShortInputKeepsItsWholePagesInItsJobsOnly) {
    TempDir t;
    WriteGrey(t / "a.mrf", 40);
    std::vector<unsigned char> bytes = testutil::ReadBytes(t / "a.mrf");
    bytes.resize(bytes.size() * 3 / 4);
    testutil::WriteBytes(t / "cut.mrf", bytes);
    std::vector<cli::ConvertJob> jobs = {Job(t / "a.mrf", t / "x_%02d.tif", 40), Job(t / "cut.mrf", t / "c_%02d.tif", 40),
                                         Job(t / "cut.mrf", t / "c.mpt", 40), Job(t / "a.mrf", t / "y.mpt", 40)};
    cli::PipelineOptions options;
    options.workers = 6;
    options.quiet = true;
    cli::RunConversions(&jobs, options);
    EXPECT_TRUE(jobs[0].ok && jobs[3].ok) << jobs[0].message << jobs[3].message;
    int counted = 0, whole = 0;
    ASSERT_EQ(CheckGFilePages((t / "cut.mrf").c_str(), &counted, &whole), 0);
    ASSERT_LT(whole, 40);
    for (int j : {1, 2}) {
        EXPECT_TRUE(jobs[j].ok && jobs[j].cutShort) << jobs[j].output;
        EXPECT_EQ(jobs[j].written, whole);
        EXPECT_NE(jobs[j].message.find("cut.mrf: page " + std::to_string(whole) + " onwards is missing"),
                  std::string::npos)
            << jobs[j].message;
    }
    EXPECT_TRUE(testutil::Exists(t / "x_39.tif"));
    EXPECT_TRUE(testutil::Exists(t / ("c_" + std::to_string(whole - 1) + ".tif")));
    EXPECT_FALSE(testutil::Exists(t / ("c_" + std::to_string(whole) + ".tif")));
    int n = 0;
    EXPECT_EQ(ReadGFilePagesNumber((t / "c.mpt").c_str(), &n), 0);
    EXPECT_EQ(n, whole);
    EXPECT_EQ(ReadGFilePagesNumber((t / "y.mpt").c_str(), &n), 0);
    EXPECT_EQ(n, 40);
}

// A stop request ends every output at a page boundary with the pages it
// holds: a numbered series without gaps, a container whose count is right.
TEST(Pipeline, AStopEndsTheOutputsWithThePagesWritten) {
    TempDir t;
    WriteGrey(t / "a.mrf", 200);
    for (int workers : {1, 4}) {
        std::atomic<int> asked{0};
        std::vector<cli::ConvertJob> jobs = {Job(t / "a.mrf", t / "x_%03d.tif", 200), Job(t / "a.mrf", t / "y.mrf", 200)};
        cli::PipelineOptions options;
        options.workers = workers;
        options.quiet = true;
        options.stopRequested = [&] { return ++asked > 150; };
        cli::RunConversions(&jobs, options);
        int files = 0;
        while (testutil::Exists(t / ("x_" + std::string(files < 10 ? "00" : files < 100 ? "0" : "") +
                                     std::to_string(files) + ".tif")))
            ++files;
        const cli::ConvertJob& x = jobs[0];
        const cli::ConvertJob& y = jobs[1];
        EXPECT_TRUE(x.stopped || x.ok) << workers;
        EXPECT_EQ(files, x.written) << workers;
        EXPECT_TRUE(y.stopped) << workers << " " << y.message;
        EXPECT_NE(y.message.find("interrupted after " + std::to_string(y.written) + " of 200 pages"), std::string::npos)
            << y.message;
        int n = -1;
        if (y.written > 0) {
            EXPECT_EQ(ReadGFilePagesNumber((t / "y.mrf").c_str(), &n), 0);
            EXPECT_EQ(n, y.written) << workers;
        }
        testutil::Run("rm -f " + t / "x_*.tif " + t / "y.mrf*");
    }
}

}  // namespace

// Compressed TIFF pages encoded by the workers give the stack one worker writes.
TEST(Pipeline, CompressedStacksEncodedByTheWorkersAsByOne) {
    TempDir t;
    WriteGrey(t / "a.mrf", 20);
    SetGFileConvention(GFILE_CONVENTION_STANDARD);
    for (int method : {GFILE_TIFF_COMPRESSION_LZW, GFILE_TIFF_COMPRESSION_DEFLATE}) {
        ASSERT_EQ(SetGFileTiffCompression(method), 0);
        std::vector<unsigned char> outputs[2];
        for (int round = 0; round < 2; ++round) {
            const std::string out = t / ("out" + std::to_string(method) + std::to_string(round) + ".mpt");
            std::vector<cli::ConvertJob> jobs = {Job(t / "a.mrf", out, 20)};
            cli::PipelineOptions options;
            options.workers = round ? 6 : 1;
            options.quiet = true;
            cli::RunConversions(&jobs, options);
            ASSERT_TRUE(jobs[0].ok) << jobs[0].message;
            outputs[round] = testutil::ReadBytes(out);
        }
        EXPECT_FALSE(outputs[0].empty());
        EXPECT_TRUE(outputs[0] == outputs[1]) << method;
    }
    SetGFileTiffCompression(GFILE_TIFF_COMPRESSION_NONE);
    SetGFileConvention(GFILE_CONVENTION_LEGACY);
}
