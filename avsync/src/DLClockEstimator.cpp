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

}  // namespace

void DLClockEstimator::reset() {
    clearWindow();
    mNewest = Sample{0, 0, 0};
    mLast = Sample{0, 0, 0};
    mRefModemUs = 0;
    mRefLocalNs = 0;
    mRestModemUs = 0;
    mSlope = 0.0;
    mFitted = false;
    mRateKnown = false;
    mKnown = false;
    mSlewLeftNs = 0;
    mStepNs = 0;
    mEvents = 0;
    mAcquireUntilNs = 0;
    mBackMode = false;
    mBackMeetNs = 0;
    mLateSamples = 0;
    mBlocks = 0;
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

EnvelopePoint pointOf(int64_t modemUs, int64_t gapNs, int64_t newestModemUs, int64_t newestGapNs) {
    return EnvelopePoint{static_cast<double>(modemUs - newestModemUs) * 1000.0,
                         static_cast<double>(gapNs - newestGapNs)};
}

}  // namespace

// The estimate from the window. The slots' fastest samples are points of (modem, local - modem),
// sorted by modem time. When they span enough modem time, the line under them that touches their
// lower hull at its middle sets them apart: the points within goodNs above it are the reports that
// came at the channel's fastest, and the rate is the least-squares slope through those (or the
// line's own, with too few of them). The line at that rate is then laid onto the lowest point.
// Coordinates are relative to the newest sample, in ns, so the doubles stay exact.
void DLClockEstimator::fit() {
    mFitted = false;
    mRefModemUs = mNewest.modemUs;
    mRefLocalNs = mNewest.localNs;
    mRestModemUs = mNewest.modemUs;
    if (mSamples < mParams.minSamples) return;  // the newest pair

    // The slots' minima, the one still filling last: its minimum has had fewer reports to come
    // from, so it joins the offset but not the rate.
    EnvelopePoint points[kSlots];
    int n = 0;
    const int64_t newestKey = mNewest.modemUs / mParams.slotUs;
    for (const Slot& slot : mSlots) {
        if (slot.key < 0 || slot.key == newestKey) continue;
        points[n++] = pointOf(slot.best.modemUs, slot.best.gapNs, mNewest.modemUs, mNewest.gapNs);
    }
    sortByX(points, n);
    const Sample& filling = mSlots[newestKey % kSlots].best;
    const EnvelopePoint newest =
            pointOf(filling.modemUs, filling.gapNs, mNewest.modemUs, mNewest.gapNs);
    EnvelopePoint scratch[kSlots];
    double slope;
    if (n >= mParams.minFitSlots &&
        points[n - 1].x - points[0].x >= mParams.minFitSpanUs * 1000.0 &&
        supportingSlope(points, n, scratch, &slope)) {
        double base = 1e300;  // the supporting line's height at x = 0
        for (int i = 0; i < n; i++) {
            const double at = points[i].y - slope * points[i].x;
            if (at < base) base = at;
        }
        EnvelopePoint* good = scratch;
        int kept = 0;
        for (int i = 0; i < n; i++) {
            if (points[i].y - slope * points[i].x - base <= mParams.goodNs)
                good[kept++] = points[i];
        }
        double fitted;
        if (kept >= mParams.minFitSlots &&
            good[kept - 1].x - good[0].x >= mParams.minFitSpanUs * 1000.0 &&
            leastSquaresSlope(good, kept, &fitted)) {
            slope = fitted;
        }
        mSlope = slope > mParams.maxRate    ? mParams.maxRate
                 : slope < -mParams.maxRate ? -mParams.maxRate
                                            : slope;
        mFitted = true;
    }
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
    fit();
}

// An on-time sample ends the run of late ones; one that held a few samples and brought no
// evidence of a step was a backlog.
void DLClockEstimator::endLateRun() {
    if (mLateSamples >= mParams.minLateRun) mEvents |= kBacklog;
    mLateSamples = 0;
}

// Adds a late sample to the run, cutting it into blocks; when it starts a block, the two blocks
// before may conclude that the modem's clock went back (see the header).
DLClockEstimator::Update DLClockEstimator::followLate(const Sample& s, int64_t lateNs) {
    const int wasQueued = queued(s) ? 1 : 0;
    if (mLateSamples > 0 && s.localNs - mBlock[2].startNs < mParams.blockNs) {
        Block& block = mBlock[2];
        if (lateNs < block.leastLateNs) {
            block.least = s;
            block.leastLateNs = lateNs;
        }
        block.samples++;
        block.queued += wasQueued;
        mLateSamples++;
        return Update::kTracked;
    }
    if (mLateSamples == 0) {
        mBlocks = 0;
    } else {
        mBlock[0] = mBlock[1];
        mBlock[1] = mBlock[2];
        mBlocks = mBlocks < 2 ? mBlocks + 1 : 2;
    }
    const double share = mParams.maxQueuedShare;
    const auto atSpacing = [share](const Block& b) { return b.queued <= share * b.samples; };
    if (mBlocks == 2 && mLateSamples + 1 >= mParams.minLateRun && atSpacing(mBlock[0]) &&
        atSpacing(mBlock[1])) {
        const int64_t differenceNs = mBlock[0].leastLateNs - mBlock[1].leastLateNs;
        if (differenceNs <= mParams.agreeNs && differenceNs >= -mParams.agreeNs) {
            const Block from = differenceNs < 0 ? mBlock[0] : mBlock[1];
            if (from.leastLateNs > mParams.longestBackNs) {
                restartFrom(s, -from.leastLateNs, kRestartBehind);
                return Update::kRestarted;
            }
            followStepBack(from, s.localNs);
            return take(s);  // on the new estimate: no run is in progress
        }
    }
    mBlock[2] = Block{s.localNs, s, lateNs, 1, wasQueued};
    mLateSamples++;
    return Update::kTracked;
}

// The modem's clock went back by less than longestBackNs: the window starts afresh from the
// evidence's least late sample, at the rate kept, and the line follows in back mode.
void DLClockEstimator::followStepBack(const Block& from, int64_t localNs) {
    mEvents |= kStepBack;
    mStepNs = -from.leastLateNs;
    mLateSamples = 0;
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
    mLateSamples = 0;
    mBackMode = false;
    clearWindow();
    mNewest = s;
    addToWindow(s);
    fit();
}

// What the sample tells, against the estimate and the line.
DLClockEstimator::Update DLClockEstimator::take(const Sample& s) {
    const int64_t late = lateNs(s);
    // The answer may lag the estimate by a slew in progress: it must not stay a step behind.
    const int64_t lineBehindNs = s.modemUs * 1000 - steadyCourseNs(mLine, s.localNs);
    if (late < -mParams.stepNs || lineBehindNs > mParams.stepNs) {
        restartFrom(s, late < -mParams.stepNs ? -late : lineBehindNs, kRestartAhead);
        return Update::kRestarted;
    }
    if (late > mParams.jumpNs + unknownDriftNs(s)) return followLate(s, late);
    endLateRun();
    if (mFitted && late < -mParams.jumpNs) {
        // Earlier than the fastest report could come: the modem's clock jumped ahead, by less
        // than a step. The reports before no longer fit; the line follows by acquiring. (An
        // envelope of a few reports is no floor yet: a faster one only lowers it.)
        mEvents |= kStepForward;
        mStepNs = -late;
        mBackMode = false;
        clearWindow();
        mAcquireUntilNs = s.localNs + mParams.acquireNs;
    }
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
    return s;
}

}  // namespace Pelnora
