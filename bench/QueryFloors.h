// SPDX-License-Identifier: Apache-2.0
/*
 * The queries' floors: inline copies in the benchmark of only what each query must do, with their
 * state in the benchmark, so that the library's figures are read against this machine's.
 */
#pragma once

#include <stdint.h>

#include <atomic>

#include <SteadyLine.h>
#include <SteadyPublication.h>
#include <VTAVSync.h>
#include <utils/Mutex.h>
#include <utils/Timers.h>

#include "ModemContract.h"

// Hidden, as the library's private types that the floors hold.
#pragma GCC visibility push(hidden)

namespace avsync_bench {

// The latest query's floor: lock an android::Mutex, read the pair, at most one monotonic clock
// reading, the arithmetic, unlock.
class LockedPairFloor {
  public:
    void set(const Pelnora::AVSyncParam& pair) {
        android::Mutex::Autolock lock(mLock);
        mPair = pair;
    }
    void query(long* timestamp) {
        android::Mutex::Autolock lock(mLock);
        if (mPair.dlTimeUs == 0) {
            *timestamp = 0;
            return;
        }
        const nsecs_t now = systemTime(SYSTEM_TIME_MONOTONIC);
        *timestamp = mPair.dlTimeUs - avsync_emulator::kPlaybackDelayUs +
                     (now - mPair.localTimeNs) / 1000;
    }

  private:
    android::Mutex mLock;
    Pelnora::AVSyncParam mPair{0, 0};
};

// The steady query's floor: a lock-free read of a line kept in two copies (a latch: while one
// copy is rewritten, readers read the other, and a reader retries only when a write began during
// its read), one monotonic clock reading, and the line's arithmetic. One writer.
class SteadyLineFloor {
  public:
    void publish(const Pelnora::SteadyLine& line) {
        const uint32_t seq = mSeq.load(std::memory_order_relaxed);
        for (uint32_t next : {seq + 1, seq + 2}) {
            // Readers move to the other copy before this one is rewritten.
            mSeq.store(next, std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_release);
            mCopies[(next & 1) ^ 1].store(line, std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_release);
        }
    }
    void query(long* timestamp) const {
        Pelnora::SteadyLine line;
        uint32_t seq;
        do {
            seq = mSeq.load(std::memory_order_acquire);
            line = mCopies[seq & 1].load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
        } while (mSeq.load(std::memory_order_relaxed) != seq);
        if (!line.known) {
            *timestamp = 0;
            return;
        }
        *timestamp = Pelnora::steadyTimestampUs(line, systemTime(SYSTEM_TIME_MONOTONIC),
                                                avsync_emulator::kPlaybackDelayUs);
    }

  private:
    // The library's slot words, stored and loaded relaxed here: a torn read is possible and is
    // retried, never a race.
    using Copy = Pelnora::SteadySlotWords<Pelnora::StdAtomics>;

    alignas(64) std::atomic<uint32_t> mSeq{0};  // apart from the process's other globals
    Copy mCopies[2];
};

}  // namespace avsync_bench

#pragma GCC visibility pop
