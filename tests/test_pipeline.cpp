// The conversion pipeline of the tool in-process, so that ThreadSanitizer
// (make test-tsan) watches its workers and its writer: several jobs in one
// run, numbered series written by the workers, containers in page order,
// MPEG inputs and outputs, failures that stop one job only, a stop.
#include <sys/stat.h>

#include <map>

#include "pipeline.h"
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
        Job(in + "/a.mrf", out + "/a_%03d.png", 30),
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
    for (const auto& f : outputs[0]) {
        // The encoder's buffer model runs on for the whole process, so a
        // second encode in one process has other delay fields; the tool's
        // test compares MPEG outputs of separate processes.
        if (f.first.size() > 4 && f.first.compare(f.first.size() - 4, 4, ".mpg") == 0) continue;
        EXPECT_TRUE(f.second == outputs[1][f.first]) << f.first << " differs";
    }
}

// A page that cannot be read fails its job: the files its workers wrote go,
// the jobs around it are complete.
TEST(Pipeline, AFailingPageRemovesItsJobsFilesOnly) {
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
    for (int j : {1, 2}) {
        EXPECT_FALSE(jobs[j].ok) << jobs[j].output;
        EXPECT_NE(jobs[j].message.find("cut.mrf"), std::string::npos) << jobs[j].message;
    }
    EXPECT_TRUE(testutil::Exists(t / "x_39.tif"));
    EXPECT_FALSE(testutil::Exists(t / "c_00.tif"));
    EXPECT_FALSE(testutil::Exists(t / "c.mpt"));
    int n = 0;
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
