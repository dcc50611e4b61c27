// SPDX-License-Identifier: Apache-2.0
#include "DLClockEstimator.h"

#include "EnvelopeFit.h"

namespace Pelnora {

namespace {

// The domain the estimator works in: the modem times the channel can carry (at most 2^32 s) and
// the local monotonic times of a running system. Values outside are held at the edges.
constexpr int64_t kMaxModemUs = int64_t{1} << 52;
constexpr int64_t kMaxLocalNs = int64_t{1} << 62;

int64_t clampTo(int64_t value, int64_t high) {
    return value < 0 ? 0 : value > high ? high : value;
}

// How often the fit picks the points near its line again and refits: three level a pick that the
// hull's middle edge tilted (six fitted the same rates in replays of loaded sessions).
constexpr int kRefitPasses = 3;

}  // namespace

void DLClockEstimator::reset() {
    clearWindow();
    mNewest = Sample{0, 0, 0};
    mLast = Sample{0, 0, 0};
    mRefModemUs = 0;
    mRefLocalNs = 0;
    mRestModemUs = 0;
    mSlope = 0.0;
    mBeyondRate = 0.0;
    mOutOfRange = false;
    mSpreadNs = 0;
    mFitted = false;
    mRateKnown = false;
    mKnown = false;
    mSlowRate = 1.0 - mParams.unknownRate;
    mSlewLeftNs = 0;
    mStepNs = 0;
    mEvents = 0;
    mAcquireUntilNs = 0;
    mBackMode = false;
    mBackMeetNs = 0;
    mLate = Run{};
    mEarly = Run{};
    mLine = SteadyLine{};
}

void DLClockEstimator::clearWindow() {
    for (Slot& slot : mSlots) slot = Slot{-1, 0, Sample{0, 0, 0}};
    mSamples = 0;
}

// Files the sample in its slot of modem time, keeping each slot's fastest sample, and drops the
// slots that the newest sample has left more than the window behind (or ahead).
void DLClockEstimator::addToWindow(const Sample& s) {
    const int64_t key = s.modemUs / mParams.slotUs;
    Slot& slot = mSlots[key % kSlots];
    if (slot.key != key) {
        slot = Slot{key, 0, s};
    } else if (s.gapNs < slot.best.gapNs) {
        slot.best = s;
    }
    slot.count++;
    mSamples = 0;
    for (Slot& other : mSlots) {
        if (other.key < 0) continue;
        if (other.key <= key - kSlots || other.key >= key + kSlots) {
            other = Slot{-1, 0, Sample{0, 0, 0}};
            continue;
        }
        mSamples += other.count;
    }
}

namespace {

// Whether |slope| (local ns per modem ns, less 1) is that of a modem within |rate| fast or slow,
// times |margin|.
bool slopeWithin(double slope, double rate, double margin) {
    return slope <= (1.0 / (1.0 - rate) - 1.0) * margin &&
           slope >= (1.0 / (1.0 + rate) - 1.0) * margin;
}

EnvelopePoint pointOf(int64_t modemUs, int64_t gapNs, int64_t newestModemUs, int64_t newestGapNs) {
    return EnvelopePoint{static_cast<double>(modemUs - newestModemUs) * 1000.0,
                         static_cast<double>(gapNs - newestGapNs)};
}

// The height at x = 0 of the line of |slope| laid on the lowest of the |n| points.
double baseUnder(const EnvelopePoint* points, int n, double slope) {
    double base = 1e300;
    for (int i = 0; i < n; i++) {
        const double at = points[i].y - slope * points[i].x;
        if (at < base) base = at;
    }
    return base;
}

}  // namespace

// Picks the |n| points that lie within |bandNs| above the line of |*slope| laid on the lowest of
// them, into |picked|, and sets |*slope| to the least-squares slope through those, when they are
// enough (minFitSlots over minFitSpanUs) to fit.
bool DLClockEstimator::fitPicked(const EnvelopePoint* points, int n, double bandNs,
                                 EnvelopePoint* picked, double* slope) const {
    const double base = baseUnder(points, n, *slope);
    int kept = 0;
    for (int i = 0; i < n; i++) {
        if (points[i].y - *slope * points[i].x - base <= bandNs) picked[kept++] = points[i];
    }
    double fitted;
    if (kept < mParams.minFitSlots ||
        picked[kept - 1].x - picked[0].x < mParams.minFitSpanUs * 1000.0 ||
        !leastSquaresSlope(picked, kept, &fitted)) {
        return false;
    }
    *slope = fitted;
    return true;
}

// The rate through |n| slot minima sorted by x, when they span enough modem time: the line under
// them that touches their lower hull at its middle sets them apart, the points within goodNs above
// it are the reports that came at the channel's fastest, and the rate is the least-squares slope
// through those (or the line's own, with too few of them). Where few slots hold the channel's
// fastest delay (a loaded host), the middle edge joins two of them, tilted by their own spread,
// and picks only the few points near it (8 ppm off, then 16 ppm in one loaded session): the
// points within twice goodNs above the line at the fitted rate are picked again and fitted,
// kRefitPasses times, which levels the pick over the whole window. |spreadNs|: how far above the
// middle edge's line the highest point lies.
bool DLClockEstimator::fitSlope(const EnvelopePoint* points, int n, double* slope,
                                double* spreadNs) const {
    EnvelopePoint scratch[kSlots];
    if (n < mParams.minFitSlots || points[n - 1].x - points[0].x < mParams.minFitSpanUs * 1000.0 ||
        !supportingSlope(points, n, scratch, slope)) {
        return false;
    }
    const double base = baseUnder(points, n, *slope);
    *spreadNs = 0;
    for (int i = 0; i < n; i++) {
        const double above = points[i].y - *slope * points[i].x - base;
        if (above > *spreadNs) *spreadNs = above;
    }
    if (!fitPicked(points, n, mParams.goodNs, scratch, slope)) return true;
    for (int pass = 0; pass < kRefitPasses; pass++) {
        if (!fitPicked(points, n, 2.0 * mParams.goodNs, scratch, slope)) break;
    }
    return true;
}

// Whether the two halves of the window's |n| points, by modem time, each fitted on its own (the
// line under them that touches their hull at the middle), agree on |slope| within maxRate: the
// reports of a modem however far off do, those of a step not yet concluded or of a host catching
// up lie on two lines and do not.
bool DLClockEstimator::halvesAgree(const EnvelopePoint* points, int n, double slope) const {
    const double middle = (points[0].x + points[n - 1].x) / 2;
    int first = 0;
    while (first < n && points[first].x <= middle) first++;
    EnvelopePoint scratch[kSlots];
    double early, late;
    if (!supportingSlope(points, first, scratch, &early) ||
        !supportingSlope(points + first, n - first, scratch, &late)) {
        return false;
    }
    const double limit = mParams.maxRate;
    return early - slope <= limit && slope - early <= limit && late - slope <= limit &&
           slope - late <= limit;
}

// Empties the window's slots of modem time before |modemUs|.
void DLClockEstimator::dropSlotsBefore(int64_t modemUs) {
    const int64_t key = modemUs / mParams.slotUs;
    mSamples = 0;
    for (Slot& slot : mSlots) {
        if (slot.key >= 0 && slot.key < key) slot = Slot{-1, 0, Sample{0, 0, 0}};
        mSamples += slot.key >= 0 ? slot.count : 0;
    }
}

// The estimate from the window. The slots' fastest samples are points of (modem, local - modem),
// sorted by modem time, which give the rate (fitSlope). A rate beyond maxRate is no modem's: the
// window holds reports that disagree (a step, a host catching up), and the oldest of them are
// dropped until the newer ones fit within the range, or too few are left to fit, when the rate
// stays as it was and the one beyond is kept for the health report. The line at the rate is then
// laid onto the lowest point. Coordinates are relative to the newest sample, in ns, so the
// doubles stay exact.
void DLClockEstimator::fit() {
    mFitted = false;
    mRefModemUs = mNewest.modemUs;
    mRefLocalNs = mNewest.localNs;
    mRestModemUs = mNewest.modemUs;
    if (mSamples < mParams.minSamples) return;  // the newest pair

    // The slots' minima, the one still filling last: its minimum has had fewer reports to come
    // from, so it joins the offset but not the rate.
    EnvelopePoint all[kSlots];
    int n = 0;
    const int64_t newestKey = mNewest.modemUs / mParams.slotUs;
    for (const Slot& slot : mSlots) {
        if (slot.key < 0 || slot.key == newestKey) continue;
        all[n++] = pointOf(slot.best.modemUs, slot.best.gapNs, mNewest.modemUs, mNewest.gapNs);
    }
    sortByX(all, n);
    const Sample& filling = mSlots[newestKey % kSlots].best;
    const EnvelopePoint newest =
            pointOf(filling.modemUs, filling.gapNs, mNewest.modemUs, mNewest.gapNs);
    EnvelopePoint* points = all;
    double slope, spreadNs;
    while (fitSlope(points, n, &slope, &spreadNs)) {
        // Within maxRate from any window, beyond it up to widestRate from one that agrees with
        // itself; a fit up to a tenth beyond either is the edge's noise, held at it.
        const bool agrees =
                !slopeWithin(slope, mParams.maxRate, 1.0) && halvesAgree(points, n, slope);
        const double limit = agrees ? mParams.widestRate : mParams.maxRate;
        if (slopeWithin(slope, limit, 1.1)) {
            const double fastest = 1.0 / (1.0 + limit) - 1.0;
            const double slowest = 1.0 / (1.0 - limit) - 1.0;
            mSlope = slope > slowest ? slowest : slope < fastest ? fastest : slope;
            mFitted = true;
            if (slopeWithin(slope, mParams.maxRate, 1.0)) {  // an ordinary modem's: the channel's
                mSpreadNs =
                        roundNs(spreadNs < mParams.maxSpreadNs ? spreadNs : mParams.maxSpreadNs);
            }
            mBeyondRate = 0.0;
            mOutOfRange = false;
            break;
        }
        mBeyondRate = slope;
        mOutOfRange = agrees;
        points++;
        n--;
    }
    if (points != all) dropSlotsBefore(mNewest.modemUs + roundNs(points[0].x / 1000.0));
    points[n++] = newest;
    if (mFitted) mRateKnown = true;
    // Before any rate is known the modem's may be off by unknownRate either way: an older
    // minimum is taken only when it is lower by more than that drift since.
    const double unknown = mRateKnown ? 0.0 : mParams.unknownRate;
    double lowest = 0;  // the newest sample itself lies at (0, 0)
    double lowestX = 0;
    for (int i = 0; i < n; i++) {
        const double residual = points[i].y - mSlope * points[i].x;
        const double x = points[i].x < 0 ? -points[i].x : points[i].x;
        if (residual + unknown * x < lowest) {
            lowest = residual;
            lowestX = points[i].x;
        }
    }
    mRefLocalNs = mNewest.localNs + roundNs(lowest);
    mRestModemUs = mNewest.modemUs + roundNs(lowestX / 1000.0);
}

int64_t DLClockEstimator::estimateNs(int64_t localNs) const {
    const double elapsed = static_cast<double>(localNs - mRefLocalNs) / (1.0 + mSlope);
    return mRefModemUs * 1000 + roundNs(elapsed);
}

// Before a rate is fitted the modem's may be as slow as any rate tracked: the line runs no faster
// than that, from no higher than the minimum the estimate rests on allows, so that no modem within
// the range is answered ahead. Once a rate is known, the line runs at it, to the estimate.
double DLClockEstimator::lineRate() const {
    return mRateKnown ? 1.0 / (1.0 + mSlope) : mSlowRate;
}

// Before a rate is fitted, the slowest rate that the newest sample and a slot's minimum at least
// kPairSpanNs older allow, the older one taken up to jumpNs later than the newest (a larger
// excess of delay is lateness); never slower than any rate tracked, nor faster than the nominal
// rate, and only ever raised, so that a line is never slower than the one before it and needs no
// cover. A modem's rate does not change with its clock's steps: what was learnt holds across them.
void DLClockEstimator::raiseSlowRate() {
    double rate = 1.0;
    bool spanned = false;
    for (const Slot& slot : mSlots) {
        const int64_t spanNs = mNewest.localNs - slot.best.localNs;
        if (slot.key < 0 || spanNs < kPairSpanNs) continue;
        const double r = static_cast<double>((mNewest.modemUs - slot.best.modemUs) * 1000) /
                         static_cast<double>(spanNs + mParams.jumpNs);
        if (r < rate) rate = r;
        spanned = true;
    }
    if (spanned && rate > mSlowRate) mSlowRate = rate;
}

int64_t DLClockEstimator::aimNs(int64_t localNs) const {
    if (mRateKnown) return estimateNs(localNs);
    // The estimate runs at the nominal rate until a fit, and passes through the minimum it rests
    // on.
    const int64_t restLocalNs = mRefLocalNs + (mRestModemUs - mRefModemUs) * 1000;
    const int64_t restNs =
            mRestModemUs * 1000 + roundNs(static_cast<double>(localNs - restLocalNs) * lineRate());
    // A report late against the estimate, not filed, still proves the modem's clock that far on:
    // after a long gap it may lie above the rest's course at the slowest rate.
    if (!mKnown || lateNs(mLast) <= 0) return restNs;
    const int64_t lastNs = mLast.modemUs * 1000 +
                           roundNs(static_cast<double>(localNs - mLast.localNs) * lineRate());
    return lastNs > restNs ? lastNs : restNs;
}

// How much later than the estimate's time for it the sample came, ns (-: earlier).
int64_t DLClockEstimator::lateNs(const Sample& s) const {
    const double predictedNs =
            static_cast<double>(mRefLocalNs) +
            static_cast<double>(s.modemUs - mRefModemUs) * 1000.0 * (1.0 + mSlope);
    return roundNs(static_cast<double>(s.localNs) - predictedNs);
}

// Before any rate is known, how far the modem's clock may have drifted from the estimate at the
// sample, at unknownRate since the minimum the estimate rests on, over no more than the window's
// length (after a longer gap, a sample that late is weighed as a step back); 0 once a rate is
// known.
int64_t DLClockEstimator::unknownDriftNs(const Sample& s) const {
    if (mRateKnown) return 0;
    const int64_t windowUs = kSlots * mParams.slotUs;
    int64_t sinceUs = s.modemUs - mRestModemUs;
    if (sinceUs < 0) sinceUs = -sinceUs;
    if (sinceUs > windowUs) sinceUs = windowUs;
    return roundNs(mParams.unknownRate * static_cast<double>(sinceUs) * 1000.0);
}

// Whether the sample waited in the channel behind the one before: it came less than half its
// modem spacing after that one, as the reports of a backlog do while it drains.
bool DLClockEstimator::queued(const Sample& s) const {
    const int64_t modemSpacingNs = (s.modemUs - mLast.modemUs) * 1000;
    return s.localNs - mLast.localNs < modemSpacingNs / mParams.queuedSpacingDivisor;
}

// Files a sample that is not late (by |lateNs|), unless it is a queued one that lies above a fast
// report's spread: the tail of a backlog, which would tilt the rate.
void DLClockEstimator::fileIfTimely(const Sample& s, int64_t lateNs) {
    if (queued(s) && lateNs > mParams.goodNs) return;
    mNewest = s;
    addToWindow(s);
    const bool rateWasKnown = mRateKnown;
    fit();
    if (!mRateKnown) raiseSlowRate();
    // Before a rate is known, a modem slower than any rate tracked leaves the line ahead of what
    // the minimum allows, as a step back would, and the first fit of its rate may find the line
    // above the estimate: the line comes down in back mode, not at a slew's rate, so that its
    // lead never grows beyond the drift since it last met the estimate.
    if (!rateWasKnown && !mBackMode &&
        steadyModemNs(mLine, s.localNs) - aimNs(s.localNs) > mParams.jumpNs) {
        mBackMode = true;
        mBackMeetNs = 0;
    }
}

// An on-time sample ends the run of late ones; one that held a few samples and brought no
// evidence of a step was a backlog.
void DLClockEstimator::endLateRun() {
    if (mLate.samples >= mParams.minLateRun) mEvents |= kBacklog;
    mLate.samples = 0;
}

// Adds a sample, |lateNs| off the estimate, to the run, cutting it into blocks. When it starts a
// block, the two blocks before are the evidence: the run holds at least minLateRun samples, (when
// |checkQueued|) at most maxQueuedShare of each block's samples came queued, or the block came in
// bursts and even its least late sample was burstLateNs late, and the blocks' least lateness
// agrees within agreeNs. The sample is then left out of the run, which the caller ends.
DLClockEstimator::Evidence DLClockEstimator::addToRun(Run& run, const Sample& s, int64_t lateNs,
                                                      bool checkQueued) {
    const int wasQueued = checkQueued && queued(s) ? 1 : 0;
    if (run.samples == 0) run.startNs = s.localNs;
    if (run.samples > 0 && s.localNs - run.block[2].startNs < mParams.blockNs) {
        Block& block = run.block[2];
        if (lateNs < block.leastLateNs) {
            block.least = s;
            block.leastLateNs = lateNs;
        }
        block.samples++;
        block.queued += wasQueued;
        run.samples++;
        return Evidence{false, Block{}};
    }
    if (run.samples == 0) {
        run.blocks = 0;
    } else {
        run.block[0] = run.block[1];
        run.block[1] = run.block[2];
        run.blocks = run.blocks < 2 ? run.blocks + 1 : 2;
    }
    const auto atSpacing = [this](const Block& b) {
        return b.queued <= mParams.maxQueuedShare * b.samples ||
               (b.leastLateNs >= mParams.burstLateNs &&
                b.samples - b.queued >= mParams.minBurstLeaders);
    };
    if (run.blocks == 2 && run.samples + 1 >= mParams.minLateRun && atSpacing(run.block[0]) &&
        atSpacing(run.block[1])) {
        const int64_t differenceNs = run.block[0].leastLateNs - run.block[1].leastLateNs;
        if (differenceNs <= mParams.agreeNs && differenceNs >= -mParams.agreeNs) {
            return Evidence{true, differenceNs < 0 ? run.block[0] : run.block[1]};
        }
    }
    run.block[2] = Block{s.localNs, s, lateNs, 1, wasQueued};
    run.samples++;
    return Evidence{false, Block{}};
}

// Adds a late sample to the run; when the run's blocks agree, the modem's clock went back (see
// the header).
DLClockEstimator::Update DLClockEstimator::followLate(const Sample& s, int64_t lateNs) {
    mEarly.samples = 0;
    const Evidence evidence = addToRun(mLate, s, lateNs, true);
    if (!evidence.agrees) return Update::kTracked;
    if (evidence.from.leastLateNs > mParams.longestBackNs) {
        restartFrom(s, -evidence.from.leastLateNs, kRestartBehind);
        return Update::kRestarted;
    }
    followStepBack(evidence.from, s.localNs);
    return take(s);  // on the new estimate: no run is in progress
}

// Adds a sample ahead of the estimate (or of the line) to the run of early ones, |earlyLateNs|
// the least of its lateness against either. A record alone, or a few that disagree, leave the
// estimate as it was; blocks that agree as a step back's do show the modem's clock ahead: by a
// step (|beyondStep|) it restarts from the sample, by less the window starts afresh from it.
DLClockEstimator::Update DLClockEstimator::followEarly(const Sample& s, int64_t earlyLateNs,
                                                       bool beyondStep) {
    endLateRun();
    const Evidence evidence = addToRun(mEarly, s, earlyLateNs, false);
    // Reports that stay ahead for longer than a few blocks are evidence over time, even where
    // their delays spread too much for two blocks to agree.
    const bool persists = mEarly.samples >= mParams.minLateRun &&
                          s.localNs - mEarly.startNs >= kPersistBlocks * mParams.blockNs;
    if (!evidence.agrees && !persists) return Update::kTracked;
    mEarly.samples = 0;
    if (!beyondStep) {
        followStepForward(s, -lateNs(s));
        return Update::kTracked;
    }
    const bool lineAbove = steadyModemNs(mLine, s.localNs) > s.modemUs * 1000;
    restartFrom(s, -earlyLateNs, kRestartAhead);
    if (!lineAbove) return Update::kRestarted;
    // The line stands above the sample, as it does while it holds after a step back: starting
    // afresh there would step the answer back. The line meets the new estimate in back mode.
    mBackMode = true;
    mBackMeetNs = 0;
    mAcquireUntilNs = s.localNs + mParams.acquireNs;
    return Update::kTracked;
}

// The modem's clock jumped ahead by less than a step: the reports before no longer fit. The window
// starts afresh from the sample and the line follows by acquiring, in back mode where it stands
// above the sample.
void DLClockEstimator::followStepForward(const Sample& s, int64_t stepNs) {
    mEvents |= kStepForward;
    mStepNs = stepNs;
    mBackMode = steadyModemNs(mLine, s.localNs) > s.modemUs * 1000;
    mBackMeetNs = 0;
    clearWindow();
    mAcquireUntilNs = s.localNs + mParams.acquireNs;
    mNewest = s;
    addToWindow(s);
    fit();
}

// The modem's clock went back by less than longestBackNs: the window starts afresh from the
// evidence's least late sample, at the rate kept, and the line follows in back mode.
void DLClockEstimator::followStepBack(const Block& from, int64_t localNs) {
    mEvents |= kStepBack;
    mStepNs = -from.leastLateNs;
    mLate.samples = 0;
    mEarly.samples = 0;
    clearWindow();
    mNewest = from.least;
    addToWindow(from.least);
    fit();
    mAcquireUntilNs = localNs + mParams.acquireNs;
    mBackMode = true;
    mBackMeetNs = 0;  // planned by the next line
}

// Starts the window afresh from the sample; the line then answers the estimate at once.
void DLClockEstimator::restartFrom(const Sample& s, int64_t stepNs, unsigned cause) {
    mEvents |= cause;
    mStepNs = stepNs;
    mLate.samples = 0;
    mEarly.samples = 0;
    mBackMode = false;
    mSlowRate = 1.0 - mParams.unknownRate;
    clearWindow();
    mNewest = s;
    addToWindow(s);
    fit();
}

// What the sample tells, against the estimate and the line. A sample ahead of either is weighed
// in a run of early ones; until the window holds an envelope (minSamples), the newest pair
// answers, and one a step ahead restarts at once.
DLClockEstimator::Update DLClockEstimator::take(const Sample& s) {
    const int64_t late = lateNs(s);
    // The answer may lag the estimate by a slew in progress: it must not stay a step behind.
    // Before a rate is known it lags by the slowest rate's drift, and steps to each report.
    const int64_t lineBehindNs =
            mRateKnown ? s.modemUs * 1000 - steadyCourseNs(mLine, s.localNs) : 0;
    const bool beyondStep = late < -mParams.stepNs || lineBehindNs > mParams.stepNs;
    if (beyondStep && !mRateKnown && mSamples < mParams.minSamples) {
        restartFrom(s, late < -mParams.stepNs ? -late : lineBehindNs, kRestartAhead);
        return Update::kRestarted;
    }
    // Earlier than the fastest report could come: the modem's clock jumped ahead, or the record
    // is wild. (An envelope of a few reports is no floor yet: a faster one only lowers it.)
    if (beyondStep || (mRateKnown && late < -mParams.jumpNs - mSpreadNs)) {
        return followEarly(s, late < -lineBehindNs ? late : -lineBehindNs, beyondStep);
    }
    mEarly.samples = 0;
    if (late > mParams.jumpNs + mSpreadNs + unknownDriftNs(s)) return followLate(s, late);
    endLateRun();
    fileIfTimely(s, late);
    return Update::kTracked;
}

DLClockEstimator::Update DLClockEstimator::addSample(int64_t modemUs, int64_t localNs) {
    modemUs = clampTo(modemUs, kMaxModemUs);
    localNs = clampTo(localNs, kMaxLocalNs);
    const Sample sample{modemUs, localNs, localNs - modemUs * 1000};

    mStepNs = 0;
    mEvents = 0;
    Update update = Update::kStarted;
    if (!mKnown) {
        restartFrom(sample, 0, 0);
    } else {
        update = take(sample);
    }
    mKnown = true;
    mLast = sample;
    makeLine(localNs, update != Update::kTracked);
    return update;
}

DLClockEstimator::Status DLClockEstimator::status() const {
    Status s{};
    s.known = mKnown;
    if (!mKnown) return s;
    s.offsetNs = mRefLocalNs - mRefModemUs * 1000;
    s.ratePpm = (1.0 / (1.0 + mSlope) - 1.0) * 1e6;
    s.newestDelayNs = mNewest.localNs - mRefLocalNs;
    s.samples = mSamples;
    for (const Slot& slot : mSlots) s.slots += slot.key >= 0 ? 1 : 0;
    s.fitted = mFitted;
    s.slewLeftNs = mSlewLeftNs;
    s.beyondPpm = mBeyondRate == 0.0 ? 0.0 : (1.0 / (1.0 + mBeyondRate) - 1.0) * 1e6;
    s.outOfRange = mOutOfRange;
    return s;
}

}  // namespace Pelnora
