// The library's optimised kernels, each beside its plain form. Every kernel
// is one row of core/kernels.def (its name and its signature); its source
// file defines `kernels::k<Name>`, the plain form and the optimised forms it
// has, and calls it through `Active()`, which takes the widest form the
// processor runs (core/simd.h). test_kernels walks the same rows: it runs
// every form on the same inputs and compares their outputs, so a kernel
// cannot be added without its plain form and its test.
#ifndef KADRIX_CORE_KERNELS_H
#define KADRIX_CORE_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "core/simd.h"

namespace kadrix {

// The types the kernels' signatures name, declared by their own subsystems.
namespace dpx {
struct Conversion;
}
namespace mpegdec {
struct ColourMatrix;
}
namespace mpegenc {
struct BlockSums;
}

namespace kernels {

template <class Fn>
struct Forms {
    Fn* plain;
    Fn* avx2;    // null: none
    Fn* avx512;  // null: none

    // The widest form of this kernel not beyond `f`.
    Fn* For(simd::Form f) const {
        if (f >= simd::kAvx512 && avx512) return avx512;
        if (f >= simd::kAvx2 && avx2) return avx2;
        return plain;
    }
    Fn* Active() const { return For(simd::Active()); }
};

#define KADRIX_KERNEL(name, signature) \
    using name##Fn = signature;        \
    extern const Forms<name##Fn> k##name;
#include "core/kernels.def"
#undef KADRIX_KERNEL

}  // namespace kernels
}  // namespace kadrix

#endif
