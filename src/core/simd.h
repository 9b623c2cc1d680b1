// The one place that decides which instruction-set forms of the hot loops
// run. Every loop with a vector form also has a plain form giving the same
// results; the processor is probed once, on first use, and the environment
// variable KADRIX_SIMD can hold the choice back ("plain": the plain forms
// only; "avx2": nothing wider than AVX2).
#ifndef KADRIX_CORE_SIMD_H
#define KADRIX_CORE_SIMD_H

#include <atomic>

// A function written with AVX2 (or AVX-512) intrinsics; called only when
// simd::Active() allows it.
#define KADRIX_AVX2 __attribute__((target("avx2")))
#define KADRIX_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512dq,avx512vl")))

namespace kadrix {
namespace simd {

enum Form : int { kPlain = 0, kAvx2 = 1, kAvx512 = 2 };

// The widest form this processor runs, after KADRIX_SIMD.
Form Best();

namespace detail {
extern std::atomic<int> active;  // -1 until first use
Form Start();
}  // namespace detail

// The form the loops use now.
inline Form Active() {
    const int f = detail::active.load(std::memory_order_relaxed);
    return f >= 0 ? static_cast<Form>(f) : detail::Start();
}
inline bool Avx2() { return Active() >= kAvx2; }
inline bool Avx512() { return Active() >= kAvx512; }

// Limits the forms to `f` at most (never beyond Best()) and returns the
// previous form, so that tests can run every form in one process.
Form Use(Form f);

}  // namespace simd
}  // namespace kadrix

#endif
