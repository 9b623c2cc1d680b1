// MRF, MCF, BLD and DVCR against bare stdio and zlib doing the same work on
// 1280 x 1024 frames, and far pages of 100,000-frame sparse files against
// page 0 of the same file.
#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "Kadrix.h"
#include "benchutil.h"

namespace {

// In memory: what is measured is the library's work beside the same stdio
// calls, not how the disk frees the blocks of a truncated file.
benchutil::ScratchDir g_dir("/dev/shm");
const unsigned kWidth = 1280, kHeight = 1024;
const int kPages = 8;

// Depths up to 8 bits take one byte per pixel, 9 to 16 take two and anything above takes three, so
// a 16-bit frame is 2,621,440 bytes.
size_t FrameBytes(unsigned bits) { return size_t(kWidth) * kHeight * (bits <= 8 ? 1 : bits <= 16 ? 2 : 3); }

// Camera-like frames: smooth shading and a few bits of sensor noise.
std::vector<std::vector<unsigned char>> Frames(unsigned bits) {
    std::vector<std::vector<unsigned char>> frames;
    // The fixed seed makes every run produce the same frames, so sizes and ratios can be compared
    // between runs. The state carries on from page to page, which gives each page different noise.
    uint32_t x = 12345;
    for (int p = 0; p < kPages; ++p) {
        std::vector<unsigned char> f(FrameBytes(bits));
        size_t perPixel = f.size() / (size_t(kWidth) * kHeight);
        for (unsigned r = 0; r < kHeight; ++r)
            for (unsigned c = 0; c < kWidth; ++c)
                for (size_t k = 0; k < perPixel; ++k) {
                    // A linear congruential step that relies on unsigned wraparound at 32 bits.
                    // The noise below is taken from bits 24 to 26 because the low bits of such a
                    // generator repeat after short periods.
                    x = x * 1103515245u + 12345u;
                    unsigned shade = (r / 6 + c / 9 + p * 3 + k * 40) & 0xFF;
                    // Adds 0 to 7 to the shade. The sum can pass 255 and then wraps when stored as
                    // a byte: 255 + 7 = 262 becomes 6.
                    unsigned value = shade + ((x >> 24) & 7);
                    // Samples are interleaved by pixel. At 16 bits, k = 1 is the high byte and
                    // holds shade >> 4, at most 15, which keeps the sample below 4096.
                    size_t at = (size_t(r) * kWidth + c) * perPixel + k;
                    // 16-bit samples: 12 significant bits, noise in the low ones.
                    f[at] = static_cast<unsigned char>(bits == 16 && k == 1 ? (shade >> 4) : value);
                }
        frames.push_back(std::move(f));
    }
    return frames;
}

_GFILE_INFO Info(unsigned bits) {
    _GFILE_INFO info{};
    info.size = sizeof info;
    info.width = kWidth;
    info.height = kHeight;
    info.bitsPerPixel = bits;
    info.colorFormat = bits > 16 ? 2 : 1;
    info.frameRate = 1000.0f;
    return info;
}

// Opens, writes the pages in ascending order and closes, so a timed call covers the life of a
// whole file. Every page call passes the full page count, not the number written so far.
void WriteSequence(const std::string& path, unsigned bits, std::vector<std::vector<unsigned char>>& frames) {
    CBaseFile* h = nullptr;
    OpenGFile(path.c_str(), &h);
    _GFILE_INFO info = Info(bits);
    for (int p = 0; p < kPages; ++p) WriteGFilePage(h, p, kPages, &info, nullptr, nullptr, frames[p].data());
    CloseGFile(h);
}

// The same bytes through bare stdio: a header of `headerBytes`, the frames.
void BareWrite(const std::string& path, size_t headerBytes, const std::vector<std::vector<unsigned char>>& frames) {
    // The zeros stand in for a real header, since the baseline needs its size and not its content.
    // headerBytes must not exceed 2048; 0 writes no header at all.
    static const unsigned char header[2048] = {};
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(header, 1, headerBytes, f);
    for (const auto& frame : frames) fwrite(frame.data(), 1, frame.size(), f);
    fclose(f);
}

// The size of `out` decides how much is read, so the caller sizes it to one frame. A short read
// aborts the run, since timing a partial transfer would make the comparison meaningless.
void BareRead(const std::string& path, long long offset, std::vector<unsigned char>& out) {
    FILE* f = fopen(path.c_str(), "rb");
    fseeko(f, offset, SEEK_SET);
    if (fread(out.data(), 1, out.size(), f) != out.size()) abort();
    fclose(f);
}

// Gives the page half a sequence away, wrapping at the end: with 8 pages, 1 gives 5 and 6 gives 2.
// It never returns the page it was given.
int OtherPage(int page) { return (page + kPages / 2) % kPages; }

// The row stride is worked out from the buffer, so `out` must hold exactly one frame: 1,310,720 /
// 1024 gives 1280 bytes and 3,932,160 / 1024 gives 3840. Callers treat a nonzero result as
// failure.
int ReadPage(CBaseFile* h, int page, std::vector<unsigned char>& out) {
    size_t rowBytes = out.size() / kHeight;
    return ReadGFilePage(h, page, static_cast<int>(rowBytes), kHeight, out.data(), nullptr);
}

void BM_MrfWrite(benchmark::State& state) {
    unsigned bits = static_cast<unsigned>(state.range(0));
    auto frames = Frames(bits);
    std::string ours = g_dir / "w.mrf", base = g_dir / "w.raw";
    benchutil::Paired(
        state, [&] { WriteSequence(ours, bits, frames); }, [&] { BareWrite(base, 288, frames); });
    // Counts the frame bytes of one side and leaves out the 288 header bytes: 8 pages of 8 bits
    // make 10,485,760 bytes per iteration.
    state.SetBytesProcessed(state.iterations() * kPages * FrameBytes(bits));
}

// Pages of a sequence of kPages raw frames from `firstFrameAt` on, through
// the library and through a bare seek and read.
void PagedRead(benchmark::State& state, const std::string& path, long long firstFrameAt, unsigned bits) {
    // The handle stays open across all iterations, so opening the file is outside the library's
    // timed work, while BareRead opens and closes the file for each page.
    CBaseFile* h = nullptr;
    OpenGFileStream(path.c_str(), 0, &h);
    std::vector<unsigned char> out(FrameBytes(bits));
    int page = 0;
    benchutil::Paired(
        state,
        [&] {
            if (ReadPage(h, page, out) != 0) abort();
        },
        [&] {
            // Another page than ours: neither reads bytes the other just brought into the cache.
            BareRead(path, firstFrameAt + static_cast<long long>(OtherPage(page)) * out.size(), out);
            // The page moves on in the baseline alone, so one library call and one baseline call
            // share the same value of `page`. Advancing it in both would skip pages and break the
            // pairing of a page with its opposite.
            page = (page + 1) % kPages;
        });
    CloseGFile(h);
}

void BM_MrfRead(benchmark::State& state) {
    unsigned bits = static_cast<unsigned>(state.range(0));
    auto frames = Frames(bits);
    std::string path = g_dir / "r.mrf";
    WriteSequence(path, bits, frames);
    // The frames follow the 288-byte header without gaps, so the baseline finds page p at 288 + p
    // * frame size; page 2 at 8 bits is at 2,621,728.
    PagedRead(state, path, 288, bits);
}

// BLD keeps one descriptor per sequence; the descriptor only knows 8 and
// 24 bits, so 16-bit sequences are one frame long (a file per frame).
void BM_BldWrite(benchmark::State& state) {
    unsigned bits = static_cast<unsigned>(state.range(0));
    auto frames = Frames(bits);
    std::string ours = g_dir / "w.bld", base = g_dir / "w.raw";
    // At 8 bits the whole sequence goes into one file. The baseline has no header to write,
    // because the frame data starts at byte 0.
    if (bits == 8) {
        benchutil::Paired(
            state, [&] { WriteSequence(ours, bits, frames); }, [&] { BareWrite(base, 0, frames); });
        return;
    }
    _GFILE_INFO info = Info(bits);
    // Each call below rewrites the same path with a single frame, and `page` picks which of the
    // prepared frames supplies the pixels. Opening and closing are part of the timed work on both
    // sides.
    int page = 0;
    benchutil::Paired(
        state,
        [&] {
            CBaseFile* h = nullptr;
            OpenGFile(ours.c_str(), &h);
            WriteGFilePage(h, 0, 1, &info, nullptr, nullptr, frames[page].data());
            CloseGFile(h);
        },
        [&] {
            FILE* f = fopen(base.c_str(), "wb");
            fwrite(frames[page].data(), 1, frames[page].size(), f);
            fclose(f);
            page = (page + 1) % kPages;
        });
}

void BM_BldRead(benchmark::State& state) {
    unsigned bits = static_cast<unsigned>(state.range(0));
    auto frames = Frames(bits);
    std::string path = g_dir / "r.bld";
    // The data file is bare frames and says nothing about its own geometry, which comes from the
    // descriptor written below. Both must exist before PagedRead opens the sequence.
    BareWrite(path, 0, frames);
    _DSC_DESCR d{};
    strcpy(d.sequenceName, "BENCH");
    d.resolutionWidth = kWidth;
    d.resolutionHeight = kHeight;
    d.frames = kPages;
    d.colorSpaceBits = 8;
    d.framesPerSecond = 1000.0f;
    WriteDSCFile(path.c_str(), &d, 0);
    PagedRead(state, path, 0, bits);
}

// MCF frames against compress2 level 7 / uncompress of the same frames
// with the length word written beside each. The library compresses with
// libdeflate: speed is how many times zlib's time it takes.
void BM_McfWrite(benchmark::State& state) {
    unsigned bits = static_cast<unsigned>(state.range(0));
    auto frames = Frames(bits);
    std::string ours = g_dir / "w.mcf", base = g_dir / "w.z";
    // One buffer serves all frames because they have equal size; compressBound covers the worst
    // case, where the data grows instead of shrinking.
    std::vector<unsigned char> out(compressBound(frames[0].size()));
    long long baseBytes = 0;
    benchutil::Paired(
        state, [&] { WriteSequence(ours, bits, frames); },
        [&] {
            FILE* f = fopen(base.c_str(), "wb");
            static const unsigned char header[288] = {};
            fwrite(header, 1, sizeof header, f);
            // Restarted on every call, so after the timed runs it holds the size of one file and
            // not a sum over iterations.
            baseBytes = sizeof header;
            for (const auto& frame : frames) {
                // compress2 takes the capacity here and returns the compressed length in the same
                // variable. It has to be set again for each frame, or the next frame would be
                // limited to the length of the last one.
                uLongf length = out.size();
                compress2(out.data(), &length, frame.data(), frame.size(), 7);
                // uLongf can be 8 bytes wide, but the record starts with a 4-byte length, so the
                // value is narrowed before it is written.
                uint32_t word = static_cast<uint32_t>(length);
                fwrite(&word, 4, 1, f);
                fwrite(out.data(), 1, length, f);
                baseBytes += 4 + static_cast<long long>(length);
            }
            fclose(f);
        });
    // Both counters need the finished file, so this runs after the timed pair; the offset at the
    // end of the file is its size. size_vs_zlib below 1 means the library's file is the smaller
    // one, and ratio is raw frame bytes over file bytes.
    FILE* f = fopen(ours.c_str(), "rb");
    fseeko(f, 0, SEEK_END);
    state.counters["size_vs_zlib"] = static_cast<double>(ftello(f)) / static_cast<double>(baseBytes);
    state.counters["ratio"] = static_cast<double>(kPages * frames[0].size()) / static_cast<double>(ftello(f));
    fclose(f);
}

void BM_McfRead(benchmark::State& state) {
    unsigned bits = static_cast<unsigned>(state.range(0));
    auto frames = Frames(bits);
    std::string path = g_dir / "r.mcf";
    WriteSequence(path, bits, frames);
    // Where each record starts, for the baseline.
    std::vector<long long> at;
    {
        FILE* f = fopen(path.c_str(), "rb");
        // Records have varying lengths, so their starts can be found only by walking the chain: a
        // record at 288 with length 1000 puts the next at 288 + 4 + 1000 = 1292. Done before
        // timing, this lets the baseline seek directly.
        long long pos = 288;
        for (int p = 0; p < kPages; ++p) {
            uint32_t length = 0;
            fseeko(f, pos, SEEK_SET);
            if (fread(&length, 4, 1, f) != 1) abort();
            at.push_back(pos);
            pos += 4 + length;
        }
        fclose(f);
    }
    CBaseFile* h = nullptr;
    OpenGFileStream(path.c_str(), 0, &h);
    std::vector<unsigned char> out(frames[0].size()), record(compressBound(out.size()));
    int page = 0;
    benchutil::Paired(
        state,
        [&] {
            if (ReadPage(h, page, out) != 0) abort();
        },
        [&] {
            FILE* f = fopen(path.c_str(), "rb");
            fseeko(f, at[OtherPage(page)], SEEK_SET);
            uint32_t length = 0;
            if (fread(&length, 4, 1, f) != 1 || fread(record.data(), 1, length, f) != length) abort();
            fclose(f);
            // In and out like the length in compress2: the capacity goes in and the decoded size
            // comes back, so it is reset for each call.
            uLongf size = out.size();
            if (uncompress(out.data(), &size, record.data(), length) != Z_OK) abort();
            page = (page + 1) % kPages;
        });
    CloseGFile(h);
}

// A compressor made for each frame against one made once and kept: speed
// near 1 means that making it per frame costs nothing measurable.
void BM_McfCompressorPerFrame(benchmark::State& state) {
    auto frames = Frames(8);
    libdeflate_compressor* kept = libdeflate_alloc_compressor(7);
    // With a null compressor libdeflate returns a bound that holds for any compressor, so the
    // buffer suits both the kept one and those made per frame.
    std::vector<unsigned char> out(libdeflate_zlib_compress_bound(nullptr, frames[0].size()));
    int page = 0;
    benchutil::Paired(
        state,
        [&] {
            // Uses the same level as the kept compressor, so the two sides do equal compression
            // work and differ by the allocation and release.
            libdeflate_compressor* c = libdeflate_alloc_compressor(7);
            libdeflate_zlib_compress(c, frames[page].data(), frames[page].size(), out.data(), out.size());
            libdeflate_free_compressor(c);
        },
        [&] {
            libdeflate_zlib_compress(kept, frames[page].data(), frames[page].size(), out.data(), out.size());
            page = (page + 1) % kPages;
        });
    libdeflate_free_compressor(kept);
}

void BM_McfDecompressorPerFrame(benchmark::State& state) {
    auto frames = Frames(8);
    libdeflate_compressor* c = libdeflate_alloc_compressor(7);
    std::vector<unsigned char> z(libdeflate_zlib_compress_bound(nullptr, frames[0].size()));
    // Frame 0 is compressed once outside the timing and decoded again and again by both sides, so
    // `length` and `z` must stay unchanged.
    size_t length = libdeflate_zlib_compress(c, frames[0].data(), frames[0].size(), z.data(), z.size());
    libdeflate_free_compressor(c);
    libdeflate_decompressor* kept = libdeflate_alloc_decompressor();
    std::vector<unsigned char> out(frames[0].size());
    benchutil::Paired(
        state,
        [&] {
            libdeflate_decompressor* d = libdeflate_alloc_decompressor();
            // Passing null for the actual size makes libdeflate require that the output fills the
            // buffer exactly, which holds because `out` has the size of the original frame.
            libdeflate_zlib_decompress(d, z.data(), length, out.data(), out.size(), nullptr);
            libdeflate_free_decompressor(d);
        },
        [&] { libdeflate_zlib_decompress(kept, z.data(), length, out.data(), out.size(), nullptr); });
    libdeflate_free_decompressor(kept);
}

// 100,000 frames of 1280 x 1024 x 8 bits as a sparse file.
const int kFarFrames = 100000;

// Writes the header at 0, one frame at dataAt and one at the far end, and returns the path. An
// empty header is accepted: the write of zero bytes returns 0, which equals its size.
std::string SparseFile(const std::string& name, const std::vector<unsigned char>& header, long long dataAt) {
    std::string path = g_dir / name;
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0 || pwrite(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) abort();
    // The first and the last frame hold data; the frames between are a hole.
    std::vector<unsigned char> first(FrameBytes(8), 0x11), last(FrameBytes(8), 0x77);
    // The offset needs 64 bits: with dataAt 288 it is 288 + 99,999 * 1,310,720 = 131,070,689,568.
    off_t lastAt = dataAt + static_cast<off_t>(kFarFrames - 1) * last.size();
    if (pwrite(fd, first.data(), first.size(), dataAt) != static_cast<ssize_t>(first.size()) ||
        pwrite(fd, last.data(), last.size(), lastAt) != static_cast<ssize_t>(last.size()))
        abort();
    close(fd);
    return path;
}

// Stores the lowest byte first whatever the byte order of the machine: 100,000 is 0x000186A0 and
// becomes A0 86 01 00. The caller must leave four bytes from `at` on.
void PutLE32(std::vector<unsigned char>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

std::string FarFile(int which) {
    if (which == 0) {
        std::vector<unsigned char> h(288, 0);
        // Eight bytes are copied from seven characters, so the terminating zero goes in as well.
        memcpy(h.data(), "QIB-MRF", 8);
        PutLE32(h, 12, 276);
        PutLE32(h, 16, kFarFrames);
        PutLE32(h, 20, kWidth);
        PutLE32(h, 24, kHeight);
        PutLE32(h, 28, 8);
        return SparseFile("far.mrf", h, 288);
    }
    if (which == 1) {
        // No header here: frame 0 sits at byte 0, and the size and frame count come from the
        // descriptor written next to the data.
        std::string path = SparseFile("far.bld", {}, 0);
        _DSC_DESCR d{};
        d.resolutionWidth = kWidth;
        d.resolutionHeight = kHeight;
        d.frames = kFarFrames;
        d.colorSpaceBits = 8;
        WriteDSCFile(path.c_str(), &d, 0);
        return path;
    }
    std::vector<unsigned char> h(2048, ' ');
    memcpy(h.data(), "Filename : far.dvcr", 19);
    // Writes a number as text into a 32-byte slot padded with stars: 1280 becomes "N : 1280"
    // followed by 24 stars. Slots 416 and 448 are exactly 32 apart, so the fixed length keeps them
    // from overlapping.
    auto slot = [&](size_t at, unsigned v) {
        std::string s = "N : " + std::to_string(v);
        s.resize(32, '*');
        memcpy(&h[at], s.data(), 32);
    };
    slot(416, kWidth);
    slot(448, kHeight);
    slot(480, 8);
    slot(544, kFarFrames);
    slot(640, 0);
    return SparseFile("far.dvcr", h, 2048);
}

// speed = time of page 0 / time of page 99,999: at least 0.5 is "no more
// than twice as dear".
void BM_FarPage(benchmark::State& state) {
    std::string path = FarFile(static_cast<int>(state.range(0)));
    CBaseFile* h = nullptr;
    OpenGFileStream(path.c_str(), 0, &h);
    std::vector<unsigned char> out(FrameBytes(8));
    benchutil::Paired(
        state,
        [&] {
            // The first byte shows which frame arrived: 0x77 fills the last frame and 0x11 the
            // first, while a read from the hole would give 0. This catches a wrong offset that
            // still returns success.
            if (ReadPage(h, kFarFrames - 1, out) != 0 || out[0] != 0x77) abort();
        },
        [&] {
            if (ReadPage(h, 0, out) != 0 || out[0] != 0x11) abort();
        });
    CloseGFile(h);
    // Removed once the handle is closed; the next run builds the file again through FarFile.
    unlink(path.c_str());
}

}  // namespace

BENCHMARK(BM_MrfWrite)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MrfRead)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BldWrite)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BldRead)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);
// Iterations(3) fixes the count for this benchmark instead of letting the framework choose it from
// elapsed time.
BENCHMARK(BM_McfWrite)->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_McfRead)->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_McfCompressorPerFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_McfDecompressorPerFrame)->Unit(benchmark::kMillisecond);
// 0: MRF, 1: BLD, 2: DVCR
BENCHMARK(BM_FarPage)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
