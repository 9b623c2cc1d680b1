// For the files that use GCC's AVX-512 conversion intrinsics: those start
// from an undefined register, which GCC's own warnings take for an
// uninitialised variable. The rest of the including file goes without these
// two warnings.
#ifndef KADRIX_MPEG_AVX512_WARNINGS_H
#define KADRIX_MPEG_AVX512_WARNINGS_H

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#endif
