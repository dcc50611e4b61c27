// SPDX-License-Identifier: Apache-2.0
/*
 * Query threads pinned alike for the library and its floors: under contention, where each thread
 * runs decides how shared cache lines pass between them.
 */
#pragma once

#include <sched.h>

namespace avsync_bench {

// Pins the calling thread, for its scope, to the |index|-th of the CPUs it may run on (cycling).
// Pinned, the library and the floor meet the same placement in every repetition.
class Pinned {
  public:
    explicit Pinned(int index) {
        mSaved = sched_getaffinity(0, sizeof(mMask), &mMask) == 0;
        if (!mSaved) return;
        const int count = CPU_COUNT(&mMask);
        for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE; cpu++) {
            if (!CPU_ISSET(cpu, &mMask) || seen++ != index % count) continue;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            sched_setaffinity(0, sizeof(one), &one);
            break;
        }
    }
    ~Pinned() {
        if (mSaved) sched_setaffinity(0, sizeof(mMask), &mMask);
    }
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;

  private:
    cpu_set_t mMask;
    bool mSaved;
};

}  // namespace avsync_bench
