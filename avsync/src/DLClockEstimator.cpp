// SPDX-License-Identifier: Apache-2.0
#include "DLClockEstimator.h"

namespace Pelnora {

namespace {

// The domain the estimator works in: the modem times the channel can carry (at most 2^32 s) and
// the local monotonic times of a running system. Values outside are held at the edges.
constexpr int64_t kMaxModemUs = int64_t{1} << 52;
constexpr int64_t kMaxLocalNs = int64_t{1} << 62;

int64_t clampTo(int64_t value, int64_t high) {
    return value < 0 ? 0 : value > high ? high : value;
}

// Rounds a finite double to the nearest int64_t, held within +-2^62.
int64_t roundNs(double value) {
    constexpr double kLimit = 4.6e18;
    if (!(value > -kLimit)) return static_cast<int64_t>(-kLimit);
    if (!(value < kLimit)) return static_cast<int64_t>(kLimit);
    return static_cast<int64_t>(value < 0 ? value - 0.5 : value + 0.5);
}

}  // namespace

void DLClockEstimator::reset() {
    clearWindow();
    mNewest = Sample{0, 0, 0};
    mRefModemUs = 0;
    mRefLocalNs = 0;
    mSlope = 0.0;
    mFitted = false;
    mRateKnown = false;
    mKnown = false;
    mSlewLeftNs = 0;
    mStepNs = 0;
    mAcquireUntilNs = 0;
    mLine = SteadyLine{};
}

void DLClockEstimator::clearWindow() {
    for (Slot& slot : mSlots) slot = Slot{-1, 0, Sample{0, 0, 0}};
    mSamples = 0;
    mLateReports = 0;
    mLateSinceNs = 0;
}

// Files the sample in its slot of modem time, keeping each slot's fastest sample, and drops the
// slots that the newest sample has left more than the window behind (or ahead).
void DLClockEstimator::addToWindow(const Sample& s) {
    const int64_t key = s.modemUs / kSlotUs;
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

struct Point {
    double x;  // modem time, ns from the newest sample
    double y;  // local - modem, ns from the newest sample's
};

Point pointOf(int64_t modemUs, int64_t gapNs, int64_t newestModemUs, int64_t newestGapNs) {
    return Point{static_cast<double>(modemUs - newestModemUs) * 1000.0,
                 static_cast<double>(gapNs - newestGapNs)};
}

// Sorts the few points by x, in place.
void sortByX(Point* points, int n) {
    for (int i = 1; i < n; i++) {
        const Point p = points[i];
        int j = i;
        for (; j > 0 && points[j - 1].x > p.x; j--) points[j] = points[j - 1];
        points[j] = p;
    }
}

// Keeps the vertices of the points' lower convex hull, in place, and returns their number. The
// points are sorted by x. A delayed report lies above the hull, however many there are.
int lowerHull(Point* points, int n) {
    int kept = 0;
    for (int i = 0; i < n; i++) {
        while (kept >= 2) {
            const Point& a = points[kept - 2];
            const Point& b = points[kept - 1];
            const double turn =
                    (b.x - a.x) * (points[i].y - a.y) - (b.y - a.y) * (points[i].x - a.x);
            if (turn > 0) break;  // b stays below the chord from a to the new point
            kept--;
        }
        points[kept++] = points[i];
    }
    return kept;
}

// The least-squares slope through the points, or false when they share one x.
bool slopeOf(const Point* points, int n, double* slope) {
    double meanX = 0, meanY = 0;
    for (int i = 0; i < n; i++) {
        meanX += points[i].x;
        meanY += points[i].y;
    }
    meanX /= n;
    meanY /= n;
    double sxx = 0, sxy = 0;
    for (int i = 0; i < n; i++) {
        sxx += (points[i].x - meanX) * (points[i].x - meanX);
        sxy += (points[i].x - meanX) * (points[i].y - meanY);
    }
    if (!(sxx > 0)) return false;
    *slope = sxy / sxx;
    return true;
}

// The slope of the line under every point with the least total height above it: the edge of the
// lower hull that spans the points' mean x. Late points at either end leave it alone.
bool supportingSlope(const Point* points, int n, Point* hull, double* slope) {
    for (int i = 0; i < n; i++) hull[i] = points[i];
    const int vertices = lowerHull(hull, n);
    double meanX = 0;
    for (int i = 0; i < n; i++) meanX += points[i].x;
    meanX /= n;
    for (int i = 0; i + 1 < vertices; i++) {
        if (hull[i + 1].x >= meanX && hull[i + 1].x > hull[i].x) {
            *slope = (hull[i + 1].y - hull[i].y) / (hull[i + 1].x - hull[i].x);
            return true;
        }
    }
    return false;
}

}  // namespace

// The estimate from the window. The slots' fastest samples are points of (modem, local - modem),
// sorted by modem time. When they span enough modem time, the line under them that touches their
// lower hull at its middle sets them apart: the points within kGoodNs above it are the reports that
// came at the channel's fastest, and the rate is the least-squares slope through those (or the
// line's own, with too few of them). The line at that rate is then laid onto the lowest point.
// Coordinates are relative to the newest sample, in ns, so the doubles stay exact.
void DLClockEstimator::fit() {
    mFitted = false;
    mRefModemUs = mNewest.modemUs;
    mRefLocalNs = mNewest.localNs;
    if (mSamples < kMinSamples) return;  // the newest pair

    // The slots' minima, the one still filling last: its minimum has had fewer reports to come
    // from, so it joins the offset but not the rate.
    Point points[kSlots];
    int n = 0;
    const int64_t newestKey = mNewest.modemUs / kSlotUs;
    for (const Slot& slot : mSlots) {
        if (slot.key < 0 || slot.key == newestKey) continue;
        points[n++] = pointOf(slot.best.modemUs, slot.best.gapNs, mNewest.modemUs, mNewest.gapNs);
    }
    sortByX(points, n);
    const Sample& filling = mSlots[newestKey % kSlots].best;
    const Point newest = pointOf(filling.modemUs, filling.gapNs, mNewest.modemUs, mNewest.gapNs);
    Point scratch[kSlots];
    double slope;
    if (n >= kMinFitSlots && points[n - 1].x - points[0].x >= kMinFitSpanUs * 1000.0 &&
        supportingSlope(points, n, scratch, &slope)) {
        double base = 1e300;  // the supporting line's height at x = 0
        for (int i = 0; i < n; i++) {
            const double at = points[i].y - slope * points[i].x;
            if (at < base) base = at;
        }
        Point* good = scratch;
        int kept = 0;
        for (int i = 0; i < n; i++) {
            if (points[i].y - slope * points[i].x - base <= kGoodNs) good[kept++] = points[i];
        }
        double fitted;
        if (kept >= kMinFitSlots && good[kept - 1].x - good[0].x >= kMinFitSpanUs * 1000.0 &&
            slopeOf(good, kept, &fitted)) {
            slope = fitted;
        }
        mSlope = slope > kMaxRate ? kMaxRate : slope < -kMaxRate ? -kMaxRate : slope;
        mFitted = true;
    }
    points[n++] = newest;
    if (mFitted) mRateKnown = true;
    // Before any rate is known the modem's may be off by kUnknownRate either way: an older
    // minimum is taken only when it is lower by more than that drift since.
    const double unknown = mRateKnown ? 0.0 : kUnknownRate;
    double lowest = 0;  // the newest sample itself lies at (0, 0)
    for (int i = 0; i < n; i++) {
        const double residual = points[i].y - mSlope * points[i].x;
        const double x = points[i].x < 0 ? -points[i].x : points[i].x;
        if (residual + unknown * x < lowest) lowest = residual;
    }
    mRefLocalNs = mNewest.localNs + roundNs(lowest);
}

// The estimate's modem time, in ns, at |localNs|.
int64_t DLClockEstimator::targetModemNs(int64_t localNs) const {
    const double elapsed = static_cast<double>(localNs - mRefLocalNs) / (1.0 + mSlope);
    return mRefModemUs * 1000 + roundNs(elapsed);
}

// The line from |startNs| on. A start or restart answers the estimate at once. Otherwise the line
// starts where the previous one stands and slews to the estimate: the correction is planned over
// kSlewTimeNs at a rate held within kMaxSlew, then the line runs at the estimated rate. While the
// estimate is acquiring, in the first kAcquireNs after a start or a jump of the modem's clock, a
// correction forward is a step forward instead (the first reports came late, or the modem's
// clock jumped ahead), and so is one that the newest report proves to be more than kJumpNs behind:
// the answer jumps ahead, never back.
//
// A caller that read its clock after startNs may still hold the previous line until the new one
// is published, shortly after. So the new line never runs below the previous one over the first
// kCoverNs: where the previous one ran faster, the new one starts that much higher (at most the
// difference of the rates times kCoverNs). One more ns covers the truncation of either line.
void DLClockEstimator::makeLine(int64_t startNs, bool restart) {
    const double rate = 1.0 / (1.0 + mSlope);
    if (restart || !mLine.known) {
        const int64_t modemNs = targetModemNs(startNs);
        mLine = SteadyLine{true, startNs, modemNs, 0, rate, modemNs, rate};
        mSlewLeftNs = 0;
        mAcquireUntilNs = startNs + kAcquireNs;
        return;
    }
    const SteadyLine previous = mLine;
    if (startNs < previous.startNs) startNs = previous.startNs;  // the lines follow each other
    const int64_t fromNs = steadyModemNs(previous, startNs);

    // Each cover is planned into the slew, so that the line ends on the estimate; a slew planned
    // from higher up runs slower and may need a little more, a few per cent each time.
    int64_t cover = 0;
    SteadyLine line = planLine(startNs, fromNs, rate);
    for (int pass = 0; pass < kCoverPasses; pass++) {
        const int64_t more = behind(previous, line);
        if (more <= 0) break;
        cover += more;
        line = planLine(startNs, fromNs + cover, rate);
    }
    const int64_t more = behind(previous, line);
    if (more > 0) {  // what the passes left: the line ends that much above the estimate
        line.startModemNs += more;
        line.endModemNs += more;
    }
    mLine = line;
    mSlewLeftNs = line.slewNs > 0 ? targetModemNs(startNs) - line.startModemNs : 0;
}

// The line from |fromNs| at |startNs| to the estimate: a step forward while acquiring or when the
// newest report proves the line behind, else a slew.
SteadyLine DLClockEstimator::planLine(int64_t startNs, int64_t fromNs, double rate) const {
    SteadyLine line{true, startNs, fromNs, 0, rate, fromNs, rate};
    const int64_t correctionNs = targetModemNs(startNs) - fromNs;
    // A report is never early: one more than kJumpNs ahead of the line proves it behind.
    const bool provenBehind = mNewest.modemUs * 1000 - fromNs > kJumpNs;
    if ((startNs < mAcquireUntilNs || provenBehind) && correctionNs > 0) {
        line.startModemNs = line.endModemNs = fromNs + correctionNs;
    } else if (correctionNs != 0) {
        // While acquiring, the rate is still being learnt: a shorter plan keeps the line close.
        const int64_t planNs = startNs < mAcquireUntilNs ? kAcquireSlewTimeNs : kSlewTimeNs;
        double slew = static_cast<double>(correctionNs) / planNs;
        if (slew > kMaxSlew) slew = kMaxSlew;
        if (slew < -kMaxSlew) slew = -kMaxSlew;
        line.slewRate = rate + slew;
        line.slewNs = roundNs(static_cast<double>(correctionNs) / slew);
        line.endModemNs = fromNs + steadyAdvanceNs(line.slewNs, line.slewRate);
    }
    return line;
}

// How far |line| runs below |previous| over its first kCoverNs, plus 1 ns for the truncation of
// either; 0 or less when it never does. Both are linear between their breaks, so the ends of the
// span and the breaks within it are the places to look.
int64_t DLClockEstimator::behind(const SteadyLine& previous, const SteadyLine& line) {
    const int64_t startNs = line.startNs;
    const int64_t checks[] = {startNs, startNs + kCoverNs, previous.startNs + previous.slewNs,
                              startNs + line.slewNs};
    int64_t most = INT64_MIN;
    for (int64_t at : checks) {
        if (at < startNs || at > startNs + kCoverNs) continue;
        const int64_t gap = steadyModemNs(previous, at) - steadyModemNs(line, at) + 1;
        if (gap > most) most = gap;
    }
    return most;
}

// Follows the run of reports that came more than kJumpNs after the envelope: true once it lasted
// kLateRunNs with at least kMinSamples reports.
bool DLClockEstimator::lateForLong(bool late, int64_t localNs) {
    if (!late) {
        mLateReports = 0;
        return false;
    }
    if (mLateReports++ == 0) mLateSinceNs = localNs;
    if (mLateReports < kMinSamples || localNs - mLateSinceNs < kLateRunNs) return false;
    mLateReports = 0;
    return true;
}

DLClockEstimator::Update DLClockEstimator::addSample(int64_t modemUs, int64_t localNs) {
    modemUs = clampTo(modemUs, kMaxModemUs);
    localNs = clampTo(localNs, kMaxLocalNs);
    const Sample sample{modemUs, localNs, localNs - modemUs * 1000};

    Update update = Update::kTracked;
    mStepNs = 0;
    if (!mKnown) {
        update = Update::kStarted;
    } else {
        const double predictedNs =
                static_cast<double>(mRefLocalNs) +
                static_cast<double>(modemUs - mRefModemUs) * 1000.0 * (1.0 + mSlope);
        const double stepNs = predictedNs - static_cast<double>(localNs);
        // The answer may lag the estimate by a slew in progress: it must not stay a step away.
        const double lineStepNs = static_cast<double>(modemUs) * 1000.0 -
                                  static_cast<double>(steadyModemNs(mLine, localNs));
        if (stepNs > static_cast<double>(kStepNs) || stepNs < -static_cast<double>(kStepNs)) {
            update = Update::kRestarted;
            mStepNs = roundNs(stepNs);
        } else if (lineStepNs > static_cast<double>(kStepNs) ||
                   lineStepNs < -static_cast<double>(kStepNs)) {
            update = Update::kRestarted;
            mStepNs = roundNs(lineStepNs);
        } else if (mFitted && stepNs > static_cast<double>(kJumpNs)) {
            // Earlier than the fastest report could come: the modem's clock jumped ahead, by less
            // than a step. The reports before no longer fit; the line follows by acquiring. (An
            // envelope of a few reports is no floor yet: a faster one only lowers it.)
            clearWindow();
            mAcquireUntilNs = localNs + kAcquireNs;
        } else if (lateForLong(stepNs < -static_cast<double>(kJumpNs), localNs)) {
            // Every report late for long: the modem's clock went back by less than a step, or the
            // channel became slower. The envelope is no longer under the reports; the line slews.
            clearWindow();
        }
    }
    if (update != Update::kTracked) clearWindow();
    mKnown = true;
    mNewest = sample;
    addToWindow(sample);
    fit();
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
