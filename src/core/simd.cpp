#include "core/simd.h"

#include <cstdlib>
#include <cstring>

namespace kadrix {
namespace simd {

namespace {

Form Probe() {
    // Possibly called before the compiler's own processor detection has run.
    __builtin_cpu_init();
    Form f = kPlain;
    if (__builtin_cpu_supports("avx2")) {
        f = kAvx2;
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
            __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"))
            f = kAvx512;
    }
    if (const char* limit = getenv("KADRIX_SIMD")) {
        if (strcmp(limit, "plain") == 0) f = kPlain;
        else if (strcmp(limit, "avx2") == 0 && f > kAvx2) f = kAvx2;
    }
    return f;
}

}  // namespace

Form Best() {
    static const Form best = Probe();
    return best;
}

namespace detail {
std::atomic<int> active{-1};

Form Start() {
    const Form f = Best();
    int expected = -1;
    active.compare_exchange_strong(expected, f, std::memory_order_relaxed);
    return static_cast<Form>(active.load(std::memory_order_relaxed));
}
}  // namespace detail

Form Use(Form f) {
    const Form previous = Active();
    if (f > Best()) f = Best();
    detail::active.store(f, std::memory_order_relaxed);
    return previous;
}

}  // namespace simd
}  // namespace kadrix
