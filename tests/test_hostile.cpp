// Hostile files, one table row per file type: a small valid file written
// through the public interface, then truncated at every byte of its header
// and in the middle of every frame, and with its header fields set to values
// that break size arithmetic or point outside the file. Every case must come
// back with a result code, quickly, without touching memory outside the
// buffers (the sanitizer build checks that) and without allocating more than
// the file can justify.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "probe.h"
#include "testutil.h"

using Bytes = std::vector<unsigned char>;

#include "alloc_tracker.h"

namespace {

// A file set: the image file and whatever the writer put beside it.
using Files = std::map<std::string, Bytes>;
const char kMain[] = "main";

enum class Kind { Dim, Depth, Count, Offset };

// A header field and how to store a value into it.
struct Field {
    std::string name;
    Kind kind;
    std::function<bool(Files&, uint64_t)> set;  // false: field not found in this file
    std::vector<uint64_t> values = {};          // extra values for this field
};

// -- field setters ----------------------------------------------------------

// Offsets below 0 count from the end of the main file.
size_t At(const Bytes& b, long long at) { return at < 0 ? b.size() + at : static_cast<size_t>(at); }

std::function<bool(Files&, uint64_t)> Bin(long long at, int width, bool bigEndian = false) {
    return [=](Files& files, uint64_t v) {
        Bytes& b = files[kMain];
        size_t pos = At(b, at);
        if (pos + width > b.size()) return false;
        for (int i = 0; i < width; ++i) {
            int shift = 8 * (bigEndian ? width - 1 - i : i);
            b[pos + i] = static_cast<unsigned char>(v >> shift);
        }
        return true;
    };
}

void PutBE32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

uint32_t Crc32(const unsigned char* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

// A field of the PNG header chunk; its checksum is renewed so that the
// value, not the checksum, is what the reader meets.
std::function<bool(Files&, uint64_t)> PngHeader(size_t at, int width) {
    auto set = Bin(static_cast<long long>(at), width, true);
    return [=](Files& files, uint64_t v) {
        if (!set(files, v)) return false;
        Bytes& b = files[kMain];
        PutBE32(b, 29, Crc32(&b[12], 17));
        return true;
    };
}

// A field of the JPEG frame header (SOF0..SOF2), `at` bytes after its marker.
std::function<bool(Files&, uint64_t)> JpegFrame(size_t at, int width) {
    return [=](Files& files, uint64_t v) {
        Bytes& b = files[kMain];
        for (size_t i = 2; i + 10 < b.size(); ++i) {
            if (b[i] == 0xFF && b[i + 1] >= 0xC0 && b[i + 1] <= 0xC2) {
                for (int k = 0; k < width; ++k)
                    b[i + at + k] = static_cast<unsigned char>(v >> (8 * (width - 1 - k)));
                return true;
            }
        }
        return false;
    };
}

// The value of tag `tag` in the first directory of a little-endian TIFF
// file; a value that does not fit in the entry is an offset, and that
// offset is what gets set.
std::function<bool(Files&, uint64_t)> TiffTag(uint16_t tag) {
    return [=](Files& files, uint64_t v) {
        Bytes& b = files[kMain];
        auto le16 = [&](size_t at) { return static_cast<unsigned>(b[at] | (b[at + 1] << 8)); };
        auto le32 = [&](size_t at) {
            return static_cast<uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
                                         (static_cast<uint32_t>(b[at + 3]) << 24));
        };
        if (b.size() < 8 || b[0] != 'I') return false;
        size_t ifd = le32(4);
        if (ifd + 2 > b.size()) return false;
        unsigned entries = le16(ifd);
        for (unsigned e = 0; e < entries && ifd + 2 + 12 * (e + 1) <= b.size(); ++e) {
            size_t entry = ifd + 2 + 12 * e;
            if (le16(entry) != tag) continue;
            unsigned type = le16(entry + 2);
            uint32_t count = le32(entry + 4);
            unsigned size = type == 3 ? 2 : type == 4 ? 4 : 1;
            int width = (static_cast<uint64_t>(count) * size <= 4 && size == 2) ? 2 : 4;
            for (int i = 0; i < width; ++i) b[entry + 8 + i] = static_cast<unsigned char>(v >> (8 * i));
            return true;
        }
        return false;
    };
}

// Replaces the decimal number after `key` in a text file (the main file when
// `file` is empty, else the first file whose name ends with `file`); `fix`
// runs afterwards to keep lengths that frame the text consistent.
std::function<bool(Files&, uint64_t)> TextNumber(std::string file, std::string key,
                                                 std::function<void(Bytes&, long long)> fix = nullptr) {
    return [=](Files& files, uint64_t v) {
        Bytes* b = nullptr;
        for (auto& f : files) {
            if (file.empty() ? f.first == kMain
                             : f.first.size() >= file.size() &&
                                   f.first.compare(f.first.size() - file.size(), file.size(), file) == 0) {
                b = &f.second;
                break;
            }
        }
        if (!b) return false;
        std::string s(b->begin(), b->end());
        size_t at = s.find(key);
        if (at == std::string::npos) return false;
        at += key.size();
        while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
        size_t end = at;
        while (end < s.size() && isdigit(static_cast<unsigned char>(s[end]))) ++end;
        std::string number = std::to_string(v);
        s.replace(at, end - at, number);
        long long grown = static_cast<long long>(number.size()) - static_cast<long long>(end - at);
        b->assign(s.begin(), s.end());
        if (fix) fix(*b, grown);
        return true;
    };
}

// The index text of a continuous recording is framed by its length word.
void FixT2cTail(Bytes& b, long long grown) {
    size_t at = b.size() - 8;
    uint32_t len = b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
    len = static_cast<uint32_t>(len + grown);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(len >> (8 * i));
}

// A 32-byte slot "label : number**..." of a DVCR header.
std::function<bool(Files&, uint64_t)> DvcrSlot(size_t at) {
    return [=](Files& files, uint64_t v) {
        Bytes& b = files[kMain];
        if (at + 32 > b.size()) return false;
        char slot[64];
        snprintf(slot, sizeof slot, "Value : %llu", static_cast<unsigned long long>(v));
        std::string text = slot;
        text.resize(32, '*');
        memcpy(&b[at], text.data(), 32);
        return true;
    };
}

// -- the valid files ----------------------------------------------------------

constexpr unsigned kWidth = 16, kHeight = 8;

unsigned BytesPerPixel(unsigned bpp) { return bpp == 32 ? 4 : bpp > 24 ? 6 : bpp > 16 ? 3 : bpp > 8 ? 2 : 1; }

struct Variant {
    unsigned bpp;
    unsigned colorFormat;
};

// Record of a TP2 frame: camera byte order, with the frame's size.
Bytes CameraRecord() {
    BORDER_DATA record;
    SetDefaultBorder(&record, 0);
    record.sensorType = 2;
    record.imageWidth = kWidth;
    record.imageHeight = kHeight;
    record.frameRate = 500;
    ChangeBorderEndianess(&record);
    Bytes b(1024);
    memcpy(b.data(), &record, 1024);
    return b;
}

// Writes `pages` pages through the public interface; 0 on success, else
// the failing result (-5 from OpenGFile: the type has no class yet).
int WriteValid(const std::string& path, const Variant& v, int pages, bool recordAfterPixels) {
    CBaseFile* handle = nullptr;
    int rc = OpenGFile(path.c_str(), &handle);
    if (rc != 0) return rc;
    _GFILE_INFO info = testutil::MakeInfo(kWidth, kHeight, v.bpp, v.colorFormat, 500.0f, 1);
    BORDER_DATA record;
    SetDefaultBorder(&record, 0);
    for (int page = 0; page < pages && rc == 0; ++page) {
        size_t bytes = static_cast<size_t>(kWidth) * kHeight * BytesPerPixel(v.bpp);
        Bytes pixels = testutil::Pattern(bytes, page);
        // 16-bit samples within their depth, as a camera delivers them.
        if (v.bpp > 8 && v.bpp != 24 && v.bpp != 32) {
            unsigned depth = v.bpp > 24 ? v.bpp / 3 : v.bpp;
            for (size_t i = 0; i + 1 < bytes; i += 2) {
                uint16_t s = static_cast<uint16_t>((pixels[i] | (pixels[i + 1] << 8)) & ((1u << depth) - 1));
                memcpy(&pixels[i], &s, 2);
            }
        }
        if (recordAfterPixels) {
            Bytes camera = CameraRecord();
            pixels.insert(pixels.end(), camera.begin(), camera.end());
        }
        record.frameNumber = static_cast<uint16_t>(page);
        rc = WriteGFilePage(handle, page, pages, &info, nullptr, reinterpret_cast<unsigned char*>(&record),
                            pixels.data());
    }
    CloseGFile(handle);
    return rc;
}

// A DVCR recording (the library only reads them): 2048-byte text header with
// its slots, then `frames` frames of raw samples.
int BuildDvcr(const std::string& path, const Variant& v, int frames) {
    std::string header(2048, ' ');
    const char intro[] = "Filename : hostile.dvcr ";
    memcpy(&header[0], intro, sizeof intro - 1);
    auto slot = [&](size_t at, const char* label, unsigned value) {
        char text[64];
        snprintf(text, sizeof text, "%s : %u", label, value);
        std::string s = text;
        s.resize(32, '*');
        memcpy(&header[at], s.data(), 32);
    };
    slot(416, "Width", kWidth);
    slot(448, "Height", kHeight);
    slot(480, "Bits", v.bpp);
    slot(544, "Frames", static_cast<unsigned>(frames));
    slot(640, "Multiplier", 0);
    Bytes b(header.begin(), header.end());
    size_t frame = static_cast<size_t>(kWidth) * kHeight * (v.bpp > 8 ? 2 : 1);
    Bytes pixels = testutil::Pattern(frame * frames, 3);
    b.insert(b.end(), pixels.begin(), pixels.end());
    testutil::WriteBytes(path, b);
    return 0;
}

struct Format {
    const char* ext;
    std::vector<Variant> variants;
    int pages;
    size_t headerBytes;  // truncated at every byte of [0, headerBytes]
    size_t tailBytes;    // and of the last tailBytes
    std::vector<Field> fields;
    int (*build)(const std::string&, const Variant&, int) = nullptr;  // null: written by the library
    bool recordAfterPixels = false;                                   // TP2 pages carry their record
};

std::string Name(const Format& f) { return std::string(f.ext + 1); }
void PrintTo(const Format& f, std::ostream* os) { *os << f.ext; }

const std::vector<Format>& Formats() {
    static const std::vector<Format> formats = [] {
        std::vector<Format> t;
        const Field mrf[] = {
            {"headerSize", Kind::Offset, Bin(12, 4)}, {"frames", Kind::Count, Bin(16, 4)},
            {"width", Kind::Dim, Bin(20, 4)},         {"height", Kind::Dim, Bin(24, 4)},
            {"bpp", Kind::Depth, Bin(28, 4)},         {"mosaic", Kind::Count, Bin(44, 4), {0x10001, 0x30001}},
        };
        std::vector<Field> mcf(std::begin(mrf), std::end(mrf));
        // -4 steps back onto the length word itself.
    mcf.push_back({"frameLength", Kind::Offset, Bin(288, 4), {0xFFFFFFFC}});
        t.push_back({".mrf", {{8, 1}, {16, 0}, {24, 2}}, 3, 288, 0, {std::begin(mrf), std::end(mrf)}});
        t.push_back({".mcf", {{8, 1}, {24, 2}}, 3, 300, 0, mcf});
        t.push_back({".bld",
                     {{8, 1}, {24, 2}},
                     3,
                     0,
                     0,
                     {{"width", Kind::Dim, TextNumber(".DSC", "RESOLUTION:")},
                      {"height", Kind::Dim, TextNumber(".DSC", "x")},
                      {"frames", Kind::Count, TextNumber(".DSC", "FRAMES:")}}});
        t.push_back({".dvcr",
                     {{8, 0}, {12, 0}},
                     3,
                     2048,
                     0,
                     {{"width", Kind::Dim, DvcrSlot(416)},
                      {"height", Kind::Dim, DvcrSlot(448)},
                      {"bits", Kind::Depth, DvcrSlot(480)},
                      {"frames", Kind::Count, DvcrSlot(544)},
                      {"multiplier", Kind::Dim, DvcrSlot(640)}},
                     BuildDvcr});
        Format tp2{".tp2",
                   {{8, 1}},
                   1,
                   0,
                   1024,
                   {{"imageWidth", Kind::Dim, Bin(-1024 + 289, 2, true)},
                    {"imageHeight", Kind::Dim, Bin(-1024 + 291, 2, true)},
                    {"sensorType", Kind::Count, Bin(-1024 + 8, 1)}}};
        tp2.recordAfterPixels = true;
        t.push_back(tp2);
        Format t2c{".t2c",
                   {{8, 1}},
                   3,
                   0,
                   560,
                   {{"indexLength", Kind::Offset, Bin(-8, 4)},
                    {"width", Kind::Dim, TextNumber("", "<Width>", FixT2cTail)},
                    {"height", Kind::Dim, TextNumber("", "<Height>", FixT2cTail)},
                    {"startFrame", Kind::Count, TextNumber("", "<StartFrame>", FixT2cTail)},
                    {"endFrame", Kind::Count, TextNumber("", "<EndFrame>", FixT2cTail)},
                    {"recordWidth", Kind::Dim, Bin(kWidth * kHeight + 289, 2, true)}}};
        t2c.recordAfterPixels = true;
        t.push_back(t2c);
        t.push_back({".fba",
                     {{8, 1}, {24, 2}},
                     1,
                     283,
                     0,
                     {{"width", Kind::Dim, Bin(239, 4)},
                      {"height", Kind::Dim, Bin(243, 4)},
                      {"multiplier", Kind::Dim, Bin(247, 4)},
                      {"bits", Kind::Depth, Bin(251, 4)},
                      {"mosaic", Kind::Count, Bin(267, 4)}}});
        t.push_back({".bmp",
                     {{8, 1}, {24, 2}},
                     1,
                     1078,
                     0,
                     {{"dataOffset", Kind::Offset, Bin(10, 4)},
                      {"headerSize", Kind::Offset, Bin(14, 4), {12, 39, 40, 41, 124}},
                      {"width", Kind::Dim, Bin(18, 4)},
                      {"height", Kind::Dim, Bin(22, 4)},
                      {"bpp", Kind::Depth, Bin(28, 2)},
                      {"compression", Kind::Count, Bin(30, 4)},
                      {"coloursUsed", Kind::Count, Bin(46, 4)}}});
        t.push_back({".dpx",
                     {{8, 0}, {10, 0}, {12, 0}, {24, 2}, {30, 2}, {36, 2}},
                     1,
                     2048,
                     0,
                     {{"magic", Kind::Count, Bin(0, 4), {0x58504453}},
                      {"dataOffset", Kind::Offset, Bin(4, 4)},
                      {"elements", Kind::Count, Bin(770, 2)},
                      {"width", Kind::Dim, Bin(772, 4)},
                      {"height", Kind::Dim, Bin(776, 4)},
                      {"descriptor", Kind::Count, Bin(800, 1), {6, 50}},
                      {"bitSize", Kind::Depth, Bin(803, 1)},
                      {"encoding", Kind::Count, Bin(806, 2)}}});
        const std::vector<Field> tiff = {
            {"ifdOffset", Kind::Offset, Bin(4, 4)},
            {"width", Kind::Dim, TiffTag(256)},
            {"height", Kind::Dim, TiffTag(257)},
            {"bitsPerSample", Kind::Depth, TiffTag(258)},
            {"photometric", Kind::Count, TiffTag(262)},
            {"stripOffsets", Kind::Offset, TiffTag(273)},
            {"samplesPerPixel", Kind::Count, TiffTag(277)},
            {"rowsPerStrip", Kind::Count, TiffTag(278)},
            {"stripByteCounts", Kind::Offset, TiffTag(279)},
            {"maxSampleValue", Kind::Count, TiffTag(281)},
            {"colorMap", Kind::Offset, TiffTag(320)},
        };
                // libtiff writes the directory behind the strips.
        t.push_back({".tif", {{8, 1}, {8, 0}, {12, 0}, {24, 2}, {30, 2}}, 1, 8, 400, tiff});
        t.push_back({".mpt", {{8, 1}, {24, 2}}, 3, 8, 400, tiff});
        t.push_back({".jpg",
                     {{8, 1}, {24, 2}},
                     1,
                     700,
                     0,
                     {{"precision", Kind::Depth, JpegFrame(4, 1)},
                      {"height", Kind::Dim, JpegFrame(5, 2)},
                      {"width", Kind::Dim, JpegFrame(7, 2)},
                      {"components", Kind::Count, JpegFrame(9, 1)}}});
        t.push_back({".png",
                     {{8, 1}, {8, 0}, {12, 0}, {24, 2}, {48, 2}},
                     1,
                     120,
                     0,
                     {{"width", Kind::Dim, PngHeader(16, 4)},
                      {"height", Kind::Dim, PngHeader(20, 4)},
                      {"bitDepth", Kind::Depth, PngHeader(24, 1)},
                      {"colourType", Kind::Count, PngHeader(25, 1), {4, 6}},
                      {"interlace", Kind::Count, PngHeader(28, 1)},
                      {"dataLength", Kind::Offset, Bin(33, 4, true)}}});
        t.push_back({".mpg",
                     {{8, 1}, {24, 2}},
                     3,
                     120,
                     0,
                     {{"bitDepth", Kind::Count, TextNumber("", "BitDepth=")},
                      {"rate", Kind::Count, TextNumber("", "AcqRate=")}}});
        return t;
    }();
    return formats;
}

std::vector<uint64_t> Values(const Field& field, uint64_t fileSize) {
    std::vector<uint64_t> v;
    switch (field.kind) {
        case Kind::Dim:
            v = {0, 1, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
            break;
        case Kind::Depth:
            v = {0, 1, 7, 9, 12, 16, 17, 24, 25, 31, 32, 33, 48, 64, 255, 0xFFFF, 0xFFFFFFFF};
            break;
        case Kind::Count:
            v = {0, 1, 2, 3, 0xFF, 0x10001, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
            break;
        case Kind::Offset:
            v = {0, 1, 8, fileSize - 1, fileSize, fileSize + 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
            break;
    }
    v.insert(v.end(), field.values.begin(), field.values.end());
    return v;
}

// -- running the cases ----------------------------------------------------------

Files Snapshot(const std::string& dir) {
    Files files;
    DIR* d = opendir(dir.c_str());
    if (!d) return files;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        files[name] = testutil::ReadBytes(dir + "/" + name);
    }
    closedir(d);
    return files;
}

class Hostile : public ::testing::TestWithParam<Format> {
protected:
    // Writes the valid file of a variant and keeps its files; false (with the
    // test skipped) when the type has no class in this build.
    bool MakeValid(const Variant& v) {
        const Format& f = GetParam();
        std::string path = std::string("case") + f.ext;
        CBaseFile* handle = nullptr;
        int opened = OpenGFile(path.c_str(), &handle);
        CloseGFile(handle);
        if (opened == GFILE_ERR_HANDLE) return false;
        int rc = f.build ? f.build(path, v, f.pages) : WriteValid(path, v, f.pages, f.recordAfterPixels);
        if (rc == GFILE_ERR_HANDLE) return false;
        EXPECT_EQ(rc, 0) << "writing the valid file, " << v.bpp << " bits";
        valid_.clear();
        for (auto& kv : Snapshot(dir_.path())) valid_[kv.first == "case" + std::string(f.ext) ? kMain : kv.first] = kv.second;
        return rc == 0;
    }

    // Lays down a file set and probes it.
    void Check(const Files& files, const std::string& what) {
        const Format& f = GetParam();
        std::string path = std::string("case") + f.ext;
        for (auto& kv : files) testutil::WriteBytes(kv.first == kMain ? path : kv.first, kv.second);
        uint64_t total = 0;
        for (auto& kv : files) total += kv.second.size();

        alloc::g_largest = 0;
        auto start = std::chrono::steady_clock::now();
        probe::Outcome out;
        {
            probe::QuietStderr quiet;
            alloc::g_tracking = true;
            out = probe::Run(path, f.ext);
            alloc::g_tracking = false;
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++cases_;
        EXPECT_FALSE(out.bad) << what << ": " << out.Describe();
        // A hang guard, not a speed measurement: a case takes milliseconds.
        EXPECT_LT(seconds, kSecondsPerCase) << what << ": " << out.Describe();
        // The library's own page buffers are the caller's; everything it
        // allocates itself must be justified by the bytes on disk.
        EXPECT_LE(alloc::g_largest.load(), total + kFixedAllocation) << what << ": " << out.Describe();
    }

    static constexpr double kSecondsPerCase = 5.0;
    static constexpr uint64_t kFixedAllocation = 4u << 20;

    // The files are named relative to the case folder: a BLD descriptor is
    // looked for under the upper-cased path, which only a relative name
    // inside the folder keeps reachable.
    void SetUp() override {
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        cwd_ = cwd;
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
    void TearDown() override {
        RecordProperty("cases", cases_);
        if (chdir(cwd_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << cwd_;
    }

    std::string cwd_;

    testutil::TempDir dir_;
    Files valid_;
    int cases_ = 0;
};

// Cut points: every byte of the header and of the tail, and the middle of
// every frame (frames assumed evenly spread between them).
std::vector<size_t> CutPoints(const Format& f, size_t size) {
    std::set<size_t> cuts;
    for (size_t i = 0; i <= std::min(f.headerBytes, size); ++i) cuts.insert(i);
    for (size_t i = size - std::min(f.tailBytes, size); i < size; ++i) cuts.insert(i);
    size_t body = size - std::min(size, f.headerBytes + f.tailBytes);
    size_t frames = std::max(1, f.pages);
    for (size_t k = 0; k < frames; ++k) cuts.insert(f.headerBytes + body * (2 * k + 1) / (2 * frames));
    // Compressed files have no fixed layout: a few more points across them.
    for (size_t k = 1; k < 16; ++k) cuts.insert(size * k / 16);
    return {cuts.begin(), cuts.end()};
}

TEST_P(Hostile, TruncatedEverywhere) {
    const Format& f = GetParam();
    for (const Variant& v : f.variants) {
        if (!MakeValid(v)) GTEST_SKIP() << f.ext << " has no class in this build";
        // Every file of the set is cut in turn (the descriptor of a BLD
        // sequence, the sidecar of records); the others stay whole.
        for (auto& target : valid_) {
            bool main = target.first == kMain;
            if (!main && target.first.find(".extra.bin") != std::string::npos) continue;
            std::vector<size_t> cuts;
            if (main) {
                cuts = CutPoints(f, target.second.size());
            } else {
                for (size_t i = 0; i < target.second.size(); ++i) cuts.push_back(i);
            }
            for (size_t cut : cuts) {
                Files files = valid_;
                files[target.first].resize(cut);
                Check(files, std::string(target.first) + " cut at " + std::to_string(cut) + " of " +
                                 std::to_string(target.second.size()) + ", " + std::to_string(v.bpp) + " bits");
            }
        }
    }
}

TEST_P(Hostile, CorruptHeaderFields) {
    const Format& f = GetParam();
    std::set<std::string> found;
    for (const Variant& v : f.variants) {
        if (!MakeValid(v)) GTEST_SKIP() << f.ext << " has no class in this build";
        uint64_t size = valid_[kMain].size();
        for (const Field& field : f.fields) {
            for (uint64_t value : Values(field, size)) {
                Files files = valid_;
                // Optional fields (a colour map) exist in some variants only.
                if (!field.set(files, value)) break;
                found.insert(field.name);
                Check(files, field.name + " = " + std::to_string(value) + ", " + std::to_string(v.bpp) + " bits");
            }
        }
        // Products that leave 32 and 64 bits, and frames just over the limit.
        auto find = [&](const char* name) -> const Field* {
            for (const Field& field : f.fields)
                if (field.name == name) return &field;
            return nullptr;
        };
        const Field* width = find("width");
        const Field* height = find("height");
        if (!width || !height) continue;
        const std::pair<uint64_t, uint64_t> sizes[] = {
            {0x10000, 0x10000}, {0xFFFFFFFF, 0xFFFFFFFF}, {0x8000, 0x8000}, {0x8001, 0x8000}, {0x7FFFFFFF, 2},
            {2, 0x7FFFFFFF},    {0xFFFF, 0xFFFF},
        };
        for (auto [w, h] : sizes) {
            Files files = valid_;
            width->set(files, w);
            height->set(files, h);
            Check(files, "width x height = " + std::to_string(w) + " x " + std::to_string(h) + ", " +
                             std::to_string(v.bpp) + " bits");
        }
    }
    for (const Field& field : f.fields) EXPECT_TRUE(found.count(field.name)) << field.name << " is in no variant";
}

// -- the MPEG decoder on its own -------------------------------------------------

// Streams from elsewhere (made by ffmpeg inside the test) and hand-made
// ones, cut everywhere near their start and in the middle, with the sizes of
// the sequence header set to values from 0 to 4095 and the acquisition
// record's bit depth out of range.
TEST(HostileMpeg, DecoderOnBrokenStreams) {
    if (!testutil::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    testutil::TempDir dir;
    std::vector<std::pair<std::string, Bytes>> streams;
    const char* kinds[][2] = {
        {"intra.m1v", "-c:v mpeg1video -g 1 -f mpeg1video"},
        {"ipb.m2v", "-c:v mpeg2video -g 4 -bf 1 -f mpeg2video"},
        {"system.mpg", "-c:v mpeg1video -g 2 -f mpeg"},
    };
    for (auto& k : kinds) {
        std::string out = dir / k[0];
        ASSERT_EQ(testutil::Run("ffmpeg -v quiet -y -f lavfi -i testsrc=size=48x32:rate=25 -frames:v 3 -an " +
                                std::string(k[1]) + " '" + out + "'"),
                  0);
        streams.emplace_back(k[0], testutil::ReadBytes(out));
    }
    // A second acquisition record, behind the header of the second picture,
    // that changes the depth the header read reported.
    {
        Bytes b = streams[0].second;
        const unsigned char pic[] = {0, 0, 1, 0};
        auto second = std::search(std::search(b.begin(), b.end(), pic, pic + 4) + 4, b.end(), pic, pic + 4);
        const unsigned char slice[] = {0, 0, 1, 1};
        auto body = std::search(second + 4, b.end(), slice, slice + 4);
        if (second != b.end() && body != b.end()) {
            const char record[] = "\x00\x00\x01\xB2" "AcqRate=25.0;BitDepth=24;";
            b.insert(body, record, record + sizeof record - 1);
            Bytes first = {0, 0, 1, 0xB2};
            const char grey[] = "AcqRate=25.0;BitDepth=8;";
            first.insert(first.end(), grey, grey + sizeof grey - 1);
            auto afterSeq = std::search(b.begin(), b.end(), pic, pic + 4);
            b.insert(afterSeq, first.begin(), first.end());
            streams.emplace_back("depth changes", b);
        }
    }
    const unsigned char seq[] = {0, 0, 1, 0xB3};
    Bytes starts;
    for (int i = 0; i < 512; ++i) starts.insert(starts.end(), seq, seq + 4);
    streams.emplace_back("startcodes", starts);
    streams.emplace_back("zeros", Bytes(65536, 0));
    Bytes acq = {0, 0, 1, 0xB2};
    const char text[] = "AcqRate=500.0;BitDepth=99999999;";
    acq.insert(acq.end(), text, text + sizeof text - 1);
    streams.emplace_back("record", acq);

    const std::string path = dir / "case.mpg";
    auto check = [&](const Bytes& bytes, const std::string& what) {
        testutil::WriteBytes(path, bytes);
        alloc::g_largest = 0;
        auto start = std::chrono::steady_clock::now();
        std::string seen;
        {
            probe::QuietStderr quiet;
            alloc::g_tracking = true;
            seen = probe::RunMpeg(path);
            alloc::g_tracking = false;
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, 5.0) << what << ": " << seen;  // a hang guard
        EXPECT_LE(alloc::g_largest.load(), bytes.size() + (4u << 20)) << what << ": " << seen;
    };
    for (auto& [name, bytes] : streams) {
        for (size_t cut = 0; cut < std::min<size_t>(bytes.size(), 160); ++cut)
            check(Bytes(bytes.begin(), bytes.begin() + cut), name + " cut at " + std::to_string(cut));
        for (size_t k = 1; k < 8; ++k) check(Bytes(bytes.begin(), bytes.begin() + bytes.size() * k / 8), name + " cut");
        check(bytes, name);
        // The sizes of the first sequence header (12 bits each).
        auto at = std::search(bytes.begin(), bytes.end(), seq, seq + 4);
        if (at == bytes.end() || at + 7 > bytes.end()) continue;
        size_t p = static_cast<size_t>(at - bytes.begin()) + 4;
        for (unsigned w : {0u, 1u, 4095u})
            for (unsigned h : {0u, 1u, 4095u}) {
                Bytes b = bytes;
                b[p] = static_cast<unsigned char>(w >> 4);
                b[p + 1] = static_cast<unsigned char>(((w & 15) << 4) | (h >> 8));
                b[p + 2] = static_cast<unsigned char>(h);
                check(b, name + " sized " + std::to_string(w) + " x " + std::to_string(h));
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, Hostile, ::testing::ValuesIn(Formats()),
                         [](const ::testing::TestParamInfo<Format>& p) { return Name(p.param); });

}  // namespace
