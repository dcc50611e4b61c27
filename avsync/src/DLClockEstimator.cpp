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
    if (!(value > -kLimit)) return -static_cast<int64_t>(4.6e18);
    if (!(value < kLimit)) return static_cast<int64_t>(4.6e18);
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
    mKnown = false;
    mSlewLeftNs = 0;
    mStepNs = 0;
    mLine = SteadyLine{};
}

void DLClockEstimator::clearWindow() {
    for (Slot& slot : mSlots) slot = Slot{-1, 0, Sample{0, 0, 0}};
    mSamples = 0;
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

// The estimate from the window: the rate from a least-squares line through the slots' fastest
// samples when they span enough modem time, then the line shifted down onto the lowest of them.
// Coordinates are relative to the newest sample, in ns, so the doubles stay exact enough.
void DLClockEstimator::fit() {
    mFitted = false;
    mRefModemUs = mNewest.modemUs;
    mRefLocalNs = mNewest.localNs;
    if (mSamples < kMinSamples) return;  // the newest pair

    double x[kSlots];
    double y[kSlots];
    int n = 0;
    for (const Slot& slot : mSlots) {
        if (slot.key < 0) continue;
        x[n] = static_cast<double>(slot.best.modemUs - mNewest.modemUs) * 1000.0;
        y[n] = static_cast<double>(slot.best.gapNs - mNewest.gapNs);
        n++;
    }
    if (n >= kMinFitSlots) {
        double meanX = 0, meanY = 0;
        for (int i = 0; i < n; i++) {
            meanX += x[i];
            meanY += y[i];
        }
        meanX /= n;
        meanY /= n;
        double sxx = 0, sxy = 0;
        for (int i = 0; i < n; i++) {
            sxx += (x[i] - meanX) * (x[i] - meanX);
            sxy += (x[i] - meanX) * (y[i] - meanY);
        }
        if (sxx > 0) {
            const double slope = sxy / sxx;
            mSlope = slope > kMaxRate ? kMaxRate : slope < -kMaxRate ? -kMaxRate : slope;
            mFitted = true;
        }
    }
    double lowest = 0;  // the newest sample itself lies on (x, y) = (0, 0)
    for (int i = 0; i < n; i++) {
        const double residual = y[i] - mSlope * x[i];
        if (residual < lowest) lowest = residual;
    }
    mRefLocalNs = mNewest.localNs + roundNs(lowest);
}

// The estimate's modem time, in ns, at |localNs|.
int64_t DLClockEstimator::targetModemNs(int64_t localNs) const {
    const double elapsed = static_cast<double>(localNs - mRefLocalNs) / (1.0 + mSlope);
    return mRefModemUs * 1000 + roundNs(elapsed);
}

// The line from |startNs| on. A restart answers the estimate at once. Otherwise the line starts
// where the previous one stands and slews to the estimate: the correction is planned over
// kSlewTimeNs at a rate held within kMaxSlew, then the line runs at the estimated rate.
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
        return;
    }
    const SteadyLine previous = mLine;
    if (startNs < previous.startNs) startNs = previous.startNs;  // the lines follow each other
    const int64_t fromNs = steadyModemNs(previous, startNs);
    const int64_t correctionNs = targetModemNs(startNs) - fromNs;

    double slew = static_cast<double>(correctionNs) / kSlewTimeNs;
    if (slew > kMaxSlew) slew = kMaxSlew;
    if (slew < -kMaxSlew) slew = -kMaxSlew;
    SteadyLine line{true, startNs, fromNs, 0, rate + slew, fromNs, rate};
    if (correctionNs != 0) {
        line.slewNs = roundNs(static_cast<double>(correctionNs) / slew);
        line.endModemNs = fromNs + static_cast<int64_t>(line.slewNs * line.slewRate);
    }

    const int64_t checks[] = {startNs, startNs + kCoverNs, previous.startNs + previous.slewNs,
                              startNs + line.slewNs};
    int64_t cover = 0;
    for (int64_t at : checks) {
        if (at < startNs || at > startNs + kCoverNs) continue;
        const int64_t behind = steadyModemNs(previous, at) - steadyModemNs(line, at) + 1;
        if (behind > cover) cover = behind;
    }
    line.startModemNs += cover;
    line.endModemNs += cover;
    mLine = line;
    mSlewLeftNs = correctionNs - cover;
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
        if (stepNs > static_cast<double>(kStepNs) || stepNs < -static_cast<double>(kStepNs)) {
            update = Update::kRestarted;
            mStepNs = roundNs(stepNs);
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
