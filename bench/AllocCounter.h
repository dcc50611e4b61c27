// SPDX-License-Identifier: Apache-2.0
/*
 * Heap allocations counted in the benchmark binary: malloc and its relatives are interposed here,
 * so calls from the library, liblog, libutils and libstdc++ all pass through the counter.
 */
#pragma once

#include <pthread.h>
#include <stdint.h>

namespace avsync_bench {

// Counts the allocations of every thread from now on.
void startCountingAll();
// Counts only the allocations made on |thread|.
void startCountingThread(pthread_t thread);
// Stops counting; returns the allocations counted since the start.
uint64_t stopCounting();
// True when allocations made inside other shared objects (libc, libstdc++) reach the counter:
// without that a count of 0 would mean nothing.
bool countingWorks();

}  // namespace avsync_bench
