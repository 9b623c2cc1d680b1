// Tracks the largest single allocation made while `g_tracking` is set (in
// the plain build; the sanitizers own malloc in theirs). Include once per
// test program.
#ifndef KADRIX_TESTS_ALLOC_TRACKER_H
#define KADRIX_TESTS_ALLOC_TRACKER_H

#include <atomic>
#include <cstddef>

#include "probe.h"

// -------------------------------------------------------------------------
// Allocation tracking (plain build only: the sanitizers own malloc there)
// -------------------------------------------------------------------------
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KADRIX_TRACK_ALLOCATIONS 0
#else
#define KADRIX_TRACK_ALLOCATIONS 1
#endif

namespace alloc {
std::atomic<bool> g_tracking{false};
std::atomic<size_t> g_largest{0};

inline void NoteAllocation(size_t n) {
    if (!g_tracking.load(std::memory_order_relaxed) || probe::g_ownAllocations.load(std::memory_order_relaxed))
        return;
    size_t seen = g_largest.load(std::memory_order_relaxed);
    while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
    }
}
}  // namespace alloc

#if KADRIX_TRACK_ALLOCATIONS
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* malloc(size_t n) {
    alloc::NoteAllocation(n);
    return __libc_malloc(n);
}
void* calloc(size_t count, size_t n) {
    size_t total;
    if (!__builtin_mul_overflow(count, n, &total)) alloc::NoteAllocation(total);
    return __libc_calloc(count, n);
}
void* realloc(void* p, size_t n) {
    alloc::NoteAllocation(n);
    return __libc_realloc(p, n);
}
}
#endif


#endif
