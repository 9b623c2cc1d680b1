// Video files through FFmpeg's libraries: files ffmpeg made read as ffmpeg
// decodes them, files we write read right in ffprobe and ffmpeg, the legacy
// convention keeps its old answers, damaged files are refused with words.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "testutil.h"

namespace {

using testutil::TempDir;

struct Standard {
    Standard() { SetGFileConvention(GFILE_CONVENTION_STANDARD); }
    ~Standard() { SetGFileConvention(GFILE_CONVENTION_LEGACY); }
};

std::string Words() {
    char why[512];
    return GetGFileRefusal(why, sizeof why) == 0 ? why : "";
}

// A smooth moving picture (H.264 keeps it at high PSNR), 8 or 16 bits, grey or BGR.
std::vector<unsigned char> Smooth(int w, int h, int channels, int depth, int frame) {
    const int bytes = depth > 8 ? 2 : 1;
    std::vector<unsigned char> px(static_cast<size_t>(w) * h * channels * bytes);
    const double top = (1 << depth) - 1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                const double v = 0.5 + 0.45 * std::sin((x + 2 * frame) * 0.03 + c) * std::cos((y - frame) * 0.025 + 0.5 * c);
                const unsigned s = static_cast<unsigned>(std::lround(v * top));
                const size_t at = ((static_cast<size_t>(y) * w + x) * channels + c) * bytes;
                if (bytes == 1) {
                    px[at] = static_cast<unsigned char>(s);
                } else {
                    const uint16_t word = static_cast<uint16_t>(s);
                    memcpy(&px[at], &word, 2);
                }
            }
    return px;
}

double PsnrOf(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b, int depth) {
    double sum = 0;
    size_t n = 0;
    if (depth <= 8) {
        for (size_t i = 0; i < a.size() && i < b.size(); ++i, ++n) sum += (a[i] - b[i]) * double(a[i] - b[i]);
    } else {
        for (size_t i = 0; i + 1 < a.size() && i + 1 < b.size(); i += 2, ++n) {
            const double d = double(a[i] | a[i + 1] << 8) - double(b[i] | b[i + 1] << 8);
            sum += d * d;
        }
    }
    if (sum == 0) return INFINITY;
    const double top = (1 << depth) - 1;
    return 10 * std::log10(top * top / (sum / static_cast<double>(n)));
}

// ffmpeg's frames of a file, as raw samples of `pixFmt`.
std::vector<unsigned char> FfmpegFrames(const std::string& path, const std::string& pixFmt) {
    const std::string raw = path + ".raw";
    EXPECT_EQ(testutil::Run("ffmpeg -v error -y -i '" + path + "' -f rawvideo -pix_fmt " + pixFmt + " '" + raw + "'"), 0);
    return testutil::ReadBytes(raw);
}

std::string Probe(const std::string& path, const std::string& entries) {
    std::string out;
    testutil::Run("ffprobe -v error -count_frames -select_streams v:0 -show_entries " + entries +
                      " -of default=noprint_wrappers=1:nokey=1 '" + path + "'",
                  &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::vector<unsigned char> Page(CBaseFile* h, const _GFILE_INFO& info, int page, int* rc = nullptr) {
    const int channels = info.colorFormat == 2 ? 3 : 1;
    const int bytes = (channels == 3 ? info.bitsPerPixel / 3 : info.bitsPerPixel) > 8 ? 2 : 1;
    const int row = static_cast<int>(info.width) * channels * bytes;
    std::vector<unsigned char> px(static_cast<size_t>(row) * info.height);
    const int got = ReadGFilePage(h, page, row, static_cast<int>(info.height), px.data(), nullptr);
    if (rc) *rc = got;
    else EXPECT_EQ(got, 0) << "page " << page << ": " << Words();
    return px;
}

TEST(VideoLegacy, KeepsTheAnswersCallersHaveHad) {
    SetGFileConvention(GFILE_CONVENTION_LEGACY);
    for (const char* p : {"movie.mp4", "movie.avi", "movie.mov", "movie.m4v"}) {
        CBaseFile* h = reinterpret_cast<CBaseFile*>(1);
        EXPECT_EQ(OpenGFile(p, &h), -5) << p;
        EXPECT_EQ(h, nullptr) << p;
    }
    for (int type : {13, 18, 20, 32, 33}) EXPECT_EQ(IsGFileTypeSupported(type), -2) << type;
    EXPECT_EQ(GetGFileType("movie.mkv"), 0);
    char ext[16] = "unchanged";
    EXPECT_EQ(GetExtFromGFileType(GFILE_TYPE_MKV, ext), -5);
    EXPECT_STREQ(ext, "unchanged");
    EXPECT_EQ(GetExtFromGFileType(GFILE_TYPE_MP4, ext), 0);
    EXPECT_STREQ(ext, "mp4");
}

TEST(VideoStandard, TypesAreFormatsOfThisBuild) {
    Standard standard;
    const int expected = IsGVideoAvailable() ? 0 : -2;
    for (int type : {13, 18, 20, 32, 33}) EXPECT_EQ(IsGFileTypeSupported(type), expected) << type;
    EXPECT_EQ(GetGFileType("clip.mkv"), GFILE_TYPE_MKV);
    char ext[16];
    EXPECT_EQ(GetExtFromGFileType(GFILE_TYPE_MKV, ext), 0);
    EXPECT_STREQ(ext, "mkv");
    CBaseFile* h = nullptr;
    ASSERT_EQ(OpenGFile("clip.mp4", &h), 0);
    EXPECT_NE(h, nullptr);
    CloseGFile(h);
}

// Files made by ffmpeg: our pages are ffmpeg's frames, in any order.
TEST(VideoRead, FilesFfmpegMadeReadAsFfmpegDecodesThem) {
    if (!IsGVideoAvailable() || !testutil::HaveTool("ffmpeg")) GTEST_SKIP() << "no video libraries or ffmpeg";
    Standard standard;
    TempDir t;
    const struct {
        const char *name, *args;
        bool exact;
        bool grey;
    } cases[] = {
        {"bframes.mp4", "-c:v libx264 -preset ultrafast -crf 10 -bf 3 -g 7 -pix_fmt yuv420p", false, false},
        {"clip.mov", "-c:v libx264 -preset ultrafast -crf 10 -bf 2 -g 5 -pix_fmt yuv444p", false, false},
        {"lossless.mkv", "-c:v ffv1 -pix_fmt bgr0", true, false},
        {"grey16.mkv", "-c:v ffv1 -pix_fmt gray16le", true, true},
        {"h264.mkv", "-c:v libx264 -preset ultrafast -crf 10 -g 6 -pix_fmt yuv420p", false, false},
        {"mjpeg.avi", "-c:v mjpeg -q:v 1 -pix_fmt yuvj444p", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = t / c.name;
        ASSERT_EQ(testutil::Run("ffmpeg -v error -y -f lavfi -i testsrc2=size=96x64:rate=25:duration=0.96 " +
                                std::string(c.args) + " '" + path + "'"),
                  0);
        CBaseFile* h = nullptr;
        ASSERT_EQ(OpenGFileStream(path.c_str(), 0, &h), 0);
        _GFILE_INFO info{};
        ASSERT_EQ(h->ReadHeader(&info), 0) << Words();
        int pages = 0;
        ASSERT_EQ(ReadGFilePagesNumber(path.c_str(), &pages), 0);
        EXPECT_EQ(std::to_string(pages), Probe(path, "stream=nb_read_frames"));
        EXPECT_FLOAT_EQ(info.frameRate, 25.0f);
        EXPECT_EQ(info.width, 96u);
        EXPECT_EQ(info.height, 64u);
        EXPECT_EQ(info.colorFormat, c.grey ? 0u : 2u);
        EXPECT_EQ(info.bitsPerPixel, c.grey ? 16u : 24u);
        const std::vector<unsigned char> reference = FfmpegFrames(path, c.grey ? "gray16le" : "bgr24");
        std::vector<std::vector<unsigned char>> inOrder;
        for (int p = 0; p < pages; ++p) {
            inOrder.push_back(Page(h, info, p));
            const size_t n = inOrder.back().size();
            ASSERT_GE(reference.size(), n * (p + 1));
            std::vector<unsigned char> theirs(reference.begin() + static_cast<long>(n * p),
                                              reference.begin() + static_cast<long>(n * (p + 1)));
            const double psnr = PsnrOf(inOrder.back(), theirs, c.grey ? 16 : 8);
            if (c.exact) EXPECT_TRUE(std::isinf(psnr)) << "page " << p << ": " << psnr << " dB";
            else EXPECT_GE(psnr, 40.0) << "page " << p;
        }
        for (int p : {pages - 1, 3, 0, pages / 2, 1, pages - 2, 2, 2})
            EXPECT_EQ(Page(h, info, p), inOrder[static_cast<size_t>(p)]) << "page " << p << " out of order";
        double seconds = -1;
        EXPECT_EQ(GetGVideoFrameTime(h, 5, &seconds), 0);
        EXPECT_NEAR(seconds, 0.2, 1e-6);
        int rc = 0;
        Page(h, info, pages, &rc);
        EXPECT_EQ(rc, -5);
        CloseGFile(h);
    }
}

// A variable-rate file: the average rate, and each frame's own time.
TEST(VideoRead, VariableRateGivesTheAverageAndEachFramesTime) {
    if (!IsGVideoAvailable() || !testutil::HaveTool("ffmpeg")) GTEST_SKIP() << "no video libraries or ffmpeg";
    Standard standard;
    TempDir t;
    const std::string path = t / "vfr.mp4";
    // Frames 0-4 every 40 ms, then every 120 ms: 10 frames over 0.68 s.
    ASSERT_EQ(testutil::Run("ffmpeg -v error -y -f lavfi -i testsrc2=size=64x48:rate=25:duration=0.4 -vf "
                            "\"setpts='if(lt(N,5),N,5+(N-5)*3)/25/TB'\" -fps_mode vfr -c:v libx264 -preset ultrafast "
                            "-bf 2 '" + path + "'"),
              0);
    CBaseFile* h = nullptr;
    ASSERT_EQ(OpenGFileStream(path.c_str(), 0, &h), 0);
    _GFILE_INFO info{};
    ASSERT_EQ(h->ReadHeader(&info), 0) << Words();
    EXPECT_NEAR(info.frameRate, 125.0 / 7, 0.01);  // ffprobe's avg_frame_rate: 10 frames in 0.56 s
    const double times[] = {0, 0.04, 0.08, 0.12, 0.16, 0.2, 0.32, 0.44, 0.56, 0.68};
    for (int p = 9; p >= 0; --p) {
        double seconds = -1;
        EXPECT_EQ(GetGVideoFrameTime(h, p, &seconds), 0);
        EXPECT_NEAR(seconds, times[p], 1e-6) << "page " << p;
    }
    double seconds = 0;
    EXPECT_EQ(GetGVideoFrameTime(h, 10, &seconds), -5);
    EXPECT_EQ(GetGVideoFrameTime(nullptr, 0, &seconds), -5);
    CloseGFile(h);
}

struct Written {
    const char* name;
    int channels, depth;
    const char *codec, *pixFmt;
    bool exact;
};

// Pages we write: ffprobe and ffmpeg see what we meant, and we read it back.
TEST(VideoWrite, FfprobeAndFfmpegReadWhatWeWrite) {
    if (!IsGVideoAvailable() || !testutil::HaveTool("ffmpeg")) GTEST_SKIP() << "no video libraries or ffmpeg";
    Standard standard;
    TempDir t;
    const Written cases[] = {
        {"talk.mp4", 3, 8, "h264", "bgr24", false},   {"grey.mp4", 1, 8, "h264", "gray", false},
        {"clip.mov", 3, 8, "h264", "bgr24", false},   {"colour.mkv", 3, 8, "ffv1", "bgr24", true},
        {"grey.mkv", 1, 8, "ffv1", "gray", true},     {"deep.mkv", 1, 16, "ffv1", "gray16le", true},
        {"deep12.mkv", 1, 12, "ffv1", "gray12le", true}, {"deep48.mkv", 3, 16, "ffv1", "bgr48le", true},
        {"mjpeg.avi", 3, 8, "mjpeg", "bgr24", false},
    };
    const int w = 120, h = 80, pages = 12;
    for (const Written& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = t / c.name;
        _GFILE_INFO info = testutil::MakeInfo(w, h, static_cast<unsigned>(c.channels * c.depth), c.channels == 3 ? 2 : 0,
                                              2000.0f, 1);
        CBaseFile* handle = nullptr;
        ASSERT_EQ(OpenGFile(path.c_str(), &handle), 0);
        std::vector<std::vector<unsigned char>> sent;
        for (int p = 0; p < pages; ++p) {
            sent.push_back(Smooth(w, h, c.channels, c.depth, p));
            BORDER_DATA bd;
            SetDefaultBorder(&bd, 0);
            bd.frameNumber = static_cast<uint16_t>(p);
            bd.exposure = 100u + static_cast<unsigned>(p);
            ASSERT_EQ(WriteGFilePage(handle, p, pages, &info, nullptr, reinterpret_cast<unsigned char*>(&bd),
                                     sent.back().data()),
                      0)
                << Words();
        }
        CloseGFile(handle);
        EXPECT_EQ(Probe(path, "stream=codec_name"), c.codec);
        EXPECT_EQ(Probe(path, "stream=width"), std::to_string(w));
        EXPECT_EQ(Probe(path, "stream=height"), std::to_string(h));
        EXPECT_EQ(Probe(path, "stream=nb_read_frames"), std::to_string(pages));
        // No playback rate asked: 2000 fps plays at 30 in slow motion.
        EXPECT_EQ(Probe(path, "stream=r_frame_rate"), "30/1");
        EXPECT_NEAR(atof(Probe(path, "format=duration").c_str()), pages / 30.0, 0.002);
        const std::vector<unsigned char> theirs = FfmpegFrames(path, c.pixFmt);
        const size_t n = sent[0].size();
        ASSERT_EQ(theirs.size(), n * pages);
        CBaseFile* r = nullptr;
        ASSERT_EQ(OpenGFileStream(path.c_str(), 0, &r), 0);
        _GFILE_INFO back{};
        ASSERT_EQ(r->ReadHeader(&back), 0) << Words();
        EXPECT_FLOAT_EQ(back.frameRate, 2000.0f) << "the recorded rate";
        EXPECT_EQ(back.bitsPerPixel, info.bitsPerPixel);
        for (int p = 0; p < pages; ++p) {
            std::vector<unsigned char> frame(theirs.begin() + static_cast<long>(n * p),
                                             theirs.begin() + static_cast<long>(n * (p + 1)));
            const double psnr = PsnrOf(sent[static_cast<size_t>(p)], frame, c.depth);
            const std::vector<unsigned char> ours = Page(r, back, p);
            if (c.exact) {
                EXPECT_TRUE(std::isinf(psnr)) << "page " << p << " in ffmpeg: " << psnr << " dB";
                EXPECT_EQ(ours, sent[static_cast<size_t>(p)]) << "page " << p;
            } else {
                EXPECT_GE(psnr, 40.0) << "page " << p << " in ffmpeg";
                EXPECT_GE(PsnrOf(sent[static_cast<size_t>(p)], ours, c.depth), 40.0) << "page " << p;
            }
            BORDER_DATA bd{};
            EXPECT_EQ(r->ReadExtraBorderData(p, reinterpret_cast<unsigned char*>(&bd)), 0) << "page " << p;
            const unsigned exposure = bd.exposure;
            EXPECT_EQ(exposure, 100u + static_cast<unsigned>(p));
        }
        CloseGFile(r);
    }
}

TEST(VideoWrite, OddSizesArePaddedForH264AndDeepPagesRefusedByName) {
    if (!IsGVideoAvailable()) GTEST_SKIP() << "no video libraries";
    Standard standard;
    TempDir t;
    _GFILE_INFO odd = testutil::MakeInfo(61, 41, 24, 2, 30.0f, 0);
    std::vector<unsigned char> px = Smooth(61, 41, 3, 8, 0);
    ASSERT_EQ(testutil::WritePage(t / "odd.mp4", odd, px), 0) << Words();
    _GFILE_INFO back{};
    ASSERT_EQ(ReadGFileHeader((t / "odd.mp4").c_str(), &back), 0);
    EXPECT_EQ(back.width, 61u);  // as written: the stream's repeated column and row are dropped
    EXPECT_EQ(back.height, 41u);
    if (testutil::HaveTool("ffprobe")) {
        EXPECT_EQ(Probe(t / "odd.mp4", "stream=width"), "62");
        EXPECT_EQ(Probe(t / "odd.mp4", "stream=height"), "42");
    }
    std::vector<unsigned char> got(px.size());
    ASSERT_EQ(testutil::ReadPage(t / "odd.mp4", 0, 61 * 3, 41, got.data()), 0) << Words();
    EXPECT_GE(PsnrOf(got, px, 8), 40.0);
    _GFILE_INFO deep = testutil::MakeInfo(64, 48, 12, 0, 30.0f, 0);
    std::vector<unsigned char> words = Smooth(64, 48, 1, 12, 0);
    EXPECT_EQ(testutil::WritePage(t / "deep.mp4", deep, words), -4);
    EXPECT_NE(Words().find("--depth 8"), std::string::npos) << Words();
    EXPECT_FALSE(testutil::Exists(t / "deep.mp4"));
    _GFILE_INFO mosaic = testutil::MakeInfo(64, 48, 8, 0, 30.0f, 0);
    mosaic.bayer = 1;
    EXPECT_EQ(testutil::WritePage(t / "raw.mkv", mosaic, Smooth(64, 48, 1, 8, 0)), -4);
    EXPECT_NE(Words().find("MKV keeps no colour mosaic"), std::string::npos) << Words();
    EXPECT_FALSE(testutil::Exists(t / "raw.mkv"));
}

// 4:4:4 and 10 bits on request: deep pages go in without --depth 8.
TEST(VideoWrite, H264TenBitFourFourFourOnRequest) {
    if (!IsGVideoAvailable() || !testutil::HaveTool("ffprobe")) GTEST_SKIP() << "no video libraries or ffprobe";
    Standard standard;
    TempDir t;
    GFILE_VIDEO_SETTINGS before{}, v{};
    before.size = v.size = sizeof v;
    ASSERT_EQ(GetGVideoSettings(&before), 0);
    v = before;
    v.chroma = 444;
    v.bitDepth = 10;
    v.playbackRate = 24;
    ASSERT_EQ(SetGVideoSettings(&v), 0);
    _GFILE_INFO info = testutil::MakeInfo(64, 48, 36, 2, 500.0f, 0);
    CBaseFile* h = nullptr;
    ASSERT_EQ(OpenGFile((t / "deep.mp4").c_str(), &h), 0);
    std::vector<std::vector<unsigned char>> sent;
    for (int p = 0; p < 4; ++p) {
        sent.push_back(Smooth(64, 48, 3, 12, p));
        ASSERT_EQ(WriteGFilePage(h, p, 4, &info, nullptr, nullptr, sent.back().data()), 0) << Words();
    }
    CloseGFile(h);
    ASSERT_EQ(SetGVideoSettings(&before), 0);
    EXPECT_EQ(Probe(t / "deep.mp4", "stream=pix_fmt"), "yuv444p10le");
    EXPECT_EQ(Probe(t / "deep.mp4", "stream=r_frame_rate"), "24/1");
    CBaseFile* r = nullptr;
    ASSERT_EQ(OpenGFileStream((t / "deep.mp4").c_str(), 0, &r), 0);
    _GFILE_INFO back{};
    ASSERT_EQ(r->ReadHeader(&back), 0) << Words();
    EXPECT_EQ(back.bitsPerPixel, 36u);  // the pages' depth, from the stream's 10 bits
    EXPECT_FLOAT_EQ(back.frameRate, 500.0f);
    for (int p = 0; p < 4; ++p) EXPECT_GE(PsnrOf(Page(r, back, p), sent[static_cast<size_t>(p)], 12), 40.0) << "page " << p;
    CloseGFile(r);
    v.crf = 52;
    EXPECT_EQ(SetGVideoSettings(&v), -2);
}

// The tool: a talk at a playback rate, odd sizes padded and said so, the
// recorded rate kept beside the playback rate, H.264 options for H.264 only.
TEST(VideoTool, ConvertWritesATalkAtItsRate) {
    if (!IsGVideoAvailable() || !testutil::HaveTool("ffprobe")) GTEST_SKIP() << "no video libraries or ffprobe";
    TempDir t;
    _GFILE_INFO info = testutil::MakeInfo(65, 49, 24, 2, 500.0f, 0);
    CBaseFile* h = nullptr;
    ASSERT_EQ(OpenGFile((t / "rec.mrf").c_str(), &h), 0);
    for (int p = 0; p < 6; ++p) {
        std::vector<unsigned char> px = Smooth(65, 49, 3, 8, p);
        ASSERT_EQ(WriteGFilePage(h, p, 6, &info, nullptr, nullptr, px.data()), 0);
    }
    CloseGFile(h);
    const std::string tool = std::string(KADRIX_TOOL) + " ";
    // What a writer killed while finishing its file left beside it: removed.
    const pid_t ended = fork();
    if (ended == 0) _exit(0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    const std::string leftover = t / (".kadrix-" + std::to_string(ended) + "-talk.mp4.regular");
    testutil::WriteBytes(leftover, {1, 2, 3});
    std::string out;
    ASSERT_EQ(testutil::Run(tool + "convert " + t / "rec.mrf" + " " + t / "talk.mp4" +
                                " --fps 30 --crf 18 --preset ultrafast --overlay frame --quiet 2>&1",
                            &out),
              0)
        << out;
    EXPECT_FALSE(testutil::Exists(leftover)) << out;
    EXPECT_NE(out.find("65 x 49 padded to 66 x 50"), std::string::npos) << out;
    EXPECT_EQ(Probe(t / "talk.mp4", "stream=r_frame_rate"), "30/1");
    EXPECT_EQ(Probe(t / "talk.mp4", "stream=nb_read_frames"), "6");
    EXPECT_EQ(Probe(t / "talk.mp4", "format_tags=recorded_frame_rate"), "500");
    EXPECT_EQ(testutil::Run(tool + "convert " + t / "rec.mrf" + " " + t / "x.mkv --crf 18 2>&1", &out), 2) << out;
    EXPECT_NE(out.find("--crf applies to H.264 output"), std::string::npos) << out;
    // Compact: B-frames, every page in the finished file; H.264 only.
    ASSERT_EQ(testutil::Run(tool + "convert " + t / "rec.mrf" + " " + t / "compact.mp4 --video-compact --quiet 2>&1", &out), 0)
        << out;
    EXPECT_EQ(Probe(t / "compact.mp4", "stream=nb_read_frames"), "6");
    EXPECT_NE(Probe(t / "compact.mp4", "stream=has_b_frames"), "0");
    EXPECT_EQ(Probe(t / "talk.mp4", "stream=has_b_frames"), "0");
    EXPECT_EQ(testutil::Run(tool + "convert " + t / "rec.mrf" + " " + t / "x.mkv --video-compact 2>&1", &out), 2) << out;
    EXPECT_NE(out.find("--video-compact applies to H.264 output"), std::string::npos) << out;
    // Deep pages: refused for 8-bit H.264 with the option that converts them, taken at 10 bits.
    _GFILE_INFO deep = testutil::MakeInfo(64, 48, 12, 0, 500.0f, 0);
    std::vector<unsigned char> words = Smooth(64, 48, 1, 12, 0);
    ASSERT_EQ(testutil::WritePage(t / "deep.mrf", deep, words), 0);
    EXPECT_EQ(testutil::Run(tool + "convert " + t / "deep.mrf" + " " + t / "d8.mp4 2>&1", &out), 1) << out;
    EXPECT_NE(out.find("--depth 8"), std::string::npos) << out;
    EXPECT_EQ(testutil::Run(tool + "convert " + t / "deep.mrf" + " " + t / "d10.mp4 --bits 10 --quiet 2>&1", &out), 0) << out;
    EXPECT_EQ(Probe(t / "d10.mp4", "stream=pix_fmt"), "yuv420p10le");
}

// The video types of this build: the rows the legacy convention has no
// class for (or no row at all), from the registry.
std::vector<std::string> VideoExts() {
    const int before = GetGFileConvention();
    std::set<int> legacyClasses;
    GFILE_FORMAT f;
    SetGFileConvention(GFILE_CONVENTION_LEGACY);
    for (int i = 0; GetGFileFormat(i, &f) == 0; ++i)
        if (f.hasClass) legacyClasses.insert(f.type);
    SetGFileConvention(GFILE_CONVENTION_STANDARD);
    std::vector<std::string> exts;
    for (int i = 0; GetGFileFormat(i, &f) == 0; ++i)
        if (f.hasClass && f.writes && !legacyClasses.count(f.type)) exts.push_back(f.ext);
    SetGFileConvention(before);
    EXPECT_FALSE(exts.empty());
    return exts;
}

// Writing and killing writers: `frame(p)` gives page p.
using Frames = std::function<std::vector<unsigned char>(int)>;

// Writes `pages` pages of `info` to `path`, reporting each through the pipe
// `report` (-1: none); pauses after page `stopAfter` (-1: writes them all);
// closes the file when `close`, else declares more pages to come.
bool WritePages(const std::string& path, const _GFILE_INFO& info, int pages, const Frames& frame, int report, bool close,
                int stopAfter) {
    CBaseFile* handle = nullptr;
    if (OpenGFile(path.c_str(), &handle) != 0) return false;
    _GFILE_INFO page = info;
    for (int p = 0; p < pages; ++p) {
        std::vector<unsigned char> px = frame(p);
        if (WriteGFilePage(handle, p, close ? pages : pages + 1000, &page, nullptr, nullptr, px.data()) != 0) return false;
        if (report >= 0 && ::write(report, &p, sizeof p) != sizeof p) return false;
        if (p == stopAfter) pause();
    }
    if (close) CloseGFile(handle);
    return true;
}

// Pages reported written by a child writing `path`, killed (SIGKILL) after
// its report of page `killAfter`: while writing on, or (`between`) paused
// between that page and the next.
int KilledWriter(const std::string& path, const _GFILE_INFO& info, int pages, const Frames& frame, int killAfter,
                 bool between) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        WritePages(path, info, pages, frame, fds[1], false, between ? killAfter : -1);
        pause();  // never closed
        _exit(0);
    }
    close(fds[1]);
    int reported = 0, value = 0;
    while (read(fds[0], &value, sizeof value) == sizeof value) {
        reported = value + 1;
        if (value == killAfter) kill(child, SIGKILL);
    }
    close(fds[0]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
    return reported;
}

// Checks page p as read from a killed file.
using PageCheck = std::function<void(int p, const std::vector<unsigned char>& got)>;

// The killed file `cut`, and the same cut `less` bytes shorter: every page it
// counts passes `check`. Gives the count.
int ExpectWholePagesOf(const std::string& cut, size_t less, float rate, const PageCheck& check) {
    SCOPED_TRACE(std::to_string(less) + " bytes cut off");
    const std::vector<unsigned char> bytes = testutil::ReadBytes(cut);
    const std::string shorter = cut + ".short";
    testutil::WriteBytes(shorter, std::vector<unsigned char>(bytes.begin(), bytes.end() - static_cast<long>(less)));
    int count = 0;
    EXPECT_EQ(ReadGFilePagesNumber(shorter.c_str(), &count), 0) << Words();
    CBaseFile* a = nullptr;
    EXPECT_EQ(OpenGFileStream(shorter.c_str(), 0, &a), 0);
    _GFILE_INFO back{};
    if (a && a->ReadHeader(&back) == 0) {
        EXPECT_FLOAT_EQ(back.frameRate, rate);
        for (int p = 0; p < count; ++p) check(p, Page(a, back, p));
    } else {
        ADD_FAILURE() << Words();
    }
    CloseGFile(a);
    return count;
}

// The page is that of `whole`, the same pages written to the end.
// Its pages are read once and kept, for checks of many cuts of one file.
PageCheck SameAs(const std::string& whole) {
    auto kept = std::make_shared<std::map<int, std::vector<unsigned char>>>();
    return [whole, kept](int p, const std::vector<unsigned char>& got) {
        auto it = kept->find(p);
        if (it == kept->end()) {
            CBaseFile* b = nullptr;
            ASSERT_EQ(OpenGFileStream(whole.c_str(), 0, &b), 0);
            _GFILE_INFO back{};
            ASSERT_EQ(b->ReadHeader(&back), 0) << Words();
            it = kept->emplace(p, Page(b, back, p)).first;
            CloseGFile(b);
        }
        EXPECT_EQ(got, it->second) << "page " << p;
    };
}

// A finished file is regular (its index in front): ffprobe counts its
// frames and duration from the index.
void ExpectFinished(const std::string& path, bool counted, int pages, double rate) {
    if (counted) {
        EXPECT_EQ(Probe(path, "stream=nb_frames"), std::to_string(pages)) << "the finished file's index";
    }
    EXPECT_NEAR(atof(Probe(path, "format=duration").c_str()), pages / rate, 0.002);
    EXPECT_EQ(Probe(path, "stream=r_frame_rate"), std::to_string(static_cast<int>(rate)) + "/1");
}

// A writer killed (SIGKILL) after it reported some pages written keeps every
// one of them: MKV and AVI by their clusters and chunks, the H.264 family by
// one fragment a page. Killed while writing on, the file's reported pages are
// those of the same pages written to the end; killed between pages, ffmpeg
// decodes the same frames as well.
TEST(VideoWrite, AKilledWriterLeavesTheReportedPages) {
    if (!IsGVideoAvailable()) GTEST_SKIP() << "no video libraries";
    Standard standard;
    TempDir t;
    const int w = 64, h = 48, pages = 40, killAfter = 12;
    const _GFILE_INFO info = testutil::MakeInfo(w, h, 24, 2, 100.0f, 0);
    const Frames smooth = [&](int p) { return Smooth(w, h, 3, 8, p); };
    for (const std::string& name : VideoExts()) {
        SCOPED_TRACE(name);
        const std::string whole = t / ("whole." + name), cut = t / ("cut." + name), stopped = t / ("stopped." + name);
        ASSERT_TRUE(WritePages(whole, info, pages, smooth, -1, true, -1)) << Words();
        const int reported = KilledWriter(cut, info, pages, smooth, killAfter, false);
        ASSERT_GT(reported, killAfter);
        // Cuts across the last fragments, inside their headers as well as
        // their samples: a cut inside a fragment's header once failed the open.
        std::vector<size_t> cuts = {0, 1, 7, 61, 301, 997};
        const size_t size = testutil::ReadBytes(cut).size();
        for (size_t less = 2; less < 1500 && less < size / 2; less += 23) cuts.push_back(less);
        const PageCheck same = SameAs(whole);
        for (const size_t less : cuts) {
            const int count = ExpectWholePagesOf(cut, less, 100.0f, same);
            if (less == 0) {
                EXPECT_GE(count, reported);
            }
        }
        if (!testutil::HaveTool("ffprobe")) continue;
        ASSERT_EQ(KilledWriter(stopped, info, pages, smooth, killAfter, true), killAfter + 1);
        EXPECT_EQ(Probe(stopped, "stream=nb_read_frames"), std::to_string(killAfter + 1));
        const std::vector<unsigned char> theirs = FfmpegFrames(stopped, "bgr24"), all = FfmpegFrames(whole, "bgr24");
        const size_t frame = static_cast<size_t>(w) * h * 3 * (killAfter + 1);
        ASSERT_EQ(theirs.size(), frame);
        EXPECT_TRUE(std::equal(theirs.begin(), theirs.end(), all.begin())) << "ffmpeg's frames of the killed file";
        ExpectFinished(whole, name != "mkv", pages, 100.0);  // Matroska keeps no frame count
    }
}

// Sets the calling thread's video durability for a scope.
struct ThreadDurability {
    explicit ThreadDurability(int d) { EXPECT_EQ(SetGFileThreadVideoDurability(d), 0); }
    ~ThreadDurability() { SetGFileThreadVideoDurability(-1); }
};

// An unknown value changes nothing; a thread's own setting leaves the others
// at the process-wide one.
TEST(VideoWrite, DurabilityIsSetPerProcessAndPerThread) {
    EXPECT_EQ(GetGFileVideoDurability(), GFILE_VIDEO_EVERY_PAGE);
    for (const int bad : {-2, 2, 100}) {
        EXPECT_EQ(SetGFileVideoDurability(bad), GFILE_ERR_HANDLE) << bad;
        EXPECT_EQ(SetGFileThreadVideoDurability(bad), GFILE_ERR_HANDLE) << bad;
    }
    EXPECT_EQ(GetGFileVideoDurability(), GFILE_VIDEO_EVERY_PAGE);
    ASSERT_EQ(SetGFileVideoDurability(GFILE_VIDEO_COMPACT), 0);
    {
        ThreadDurability own(GFILE_VIDEO_EVERY_PAGE);
        int other = -1;
        std::thread([&] { other = GetGFileVideoDurability(); }).join();
        EXPECT_EQ(other, GFILE_VIDEO_COMPACT);
        EXPECT_EQ(GetGFileVideoDurability(), GFILE_VIDEO_EVERY_PAGE);
    }
    EXPECT_EQ(GetGFileVideoDurability(), GFILE_VIDEO_COMPACT);
    EXPECT_EQ(SetGFileVideoDurability(-1), 0);
    EXPECT_EQ(GetGFileVideoDurability(), GFILE_VIDEO_EVERY_PAGE);
}

// Compact H.264 files: smaller on grainy pages than those written page by
// page, finished as regular files that read back every page as ffmpeg
// decodes it. A killed compact writer leaves the whole fragments (from key
// frame to key frame, 250 pages by x264's default) written before it: fewer
// pages than it reported, but every page it counts is the right one (its own
// picture, not a neighbour's), also when cut inside a fragment of frames
// stored out of order. (x264's look-ahead does not make the same bytes from
// run to run: the pages are checked against the pictures written.)
TEST(VideoWrite, CompactFilesAreSmallAndKeepWholeFragments) {
    if (!IsGVideoAvailable()) GTEST_SKIP() << "no video libraries";
    Standard standard;
    TempDir t;
    const int w = 96, h = 64, pages = 30;
    const _GFILE_INFO info = testutil::MakeInfo(w, h, 24, 2, 50.0f, 0);
    const Frames grainy = [&](int p) {
        std::vector<unsigned char> px = Smooth(w, h, 3, 8, p);
        uint32_t state = 12345u + static_cast<uint32_t>(p);
        for (unsigned char& v : px) {
            state = state * 1664525u + 1013904223u;
            v = static_cast<unsigned char>(std::clamp(v + static_cast<int>(state >> 28) - 8, 0, 255));
        }
        return px;
    };
    const std::string durable = t / "durable.mp4", compact = t / "compact.mp4";
    ASSERT_TRUE(WritePages(durable, info, pages, grainy, -1, true, -1)) << Words();
    {
        ThreadDurability mode(GFILE_VIDEO_COMPACT);
        ASSERT_TRUE(WritePages(compact, info, pages, grainy, -1, true, -1)) << Words();
    }
    EXPECT_LT(testutil::ReadBytes(compact).size() * 10, testutil::ReadBytes(durable).size() * 9);
    int count = 0;
    ASSERT_EQ(ReadGFilePagesNumber(compact.c_str(), &count), 0) << Words();
    EXPECT_EQ(count, pages);
    if (testutil::HaveTool("ffprobe")) {
        ExpectFinished(compact, true, pages, 50.0);
        const std::vector<unsigned char> theirs = FfmpegFrames(compact, "bgr24");
        CBaseFile* handle = nullptr;
        ASSERT_EQ(OpenGFileStream(compact.c_str(), 0, &handle), 0);
        _GFILE_INFO back{};
        ASSERT_EQ(handle->ReadHeader(&back), 0);
        const size_t frame = static_cast<size_t>(w) * h * 3;
        ASSERT_EQ(theirs.size(), frame * pages);
        for (int p = 0; p < pages; ++p)
            EXPECT_TRUE(std::equal(theirs.begin() + static_cast<long>(frame * p), theirs.begin() + static_cast<long>(frame * (p + 1)),
                                   Page(handle, back, p).begin()))
                << "page " << p;
        CloseGFile(handle);
    }

    ThreadDurability mode(GFILE_VIDEO_COMPACT);  // the child keeps the calling thread's setting
    const int many = 600, killAfter = 560;
    const _GFILE_INFO small = testutil::MakeInfo(64, 48, 24, 2, 100.0f, 0);
    const Frames smooth = [&](int p) { return Smooth(64, 48, 3, 8, p); };
    const std::string cut = t / "cut.mp4";
    const int reported = KilledWriter(cut, small, many, smooth, killAfter, false);
    ASSERT_GT(reported, killAfter);
    const PageCheck itsOwn = [&](int p, const std::vector<unsigned char>& got) {
        const double own = PsnrOf(got, smooth(p), 8);
        EXPECT_GT(own, 35) << "page " << p;
        for (const int other : {p - 1, p + 1}) {
            if (other >= 0) {
                EXPECT_GT(own, PsnrOf(got, smooth(other), 8)) << "page " << p << " looks like page " << other;
            }
        }
    };
    const int kept = ExpectWholePagesOf(cut, 0, 100.0f, itsOwn);
    EXPECT_GT(kept, 0);
    EXPECT_LE(kept, reported);
    const int shorter = ExpectWholePagesOf(cut, 1, 100.0f, itsOwn);  // the last fragment cut
    EXPECT_GT(shorter, 0);
    EXPECT_LT(shorter, kept);
    if (!testutil::HaveTool("ffprobe")) return;
    EXPECT_EQ(Probe(cut, "stream=nb_read_frames"), std::to_string(kept));
    // The fragment cut is dropped from its key frame on.
    std::set<int> keys;
    std::istringstream flags(Probe(cut, "frame=key_frame"));
    int index = 0;
    for (std::string line; std::getline(flags, line); ++index)
        if (line == "1") keys.insert(index);
    EXPECT_TRUE(keys.count(shorter)) << shorter;
}

TEST(VideoRead, DamagedFilesAreRefusedWithWords) {
    if (!IsGVideoAvailable()) GTEST_SKIP() << "no video libraries";
    Standard standard;
    TempDir t;
    _GFILE_INFO info = testutil::MakeInfo(64, 48, 24, 2, 25.0f, 0);
    CBaseFile* h = nullptr;
    ASSERT_EQ(OpenGFile((t / "whole.mp4").c_str(), &h), 0);
    for (int p = 0; p < 20; ++p) {
        std::vector<unsigned char> px = Smooth(64, 48, 3, 8, p);
        ASSERT_EQ(WriteGFilePage(h, p, 20, &info, nullptr, nullptr, px.data()), 0);
    }
    CloseGFile(h);
    std::vector<unsigned char> whole = testutil::ReadBytes(t / "whole.mp4");
    // Cut short: inside the frames (the index is in front: the whole pages
    // before the cut read), inside the index; garbage, empty.
    testutil::WriteBytes(t / "half.mp4", std::vector<unsigned char>(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2)));
    testutil::WriteBytes(t / "cut.mp4", std::vector<unsigned char>(whole.begin(), whole.begin() + 200));
    {
        CBaseFile* half = nullptr;
        CBaseFile* all = nullptr;
        ASSERT_EQ(OpenGFileStream((t / "half.mp4").c_str(), 0, &half), 0);
        ASSERT_EQ(OpenGFileStream((t / "whole.mp4").c_str(), 0, &all), 0);
        _GFILE_INFO got{};
        int count = 0;
        ASSERT_EQ(half->ReadHeader(&got), 0) << Words();
        ASSERT_EQ(half->ReadPagesNumber(&count), 0);
        EXPECT_GT(count, 0);
        EXPECT_LT(count, 20);
        for (int p = 0; p < count; ++p) EXPECT_EQ(Page(half, got, p), Page(all, got, p)) << "page " << p;
        CloseGFile(half);
        CloseGFile(all);
    }
    testutil::WriteBytes(t / "noise.mkv", testutil::Pattern(5000, 3));
    testutil::WriteBytes(t / "empty.avi", {});
    // Damage inside the frames: every page is read, or refused with words.
    std::vector<unsigned char> damaged = whole;
    for (size_t k = damaged.size() / 3; k < damaged.size() / 3 + 400 && k < damaged.size(); ++k) damaged[k] ^= 0x5a;
    testutil::WriteBytes(t / "damaged.mp4", damaged);
    CBaseFile* d = nullptr;
    ASSERT_EQ(OpenGFileStream((t / "damaged.mp4").c_str(), 0, &d), 0);
    int pages = 0;
    if (d->ReadPagesNumber(&pages) == 0) {
        for (int p = 0; p < pages; ++p) {
            std::vector<unsigned char> px(64 * 48 * 3);
            const int rc = ReadGFilePage(d, p, 64 * 3, 48, px.data(), nullptr);
            EXPECT_TRUE(rc == 0 || (rc == -3 && !Words().empty())) << "page " << p << ": " << rc;
        }
    }
    CloseGFile(d);
    for (const char* name : {"cut.mp4", "noise.mkv", "empty.avi", "missing.mov"}) {
        SCOPED_TRACE(name);
        CBaseFile* r = nullptr;
        ASSERT_EQ(OpenGFileStream((t / name).c_str(), 0, &r), 0);
        _GFILE_INFO got{};
        EXPECT_EQ(r->ReadHeader(&got), -3);
        EXPECT_NE(Words().find("video"), std::string::npos) << Words();
        std::vector<unsigned char> px(64 * 48 * 3);
        EXPECT_EQ(ReadGFilePage(r, 0, 64 * 3, 48, px.data(), nullptr), -3);
        EXPECT_FALSE(Words().empty());
        CloseGFile(r);
    }
}

}  // namespace

// FFmpeg's libraries (some 140 shared libraries with what they need) come
// with the first video file, not with the library: a process that reads and
// writes other formats never loads them. Checked in a process of its own.
TEST(VideoLibraries, LoadedWithTheFirstVideoFileOnly) {
    if (!getenv("KADRIX_TEST_FRESH_PROCESS")) {
        EXPECT_EQ(testutil::Run("KADRIX_TEST_FRESH_PROCESS=1 /proc/" + std::to_string(getpid()) +
                                "/exe --gtest_filter=VideoLibraries.LoadedWithTheFirstVideoFileOnly >/dev/null 2>&1"),
                  0);
        return;
    }
    auto loaded = [] {
        const std::vector<unsigned char> maps = testutil::ReadBytes("/proc/self/maps");
        return std::string(maps.begin(), maps.end()).find("libavcodec") != std::string::npos;
    };
    ASSERT_FALSE(loaded());
    TempDir dir;
    Standard standard;
    const std::vector<unsigned char> pixels(64 * 48, 77);
    ASSERT_EQ(testutil::WritePage(dir / "page.tif", testutil::MakeInfo(64, 48, 8, 0), pixels), 0);
    std::vector<unsigned char> back(pixels.size());
    ASSERT_EQ(ReadGFile((dir / "page.tif").c_str(), 0, 64, 48, back.data(), nullptr), 0);
    EXPECT_EQ(back, pixels);
    EXPECT_FALSE(loaded());
    if (!IsGVideoAvailable()) GTEST_SKIP() << "no video libraries";
    ASSERT_EQ(testutil::WritePage(dir / "clip.mkv", testutil::MakeInfo(64, 48, 8, 0), pixels), 0) << Words();
    ASSERT_EQ(ReadGFile((dir / "clip.mkv").c_str(), 0, 64, 48, back.data(), nullptr), 0) << Words();
    EXPECT_EQ(back, pixels);
    EXPECT_TRUE(loaded());
}
