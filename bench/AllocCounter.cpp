// SPDX-License-Identifier: Apache-2.0
#include "AllocCounter.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

// glibc's own allocator under its internal names: the interposed functions forward to it.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* ptr, size_t size);
extern "C" void* __libc_memalign(size_t alignment, size_t size);

namespace avsync_bench {

namespace {

// These two flags steer noteAllocation: the first turns counting on, the second narrows it to
// gThread, which is read only while both are set.
std::atomic<bool> gCounting{false};
std::atomic<bool> gOneThread{false};
pthread_t gThread;
std::atomic<uint64_t> gCount{0};

// Runs inside the interposed allocators, so nothing here may allocate: that would enter malloc
// again and recurse.
inline void noteAllocation() {
    if (!gCounting.load(std::memory_order_relaxed)) return;
    if (gOneThread.load(std::memory_order_relaxed) && !pthread_equal(pthread_self(), gThread)) {
        return;
    }
    gCount.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void startCountingAll() {
    gCount = 0;
    gOneThread = false;
    // Raised last, once the count is zero and a filter left by an earlier single-thread count is
    // cleared.
    gCounting = true;
}

void startCountingThread(pthread_t thread) {
    gCount = 0;
    gThread = thread;
    gOneThread = true;
    gCounting = true;
}

uint64_t stopCounting() {
    gCounting = false;
    return gCount.load();
}

// Proves the interposition with one allocation made in libc and one in libstdc++, each counted on
// the calling thread alone so that another thread's malloc can't pass for it. It resets the shared
// count and leaves counting off, so it must not run in the middle of a measurement.
bool countingWorks() {
    startCountingThread(pthread_self());
    char* volatile copy = strdup("x");  // libc's own call to malloc; volatile: kept
    free(copy);
    const uint64_t fromLibc = stopCounting();
    startCountingThread(pthread_self());
    int* volatile number = new int(1);  // libstdc++'s operator new
    delete number;
    const uint64_t fromNew = stopCounting();
    return fromLibc >= 1 && fromNew >= 1;
}

}  // namespace avsync_bench

extern "C" {

void* malloc(size_t size) noexcept {
    avsync_bench::noteAllocation();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) noexcept {
    avsync_bench::noteAllocation();
    return __libc_calloc(count, size);
}

// One call counts once, even when the block is resized in place. As free isn't interposed, the
// count is of requests, not of live blocks.
void* realloc(void* ptr, size_t size) noexcept {
    avsync_bench::noteAllocation();
    return __libc_realloc(ptr, size);
}

void* memalign(size_t alignment, size_t size) noexcept {
    avsync_bench::noteAllocation();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) noexcept {
    avsync_bench::noteAllocation();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** ptr, size_t alignment, size_t size) noexcept {
    // With 8-byte pointers, 4 fails the first test; 24 passes it but fails the second, since 24 &
    // 23 is 16; 64 passes both. A refused alignment isn't counted, while a request that runs out
    // of memory is. Either way the error is returned and *ptr stays untouched.
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    avsync_bench::noteAllocation();
    void* block = __libc_memalign(alignment, size);
    if (block == nullptr) return ENOMEM;
    *ptr = block;
    return 0;
}

}  // extern "C"
