// MPEG decoder: streams made by ffmpeg decode as ffmpeg decodes them; the
// acquisition record, delivery layouts and hostile input.
#include <cmath>
#include <cstring>
#include <map>
#include <random>

#include "testutil.h"

namespace {

using Bytes = std::vector<unsigned char>;

// ffprobe is needed next to ffmpeg because the expected page count comes from it. Tests that
// depend on the tools skip when either is absent; the hand-built field pictures and the library's
// own recordings are tested without them.
bool HaveFfmpeg() { return testutil::HaveTool("ffmpeg") && testutil::HaveTool("ffprobe"); }

// A smooth colour test picture sequence (sharp colour edges would measure the
// chrominance filters instead of the decoder).
std::string Source(int w, int h, double blur) {
    // The result holds just the input and its blur filter, so a caller appends encoder options and
    // the output path. The filter takes up the -vf option, and a second -vf after it would replace
    // the blur.
    return "-f lavfi -i testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) +
           ":rate=25 -vf gblur=sigma=" + std::to_string(blur);
}

// ASSERT_EQ returns from this helper alone, so after a failed command the calling test is marked
// failed but keeps running with whatever file is there.
void Ffmpeg(const std::string& args) {
    ASSERT_EQ(testutil::Run("ffmpeg -v error -y " + args + " 2>&1"), 0) << args;
}

// -count_frames decodes the stream and counts what comes out instead of trusting a container
// field. Empty output makes atoi return 0, which the caller rejects with ASSERT_GT.
int FfprobeFrames(const std::string& path) {
    std::string out;
    testutil::Run("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 '" +
                      path + "'",
                  &out);
    return atoi(out.c_str());
}

// ffmpeg's decode in display order, as blue-green-red rows.
Bytes FfmpegFrames(const std::string& path, const std::string& chromaPosition, const std::string& dir) {
    std::string raw = dir + "/ref.bgr";
    // Passthrough keeps ffmpeg from repeating or dropping frames to hold a steady rate, so the raw
    // file holds exactly one frame per decoded picture and can be indexed by page number.
    Ffmpeg("-i '" + path + "' -fps_mode passthrough -vf 'scale=" + chromaPosition +
           ":flags=bicubic+accurate_rnd+full_chroma_int,format=bgr24' -f rawvideo '" + raw + "'");
    return testutil::ReadBytes(raw);
}

// Rows 0, 2, 4, ... then 1, 3, 5, ...: how interlaced pictures are delivered.
Bytes TwoFieldLayout(const unsigned char* frame, int w, int h, int bpp) {
    // h / 2 * 2 leaves out the last row of an odd height: h = 5 gives rows 0, 2, 1, 3. With h = 64
    // the first 32 output rows are the even ones.
    Bytes out;
    size_t row = static_cast<size_t>(w) * bpp;
    for (int parity = 0; parity < 2; ++parity)
        for (int r = parity; r < h / 2 * 2; r += 2) out.insert(out.end(), frame + r * row, frame + (r + 1) * row);
    return out;
}

// Reads one page into a buffer that is filled with 0xEE beforehand. The 16 bytes past the request
// act as a guard against overruns, and 0xEE left inside the request shows that nothing was
// delivered there, which the tests for refused files and pages outside the stream rely on.
Bytes ReadPage(const std::string& path, int page, size_t bytes, int rows, int* rc = nullptr) {
    Bytes buf(bytes + 16, 0xEE);
    int r = mpeg_decode_readpage(path.c_str(), buf.data(), page, rows);
    if (rc) *rc = r;
    for (size_t i = bytes; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE) << "written past the request at " << i;
    buf.resize(bytes);
    return buf;
}

// Inserts a user-data block (the acquisition record) before the first
// group-of-pictures header of an ffmpeg-made stream.
Bytes WithUserData(Bytes s, const std::string& text) {
    // Start codes are the bytes 0 0 1 followed by a code: 0xB8 opens a group of pictures, 0xB2
    // user data. The function returns right after inserting, so one group gets the block and the
    // iterators that the insertion invalidates are not used again. A stream with no group comes
    // back unchanged, with the test marked failed.
    for (size_t i = 0; i + 4 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == 0xB8) {
            Bytes block = {0, 0, 1, 0xB2};
            block.insert(block.end(), text.begin(), text.end());
            s.insert(s.begin() + static_cast<long>(i), block.begin(), block.end());
            return s;
        }
    }
    ADD_FAILURE() << "no group-of-pictures header";
    return s;
}

// One encoder setup and what the decoded pages are compared with. The name also becomes the file
// name and the test name, so it has to be unique and made of letters, digits and underscores.
struct InteropCase {
    const char* name;
    std::string encode;  // ffmpeg arguments after the source
    int width, height;
    bool interlaced;
    // The sigma of the Gaussian blur in Source. The interlaced cases use 3 where the others use 2.
    double blur;
    const char* chromaPosition;  // where ffmpeg's conversion takes the chroma samples
    const char* format;  // ffmpeg's output format, or "mpeg2enc -f N ..." for mjpegtools' encoder
};

// GoogleTest finds this by overload lookup and prints the case name in its messages; without it
// the struct would be shown as raw bytes.
void PrintTo(const InteropCase& c, std::ostream* os) { *os << c.name; }

class MpegInterop : public ::testing::TestWithParam<InteropCase> {};

TEST_P(MpegInterop, PagesMatchFfmpeg) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    const InteropCase& c = GetParam();
    testutil::TempDir dir;
    std::string path = dir / (std::string(c.name) + ".mpg");
    // rfind with position 0 can match at the very start only, so this is a prefix test.
    if (std::string(c.format).rfind("mpeg2enc", 0) == 0) {
        if (!testutil::HaveTool("mpeg2enc")) GTEST_SKIP() << "mpeg2enc not installed";
        // mpeg2enc reads YUV4MPEG from its standard input, hence the pipe. A shell pipeline
        // normally reports the status of its last command, so a failure of ffmpeg shows here
        // through mpeg2enc having no usable input.
        ASSERT_EQ(testutil::Run("ffmpeg -v error -y " + Source(c.width, c.height, c.blur) + " " + c.encode +
                                " -pix_fmt yuv420p -f yuv4mpegpipe - | " + c.format + " -v 0 -o '" + path + "' 2>&1"),
                  0);
    } else {
        Ffmpeg(Source(c.width, c.height, c.blur) + " " + c.encode + " -f " + c.format + " '" + path + "'");
    }
    int frames = FfprobeFrames(path);
    ASSERT_GT(frames, 0);
    EXPECT_EQ(mpeg_decode_npages(path.c_str()), frames);

    // The starting values differ from every value expected below, so an output that the header
    // call leaves unset fails its check.
    int w = 0, h = 0, depth = 0, zero = -1, one = -1;
    float rate = -1;
    ASSERT_EQ(mpeg_decode_header(path.c_str(), &w, &h, &depth, &zero, &one, &rate), 0);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    EXPECT_EQ(depth, 24);
    // These streams carry no acquisition record, and the legacy convention then reports rate 0
    // although the sequence header holds 25.
    EXPECT_EQ(rate, 0.0f);
    EXPECT_EQ(zero, 0);
    EXPECT_EQ(one, 1);

    Bytes ref = FfmpegFrames(path, c.chromaPosition, dir.path());
    // Three bytes per pixel: 100 x 60 gives 18000 bytes a page. The size check after it must hold
    // before ref is indexed by page, as a short reference would be read past its end.
    size_t frameBytes = static_cast<size_t>(w) * h * 3;
    ASSERT_EQ(ref.size(), frameBytes * frames);

    // Pages come in display order, as ffmpeg numbers its frames; a system
    // stream decodes as its video elementary stream.
    std::string elementary = path;
    // Both formats wrap the video in packets. The video is copied out without re-encoding, so the
    // two files hold the same coded pictures and their pages can be compared byte for byte further
    // down.
    if (std::string(c.format) == "mpeg" || std::string(c.format) == "vob") {
        elementary = dir / "video.m2v";
        Ffmpeg("-i '" + path + "' -c:v copy -f mpeg2video '" + elementary + "'");
    }
    std::vector<Bytes> inOrder;
    for (int page = 0; page < frames; ++page) {
        int rc = -9;
        Bytes ours = ReadPage(path, page, frameBytes, h, &rc);
        ASSERT_EQ(rc, 0);
        inOrder.push_back(ours);
        const unsigned char* theirs = ref.data() + frameBytes * page;
        Bytes expected = c.interlaced ? TwoFieldLayout(theirs, w, h, 3) : Bytes(theirs, theirs + frameBytes);
        // Decoders may round the inverse transform and the colour conversion differently, so
        // equality with ffmpeg is too strict. With a peak of 255, 40 dB allows a root mean square
        // error of 2.55 levels.
        EXPECT_GE(testutil::Psnr(ours.data(), expected.data(), frameBytes), 40.0) << "page " << page;
        if (c.interlaced) {
            // The standard convention delivers the frame as every other reader does.
            ASSERT_EQ(SetGFileConvention(GFILE_CONVENTION_STANDARD), 0);
            Bytes frame = ReadPage(path, page, frameBytes, h, &rc);
            // The convention is global state that outlives the test. It is put back before rc is
            // asserted, because a failing ASSERT leaves the function at once and later tests would
            // then run in the standard convention.
            SetGFileConvention(GFILE_CONVENTION_LEGACY);
            ASSERT_EQ(rc, 0);
            EXPECT_GE(testutil::Psnr(frame.data(), theirs, frameBytes), 40.0) << "page " << page;
        }
        if (elementary != path) {
            // Here equality is required, unlike the comparison with ffmpeg: the same decoder reads
            // the same coded pictures, once through the system layer and once without it.
            EXPECT_EQ(ours, ReadPage(elementary, page, frameBytes, h)) << "page " << page;
        }
    }
    // The pictures kept from one page to the next give the same pages in
    // any order: backwards, jumps, repeats.
    std::mt19937 order(static_cast<unsigned>(frames));
    // The first half runs backwards, the second half picks pages at random. With 12 frames, i = 0
    // to 11 reads pages 11 down to 0, then i = 12 to 23 jumps about and may repeat. The generator
    // is seeded with the frame count, so a failure recurs on the next run.
    for (int i = 0; i < 2 * frames; ++i) {
        const int page = i < frames ? frames - 1 - i : static_cast<int>(order() % static_cast<unsigned>(frames));
        EXPECT_EQ(ReadPage(path, page, frameBytes, h), inOrder[static_cast<size_t>(page)]) << "page " << page;
    }
}

// Intra-only recordings of the library's own encoder deliver the same bytes
// as the decoder before pages were found through an index and put in display
// order: a digest of every page, taken with that decoder. (The encoder's
// bytes are held fixed as well, so a change in them shows here too.)
TEST(MpegDecoder, OwnRecordingsDeliverWhatTheyAlwaysDid) {
    struct Case {
        const char* name;
        int width, height, bpp;
        float rate;
    };
    // The number of digests also sets how many pages are encoded for that case, so adding or
    // removing one changes the recording itself.
    const std::map<std::string, std::vector<uint64_t>> expected = {
        {"grey", {0x225ac9cfdc9a618dull, 0x1d086a4aa43d6cbbull, 0xddd5e8948a05bdd0ull, 0xa1205e05d8a2d45full}},
        {"colour", {0x6cdcad5cb683afbbull, 0x010aafa01288b611ull, 0xe00d0807ea4ad941ull}},
        {"norate", {0x5ff85219e99a5998ull, 0x5380dd12f97b7fa8ull}},  // grey: the record says AcqRate=0
        {"deep12", {0x90967240780a0a83ull, 0x90967240780a0a83ull}},
        {"deep48", {0xb414353de91ee4b2ull, 0x5fb4e7f56f947f4bull}},
        {"vga", {0xdc3521a47eb4e375ull, 0x6f179b99d919633eull}},
    };
    const Case cases[] = {
        {"grey", 50, 30, 8, 500.0f},    {"colour", 33, 17, 24, 60.0f}, {"norate", 32, 16, 8, 0.0f},
        {"deep12", 40, 24, 12, 100.0f}, {"deep48", 40, 24, 48, 100.0f}, {"vga", 640, 480, 24, 25.0f},
    };
    testutil::TempDir dir;
    for (const Case& c : cases) {
        const std::vector<uint64_t>& digests = expected.at(c.name);
        const int pages = static_cast<int>(digests.size());
        // Bytes per input pixel: 8 bits take 1, 24 take 3, 12 take 2 and 48 take 6.
        const int in = c.bpp == 8 ? 1 : c.bpp == 24 ? 3 : c.bpp <= 16 ? 2 : 6;
        const std::string path = dir / (std::string(c.name) + ".mpg");
        for (int p = 0; p < pages; ++p) {
            Bytes px(static_cast<size_t>(c.width) * c.height * in);
            // Each page starts its own generator, so the content of page p does not depend on the
            // pages before it. The 32-bit arithmetic wraps in the same way on every platform, as
            // fixed digests require.
            uint32_t x = 12345u + static_cast<uint32_t>(p);
            for (size_t i = 0; i < px.size(); ++i) {
                x = x * 1664525u + 1013904223u;
                const size_t pixel = i / in, row = pixel / c.width, col = pixel % c.width;
                // A slanted ramp, offset per page and per byte of the pixel, plus noise of 0 to 7.
                // Row 2, column 4, page 1, first byte: (12 + 10 + 17) / 2 = 19, plus noise. The
                // noise is taken from the high bits because the low bits of such a generator
                // repeat after a few steps. Larger sums wrap at 256.
                px[i] = static_cast<unsigned char>((col * 3 + row * 5 + p * 17 + (i % in) * 40) / 2 + ((x >> 28) & 7));
            }
            ASSERT_EQ(mpeg_encode(path.c_str(), px.data(), p, c.width, c.height, c.bpp, c.rate), 0) << c.name;
        }
        int w, h, d, z, o;
        float r;
        ASSERT_EQ(mpeg_decode_header(path.c_str(), &w, &h, &d, &z, &o, &r), 0) << c.name;
        // The page size follows the depth that the header reports, not the depth given to the
        // encoder, since the reported one describes what the decoder delivers.
        const int out = d == 8 ? 1 : (d >= 9 && d <= 16) ? 2 : d > 24 ? 6 : 3;
        ASSERT_EQ(mpeg_decode_npages(path.c_str()), pages) << c.name;
        for (int p = 0; p < pages; ++p) {
            Bytes page = ReadPage(path, p, static_cast<size_t>(w) * h * out, h);
            // An exclusive-or and multiply hash in the manner of FNV-1a, wrapping at 64 bits and
            // sensitive to byte order. Both constants are part of the expected values above:
            // changing either invalidates every digest.
            uint64_t digest = 1469598103934665603ull;
            for (unsigned char b : page) digest = (digest ^ b) * 1099511628211ull;
            EXPECT_EQ(digest, digests[static_cast<size_t>(p)]) << c.name << " page " << p;
        }
    }
}

// A stream without an acquisition record: frame rate 0 in the legacy
// convention, the sequence header's rate in the standard one.
TEST(MpegDecoder, FrameRateOfStreamsWithoutRecord) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    testutil::TempDir dir;
    struct Case {
        const char* rate;
        const char* codec;
        float expected;
    } cases[] = {{"25", "mpeg1video", 25.0f}, {"30000/1001", "mpeg2video", 30000.0f / 1001.0f}, {"50", "mpeg2video", 50.0f}};
    for (const Case& c : cases) {
        std::string path = dir / "rate.mpg";
        Ffmpeg("-f lavfi -i testsrc2=size=32x32:rate=" + std::string(c.rate) + " -frames:v 2 -c:v " + c.codec +
               " -f " + c.codec + " '" + path + "'");
        _GFILE_INFO info;
        ASSERT_EQ(ReadGFileHeader(path.c_str(), &info), 0);
        EXPECT_EQ(info.frameRate, 0.0f) << c.rate;
        ASSERT_EQ(SetGFileConvention(GFILE_CONVENTION_STANDARD), 0);
        // The result is kept and checked after the convention is restored, so that a failing
        // ASSERT cannot leave the standard convention in force.
        int rc = ReadGFileHeader(path.c_str(), &info);
        SetGFileConvention(GFILE_CONVENTION_LEGACY);
        ASSERT_EQ(rc, 0);
        // A tolerance of a few units in the last place, because 30000/1001 (about 29.97) has no
        // exact float value and may be rounded differently on the way.
        EXPECT_FLOAT_EQ(info.frameRate, c.expected) << c.rate;
    }
}

// Loaded quantiser matrices (ramps) instead of the default ones.
std::string Matrices() {
    // The intra entries run from 8 to 23 (8 + 63 / 4), the inter entries from 16 to 47 (16 + 63 /
    // 2). Intra entry 0 has to be 8 in MPEG. As the values rise along the matrix, entries loaded
    // in the wrong order would change the picture.
    std::string intra, inter;
    for (int i = 0; i < 64; ++i) {
        intra += (i ? "," : "") + std::to_string(8 + i / 4);
        inter += (i ? "," : "") + std::to_string(16 + i / 2);
    }
    // The leading space lets a case append this directly to its other encoder arguments.
    return " -intra_matrix " + intra + " -inter_matrix " + inter;
}

// The positions are in 1/256 of a luminance sample, so 128 is halfway between two. MPEG-1 centres
// 4:2:0 chrominance among four luminance samples; MPEG-2 aligns it with the left column, as in
// kLeft. The wrong choice shifts the colours of the reference and lowers the measured PSNR.
const char* kCentre = "in_h_chr_pos=128:in_v_chr_pos=128";
const char* kLeft = "in_h_chr_pos=0:in_v_chr_pos=128";

// Most sizes are 100 x 60, which is no multiple of 16: the coded picture is 112 x 64 and the
// decoder has to crop it. The interlaced cases use 96 x 64, where each field has 32 lines, a whole
// number of macroblocks.
INSTANTIATE_TEST_SUITE_P(
    Streams, MpegInterop,
    ::testing::Values(
        InteropCase{"mpeg1_intra", "-frames:v 4 -c:v mpeg1video -g 1 -q:v 3", 100, 60, false, 2, kCentre, "mpeg1video"},
        InteropCase{"mpeg1_pb", "-frames:v 12 -c:v mpeg1video -g 6 -bf 2 -q:v 3" + Matrices(), 100, 60, false, 2,
                    kCentre, "mpeg1video"},
        InteropCase{"mpeg2_pb", "-frames:v 12 -c:v mpeg2video -g 6 -bf 2 -q:v 3 -qmax 28 -non_linear_quant 1" + Matrices(),
                    100, 60, false, 2, kLeft, "mpeg2video"},
        InteropCase{"mpeg2_program", "-frames:v 8 -c:v mpeg2video -g 4 -bf 2 -q:v 3", 100, 60, false, 2, kLeft, "vob"},
        InteropCase{"mpeg2_interlaced",
                    "-frames:v 10 -c:v mpeg2video -g 5 -bf 2 -q:v 3 -flags +ildct+ilme -top 1 -alternate_scan 1",
                    96, 64, true, 3, "in_h_chr_pos=0:in_v_chr_pos=128:interl=1", "mpeg2video"},
        InteropCase{"mpeg2_422", "-frames:v 8 -pix_fmt yuv422p -c:v mpeg2video -g 4 -bf 1 -q:v 3 -intra_vlc 1", 100,
                    60, false, 2, "in_h_chr_pos=0:in_v_chr_pos=0", "mpeg2video"},
        // B pictures: one to three between references, open and closed groups of pictures.
        InteropCase{"mpeg1_bf1_closed", "-frames:v 11 -c:v mpeg1video -g 5 -bf 1 -flags +cgop -sc_threshold 1000000000 -q:v 3", 100, 60, false,
                    2, kCentre, "mpeg1video"},
        InteropCase{"mpeg1_bf3_open", "-frames:v 17 -c:v mpeg1video -g 8 -bf 3 -q:v 3", 100, 60, false, 2, kCentre,
                    "mpeg1video"},
        InteropCase{"mpeg2_bf1_open", "-frames:v 13 -c:v mpeg2video -g 4 -bf 1 -q:v 3", 100, 60, false, 2, kLeft,
                    "mpeg2video"},
        InteropCase{"mpeg2_bf3_closed", "-frames:v 18 -c:v mpeg2video -g 8 -bf 3 -flags +cgop -sc_threshold 1000000000 -q:v 3", 100, 60,
                    false, 2, kLeft, "mpeg2video"},
        InteropCase{"mpeg2enc_mpeg1", "-frames:v 15", 96, 64, false, 2, kCentre, "mpeg2enc -f 0 -g 6 -G 9"},
        InteropCase{"mpeg2enc_mpeg2", "-frames:v 15", 96, 64, false, 2, kLeft, "mpeg2enc -f 3 -b 3000 -q 3 -g 6 -G 9"},
        // Interlaced 4:2:2, and the high profile's 10-bit DC precision (field
        // pictures: FieldPicturesDeliverTheWholeFrame; mpeg2enc's field mode
        // crashes on small pictures).
        InteropCase{"mpeg2_422_interlaced",
                    "-frames:v 8 -pix_fmt yuv422p -c:v mpeg2video -g 4 -bf 1 -q:v 3 -flags +ildct+ilme -top 0", 96,
                    64, true, 3, "in_h_chr_pos=0:in_v_chr_pos=0:interl=1", "mpeg2video"},
        InteropCase{"mpeg2_simple", "-frames:v 8 -c:v mpeg2video -profile:v 5 -level:v 8 -g 4 -bf 0 -q:v 3", 100, 60,
                    false, 2, kLeft, "mpeg2video"},
        InteropCase{"mpeg2_high_dc10", "-frames:v 8 -c:v mpeg2video -profile:v 1 -dc 10 -g 4 -bf 2 -q:v 2", 100, 60,
                    false, 2, kLeft, "mpeg2video"},
        InteropCase{"mpeg1_system", "-frames:v 8 -c:v mpeg1video -g 4 -bf 2 -q:v 3", 100, 60, false, 2, kCentre,
                    "mpeg"}),
    [](const ::testing::TestParamInfo<InteropCase>& p) { return std::string(p.param.name); });

// A bit writer for hand-made MPEG-2 streams (no encoder at hand makes field
// pictures).
class BitWriter {
public:
    // Writes the low `bits` bits of value, highest first, as MPEG orders them: Put(5, 3) writes 1,
    // 0, 1. At most 32 bits can be given, and a count of 0 writes nothing.
    void Put(uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            cur_ = static_cast<unsigned char>((cur_ << 1) | ((value >> i) & 1));
            if (++n_ == 8) Flush();
        }
    }
    // For variable length codes, written as they appear in the standard's tables. A character
    // other than '1' counts as a 0 bit.
    void Code(const char* bits) {
        for (const char* c = bits; *c; ++c) Put(*c == '1', 1);
    }
    // Start codes must begin on a byte boundary, so the open byte is filled up with zero bits
    // first. On a boundary nothing is added.
    void StartCode(uint8_t code) {
        while (n_) Put(0, 1);
        bytes_.insert(bytes_.end(), {0x00, 0x00, 0x01});
        bytes_.push_back(code);
    }
    // Pads the last byte before handing out the buffer, so this cannot be const. The reference is
    // good for as long as the writer lives, so FieldPictureStream returns a copy.
    const Bytes& Bytes_() {
        while (n_) Put(0, 1);
        return bytes_;
    }

private:
    void Flush() {
        bytes_.push_back(cur_);
        cur_ = 0;
        n_ = 0;
    }
    Bytes bytes_;
    // The bits of the byte being built; n_ counts them and lies between 0 and 7 whenever Put is
    // not running.
    unsigned char cur_ = 0;
    int n_ = 0;
};

// A 32 x 32 interlaced sequence of one frame coded as two field pictures:
// an intra top field of luminance `top`, then a bottom field that is either
// intra (luminance `bottom`) or predicted, uncoded, from the top field.
Bytes FieldPictureStream(int top, int bottom, bool predictedBottom) {
    BitWriter w;
    w.StartCode(0xB3);
    // The sequence header in the standard's order: width, height, aspect ratio, frame rate code 3
    // (25 per second), bit rate, a marker bit that must be 1, and buffer size.
    w.Put(32, 12), w.Put(32, 12), w.Put(1, 4), w.Put(3, 4), w.Put(1000, 18), w.Put(1, 1), w.Put(10, 10);
    w.Put(0, 3);  // constrained parameters, no matrices
    w.StartCode(0xB5);
    // The sequence extension makes this MPEG-2. After the profile and level comes
    // progressive_sequence 0, without which field pictures are not allowed, and then chroma format
    // 1, which is 4:2:0 and leads to the six blocks per macroblock below.
    w.Put(1, 4), w.Put(0x48, 8), w.Put(0, 1), w.Put(1, 2), w.Put(0, 4), w.Put(0, 12), w.Put(1, 1), w.Put(0, 8);
    w.Put(0, 1 + 2 + 5);
    w.StartCode(0xB8);
    // The time code is zero apart from its marker bit, which sits between minutes and seconds with
    // 12 bits after it, hence 1 << 12. Next come closed group 1 and broken link 0.
    w.Put(1 << 12, 25), w.Put(1, 1), w.Put(0, 1);
    for (int field = 0; field < 2; ++field) {
        bool predicted = field == 1 && predictedBottom;
        w.StartCode(0x00);
        // Both fields carry temporal reference 0 because they belong to one frame. The coding type
        // is 1 for intra and 2 for predicted.
        w.Put(0, 10), w.Put(predicted ? 2 : 1, 3), w.Put(0xFFFF, 16);
        // The forward vector fields of the MPEG-1 picture header. MPEG-2 fixes them at 0 and 7 and
        // takes the real ranges from the extension below.
        if (predicted) w.Put(0, 1), w.Put(7, 3);
        w.Put(0, 1);
        w.StartCode(0xB5);
        w.Put(8, 4);
        // The vector range codes, forward first and then backward. 15 marks a direction that is
        // not used; 1 is the smallest range and adds no extra bits to a vector.
        w.Put(predicted ? 1 : 15, 4), w.Put(predicted ? 1 : 15, 4), w.Put(15, 4), w.Put(15, 4);
        w.Put(0, 2), w.Put(field ? 2 : 1, 2);  // intra DC precision 8 bits; top or bottom field
        w.Put(0, 8);                            // flags; progressive_frame 0
        w.Put(0, 2);
        // One slice covers a whole field: it has 16 lines, a single macroblock row, and the 32
        // columns make the two macroblocks of the loop.
        w.StartCode(0x01);
        w.Put(8, 5), w.Put(0, 1);
        int luma = field ? bottom : top;
        for (int mb = 0; mb < 2; ++mb) {
            w.Code("1");  // address increment
            if (predicted) {
                w.Code("001");  // forward prediction, not coded
                w.Put(1, 2);    // field prediction
                w.Put(0, 1);    // from the top field (of this frame)
                // A zero vector, horizontal then vertical. Together with "not coded" this copies
                // the top field unchanged, so `bottom` has no effect on a predicted field.
                w.Code("1"), w.Code("1");
                continue;
            }
            w.Code("1");  // intra
            for (int b = 0; b < 6; ++b) {
                // A DC value is coded as the difference from the previous block of its kind,
                // starting at 128 in each slice. The first block therefore carries the whole step
                // and the others repeat it with 0: luma 126 gives -2 and 235 gives 107.
                int diff = (mb == 0 && b == 0) ? luma - 128 : 0;
                if (b < 4) {
                    if (diff == 0) {
                        w.Code("100");
                    } else {
                        // sizes 7 (luminance code 111110) cover 64..127
                        int size = 0;
                        // The size is the bit length of the absolute difference: 2 for -2 and 7
                        // for 107. The code table ends at 7, so luma has to lie between 1 and 255.
                        for (int a = diff < 0 ? -diff : diff; a; a >>= 1) ++size;
                        static const char* kLum[] = {"100", "00", "01", "101", "110", "1110", "11110", "111110"};
                        w.Code(kLum[size]);
                        // Negative differences are stored offset by 2^size - 1, which gives them a
                        // leading 0 bit. For -2 with size 2 that is -2 + 3 = 1, written 01; 107 is
                        // written as it is, 1101011.
                        w.Put(static_cast<uint32_t>(diff > 0 ? diff : diff + (1 << size) - 1), size);
                    }
                } else {
                    // Size 0 in the chrominance table: both colour blocks stay at the starting
                    // value of 128, so the picture is grey.
                    w.Code("00");
                }
                w.Code("10");  // end of block
            }
        }
    }
    w.StartCode(0xB7);
    return w.Bytes_();
}

TEST(MpegDecoder, FieldPicturesDeliverTheWholeFrame) {
    testutil::TempDir dir;
    struct Case {
        const char* name;
        int top, bottom;
        bool predicted;
        int topGrey, bottomGrey;
    };
    // Luminance 16 to 235 is stretched to 0 to 255: (126 - 16) * 255 / 219 is about 128, and 235
    // gives 255. The second case passes 20 for the bottom field but expects 128, as that field
    // copies the top one.
    const Case cases[] = {{"intra pair", 126, 235, false, 128, 255}, {"predicted second field", 126, 20, true, 128, 128}};
    for (const Case& c : cases) {
        std::string path = dir / "fields.m2v";
        testutil::WriteBytes(path, FieldPictureStream(c.top, c.bottom, c.predicted));
        // A field pair is one frame, one page.
        EXPECT_EQ(mpeg_decode_npages(path.c_str()), 1) << c.name;
        EXPECT_EQ(progressive_sequence, 0);
        // In the legacy layout the 16 lines of the top field come first and those of the bottom
        // field after them, 32 * 16 * 3 = 1536 bytes each.
        Bytes expected(32 * 16 * 3, static_cast<unsigned char>(c.topGrey));
        expected.insert(expected.end(), 32 * 16 * 3, static_cast<unsigned char>(c.bottomGrey));
        int rc;
        EXPECT_EQ(ReadPage(path, 0, 32 * 32 * 3, 32, &rc), expected) << c.name;
        EXPECT_EQ(rc, 0);
        // The decoder's global still describes the picture decoded last: 2 is a bottom field,
        // which shows that the second field of the pair was read too.
        EXPECT_EQ(picture_structure, 2);
        // The standard convention: the frame, its lines alternating between the fields.
        Bytes interleaved;
        for (int r = 0; r < 32; ++r)
            interleaved.insert(interleaved.end(), 32 * 3, static_cast<unsigned char>(r % 2 ? c.bottomGrey : c.topGrey));
        ASSERT_EQ(SetGFileConvention(GFILE_CONVENTION_STANDARD), 0);
        EXPECT_EQ(ReadPage(path, 0, 32 * 32 * 3, 32, &rc), interleaved) << c.name;
        SetGFileConvention(GFILE_CONVENTION_LEGACY);
        EXPECT_EQ(rc, 0);
    }
}

// A flat grey picture with the given luminance, as an intra-only stream.
std::string FlatStream(const testutil::TempDir& dir, const std::string& name, int y, int w, int h, int pictures) {
    // Planar 4:2:0: w * h luminance bytes, then two chrominance planes of a quarter each, together
    // w * h / 2 bytes at the neutral 128. For 32 x 16 that is 512 + 256. Width and height have to
    // be even.
    Bytes yuv;
    for (int p = 0; p < pictures; ++p) {
        yuv.insert(yuv.end(), static_cast<size_t>(w) * h, static_cast<unsigned char>(y));
        yuv.insert(yuv.end(), static_cast<size_t>(w) * h / 2, 128);
    }
    std::string raw = dir / (name + ".yuv"), path = dir / (name + ".m1v");
    testutil::WriteBytes(raw, yuv);
    // With -g 1 every picture is intra, so any page can be decoded without the others. The finest
    // quantiser keeps the flat level exact enough for the tests to compare bytes for equality.
    Ffmpeg("-f rawvideo -pix_fmt yuv420p -s " + std::to_string(w) + "x" + std::to_string(h) + " -i '" + raw +
           "' -c:v mpeg1video -g 1 -q:v 1 -f mpeg1video '" + path + "'");
    return path;
}

TEST(MpegDecoder, AcquisitionRecordAndGreyLevels) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    testutil::TempDir dir;
    // Luminance against delivered grey, (Y - 16) * 255 / 219: the two ends of the range and a
    // middle value, where 110 * 255 / 219 = 128.08 becomes 128.
    const std::map<int, int> levels = {{16, 0}, {126, 128}, {235, 255}};
    for (const auto& [luma, grey] : levels) {
        std::string plain = FlatStream(dir, "flat" + std::to_string(luma), luma, 32, 16, 2);
        std::string path = dir / ("rec" + std::to_string(luma) + ".mpg");
        // The record's depth of 8 switches the output to one byte per pixel, so the page read
        // below is 32 * 16 bytes, while the plain stream needs three times that.
        testutil::WriteBytes(path, WithUserData(testutil::ReadBytes(plain), "AcqRate=250.000000;BitDepth=8;"));
        int w, h, depth, zero, one;
        float rate;
        ASSERT_EQ(mpeg_decode_header(path.c_str(), &w, &h, &depth, &zero, &one, &rate), 0);
        EXPECT_EQ(w, 32);
        EXPECT_EQ(h, 16);
        EXPECT_EQ(depth, 8);
        EXPECT_EQ(rate, 250.0f);
        EXPECT_EQ(mpeg_decode_npages(path.c_str()), 2);
        int rc;
        Bytes page = ReadPage(path, 1, 32 * 16, 16, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(page, Bytes(32 * 16, static_cast<unsigned char>(grey))) << "Y " << luma;
        // Without the record the same picture comes as three equal bytes.
        Bytes colour = ReadPage(plain, 1, 32 * 16 * 3, 16, &rc);
        EXPECT_EQ(colour, Bytes(32 * 16 * 3, static_cast<unsigned char>(grey)));
    }
}

TEST(MpegDecoder, RecordWithoutBitDepthFailsEveryCall) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    testutil::TempDir dir;
    std::string path = dir / "nodepth.mpg";
    testutil::WriteBytes(path, WithUserData(testutil::ReadBytes(FlatStream(dir, "f", 126, 16, 16, 1)),
                                            "AcqRate=250.000000;"));
    int w, h, depth, zero, one;
    float rate = 0;
    EXPECT_EQ(mpeg_decode_header(path.c_str(), &w, &h, &depth, &zero, &one, &rate), -1);
    // The rate is filled in even though the call fails for want of the depth, so callers can see
    // -1 together with a valid rate.
    EXPECT_EQ(rate, 250.0f);
    EXPECT_EQ(mpeg_decode_npages(path.c_str()), -1);
    int rc;
    Bytes page = ReadPage(path, 0, 16 * 16 * 3, 16, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(page[0], 128);  // still delivered
}

TEST(MpegDecoder, DeeperBitDepthsAsSixteenBitSamples) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    testutil::TempDir dir;
    std::string flat = FlatStream(dir, "f", 126, 16, 16, 1);  // delivered grey 128
    struct Case {
        int depth;
        size_t bytesPerPixel;
        std::vector<uint16_t> pixel;  // empty: bytes of 128
    };
    // The 8-bit level is shifted up to the depth of each channel: 12 bits give 128 << 4 = 2048 and
    // 16 bits give 128 << 8 = 32768. 36 and 48 are three such channels, 6 bytes a pixel. A depth
    // of 20 comes as single bytes and 24 as ordinary colour.
    const Case cases[] = {{12, 2, {128 << 4}}, {16, 2, {128 << 8}}, {36, 6, {128 << 4, 128 << 4, 128 << 4}},
                          {48, 6, {128 << 8, 128 << 8, 128 << 8}}, {20, 1, {}}, {24, 3, {}}};
    for (const Case& c : cases) {
        std::string path = dir / ("d" + std::to_string(c.depth) + ".mpg");
        testutil::WriteBytes(path, WithUserData(testutil::ReadBytes(flat),
                                                "AcqRate=100.000000;BitDepth=" + std::to_string(c.depth) + ";"));
        int rc;
        Bytes page = ReadPage(path, 0, 16 * 16 * c.bytesPerPixel, 16, &rc);
        EXPECT_EQ(rc, 0);
        Bytes expected;
        for (int i = 0; i < 256; ++i) {
            if (c.pixel.empty()) {
                expected.insert(expected.end(), c.bytesPerPixel, 128);
            } else {
                for (uint16_t s : c.pixel) {
                    unsigned char b[2];
                    // Copying the sample's memory keeps the machine's own byte order, which is how
                    // the decoder is expected to store 16-bit samples.
                    memcpy(b, &s, 2);
                    expected.insert(expected.end(), b, b + 2);
                }
            }
        }
        EXPECT_EQ(page, expected) << "depth " << c.depth;
    }
}

TEST(MpegDecoder, RowsPagesAndStreamTypes) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    testutil::TempDir dir;
    std::string path = dir / "s.m1v";
    Ffmpeg(Source(48, 32, 1) + " -frames:v 3 -c:v mpeg1video -g 1 -q:v 2 -f mpeg1video '" + path + "'");
    const size_t row = 48 * 3, full = row * 32;
    int rc;
    Bytes whole = ReadPage(path, 2, full, 32, &rc);
    ASSERT_EQ(rc, 0);
    // Fewer rows deliver only those rows; more rows are clamped to the height.
    EXPECT_EQ(ReadPage(path, 2, row * 5, 5), Bytes(whole.begin(), whole.begin() + row * 5));
    EXPECT_EQ(ReadPage(path, 2, full, 1000), whole);
    // Zero rows is a valid request. The buffer then consists of guard bytes alone, so a single
    // byte written would be noticed.
    EXPECT_EQ(ReadPage(path, 2, 0, 0, &rc), Bytes());
    // Pages outside the stream deliver nothing and succeed.
    for (int page : {3, 5, -1}) {
        Bytes untouched = ReadPage(path, page, full, 32, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(untouched, Bytes(full, 0xEE)) << page;
    }
    Bytes stream = testutil::ReadBytes(path);

    // Leading zero bytes, or a leading user-data block, change nothing.
    Bytes padded(7, 0);
    padded.insert(padded.end(), stream.begin(), stream.end());
    std::string paddedPath = dir / "padded.m1v";
    testutil::WriteBytes(paddedPath, padded);
    EXPECT_EQ(ReadPage(paddedPath, 2, full, 32), whole);
    Bytes led = {0, 0, 1, 0xB2, 'h', 'i'};
    led.insert(led.end(), stream.begin(), stream.end());
    std::string ledPath = dir / "led.m1v";
    testutil::WriteBytes(ledPath, led);
    EXPECT_EQ(mpeg_decode_npages(ledPath.c_str()), 3);
    EXPECT_EQ(ReadPage(ledPath, 2, full, 32), whole);

    // A transport stream, a missing file and a stream without a sequence
    // header are refused.
    Bytes ts = stream;
    // 0x47 is the sync byte that opens each transport stream packet. Replacing the first byte is
    // enough for the file to be refused.
    ts[0] = 0x47;
    std::string tsPath = dir / "t.mpg";
    testutil::WriteBytes(tsPath, ts);
    // The offset of the first group header splits the stream: everything before it is sequence
    // header, everything from it on has none. The search has no bound and relies on ffmpeg having
    // written a group.
    size_t gop = 0;
    while (!(stream[gop] == 0 && stream[gop + 1] == 0 && stream[gop + 2] == 1 && stream[gop + 3] == 0xB8)) ++gop;
    std::string headless = dir / "headless.m1v";
    testutil::WriteBytes(headless, Bytes(stream.begin() + static_cast<long>(gop), stream.end()));
    for (const std::string& bad : {tsPath, headless, dir / "missing.mpg"}) {
        int w = 7, h = 7, d, z, o;
        float f;
        EXPECT_EQ(mpeg_decode_header(bad.c_str(), &w, &h, &d, &z, &o, &f), -1) << bad;
        EXPECT_EQ(mpeg_decode_npages(bad.c_str()), -1) << bad;
        EXPECT_EQ(ReadPage(bad, 0, full, 32, &rc), Bytes(full, 0xEE)) << bad;
        EXPECT_EQ(rc, -1) << bad;
    }
    // A sequence header and no picture: the header reads, no pages.
    std::string only = dir / "only.m1v";
    testutil::WriteBytes(only, Bytes(stream.begin(), stream.begin() + static_cast<long>(gop)));
    int w, h, d, z, o;
    float f;
    EXPECT_EQ(mpeg_decode_header(only.c_str(), &w, &h, &d, &z, &o, &f), 0);
    EXPECT_EQ(w, 48);
    EXPECT_EQ(mpeg_decode_npages(only.c_str()), 0);
}

TEST(MpegDecoder, NoStateCarriesOverBetweenStreams) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    testutil::TempDir dir;
    std::string m1 = dir / "a.m1v", m2 = dir / "b.m2v";
    Ffmpeg(Source(32, 32, 2) + " -frames:v 1 -c:v mpeg1video -q:v 2 -f mpeg1video '" + m1 + "'");
    Ffmpeg(Source(64, 48, 2) + " -frames:v 1 -pix_fmt yuv422p -c:v mpeg2video -q:v 2 -f mpeg2video '" + m2 + "'");
    // The first reading serves as the reference. The 4:2:2 MPEG-2 stream is then opened in
    // between, and the MPEG-1 stream, which has no extension to set a chroma format of its own,
    // must still give the same bytes.
    Bytes fresh = ReadPage(m1, 0, 32 * 32 * 3, 32);
    int w, h, d, z, o;
    float f;
    ASSERT_EQ(mpeg_decode_header(m2.c_str(), &w, &h, &d, &z, &o, &f), 0);
    // 2 stands for 4:2:2 and confirms that the other stream did change the shared decoder state
    // before the repeat.
    EXPECT_EQ(chroma_format, 2);
    EXPECT_EQ(ReadPage(m1, 0, 32 * 32 * 3, 32), fresh);
}

TEST(MpegDecoder, TruncatedAndCorruptedStreams) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    testutil::TempDir dir;
    std::string path = dir / "c.m1v";
    // One slice per macroblock row whatever the machine: ffmpeg's own slice
    // count follows its thread count, and the test damages slice 2.
    Ffmpeg(Source(64, 96, 1) + " -frames:v 2 -c:v mpeg1video -g 1 -q:v 2 -slices 6 -f mpeg1video '" + path + "'");
    Bytes stream = testutil::ReadBytes(path);
    const size_t row = 64 * 3, full = row * 96;
    Bytes clean = ReadPage(path, 1, full, 96);

    // Truncated inside the last picture: it still counts and decodes partly.
    std::string cut = dir / "cut.m1v";
    // Both pictures are intra and of similar size, so taking a fifth off the file ends it inside
    // the second one, after its first slice.
    testutil::WriteBytes(cut, Bytes(stream.begin(), stream.end() - static_cast<long>(stream.size() / 5)));
    EXPECT_EQ(mpeg_decode_npages(cut.c_str()), 2);
    int rc;
    Bytes partial = ReadPage(cut, 1, full, 96, &rc);
    EXPECT_EQ(rc, 0);
    // The first 16 rows are the first slice, which lies before the cut and must match the
    // undamaged page exactly.
    EXPECT_EQ(Bytes(partial.begin(), partial.begin() + row * 16), Bytes(clean.begin(), clean.begin() + row * 16));
    // What the cut leaves undecoded is the same whatever was read before
    // (frame stores are reused from call to call).
    ReadPage(FlatStream(dir, "bright", 235, 64, 96, 1), 0, full, 96);
    EXPECT_EQ(ReadPage(cut, 1, full, 96), partial);

    // Garbage inside the second slice of picture 1: that slice is abandoned,
    // the slices well below it decode as before.
    size_t picture = 0, slice = 0;
    int pictures = 0;
    for (size_t i = 0; i + 4 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            // Code 0 starts a picture and codes from 1 up are slices. The second picture is page
            // 1, and code 2 after it is the slice covering rows 16 to 31.
            if (stream[i + 3] == 0 && ++pictures == 2) picture = i;
            if (picture && stream[i + 3] == 2) {
                slice = i;
                break;
            }
        }
    }
    ASSERT_GT(slice, picture);
    Bytes bad = stream;
    // The start code and the first four bytes after it stay intact, so the slice is entered before
    // it breaks. The sixteen values are all different, so the garbage cannot contain 0 0 1 and
    // pose as a start code.
    for (size_t i = slice + 8; i < slice + 24; ++i) bad[i] = static_cast<unsigned char>(0x5A ^ i);
    std::string badPath = dir / "bad.m1v";
    testutil::WriteBytes(badPath, bad);
    Bytes damaged = ReadPage(badPath, 1, full, 96, &rc);
    EXPECT_EQ(rc, 0);
    // Rows from 64 on belong to the fifth and sixth slices, well clear of the damage. The last
    // check makes sure that the garbage did change the page.
    EXPECT_EQ(Bytes(damaged.begin() + row * 64, damaged.end()), Bytes(clean.begin() + row * 64, clean.end()));
    EXPECT_NE(damaged, clean);
}

// Mutated streams of every kind never crash or write past the request (the
// sanitizer build runs this too).
TEST(MpegDecoder, HostileStreams) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    testutil::TempDir dir;
    std::vector<std::string> seeds;
    seeds.push_back(dir / "p.m2v");
    Ffmpeg(Source(48, 32, 1) + " -frames:v 5 -c:v mpeg2video -g 5 -bf 1 -flags +ildct+ilme -q:v 4 -f mpeg2video '" +
           seeds.back() + "'");
    seeds.push_back(dir / "s.mpg");
    Ffmpeg(Source(48, 32, 1) + " -frames:v 4 -c:v mpeg1video -g 4 -bf 1 -q:v 4 -f mpeg '" + seeds.back() + "'");
    // A small sequence followed by a larger one: pages of the second part
    // stay within the size the header read reports.
    std::string small = dir / "small.m1v", large = dir / "large.m1v";
    Ffmpeg(Source(16, 16, 1) + " -frames:v 1 -c:v mpeg1video -q:v 4 -f mpeg1video '" + small + "'");
    Ffmpeg(Source(64, 48, 1) + " -frames:v 2 -c:v mpeg1video -q:v 4 -f mpeg1video '" + large + "'");
    Bytes joined = testutil::ReadBytes(small);
    // Without the end code the larger sequence follows directly on the smaller, and the two count
    // as one stream of 1 + 2 pages.
    joined.resize(joined.size() - 4);  // its sequence end code
    Bytes second = testutil::ReadBytes(large);
    joined.insert(joined.end(), second.begin(), second.end());
    seeds.push_back(dir / "joined.m1v");
    testutil::WriteBytes(seeds.back(), joined);
    EXPECT_EQ(mpeg_decode_npages(seeds.back().c_str()), 3);
    // The buffers are sized for 16 x 16, as the first header says. ReadPage's guard bytes catch a
    // 64 x 48 page written at its own size.
    for (int page = 0; page < 3; ++page) ReadPage(seeds.back(), page, 16 * 16 * 3, 16);

    seeds.push_back(dir / "fields.m2v");
    testutil::WriteBytes(seeds.back(), FieldPictureStream(126, 20, true));

    // A fixed seed makes each round repeatable. Every mutation draws from this one sequence, so
    // adding or removing a draw changes all the streams after it.
    std::mt19937 rng(12345);
    for (const std::string& seed : seeds) {
        Bytes original = testutil::ReadBytes(seed);
        for (int round = 0; round < 40; ++round) {
            Bytes s = original;
            int flips = 1 + static_cast<int>(rng() % 8);
            for (int k = 0; k < flips; ++k) {
                size_t at = rng() % s.size();
                // A third of the changes write 0, since zero bytes make or break start codes and
                // so reach the header parsing more often than random values would.
                if (rng() % 3 == 0) s[at] = 0;
                else s[at] = static_cast<unsigned char>(rng());
            }
            // Every fifth round also cuts the stream to a random shorter length, which can be
            // zero.
            if (round % 5 == 0) s.resize(rng() % s.size());
            std::string path = dir / "m.mpg";
            testutil::WriteBytes(path, s);
            int w = 0, h = 0, d = 0, z, o;
            float f;
            // A damaged header may announce a huge picture. Such streams and those that are
            // refused are skipped, which bounds the buffer allocated below.
            if (mpeg_decode_header(path.c_str(), &w, &h, &d, &z, &o, &f) != 0 || w <= 0 || h <= 0 || w > 4096 ||
                h > 4096)
                continue;
            int pages = mpeg_decode_npages(path.c_str());
            size_t bytes = static_cast<size_t>(w) * h * (d == 8 ? 1 : 3);
            // Return values are ignored, because a damaged page may fail or not. What counts is
            // that the call returns and that the guard bytes in ReadPage survive. A page count of
            // -1 runs no reads, and six pages at most limit the time.
            for (int page = 0; page < pages && page < 6; ++page) ReadPage(path, page, bytes, h);
        }
    }
}

}  // namespace
