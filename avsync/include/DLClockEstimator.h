// SPDX-License-Identifier: Apache-2.0
/*
 * The steady downlink clock: an estimate of the modem's downlink time as a function of the local
 * monotonic time, fed with the modem's downlink time reports, that filters the channel's delivery
 * delay, tracks the modem clock's rate and never goes backwards.
 *
 * Each report gives a sample: the modem's time m and the local time L at which the library sent
 * its reply. L is m's true local time plus the channel's delay, which is never negative and is
 * smallest for the reports that arrived fastest. The estimator keeps the report with the least
 * (L - m) in each eighth of a second of modem time over the last 4 s (a minimum-delay filter per
 * slot). The line under those minima that touches their lower convex hull at its middle picks the
 * slots whose minimum came at the channel's fastest; the rate is the least-squares slope through
 * them, and the line at that rate lies on the lowest minimum: the lower envelope of the samples.
 *
 * The answer never follows a new estimate by a step back. A new SteadyLine starts where the
 * previous one stands and slews towards the estimate by at most 1000 ppm, then runs at the
 * estimated rate. In the first second after a start, or after the modem's clock jumped ahead by
 * less than a step, a correction forward is a step forward, and so is one when a report proves the
 * line more than 1 ms behind. Only a restart (the modem's clock stepped by more than 100 ms) or a
 * reset steps it back. Reports that all come more than 1 ms
 * late for half a second (the modem's clock went back by less than a step) start the window
 * afresh, so that the rate is not fitted across the jump.
 *
 * Pure: no lock, no log, no clock, no allocation. The library feeds it on the downlink thread and
 * publishes its line to the steady query.
 */
#pragma once

#include <stdint.h>

namespace Pelnora {

// The modem's downlink time, in ns, as a function of the local monotonic time, in ns: a slew piece
// from startNs for slewNs, then the estimated rate for ever. Both slopes are positive, and the
// second piece starts at the first's end value, so the line never goes backwards.
struct SteadyLine {
    bool known = false;        // false: no modem time is known, the query answers 0
    int64_t startNs = 0;       // local time at which the line starts
    int64_t startModemNs = 0;  // modem time at startNs
    int64_t slewNs = 0;        // length of the slew piece, ns of local time
    double slewRate = 1.0;     // modem ns per local ns on the slew piece
    int64_t endModemNs = 0;    // modem time at startNs + slewNs
    double rate = 1.0;         // modem ns per local ns after the slew
};

// The modem ns that |dt| local ns carry at |rate|: dt itself exactly, and the small part by which
// the rate differs from 1 in double, which keeps every ns however long the line has run. Never
// decreases with dt, for any rate within 1 of 1.
inline int64_t steadyAdvanceNs(int64_t dt, double rate) {
    return dt + static_cast<int64_t>(static_cast<double>(dt) * (rate - 1.0));
}

// The line's modem time at |nowNs|. A time before the line's start reads as its start; the line
// is held after 2^61 ns (73 years), which keeps every sum within 64 bits.
inline int64_t steadyModemNs(const SteadyLine& line, int64_t nowNs) {
    constexpr int64_t kLongest = int64_t{1} << 61;
    int64_t dt = nowNs > line.startNs ? nowNs - line.startNs : 0;
    if (dt > kLongest || dt < 0) dt = kLongest;  // dt < 0: the difference overflowed
    if (dt < line.slewNs) return line.startModemNs + steadyAdvanceNs(dt, line.slewRate);
    return line.endModemNs + steadyAdvanceNs(dt - line.slewNs, line.rate);
}

class DLClockEstimator {
  public:
    // What a sample did to the estimate.
    enum class Update {
        kStarted,    // the first sample since the reset: the line answers from it alone
        kTracked,    // the estimate moved with the sample
        kRestarted,  // the sample was more than kStepNs from the estimate or from the line: started
                     // again from it
    };

    // The estimate's state, as the health report shows it.
    struct Status {
        bool known;
        int64_t offsetNs;       // local - modem on the envelope at the newest sample
        double ratePpm;         // the modem clock against the local one, ppm (+: modem runs fast)
        int64_t newestDelayNs;  // the newest sample's delay above the envelope
        int samples;            // samples in the window
        int slots;              // slots of the window that hold a sample
        bool fitted;            // the rate comes from the window's fit, not an earlier one
        int64_t slewLeftNs;     // correction being slewed from the newest sample on, ns
    };

    static constexpr int64_t kStepNs = 100 * 1000 * 1000;  // a larger jump is a clock step
    static constexpr double kMaxSlew = 1e-3;               // at most 1000 ppm off the estimate
    static constexpr int kSlots = 32;
    static constexpr int64_t kSlotUs = 125 * 1000;        // 32 slots: a window of 4 s of modem time
    static constexpr int kMinSamples = 4;                 // fewer: the newest pair answers
    static constexpr int kMinFitSlots = 3;                // fewer: the rate stays as it was
    static constexpr int64_t kMinFitSpanUs = 500 * 1000;  // a shorter span: the same
    static constexpr double kMaxRate = 2e-3;              // fitted rates beyond 2000 ppm are noise
    static constexpr double kUnknownRate = 1e-3;  // what a modem's rate may be before any fit
    static constexpr int64_t kSlewTimeNs = 250 * 1000 * 1000;  // a correction's planned length
    static constexpr int64_t kAcquireSlewTimeNs = 50 * 1000 * 1000;  // the same, while acquiring
    static constexpr int64_t kCoverNs = 10 * 1000 * 1000;            // see makeLine
    // A caller's answer while a report is on its way: see steadyModemNs with pendingSinceNs.
    static constexpr int64_t kPendingNs = 1000 * 1000;  // within kCoverNs
    static constexpr double kSlowestRate = 1.0 / (1.0 + kMaxRate) - kMaxSlew;
    static constexpr int kCoverPasses = 4;
    static constexpr int64_t kAcquireNs = 1000 * 1000 * 1000;  // after a start: forward steps
    static constexpr int64_t kGoodNs = 10 * 1000;              // a fast report's spread
    static constexpr int64_t kJumpNs = 1000 * 1000;            // this far off the envelope: a jump
    static constexpr int64_t kLateRunNs = 500 * 1000 * 1000;   // late for this long: a jump back

    DLClockEstimator() { reset(); }

    // Forgets every sample and the rate: the line is unknown again.
    void reset();

    // Adds the modem time |modemUs| whose reply was sent at local time |localNs|, and makes the
    // line that the query answers from, starting at |localNs|.
    Update addSample(int64_t modemUs, int64_t localNs);

    const SteadyLine& line() const { return mLine; }
    Status status() const;
    // After kRestarted: how far the modem's time moved from the estimate, ns (+: forward).
    int64_t lastStepNs() const { return mStepNs; }

  private:
    struct Sample {
        int64_t modemUs;
        int64_t localNs;
        int64_t gapNs;  // localNs - modemUs * 1000: delay plus the clocks' offset
    };
    struct Slot {
        int64_t key;  // modemUs / kSlotUs, or -1 when empty
        int count;
        Sample best;  // the slot's sample with the least gapNs
    };

    void clearWindow();
    void addToWindow(const Sample& s);
    bool lateForLong(bool late, int64_t localNs);
    void fit();
    int64_t targetModemNs(int64_t localNs) const;
    void makeLine(int64_t startNs, bool restart);
    SteadyLine planLine(int64_t startNs, int64_t fromNs, double rate) const;
    static int64_t behind(const SteadyLine& previous, const SteadyLine& line);

    Slot mSlots[kSlots];
    Sample mNewest;
    int mSamples;
    // The estimate: the modem's time is mRefModemUs at local time mRefLocalNs, and runs
    // 1 / (1 + mSlope) modem ns per local ns.
    int64_t mRefModemUs;
    int64_t mRefLocalNs;
    double mSlope;  // local ns per modem ns, less 1
    bool mFitted;
    bool mRateKnown;  // a rate was fitted since the reset
    bool mKnown;
    int64_t mSlewLeftNs;
    int64_t mStepNs;
    int64_t mAcquireUntilNs;
    int mLateReports;  // reports in the current run of late ones
    int64_t mLateSinceNs;
    SteadyLine mLine;
};

// The line's modem time at |nowNs| for a caller that holds it while the report that will replace it
// is on its way, since |pendingSinceNs| (0: none is). From kPendingNs after the report's arrival,
// the answer runs at kSlowestRate, the slowest any line runs: the coming line starts no lower than
// this line at the report's reply and runs at least as fast, so it never answers less than what
// was answered meanwhile, however long the reply takes.
inline int64_t steadyModemNs(const SteadyLine& line, int64_t nowNs, int64_t pendingSinceNs) {
    const int64_t modemNs = steadyModemNs(line, nowNs);
    const int64_t anchorNs = pendingSinceNs + DLClockEstimator::kPendingNs;
    if (pendingSinceNs == 0 || nowNs <= anchorNs) return modemNs;
    const int64_t slowestNs = steadyModemNs(line, anchorNs) +
                              steadyAdvanceNs(nowNs - anchorNs, DLClockEstimator::kSlowestRate);
    return slowestNs < modemNs ? slowestNs : modemNs;
}

// The steady timestamp at |nowNs| in microseconds: the modem's time less the playback delay, as
// the latest query answers, or 0 while no modem time is known.
inline int64_t steadyTimestampUs(const SteadyLine& line, int64_t nowNs, int64_t playbackDelayUs,
                                 int64_t pendingSinceNs = 0) {
    if (!line.known) return 0;
    const int64_t modemNs = steadyModemNs(line, nowNs, pendingSinceNs);
    const int64_t modemUs = modemNs / 1000 - (modemNs % 1000 < 0 ? 1 : 0);  // floor
    return modemUs - playbackDelayUs;
}

}  // namespace Pelnora
