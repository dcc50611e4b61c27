// SPDX-License-Identifier: Apache-2.0
#include "SteadyWatch.h"

#include <algorithm>
#include <string>

namespace avsync_test {

// Counts and error sums add up while the two extremes keep the larger value, so meanErrorUs() of a
// merged slice is weighted by its narrow calls.
void Slice::add(const Slice& other) {
    queries += other.queries;
    aheadUs = std::max(aheadUs, other.aheadUs);
    behindUs = std::max(behindUs, other.behindUs);
    narrow += other.narrow;
    errorSumUs += other.errorSumUs;
}

SteadyWatch::SteadyWatch(const BusyModem& modem, int threads, std::chrono::microseconds pause)
    : mModem(modem), mPause(pause), mStartNs(monotonicNs()), mSeen(threads) {
    // Each thread holds a reference to its own element of mSeen, which therefore must not be
    // resized once the first thread runs.
    for (Seen& s : mSeen) mThreads.emplace_back([this, &s] { watch(s); });
}

// The join makes each thread's Seen readable without a lock. A second call finds nothing joinable,
// so the destructor may follow an explicit stop.
void SteadyWatch::stop() {
    mDone = true;
    for (std::thread& t : mThreads) {
        if (t.joinable()) t.join();
    }
}

long SteadyWatch::queries() const {
    long n = 0;
    for (const Seen& s : mSeen) n += s.queries;
    return n;
}

Slice SteadyWatch::over(int64_t fromNs, int64_t untilNs) const {
    Slice all;
    for (const Seen& s : mSeen) {
        for (size_t i = 0; i < s.slices.size(); i++) {
            const int64_t sliceNs = mStartNs + static_cast<int64_t>(i) * kSliceNs;
            // Slices only partly inside the range are left out: with the watch started at 0, a
            // range of 15 to 40 ms takes the slices from 20 and 30 ms.
            if (sliceNs >= fromNs && sliceNs + kSliceNs <= untilNs) all.add(s.slices[i]);
        }
    }
    return all;
}

void SteadyWatch::watch(Seen& s) {
    long previous = 0;
    while (!mDone.load(std::memory_order_relaxed)) {
        // Read before the query, since an answer published during it may rightly be larger than
        // this one.
        const long learned = mHandedOver.load(std::memory_order_acquire);
        const int64_t before = monotonicNs();
        const long answer = steadyQuery();
        const int64_t after = monotonicNs();
        s.queries++;
        if (answer < previous) {
            s.backSteps++;
            s.largestBackUs = std::max(s.largestBackUs, previous - answer);
        }
        if (answer < learned) {
            s.belowHandedOver++;
            s.largestBelowUs = std::max(s.largestBelowUs, learned - answer);
        }
        record(s, before, after, answer);
        previous = answer;
        long largest = learned;
        // Raises the shared maximum and never lowers it. A failed exchange reloads largest: with
        // 100 learned and 120 answered, finding 130 there ends the loop.
        while (largest < answer &&
               !mHandedOver.compare_exchange_weak(largest, answer, std::memory_order_release,
                                                  std::memory_order_acquire)) {
        }
        if (mPause.count() > 0) std::this_thread::sleep_for(mPause);
    }
}

void SteadyWatch::record(Seen& s, int64_t before, int64_t after, long answer) const {
    // A call belongs to the slice in which it began, even if it ends in a later one; a start 25 ms
    // into the watch gives index 2. Skipped slices stay empty.
    const size_t index = static_cast<size_t>((before - mStartNs) / kSliceNs);
    if (index >= s.slices.size()) s.slices.resize(index + 1);
    Slice& slice = s.slices[index];
    slice.queries++;
    const long low = mModem.modemUsAt(before) - kPlaybackDelayUs;
    const long high = mModem.modemUsAt(after) - kPlaybackDelayUs;
    // With a truth of 1000 at the start and 1300 at the end, an answer of 1200 changes neither
    // extreme, while 1350 is 50 ahead.
    slice.aheadUs = std::max(slice.aheadUs, answer - high);
    slice.behindUs = std::max(slice.behindUs, low - answer);
    if (after - before <= kNarrowNs) {
        slice.narrow++;
        slice.errorSumUs +=
                answer - (mModem.modemUsAt(before + (after - before) / 2) - kPlaybackDelayUs);
    }
}

void expectNeverBack(const SteadyWatch& watch, CallSite site) {
    ::testing::ScopedTrace trace(site.file, site.line, "called from here");
    for (size_t i = 0; i < watch.seen().size(); i++) {
        SCOPED_TRACE("thread " + std::to_string(i));
        const Seen& s = watch.seen()[i];
        // A thread that never asked would otherwise pass the checks below.
        EXPECT_GT(s.queries, 0);
        EXPECT_EQ(s.backSteps, 0) << "its own answers went back, by up to " << s.largestBackUs
                                  << " us";
        EXPECT_EQ(s.belowHandedOver, 0)
                << "below an answer already handed over, by up to " << s.largestBelowUs << " us";
    }
}

void expectWithin(const Slice& slice, long aheadUs, long behindUs, const char* stretch,
                  CallSite site) {
    ::testing::ScopedTrace trace(site.file, site.line, "called from here");
    // An empty slice has both extremes at 0 and would meet the bounds.
    EXPECT_GT(slice.queries, 0) << stretch;
    EXPECT_LE(slice.aheadUs, aheadUs) << stretch << ": ahead of the modem's clock";
    EXPECT_LE(slice.behindUs, behindUs) << stretch << ": behind the modem's clock";
}

void expectWithin(const Slice& slice, long boundUs, const char* stretch, CallSite site) {
    expectWithin(slice, boundUs, boundUs, stretch, site);
}

BusyModem& LiveSteadyTest::startBusy(const BusyModem::Script& script) {
    startSession(ModemOptions::thin());
    mBusy = std::make_unique<BusyModem>(modem(), script);
    // A steady answer of 0 counts as not yet known; a timeout records a failure but still returns
    // the modem.
    if (!waitUntil([] { return steadyQuery() != 0; })) {
        ADD_FAILURE() << "no steady time after reports";
    }
    return *mBusy;
}

void LiveSteadyTest::TearDown() {
    // The busy modem works on the fixture's modem, so it goes first.
    mBusy.reset();
    ModemTest::TearDown();
}

}  // namespace avsync_test
