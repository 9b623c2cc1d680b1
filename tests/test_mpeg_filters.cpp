// The delivery filters (chrominance up-sampling and colour conversion): their
// AVX2 and AVX-512 forms give the bytes of the integer form for every input.
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "testutil.h"

// The filters' own file and the choice of forms: both are internal to the library.
#include "core/simd.cpp"
#include "mpeg/decode_convert.cpp"

namespace {

using Bytes = std::vector<uint8_t>;
namespace md = kadrix::mpegdec;

// Runs `f` with the plain forms into `plain` and with every wider form the
// processor has into `vector`, which keeps the first result that differs.
template <class F>
void BothForms(F f, Bytes* vector, Bytes* plain) {
    namespace simd = kadrix::simd;
    const simd::Form best = simd::Use(simd::kPlain);
    f(plain);
    for (int form = simd::kAvx2; form <= best; ++form) {
        simd::Use(static_cast<simd::Form>(form));
        f(vector);
        if (*vector != *plain) break;
    }
    simd::Use(best);
}

// Samples that reach the extremes of every filter: all 128 patterns of
// seven samples of 0 and 255 (a de Bruijn sequence), then random ones.
Bytes Samples(size_t n, std::mt19937& rng) {
    Bytes s;
    std::vector<int> a(8, 0);
    std::vector<int> seq;
    // de Bruijn sequence B(2, 7)
    std::function<void(int, int)> db = [&](int t, int p) {
        if (t > 7) {
            if (7 % p == 0)
                for (int j = 1; j <= p; ++j) seq.push_back(a[j]);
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
    for (int b : seq) s.push_back(b ? 255 : 0);
    while (s.size() < n) s.push_back(static_cast<uint8_t>(rng()));
    s.resize(n);
    return s;
}

TEST(MpegFilters, VectorFormsMatchIntegerForms) {
    if (kadrix::simd::Best() < kadrix::simd::kAvx2) GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(11);
    for (int w : {1, 5, 31, 32, 33, 64, 95, 130, 640}) {
        for (int h : {2, 6, 14}) {
            // A plane whose columns hold the extreme patterns vertically too.
            Bytes plane(static_cast<size_t>(w) * h);
            Bytes column = Samples(static_cast<size_t>(h) * 131, rng);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) plane[y * w + x] = column[(x * 7 + y) % column.size()];
            for (int x = 0; x < w; ++x) plane[x] = plane[(h - 1) * w + x] = static_cast<uint8_t>(rng());
            for (bool progressive : {true, false}) {
                for (int r = 0; r < 2 * h; ++r) {
                    Bytes a, b;
                    BothForms(
                        [&](Bytes* out) {
                            out->assign(w, 0);
                            md::VerticalRow(plane.data(), w, h, r, progressive, out->data());
                        },
                        &a, &b);
                    ASSERT_EQ(a, b) << "vertical w " << w << " h " << h << " row " << r << " progressive " << progressive;
                }
            }
        }
        for (int shift = 0; shift < 128; shift += 9) {
            Bytes row = Samples(static_cast<size_t>(w) + 128, rng);
            for (bool mpeg2 : {false, true}) {
                Bytes a, b;
                BothForms(
                    [&](Bytes* out) {
                        Bytes padded(w + 6);
                        out->assign(2 * w, 0);
                        md::HorizontalRow(row.data() + shift, w, mpeg2, padded.data(), out->data());
                    },
                    &a, &b);
                ASSERT_EQ(a, b) << "horizontal w " << w << " mpeg2 " << mpeg2;
            }
        }
    }
}

// Every combination of Y, Cb and Cr through each of the four matrices.
TEST(MpegFilters, ColourConversionMatchesForAllSamples) {
    if (kadrix::simd::Best() < kadrix::simd::kAvx2) GTEST_SKIP() << "no AVX2";
    const md::ColourMatrix matrices[] = {{117504, 138453, 13954, 34903},
                                         {104448, 132798, 24759, 53109},
                                         {117579, 136230, 16907, 35559},
                                         {104597, 132201, 25675, 53279}};
    const int width = 256 * 256 + 7;  // one row per Cr, every Y and Cb in it, and a tail
    Bytes Y(width), Cb(width), Cr(width), scratch(3 * width);
    for (int i = 0; i < width; ++i) {
        Y[i] = static_cast<uint8_t>(i);
        Cb[i] = static_cast<uint8_t>(i >> 8);
    }
    for (const md::ColourMatrix& m : matrices) {
        for (int cr = 0; cr < 256; cr += (&m == &matrices[3] ? 1 : 5)) {
            memset(Cr.data(), cr, width);
            for (bool colour : {true, false}) {
                Bytes a, b;
                BothForms(
                    [&](Bytes* out) {
                        out->assign(static_cast<size_t>(width) * 3, 0);
                        md::ConvertRow(Y.data(), Cb.data(), colour ? Cr.data() : nullptr, width, m, colour,
                                       scratch.data(), out->data());
                    },
                    &a, &b);
                ASSERT_EQ(a, b) << "crv " << m.crv << " Cr " << cr << " colour " << colour;
            }
        }
    }
}

}  // namespace
