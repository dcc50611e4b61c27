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
 * them, refitted three times through the slots within 20 us above the line at the rate fitted (a
 * middle edge between two of a loaded channel's rare fastest minima tilts, and picks only the
 * slots near it), and the line at that rate lies on the lowest minimum: the lower envelope of the
 * samples.
 * Fitted rates within +-2000 ppm (maxRate) of the modem's are taken from any window (a tenth
 * beyond is the edge's noise, held at it). A fit further beyond is believed, up to +-60,000 ppm
 * (widestRate), only when the window's two halves, fitted apart, agree on it within maxRate: a
 * modem's clock that far off is tracked. Otherwise it is no modem's rate but a window of reports
 * that disagree (a step not yet concluded, a host catching up): it is not believed, the oldest
 * slots are dropped until the newer ones fit, and with too few left the rate stays as it was;
 * status() shows the rate beyond, and whether the window agreed with itself (out of range). A
 * modem beyond widestRate drifts off the estimate and is followed by the steps below.
 *
 * Which samples the window takes. A sample is late when it comes more than 1 ms (jumpNs) after
 * the estimate's time for it, plus the channel's spread: how far above the line of the last fit
 * within maxRate its highest slot minimum lay, up to 3 ms (maxSpreadNs). Reports 1-20 ms apart
 * fill each slot with several, whose minima lie closer to the floor than their jitter; reports
 * 50-100 ms apart jittered by 2 ms leave a slot one or two, whose minima spread by the whole
 * jitter, and half of them would otherwise come late by chance, four in a row every few seconds,
 * agreeing as a step back's do. Before the first fit since a reset the estimate runs at the nominal
 * rate, and a sample is late only beyond that and the drift of a modem off by any rate tracked
 * (unknownRate) since the minimum the estimate rests on, which is the newest sample unless an
 * older one is lower by more than that drift: a slow modem's reports are filed and fitted (about
 * 650 ms after the first), not taken for steps back. Until then the line runs at the slowest
 * rate tracked (1 - unknownRate), from no higher than that rate's course from the minimum the
 * estimate rests on, and every correction forward is a step, none down a slew: no modem within
 * the range is answered ahead from its first report, and one that is not slow is answered behind
 * by up to unknownRate times the reports' spacing (1.2 ms at 20 ms). Once a slot's minimum lies
 * 100 ms before the newest sample, the rate is raised to the slowest the two allow, the older
 * taken as up to jumpNs later than the newest (about 1% of the spacing behind at 100 ms, less
 * later), the nominal rate at most, and never lowered before a fit. While acquiring after the
 * first fit, the line may slew down at the slowest rate of maxRate's range. A sample before the
 * first fit, or the first fit, that finds the line more than 1 ms ahead of what it allows brings
 * the line down in back mode (below) as after a step back, so its lead never outgrows the drift
 * since it last met the estimate, however seldom the modem reports. A sample is queued when its
 * local spacing from the sample before is less than half its modem spacing (it waited in the
 * channel behind that one, as a backlog drains after the downlink thread was held up). Neither a
 * late sample nor a queued one more than 10 us (goodNs) late is filed: lateness never moves the
 * estimate, and never restarts it.
 *
 * A step of the modem's clock back is concluded only from evidence a held-up host cannot produce.
 * Consecutive late samples form a run, which an on-time sample ends. The run is cut into blocks of
 * 100 ms of local time (blockNs), each starting at its first sample. When a sample starts a new
 * block, the two blocks before it are compared: when the run holds at least minLateRun samples,
 * at most half of each block's samples came queued, and the least lateness of the two blocks
 * agrees within 2 ms (agreeNs), the modem's clock went back by D, the lower of the two. A
 * draining backlog fails this: its reports were queued, so each block's least lateness is tens of
 * ms below the one before. So does a host that delays every wake-up of the downlink thread by
 * more than a report's spacing: its reports come two and three at a time, and the newest of each
 * comes fresh. A block read in such bursts is still evidence when even its least late sample came
 * 20 ms late (burstLateNs) and at least two of its samples led a burst: a loaded host leaves the
 * newest report of a burst late by a few ms, a draining backlog leads none. A run that ends without
 * the evidence is a backlog (counted when it held minLateRun). A step back is so concluded about
 * 200 ms after it happened; then the window starts afresh from the least late sample of the two
 * blocks, at the rate kept, and the line follows in back mode (below).
 *
 * The answer never follows a new estimate by a step back. A new SteadyLine starts where the
 * previous one stands and slews towards the estimate by at most 1000 ppm (maxSlew), planned over
 * 250 ms, then runs at the estimated rate. In the first second after a start, after the modem's
 * clock jumped ahead or back, a correction forward is a step forward, and so is one when a report
 * proves the line more than 1 ms behind. After a step back, the line is in back mode until it
 * meets the estimate: its slew may go down to a hold (rate 0, the slowest any line runs), planned
 * to meet the estimate 250 ms after the step was concluded, or as soon as a hold allows. So 10 ms
 * back runs at 0.96 for 250 ms, 500 ms back holds for 500 ms; steps back in a row only add holds.
 *
 * A jump of the modem's clock ahead needs the same evidence over time. Once a rate is known, a
 * sample more than 1 ms (jumpNs) earlier than the estimate, or more than 100 ms (stepNs) ahead of
 * it or of the line, joins a run of early samples, cut into blocks as a late run is; it is not
 * filed (one earlier by no more than jumpNs and the spread is a fast report: filed, it lowers the
 * envelope). When two blocks' least lateness agrees within agreeNs over minLateRun samples, or the
 * run has held minLateRun samples for half a second (kPersistBlocks), the modem's clock went ahead:
 * by a step, a restart from the sample that concludes it; by less, the window starts afresh from
 * that sample and the line acquires (a step forward). A wild record (a fraction of all ones, a
 * second field far ahead) comes alone, and a few come within one block or disagree: none of them
 * moves the estimate, and a real jump is followed some 200 ms after it, as a step back is. Only
 * before the first fit, while the window holds fewer than minSamples samples, does one sample a
 * step ahead restart at once: the estimate rests on no more than a pair then either.
 *
 * Only a restart or a reset steps the answer back. A restart starts afresh from its sample: for
 * samples more than stepNs ahead as above, or a step back over 1 s (longestBackNs) concluded as
 * above. A restart ahead whose sample lies below the line (which still holds after a step back)
 * starts the window afresh but not the line: it meets the new estimate in back mode, never back.
 *
 * The figures above are the defaults of DLClockParameters, which a caller may set apart.
 *
 * Pure: no lock, no log, no clock, no allocation. The library feeds it on the downlink thread and
 * publishes its line to the steady query.
 */
#pragma once

#include <stdint.h>

#include "EnvelopeFit.h"
#include "SteadyLine.h"

// The library's own: none of it is exported.
#pragma GCC visibility push(hidden)

namespace Pelnora {

// The modem's downlink time of a report's record, its fraction read in the nominal unit of 2^-32 s:
// the steady clock's input, whatever scale the modem writes (one of 4294 per microsecond reads at
// most 225 us late, which is no more than a late report).
inline int64_t nominalDLTimeUs(uint32_t integer, uint32_t fraction) {
    return static_cast<int64_t>(uint64_t{integer} * 1000000u +
                                (uint64_t{fraction} * 1000000u >> 32));
}

// The estimator's thresholds and rates, each with its reason; the defaults are the library's. A
// test sets one apart to show its rule alone.
struct DLClockParameters {
    // Samples further than this ahead of the estimate or of the line, in agreeing blocks, are a
    // clock step: restart.
    int64_t stepNs = 100 * 1000 * 1000;
    // A slew runs at most this far off the estimated rate: corrections stay unnoticeable.
    double maxSlew = 1e-3;
    // Modem time per slot: 32 slots make a window of 4 s, long enough to fit a rate to 1 ppm.
    int64_t slotUs = 125 * 1000;
    // Fewer samples in the window: the newest pair answers, as no envelope is known yet.
    int minSamples = 4;
    // Fewer slots, or a shorter span of modem time, to fit: the rate stays as it was.
    int minFitSlots = 3;
    int64_t minFitSpanUs = 500 * 1000;
    // Fitted rates within 2000 ppm are taken from any window: no modem's crystal is further off.
    double maxRate = 2e-3;
    // A fit beyond maxRate is believed up to this only when the window's two halves, fitted apart,
    // agree on it within maxRate: a modem whose clock is derived that far off is tracked, while a
    // window of reports that disagree (a step, a host catching up) is not. Beyond it, out of range.
    double widestRate = 6e-2;
    // What a modem's rate may be before any fit, any rate tracked: an older minimum must beat that
    // drift, a sample is late only beyond it, and the lines run no faster than 1 - unknownRate,
    // so a slow modem is answered behind, not ahead.
    double unknownRate = widestRate;
    // A correction's planned length; shorter while acquiring, when the rate is still learnt.
    int64_t slewTimeNs = 250 * 1000 * 1000;
    int64_t acquireSlewTimeNs = 50 * 1000 * 1000;
    // After a start or a jump of the modem's clock: corrections forward are steps this long.
    int64_t acquireNs = 1000 * 1000 * 1000;
    // A fast report's spread: within this above the envelope, a report came at the fastest.
    int64_t goodNs = 10 * 1000;
    // This far off the envelope: late, or a jump ahead; no channel jitter reaches it unloaded.
    int64_t jumpNs = 1000 * 1000;
    // A sample that came less than 1/this of its modem spacing after the one before was queued.
    int queuedSpacingDivisor = 2;
    // A late run's blocks of local time: two make the evidence of a step back.
    int64_t blockNs = 100 * 1000 * 1000;
    // Two blocks whose least lateness agrees within this: the modem's clock went back.
    int64_t agreeNs = 2 * 1000 * 1000;
    // A late run needs this many samples to conclude a step back, or to count as a backlog.
    int minLateRun = 4;
    // The widest channel's spread weighed: a sample is late (or early) only beyond jumpNs and the
    // spread, so a sparse channel's jitter makes no run of late ones. A step back within both is
    // no evidence: its reports are filed, and the window takes it up as its slots age (4 s), the
    // answer ahead by the step meanwhile; held at 3 ms, as a channel may not spread without bound.
    int64_t maxSpreadNs = 3 * 1000 * 1000;
    // More than this share of a block's samples queued: a draining backlog, no evidence.
    double maxQueuedShare = 0.5;
    // Unless even the block's least late sample came this late, and at least minBurstLeaders of
    // its samples led a burst (not queued): a loaded host that wakes the downlink thread late reads
    // the reports a few at a time, the newest of each burst fresh, late by a few ms at most; a
    // draining backlog leads no burst, each read taken at once behind the one before. On two busy
    // cores a step back of 500 ms waited half a second for a block read otherwise.
    int64_t burstLateNs = 20 * 1000 * 1000;
    int minBurstLeaders = 2;
    // A longer step back restarts: slowing down would take too long to meet it.
    int64_t longestBackNs = 1000 * 1000 * 1000;
    // How long a line runs before it holds, unless extended: a caller that holds a line while the
    // downlink thread is held up answers no more than the line at its horizon, and the next line
    // stands at least that high. So a line that runs slower than the one before starts up to the
    // difference of the rates times this above it, and a hold after a step back begins no sooner
    // than the horizon before it: 100 ms put the answer up to 100 ms further ahead of a modem
    // that stepped back, and slews down drifted above the estimate; 20 ms, a report's spacing,
    // costs neither, and the downlink thread extends a line itself only where no report came for
    // half of it.
    int64_t horizonNs = 20 * 1000 * 1000;

    // The slowest a line runs out of back mode once a rate is known: the slowest rate of the range
    // followed, less a slew, while acquiring (a modem further off is fitted at its rate).
    constexpr double slowestRate() const { return 1.0 - maxRate - maxSlew; }
};

// Rounds a finite double to the nearest int64_t, held within +-2^62: the estimator's ns from its
// double arithmetic.
inline int64_t roundNs(double value) {
    constexpr double kLimit = 4.6e18;
    if (!(value > -kLimit)) return static_cast<int64_t>(-kLimit);
    if (!(value < kLimit)) return static_cast<int64_t>(kLimit);
    return static_cast<int64_t>(value < 0 ? value - 0.5 : value + 0.5);
}

class DLClockEstimator {
  public:
    // What a sample did to the estimate.
    enum class Update {
        kStarted,    // the first sample since the reset: the line answers from it alone
        kTracked,    // the estimate moved with the sample, or kept its course
        kRestarted,  // the sample concluded a jump ahead by more than kStepNs of the estimate or
                     // of the line, or a step back beyond kLongestBackNs: started again from it
    };

    // What else a sample did, as flags of lastEvents(): the health report counts them.
    enum Event : unsigned {
        kRestartAhead = 1u << 0,  // a restart for samples ahead (the line may meet it in back mode)
        kRestartBehind = 1u << 1,  // a restart for a step back beyond kLongestBackNs
        kStepForward = 1u << 2,    // the modem's clock jumped ahead by less than a step: followed
        kStepBack = 1u << 3,       // a step back within kLongestBackNs concluded: followed
        kBacklog = 1u << 4,        // a run of late samples ended without the evidence of a step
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
        int64_t slewLeftNs;     // modem ns the line's slew has still to make up from the newest
                                // sample's local time on (+: the line is behind the estimate)
        double beyondPpm;       // the last fit beyond the range, not taken, ppm; 0: none since
        bool outOfRange;        // its halves agreed: the modem's rate is beyond widestRate
    };

    using Parameters = DLClockParameters;

    // The defaults, as the library and the tests that state them name them.
    static constexpr int64_t kStepNs = Parameters{}.stepNs;
    static constexpr double kMaxSlew = Parameters{}.maxSlew;
    static constexpr int64_t kJumpNs = Parameters{}.jumpNs;
    static constexpr int64_t kBlockNs = Parameters{}.blockNs;
    static constexpr int64_t kLongestBackNs = Parameters{}.longestBackNs;
    static constexpr double kSlowestRate = Parameters{}.slowestRate();
    static constexpr int64_t kHorizonNs = Parameters{}.horizonNs;
    // The downlink thread extends a line once no line came for this long and less than this is
    // left to its horizon: it then wakes at most every half horizon while no report comes, and may
    // be held up that long beyond its wake-up before the line holds. Reports that keep coming
    // move the horizon on with their lines.
    static constexpr int64_t kExtendNs = kHorizonNs / 2;
    static constexpr int kSlots = 32;  // the window's slots of modem time
    // How far apart two samples must lie for the slow lines' rate: 1 ms of delay over it is 1%.
    static constexpr int64_t kPairSpanNs = 100 * 1000 * 1000;
    static constexpr int kCoverPasses = 4;
    // An early run this many blocks long concludes whether or not its blocks agree: half a second
    // of reports ahead is no wild record.
    static constexpr int kPersistBlocks = 5;

    explicit DLClockEstimator(const Parameters& parameters = Parameters{}) : mParams(parameters) {
        reset();
    }

    // Forgets every sample and the rate: the line is unknown again.
    void reset();

    // Adds the modem time |modemUs| whose reply was sent at local time |localNs|, and makes the
    // line that the query answers from, starting at |localNs|.
    Update addSample(int64_t modemUs, int64_t localNs);

    const SteadyLine& line() const { return mLine; }
    // The line was published again with its horizon moved to |horizonNs| (when later): the next
    // line stands above it that far.
    void extendLine(int64_t horizonNs);
    Status status() const;
    // After a restart or a step followed: how far the modem's time moved from the estimate, ns
    // (+: forward); else 0.
    int64_t lastStepNs() const { return mStepNs; }
    // What the last sample did besides tracking, as Event flags; 0: nothing more.
    unsigned lastEvents() const { return mEvents; }
    // The estimate's modem time, in ns, at |localNs|.
    int64_t estimateNs(int64_t localNs) const;
    // The modem time, in ns, at |localNs| that the line slews to: the estimate once a rate is
    // known; before, the slowest tracked modem's course from the minimum the estimate rests on.
    int64_t aimNs(int64_t localNs) const;

  private:
    struct Sample {
        int64_t modemUs;
        int64_t localNs;
        int64_t gapNs;  // localNs - modemUs * 1000: delay plus the clocks' offset
    };
    struct Slot {
        int64_t key;  // modemUs / slotUs, or -1 when empty
        int count;
        Sample best;  // the slot's sample with the least gapNs
    };
    // A block of a late run: its first sample's local time, its least late sample, and how many
    // of its samples came queued behind the one before.
    struct Block {
        int64_t startNs;  // local time
        Sample least;
        int64_t leastLateNs;  // local ns after the estimate's time for |least| (-: before it)
        int samples;
        int queued;
    };
    // A run of consecutive late (or early) samples, cut into blocks: the last three kept.
    struct Run {
        int samples;      // 0: no run in progress
        int64_t startNs;  // its first sample's local time
        int blocks;       // its blocks before the current one, at most 2
        Block block[3];   // the two before the current one, and the current one
    };
    // What a run's new sample did: nothing yet, or it started a block after two that agree.
    struct Evidence {
        bool agrees;
        Block from;  // the agreeing block with the least lateness
    };

    void clearWindow();
    void addToWindow(const Sample& s);
    int64_t lateNs(const Sample& s) const;
    int64_t unknownDriftNs(const Sample& s) const;
    bool queued(const Sample& s) const;
    double lineRate() const;
    void raiseSlowRate();
    void fileIfTimely(const Sample& s, int64_t lateNs);
    void endLateRun();
    Evidence addToRun(Run& run, const Sample& s, int64_t lateNs, bool checkQueued);
    Update take(const Sample& s);
    Update followLate(const Sample& s, int64_t lateNs);
    Update followEarly(const Sample& s, int64_t earlyLateNs, bool beyondStep);
    void followStepForward(const Sample& s, int64_t stepNs);
    void followStepBack(const Block& from, int64_t localNs);
    void restartFrom(const Sample& s, int64_t stepNs, unsigned cause);
    bool fitPicked(const EnvelopePoint* points, int n, double bandNs, EnvelopePoint* picked,
                   double* slope) const;
    bool fitSlope(const EnvelopePoint* points, int n, double* slope, double* spreadNs) const;
    bool halvesAgree(const EnvelopePoint* points, int n, double slope) const;
    void dropSlotsBefore(int64_t modemUs);
    void fit();
    void makeLine(int64_t startNs, bool restart);
    SteadyLine planLine(int64_t startNs, int64_t fromNs, double rate, int64_t horizonNs) const;
    bool provenBehind(int64_t fromNs) const;
    static int64_t behind(const SteadyLine& previous, const SteadyLine& line);

    const Parameters mParams;
    Slot mSlots[kSlots];
    Sample mNewest;  // the newest sample filed: the estimate's reference
    Sample mLast;    // the newest sample, filed or not
    int mSamples;
    // The estimate: the modem's time is mRefModemUs at local time mRefLocalNs, and runs
    // 1 / (1 + mSlope) modem ns per local ns.
    int64_t mRefModemUs;
    int64_t mRefLocalNs;
    double mSlope;     // local ns per modem ns, less 1
    double mSlowRate;  // the lines' rate before a fit, modem ns per local ns
    // The window's last fit beyond maxRate, not taken; 0 once a fit within it is.
    double mBeyondRate;
    bool mOutOfRange;  // mBeyondRate's window agreed with itself: no disagreeing reports
    // How far above the last fit's line within maxRate its slots' minima lay, at most
    // maxSpreadNs: the channel's spread, kept when the window starts afresh.
    int64_t mSpreadNs;
    // The modem time of the minimum that the estimate rests on (the newest sample's, or older).
    int64_t mRestModemUs;
    bool mFitted;
    bool mRateKnown;  // a rate was fitted since the reset
    bool mKnown;
    int64_t mSlewLeftNs;
    int64_t mStepNs;
    unsigned mEvents;
    int64_t mAcquireUntilNs;
    bool mBackMode;       // the line follows a step back, and may hold
    int64_t mBackMeetNs;  // when the back mode's plan meets the estimate
    Run mLate;            // the current run of late samples
    Run mEarly;           // the current run of samples ahead of the estimate or the line
    SteadyLine mLine;
};

}  // namespace Pelnora

#pragma GCC visibility pop
