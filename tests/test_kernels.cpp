// Every optimised kernel of the library (core/kernels.def) against its plain
// form: each row of the table has a Test<Name> here, which makes its inputs
// (sizes with odd tails, unaligned starts, the extremes of every sample) and
// runs every form this processor has on them, into outputs with guard bytes
// on either side; the forms must give the same bytes and touch nothing
// beyond their outputs. A row without its test does not compile.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/kernels.h"
#include "formats/standard/pack10.h"
#include "mpeg/decode_internal.h"
#include "mpeg/encode_internal.h"
#include "testutil.h"

namespace {

namespace kn = kadrix::kernels;
namespace simd = kadrix::simd;
namespace md = kadrix::mpegdec;
namespace me = kadrix::mpegenc;
using Bytes = std::vector<uint8_t>;

// One output of a kernel: `bytes` bytes at `offset` past a 64-byte
// boundary, holding `initial` (zeros when empty) before the kernel runs.
// Outputs that are only scratch are guarded but not compared.
struct Output {
    size_t bytes;
    size_t offset = 0;
    Bytes initial = {};
    bool compared = true;
};

constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;

class Guarded {
public:
    explicit Guarded(const Output& o) : store_(o.bytes + 2 * kGuard + 128, kGuardByte), bytes_(o.bytes) {
        const uintptr_t base = reinterpret_cast<uintptr_t>(store_.data()) + kGuard;
        at_ = static_cast<size_t>((64 - base % 64) % 64) + kGuard + o.offset;
        if (!o.initial.empty()) memcpy(data(), o.initial.data(), bytes_);
        else memset(data(), 0, bytes_);
    }
    uint8_t* data() { return store_.data() + at_; }
    Bytes Contents() const { return Bytes(store_.begin() + static_cast<ptrdiff_t>(at_), store_.begin() + static_cast<ptrdiff_t>(at_ + bytes_)); }
    // The first byte outside the output that the kernel changed, or -1.
    long Touched() const {
        for (size_t i = 0; i < store_.size(); ++i)
            if ((i < at_ || i >= at_ + bytes_) && store_[i] != kGuardByte) return static_cast<long>(i) - static_cast<long>(at_);
        return -1;
    }

private:
    Bytes store_;
    size_t at_ = 0, bytes_;
};

template <class Fn>
std::vector<std::pair<simd::Form, Fn*>> FormsHere(const kn::Forms<Fn>& k) {
    std::vector<std::pair<simd::Form, Fn*>> forms = {{simd::kPlain, k.plain}};
    if (k.avx2 && simd::Best() >= simd::kAvx2) forms.push_back({simd::kAvx2, k.avx2});
    if (k.avx512 && simd::Best() >= simd::kAvx512) forms.push_back({simd::kAvx512, k.avx512});
    return forms;
}

const char* FormName(simd::Form f) { return f == simd::kPlain ? "plain" : f == simd::kAvx2 ? "AVX2" : "AVX-512"; }

// Runs `run(form, outputs)` with every form of `k` this processor has, each
// into fresh outputs, and expects the compared outputs equal to the plain
// form's and every guard byte untouched. False on the first difference.
template <class Fn, class Run>
bool FormsAgree(const kn::Forms<Fn>& k, const std::string& what, const std::vector<Output>& outputs, Run run) {
    std::vector<Bytes> plain(outputs.size());
    for (const auto& [form, fn] : FormsHere(k)) {
        std::vector<Guarded> g(outputs.begin(), outputs.end());
        std::vector<uint8_t*> out;
        for (Guarded& o : g) out.push_back(o.data());
        run(fn, out);
        for (size_t i = 0; i < g.size(); ++i) {
            const long touched = g[i].Touched();
            EXPECT_EQ(touched, -1) << FormName(form) << " form wrote outside output " << i << ": " << what;
            if (touched != -1) return false;
            if (!outputs[i].compared) continue;
            const Bytes got = g[i].Contents();
            if (form == simd::kPlain) {
                plain[i] = got;
            } else if (got != plain[i]) {
                size_t at = 0;
                while (got[at] == plain[i][at]) ++at;
                ADD_FAILURE() << FormName(form) << " form differs from the plain form in output " << i << " at byte "
                              << at << " (" << int(got[at]) << ", plain " << int(plain[i][at]) << "): " << what;
                return false;
            }
        }
    }
    return true;
}

Bytes Random(size_t n, std::mt19937& rng) {
    Bytes b(n);
    for (uint8_t& v : b) v = static_cast<uint8_t>(rng());
    return b;
}

// All 128 patterns of seven samples of 0 and 255 (a de Bruijn sequence),
// then random samples: the extremes of every filter.
Bytes Extremes(size_t n, std::mt19937& rng) {
    Bytes s;
    std::vector<int> a(8, 0);
    std::function<void(int, int)> db = [&](int t, int p) {
        if (t > 7) {
            if (7 % p == 0)
                for (int j = 1; j <= p; ++j) s.push_back(a[j] ? 255 : 0);
        } else {
            a[t] = a[t - p];
            db(t + 1, p);
            for (int j = a[t - p] + 1; j < 2; ++j) {
                a[t] = j;
                db(t + 1, t);
            }
        }
    };
    db(1, 1);
    while (s.size() < n) s.push_back(static_cast<uint8_t>(rng()));
    s.resize(n);
    return s;
}

template <class T>
Bytes AsBytes(const T* p, size_t n) {
    Bytes b(n * sizeof(T));
    memcpy(b.data(), p, b.size());
    return b;
}

// ---- core -------------------------------------------------------------------

void TestExchangeRedBlue() {
    std::mt19937 rng(3);
    for (int channels : {3, 4})
        for (int sampleBytes : {1, 2})
            for (size_t pixels : {0, 1, 2, 4, 5, 6, 7, 8, 15, 16, 17, 31, 33, 64, 100, 257})
                // Unaligned starts: on whole samples, and at an odd address,
                // which the public function accepts for 16-bit samples too.
                for (size_t offset : {size_t{0}, static_cast<size_t>(sampleBytes), static_cast<size_t>(3 * sampleBytes),
                                      size_t{1}, size_t{3}}) {
                    const size_t bytes = pixels * static_cast<size_t>(channels * sampleBytes);
                    const Bytes src = Random(bytes, rng);
                    std::ostringstream what;
                    what << channels << " channels of " << sampleBytes << " bytes, " << pixels << " pixels at +" << offset;
                    // Into other memory, from an unaligned start, and in place.
                    Bytes from(offset);
                    from.insert(from.end(), src.begin(), src.end());
                    from.reserve(from.size() + 1);  // never null, also when empty
                    if (!FormsAgree(kn::kExchangeRedBlue, what.str() + " apart", {{bytes, offset}}, [&](auto f, auto& out) {
                            f(from.data() + offset, out[0], pixels, channels, sampleBytes);
                        }))
                        return;
                    if (!FormsAgree(kn::kExchangeRedBlue, what.str() + " in place", {{bytes, offset, src}},
                                    [&](auto f, auto& out) { f(out[0], out[0], pixels, channels, sampleBytes); }))
                        return;
                }
}

// ---- DPX --------------------------------------------------------------------

// Samples 0..1023 in turn (1024 = 1 mod 3, so each value meets each place
// of a word), and any 16-bit samples, for the mask that keeps them whole.
struct TenBitInputs {
    static constexpr size_t kMost = 3 * 1024 + 37;  // words
    Bytes ten = Bytes(6 * kMost), any = testutil::Pattern(6 * kMost, 9);
    std::vector<size_t> counts;
    TenBitInputs() {
        for (size_t i = 0; i < 3 * kMost; ++i) {
            const uint16_t v = static_cast<uint16_t>(i % 1024);
            memcpy(&ten[2 * i], &v, 2);
        }
        for (size_t n = 0; n <= 49; ++n) counts.push_back(n);  // every remainder of the vector steps
        counts.push_back(kMost);
    }
};

void TestPack10() {
    const TenBitInputs in;
    for (bool swap : {false, true})
        for (size_t words : in.counts)
            for (size_t offset : {0, 1})
                for (uint16_t mask : {uint16_t{0x3FF}, uint16_t{0xFFFF}}) {
                    const Bytes& src = mask == 0x3FF ? in.ten : in.any;
                    std::ostringstream what;
                    what << words << " words, swap " << swap << ", mask " << mask << " at +" << offset;
                    if (!FormsAgree(kn::kPack10, what.str(), {{4 * words, offset}},
                                    [&](auto f, auto& out) { f(src.data(), words, out[0], mask, swap); }))
                        return;
                }
}

void TestUnpack10() {
    const TenBitInputs in;
    for (bool swap : {false, true})
        for (size_t words : in.counts) {
            Bytes packed(4 * words);
            kn::kPack10.plain(in.ten.data(), words, packed.data(), 0x3FF, swap);
            // The words of every 10-bit value come back as those values.
            Bytes back(6 * words);
            kn::kUnpack10.plain(packed.data(), words, back.data(), swap);
            ASSERT_TRUE(std::equal(back.begin(), back.end(), in.ten.begin())) << words << " words, swap " << swap;
            for (const Bytes* src : {static_cast<const Bytes*>(&packed), &in.any})
                for (size_t offset : {0, 1}) {
                    std::ostringstream what;
                    what << words << " words of " << (src == &packed ? "10-bit values" : "any bits") << ", swap " << swap
                         << " at +" << offset;
                    if (!FormsAgree(kn::kUnpack10, what.str(), {{6 * words, offset}},
                                    [&](auto f, auto& out) { f(src->data(), words, out[0], swap); }))
                        return;
                }
        }
}

void TestDpxConvert() {
    std::mt19937 rng(5);
    struct Shift {
        int right, left;
    };
    for (size_t sampleBytes : {1, 2})
        for (bool rgb : {false, true})
            for (bool swap : {false, true})
                for (Shift shift : {Shift{0, 0}, Shift{4, 0}, Shift{0, 4}}) {
                    if (sampleBytes == 1 && (swap || shift.right || shift.left)) continue;  // bytes are only reordered
                    const kadrix::dpx::Conversion c{sampleBytes, rgb, swap, shift.right, shift.left};
                    // Pixels around every vector step, and runs long enough to
                    // start on an aligned store.
                    for (size_t pixels : {0, 1, 2, 3, 5, 10, 11, 16, 21, 31, 32, 33, 63, 64, 65, 97, 129, 200, 6007}) {
                        const size_t n = pixels * (rgb ? 3 : 1), bytes = n * sampleBytes;
                        const Bytes src = Extremes(bytes, rng);
                        for (size_t offset : {0, 1, 2, 32}) {
                            std::ostringstream what;
                            what << sampleBytes << "-byte samples, rgb " << rgb << ", swap " << swap << ", right "
                                 << shift.right << ", left " << shift.left << ", " << n << " samples at +" << offset;
                            Bytes from(offset);
                            from.insert(from.end(), src.begin(), src.end());
                            from.reserve(from.size() + 1);  // never null, also when empty
                            if (!FormsAgree(kn::kDpxConvert, what.str() + " apart", {{bytes, offset}},
                                            [&](auto f, auto& out) { f(c, out[0], from.data() + offset, n); }))
                                return;
                            if (!FormsAgree(kn::kDpxConvert, what.str() + " in place", {{bytes, offset, src}},
                                            [&](auto f, auto& out) { f(c, out[0], out[0], n); }))
                                return;
                        }
                    }
                }
}

// ---- MPEG decoder -------------------------------------------------------------

// Blocks of coefficients as inverse quantisation leaves them, and hostile
// ones: anything, sparse, low frequencies only, extremes, every lone DC term
// and blocks with terms in the first row only.
template <class F>
void EveryBlock(F each) {
    std::mt19937 rng(7);
    alignas(32) short b[64];
    for (int t = 0; t < 40000; ++t) {
        for (int i = 0; i < 64; ++i) {
            int v = 0;
            switch (t % 4) {
                case 0: v = static_cast<int>(rng() % 4096) - 2048; break;
                case 1: v = rng() % 8 == 0 ? static_cast<int>(rng() % 600) - 300 : 0; break;
                case 2: v = i < 10 ? static_cast<int>(rng() % 200) - 100 : 0; break;
                default: v = rng() % 2 ? 2047 : -2048; break;
            }
            b[i] = static_cast<short>(v);
        }
        if (!each(b)) return;
    }
    for (int dc = -32768; dc <= 32767; dc += 7) {
        memset(b, 0, sizeof b);
        b[0] = static_cast<short>(dc);
        if (!each(b)) return;
    }
    std::uniform_int_distribution<int> coef(-2048, 2047), wide(-32768, 32767), pick(0, 63);
    for (int n = 0; n < 20000; ++n) {
        memset(b, 0, sizeof b);
        auto& dist = n % 4 == 3 ? wide : coef;
        for (int t = 0; t < 1 + n % 8; ++t) b[n % 2 ? pick(rng) & 7 : pick(rng)] = static_cast<short>(dist(rng));
        if (!each(b)) return;
    }
}

std::string BlockText(const short* b) {
    std::ostringstream s;
    s << "block";
    for (int i = 0; i < 64; ++i) s << ' ' << b[i];
    return s.str();
}

void TestIdct() {
    EveryBlock([](const short* b) {
        return FormsAgree(kn::kIdct, BlockText(b), {{128, 0, AsBytes(b, 64)}},
                          [&](auto f, auto& out) { f(reinterpret_cast<short*>(out[0])); });
    });
}

void TestReconstruct() {
    constexpr int kStride = 24;  // the block at column 8 of an 8-row picture
    EveryBlock([](const short* b) {
        Bytes picture(8 * kStride);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < kStride; ++x) picture[y * kStride + x] = static_cast<uint8_t>(b[0] * 7 + y * 13 + x * 29);
        for (bool add : {false, true}) {
            bool ok = FormsAgree(kn::kReconstruct, BlockText(b) + (add ? " added" : " written"),
                                 {{8 * kStride, 0, picture}, {128, 0, AsBytes(b, 64)}}, [&](auto f, auto& out) {
                                     short* block = reinterpret_cast<short*>(out[1]);
                                     f(block, out[0] + 8, kStride, add);
                                     for (int i = 0; i < 64; ++i) EXPECT_EQ(block[i], 0) << "block left uncleared";
                                 });
            if (!ok) return false;
        }
        return true;
    });
}

void TestPredictBlock() {
    std::mt19937 rng(7);
    constexpr int kStride = 48, kRows = 40;
    Bytes ref(kStride * kRows);
    // Extremes next to each other as well as random samples.
    for (size_t i = 0; i < ref.size(); ++i) ref[i] = i % 5 == 0 ? 255 : i % 7 == 0 ? 0 : static_cast<uint8_t>(rng());
    const Bytes before = Random(kStride * kRows, rng);
    for (int w : {16, 8, 4, 2})
        for (int h : {16, 8, 4, 2})
            for (int sel = 0; sel < 8; ++sel)
                for (int at : {0, 3, 17 * kStride + 5, 20 * kStride + 30})
                    for (size_t offset : {0, 1, 7}) {
                        const int hx = sel >> 1 & 1, hy = sel & 1;
                        const bool avg = sel & 4;
                        std::ostringstream what;
                        what << w << "x" << h << " hx " << hx << " hy " << hy << " avg " << avg << " from " << at
                             << " to +" << offset;
                        if (!FormsAgree(kn::kPredictBlock, what.str(), {{before.size(), offset, before}}, [&](auto f, auto& out) {
                                f(ref.data() + at, kStride, out[0], kStride, w, h, hx, hy, avg);
                            }))
                            return;
                    }
}

const int kWidths[] = {1, 5, 31, 32, 33, 64, 95, 130, 640};

void TestVerticalRow() {
    std::mt19937 rng(11);
    for (int w : kWidths)
        for (int h : {2, 6, 14}) {
            // A plane whose columns hold the extreme patterns vertically too.
            Bytes plane(static_cast<size_t>(w) * h);
            const Bytes column = Extremes(static_cast<size_t>(h) * 131, rng);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) plane[y * w + x] = column[(x * 7 + y) % column.size()];
            for (int x = 0; x < w; ++x) plane[x] = plane[(h - 1) * w + x] = static_cast<uint8_t>(rng());
            for (bool progressive : {true, false})
                for (int r = 0; r < 2 * h; ++r) {
                    std::ostringstream what;
                    what << "w " << w << " h " << h << " row " << r << " progressive " << progressive;
                    if (!FormsAgree(kn::kVerticalRow, what.str(), {{static_cast<size_t>(w), static_cast<size_t>(r % 3)}},
                                    [&](auto f, auto& out) { f(plane.data(), w, h, r, progressive, out[0]); }))
                        return;
                }
        }
}

void TestHorizontalRow() {
    std::mt19937 rng(11);
    for (int w : kWidths)
        for (int shift = 0; shift < 128; shift += 9) {
            const Bytes row = Extremes(static_cast<size_t>(w) + 128, rng);
            for (bool mpeg2 : {false, true}) {
                std::ostringstream what;
                what << "w " << w << " from +" << shift << " mpeg2 " << mpeg2;
                const size_t w2 = 2 * static_cast<size_t>(w);
                if (!FormsAgree(kn::kHorizontalRow, what.str(),
                                {{w2, static_cast<size_t>(shift % 5)}, {static_cast<size_t>(w) + 6}},
                                [&](auto f, auto& out) { f(row.data() + shift, w, mpeg2, out[1], out[0]); }))
                    return;
            }
        }
}

const md::ColourMatrix kMatrices[] = {
    {117504, 138453, 13954, 34903}, {104448, 132798, 24759, 53109}, {117579, 136230, 16907, 35559}, {104597, 132201, 25675, 53279}};

// Coefficients of no matrix the decoder knows.
const md::ColourMatrix kUnusualMatrix = {100000, 120000, 20000, 40000};

bool ConvertRowFormsAgree(const Bytes& Y, const Bytes& Cb, const Bytes& Cr, const md::ColourMatrix& m, bool colour,
                          size_t offset, const std::string& what) {
    const int width = static_cast<int>(Y.size());
    const size_t w = Y.size();
    return FormsAgree(kn::kConvertRow, what + " colour " + std::to_string(colour), {{(colour ? 3 : 1) * w, offset}, {3 * w, 0, {}, false}},
                      [&](auto f, auto& out) {
                          f(Y.data(), Cb.data(), colour ? Cr.data() : nullptr, width, m, colour, out[1], out[0]);
                      });
}

void TestConvertRow() {
    // Every combination of Y, Cb and Cr through each of the four matrices:
    // one row per Cr, every Y and Cb in it, and a tail.
    const int width = 256 * 256 + 7;
    Bytes Y(width), Cb(width), Cr(width);
    for (int i = 0; i < width; ++i) {
        Y[i] = static_cast<uint8_t>(i);
        Cb[i] = static_cast<uint8_t>(i >> 8);
    }
    for (const md::ColourMatrix& m : kMatrices)
        for (int cr = 0; cr < 256; cr += (&m == &kMatrices[3] ? 1 : 5)) {
            memset(Cr.data(), cr, Cr.size());
            for (bool colour : {true, false})
                if (!ConvertRowFormsAgree(Y, Cb, Cr, m, colour, 0, "crv " + std::to_string(m.crv) + " Cr " + std::to_string(cr)))
                    return;
        }
    // Short rows: every tail of the vector steps, into unaligned rows.
    std::mt19937 rng(13);
    for (int w = 1; w <= 100; ++w) {
        const size_t n = static_cast<size_t>(w);
        const Bytes y = Extremes(n, rng), cb = Random(n, rng), cr = Random(n, rng);
        for (bool colour : {true, false})
            for (const md::ColourMatrix& m : {kMatrices[w % 4], kUnusualMatrix})
                if (!ConvertRowFormsAgree(y, cb, cr, m, colour, n % 7, "width " + std::to_string(w) + " crv " + std::to_string(m.crv)))
                    return;
    }
}

// ---- MPEG encoder -------------------------------------------------------------

const int kRowWidths[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 23, 31, 32, 33, 47, 48, 63, 64, 65, 100, 333, 640};

void TestConvertColourRow() {
    std::mt19937 rng(17);
    for (int w : kRowWidths) {
        const size_t n = static_cast<size_t>(w);
        const Bytes bgr = Extremes(3 * n, rng);
        for (size_t offset : {0, 1, 5}) {
            if (!FormsAgree(kn::kConvertColourRow, "width " + std::to_string(w) + " at +" + std::to_string(offset),
                            {{n, offset}, {n, offset}, {n, offset}},
                            [&](auto f, auto& out) { f(bgr.data(), w, out[0], out[1], out[2]); }))
                return;
        }
    }
    // Every colour once: the vector forms take their own road wherever an
    // exact result is in doubt, which only some colours show.
    const size_t n = 1 << 16;
    Bytes bgr(3 * n);
    for (int r = 0; r < 256; ++r) {
        for (size_t i = 0; i < n; ++i) {
            bgr[3 * i] = static_cast<uint8_t>(i);
            bgr[3 * i + 1] = static_cast<uint8_t>(i >> 8);
            bgr[3 * i + 2] = static_cast<uint8_t>(r);
        }
        if (!FormsAgree(kn::kConvertColourRow, "every colour with red " + std::to_string(r), {{n}, {n}, {n}},
                        [&](auto f, auto& out) { f(bgr.data(), static_cast<int>(n), out[0], out[1], out[2]); }))
            return;
    }
}

void TestHalveRow() {
    std::mt19937 rng(19);
    constexpr size_t kMargin = me::Planes::kRowMargin;
    for (int n : {2, 4, 6, 10, 16, 18, 30, 32, 34, 48, 62, 64, 66, 96, 130, 640, 1282}) {
        const size_t half = static_cast<size_t>(n / 2), words = 4 * (half + 6);
        for (size_t offset : {0, 3}) {
            Bytes row(static_cast<size_t>(n) + 2 * kMargin);
            const Bytes samples = Extremes(static_cast<size_t>(n), rng);
            memcpy(row.data() + kMargin, samples.data(), samples.size());
            // The row with its margins is the forms' to fill; only the
            // halved samples are compared.
            if (!FormsAgree(kn::kHalveRow, "n " + std::to_string(n) + " into +" + std::to_string(offset),
                            {{half, offset}, {row.size(), 0, row, false}, {words, 0, {}, false}, {words, 0, {}, false}},
                            [&](auto f, auto& out) {
                                f(out[1] + kMargin, n, out[0], reinterpret_cast<int32_t*>(out[2]),
                                  reinterpret_cast<int32_t*>(out[3]));
                            }))
                return;
        }
    }
}

void TestHalveRows() {
    std::mt19937 rng(23);
    for (int w : {1, 7, 8, 9, 16, 17, 31, 32, 33, 64, 65, 100})
        for (int h : {1, 2, 3, 16, 17, 32}) {
            const Bytes plane = Extremes(static_cast<size_t>(w) * h, rng);
            const size_t out = static_cast<size_t>(w) * static_cast<size_t>((h + 1) / 2);
            if (!FormsAgree(kn::kHalveRows, std::to_string(w) + "x" + std::to_string(h), {{out, static_cast<size_t>(w % 3)}},
                            [&](auto f, auto& o) { f(plane.data(), w, h, o[0]); }))
                return;
        }
}

// 8x8 blocks of samples: random, extremes, flat, ramps, rows `stride` apart.
template <class F>
void EverySampleBlock(F each) {
    std::mt19937 rng(29);
    for (int stride : {8, 9, 16, 33})
        for (int t = 0; t < 600; ++t) {
            Bytes plane(static_cast<size_t>(stride) * 8 + 3);
            switch (t % 5) {
                case 0: plane = Random(plane.size(), rng); break;
                case 1: plane = Extremes(plane.size(), rng); break;
                case 2: memset(plane.data(), t % 2 ? 255 : 0, plane.size()); break;
                case 3:
                    for (size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<uint8_t>(i * (t % 11));
                    break;
                default:
                    for (size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<uint8_t>(rng() % 2 ? 128 + t % 3 : 127);
            }
            if (!each(plane.data() + t % 4, stride, "stride " + std::to_string(stride) + " block " + std::to_string(t)))
                return;
        }
}

void TestForwardDct() {
    EverySampleBlock([](const uint8_t* p, int stride, const std::string& what) {
        return FormsAgree(kn::kForwardDct, what, {{128}}, [&](auto f, auto& out) { f(p, stride, reinterpret_cast<int16_t*>(out[0])); });
    });
}

void TestQuantise() {
    std::mt19937 rng(31);
    std::vector<std::vector<int16_t>> blocks;
    // Coefficients as the transform gives them, and any others it can.
    EverySampleBlock([&](const uint8_t* p, int stride, const std::string&) {
        alignas(32) int16_t natural[64];
        kn::kForwardDct.plain(p, stride, natural);
        blocks.emplace_back(natural, natural + 64);
        return blocks.size() < 1200;
    });
    for (int t = 0; t < 600; ++t) {
        std::vector<int16_t> b(64);
        for (int16_t& v : b)
            v = static_cast<int16_t>(t % 3 == 0 ? static_cast<int>(rng() % 4096) - 2048
                                     : t % 3 == 1 ? (rng() % 2 ? 2047 : -2048)
                                                  : static_cast<int>(rng() % 64) - 32);
        blocks.push_back(b);
    }
    for (int qs = 1; qs < 32; ++qs)
        for (size_t i = 0; i < blocks.size(); i += (qs % 4 == 1 ? 1 : 7)) {
            alignas(32) int16_t natural[64];
            memcpy(natural, blocks[i].data(), sizeof natural);
            // The levels are defined where the bits say: the rest is zeroed
            // before comparing.
            if (!FormsAgree(kn::kQuantise, "qs " + std::to_string(qs) + " block " + std::to_string(i),
                            {{8 + 128}, {128, 0, {}, false}}, [&](auto f, auto& out) {
                                int16_t* levels = reinterpret_cast<int16_t*>(out[1]);
                                const uint64_t bits = f(natural, qs, levels);
                                memcpy(out[0], &bits, 8);
                                for (int k = 0; k < 64; ++k) {
                                    const int16_t v = bits >> k & 1 ? levels[kadrix::mpeg1::kZigZag[k]] : 0;
                                    memcpy(out[0] + 8 + 2 * k, &v, 2);
                                }
                            }))
                return;
        }
}

void TestMacroblockSums() {
    std::mt19937 rng(37);
    for (int stride : {16, 17, 33, 64})
        for (int t = 0; t < 200; ++t) {
            const Bytes plane = t % 3 ? Random(static_cast<size_t>(stride) * 16 + 5, rng)
                                      : Bytes(static_cast<size_t>(stride) * 16 + 5, static_cast<uint8_t>(t % 2 ? 255 : 0));
            if (!FormsAgree(kn::kMacroblockSums, "stride " + std::to_string(stride) + " block " + std::to_string(t),
                            {{4 * sizeof(me::BlockSums)}}, [&](auto f, auto& out) {
                                me::BlockSums sums[4];
                                f(plane.data() + t % 5, stride, sums);
                                memcpy(out[0], sums, sizeof sums);
                            }))
                return;
        }
}

// ---- the table ----------------------------------------------------------------

struct Kernel {
    const char* name;
    void (*test)();
    bool hasPlain, hasOptimised;
};

void PrintTo(const Kernel& k, std::ostream* os) { *os << k.name; }

#define KADRIX_KERNEL(name, signature) \
    {#name, Test##name, kn::k##name.plain != nullptr, kn::k##name.avx2 != nullptr || kn::k##name.avx512 != nullptr},
const Kernel kTable[] = {
#include "core/kernels.def"
};
#undef KADRIX_KERNEL

class Kernels : public testing::TestWithParam<Kernel> {};

TEST_P(Kernels, EveryFormGivesThePlainBytes) {
    const Kernel& k = GetParam();
    ASSERT_TRUE(k.hasPlain) << k.name;
    ASSERT_TRUE(k.hasOptimised) << k.name << " has no optimised form: it belongs outside the table";
    k.test();
    if (simd::Best() == simd::kPlain) GTEST_SKIP() << "only the plain forms run here";
}

INSTANTIATE_TEST_SUITE_P(Table, Kernels, testing::ValuesIn(kTable),
                         [](const testing::TestParamInfo<Kernel>& row) { return std::string(row.param.name); });

// Instruction-set code lives only in the kernels of the table: no other
// file asks which forms the processor runs, and a source file with vector
// forms defines its rows' forms (a header of forms is defined by the source
// file that includes it).
TEST(Kernels, NoFormIsChosenOutsideTheTable) {
    namespace fs = std::filesystem;
    const fs::path root = KADRIX_SOURCE_DIR "/src";
    const std::regex asks(R"(simd::(Active|Avx2|Avx512)\(\))"), defines(R"(Forms<(kernels::)?\w+Fn> (kernels::)?k\w+ =)");
    int withForms = 0;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(e.path(), root).string(), ext = e.path().extension().string();
        if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
        if (name == "core/simd.h" || name == "core/simd.cpp" || name == "core/kernels.h") continue;
        std::ifstream in(e.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string s = text.str();
        EXPECT_FALSE(std::regex_search(s, asks)) << name << " chooses a form itself: make it a row of core/kernels.def";
        if (ext == ".cpp" && s.find("KADRIX_AVX") != std::string::npos) {
            EXPECT_TRUE(std::regex_search(s, defines)) << name << " has vector forms outside the table of kernels";
            ++withForms;
        }
    }
    EXPECT_GE(withForms, 6);
}

}  // namespace
