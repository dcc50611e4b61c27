// SPDX-License-Identifier: Apache-2.0
/*
 * Threads that ask for the steady time while a busy modem reports, each checking its own answers
 * and those handed over by the others, and every answer against the modem's clock; and a fixture
 * that starts a thin session with a busy modem.
 */
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "BusyModem.h"
#include "ModemTest.h"

namespace avsync_test {

// The steady answers of every thread in one slice of local time, against the truth: the modem's
// clock less the playback delay. Each answer is checked against the truth at both ends of its
// call, so that a thread preempted in the call is charged nothing.
struct Slice {
    long queries = 0;
    long aheadUs = 0;       // the most an answer lay ahead of the truth at the call's end
    long behindUs = 0;      // the most an answer lay behind the truth at the call's start
    long narrow = 0;        // calls of at most kNarrowNs, whose truth is known to that much
    double errorSumUs = 0;  // their answers less the truth at the call's middle

    void add(const Slice& other);
    double meanErrorUs() const { return narrow == 0 ? 0 : errorSumUs / narrow; }
};

constexpr int64_t kSliceNs = 10 * 1000 * 1000;
constexpr int64_t kNarrowNs = 20 * 1000;  // as the simulator leaves out wider brackets

// What one querying thread saw.
struct Seen {
    long queries = 0;
    long backSteps = 0;        // answers below the thread's own previous one
    long largestBackUs = 0;    // the largest of those steps
    long belowHandedOver = 0;  // answers below one another thread had returned before the query
    long largestBelowUs = 0;
    std::vector<Slice> slices;  // by kSliceNs from the watch's start
};

// Far more than the channel's delay and the estimate's error on a loaded machine, far less than
// the jumps of a broken clock.
constexpr long kSaneUs = 20000;
// How close the steady answer follows the modem's clock from a second after a stall or a step:
// the channel's fastest delay and the estimate's error on a loaded machine are a few hundred
// microseconds at most. Behind, a silence of the downlink thread may add to it (allowingSilence).
constexpr long kFollowUs = 1000;
// How far the steady answer may lie ahead of the modem's clock, but while it meets a step back:
// it lies on the fastest reports, whose delays are never below 0, so only the fitted rate's error
// between reports takes it ahead.
constexpr long kAheadUs = 200;

// A bound behind the truth, over a stretch in which the downlink thread read no clock for up to
// |silenceNs| at a time (HeldClock.h tells): a hold, or a loaded host that left it without a core
// for longer than a line's horizon, while which nothing carries the line on and it holds. The
// reading that ends a silence need not be the one that extends the line, and the thread may lose
// its core again before that one: a hold may span two silences (seen under ThreadSanitizer on two
// busy cores: 97.0 ms behind, the longest silence 76.0 ms).
inline long allowingSilence(long behindUs, int64_t silenceNs) {
    return behindUs + 2 * static_cast<long>(silenceNs / 1000);
}

// And over a stretch in which a report waited up to |waitNs| from the modem's clock reading to its
// reply (BusyModem::longestWaitNs): reports that wait alike for a few blocks read as the modem's
// clock that far behind, and are followed as a step back until reports on time step the answer
// forward again. Seen on two busy cores beside the whole suite: waits of 94 ms, the downlink
// thread's longest silence 12 ms (the modem's own sender, at the host's priority, without a core
// between its clock reading and its write).
inline long allowingDelays(long behindUs, int64_t silenceNs, int64_t waitNs) {
    return allowingSilence(behindUs, silenceNs) + static_cast<long>(waitNs / 1000);
}

// Threads that ask for the steady time while a busy modem reports, without pause or |pause| apart
// (which leaves the machine's cores to the library and the modem). Each checks its own answers
// and those of the others: before each query it reads the largest answer returned so
// far by any thread (acquire), and after it publishes its own (release), so an answer below the
// value it read is one that went back across threads.
class SteadyWatch {
  public:
    SteadyWatch(const BusyModem& modem, int threads, std::chrono::microseconds pause = {});
    ~SteadyWatch() { stop(); }

    void stop();

    // After stop().
    const std::vector<Seen>& seen() const { return mSeen; }
    long queries() const;
    // Every thread's slices that start from |fromNs| and end by |untilNs| (local time).
    Slice over(int64_t fromNs, int64_t untilNs) const;

  private:
    void watch(Seen& s);
    void record(Seen& s, int64_t before, int64_t after, long answer) const;

    const BusyModem& mModem;
    const std::chrono::microseconds mPause;
    const int64_t mStartNs;
    std::vector<Seen> mSeen;
    std::vector<std::thread> mThreads;
    std::atomic<bool> mDone{false};
    std::atomic<long> mHandedOver{0};
};

// No thread's answer went below its own previous one or one handed over by another thread.
void expectNeverBack(const SteadyWatch& watch, CallSite site = {});

// Every answer of |slice| at most |aheadUs| ahead of the truth and |behindUs| behind it.
void expectWithin(const Slice& slice, long aheadUs, long behindUs, const char* stretch,
                  CallSite site = {});
// Every answer of |slice| within |boundUs| of the truth, either way.
void expectWithin(const Slice& slice, long boundUs, const char* stretch, CallSite site = {});

// Starts a thin session with |script|'s modem and waits for the steady time.
class LiveSteadyTest : public ModemTest {
  protected:
    BusyModem& startBusy(const BusyModem::Script& script);
    void TearDown() override;

  private:
    std::unique_ptr<BusyModem> mBusy;
};

}  // namespace avsync_test
