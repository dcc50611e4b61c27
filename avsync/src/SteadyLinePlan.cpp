// SPDX-License-Identifier: Apache-2.0
// The line the estimator plans from its estimate: where it starts, how it slews, steps forward or
// holds, its horizon, and the cover it gives a caller that still holds the line before it.
#include <stdint.h>

#include <algorithm>

#include "DLClockEstimator.h"

namespace Pelnora {

// The line from |startNs| on. A start or restart answers the estimate at once. Otherwise the line
// starts where the previous one stands and slews to the estimate: the correction is planned over
// slewTimeNs at a rate held within maxSlew, then the line runs at the estimated rate. While the
// estimate is acquiring, in the first acquireNs after a start or a jump of the modem's clock, a
// correction forward is a step forward instead (the first reports came late, or the modem's
// clock jumped ahead), and so is one that the newest report proves to be more than jumpNs behind:
// the answer jumps ahead, never back. In back mode the slew may go down to a hold, planned to meet
// the estimate when the first back mode line planned it, until the line meets the estimate.
//
// A caller may hold the previous line for as long as the downlink thread is held up, whatever its
// clock reads: it answers as that line up to its horizon, and then holds. So the new line never
// runs below the previous one, held at its horizon, from its start on: where the previous one ran
// faster, the new one starts that much higher (at most the difference of the rates times the
// horizon), and its horizon is never earlier. Two more ns cover the truncation of either.
void DLClockEstimator::makeLine(int64_t startNs, bool restart) {
    const double rate = lineRate();
    if (restart || !mLine.known) {
        const int64_t modemNs = aimNs(startNs);
        mLine = SteadyLine{true, startNs, modemNs, 0,
                           rate, modemNs, rate,    startNs + mParams.horizonNs};
        mSlewLeftNs = 0;
        mAcquireUntilNs = startNs + mParams.acquireNs;
        return;
    }
    const SteadyLine previous = mLine;
    if (startNs < previous.startNs) startNs = previous.startNs;  // the lines follow each other
    // From where the answer stands, held at the previous horizon if that has passed (a line that
    // the downlink thread, held up, could not extend, is then proven behind, and steps forward).
    const int64_t fromNs = steadyModemNs(previous, startNs);
    if (mBackMode && aimNs(startNs) - fromNs > -mParams.goodNs) mBackMode = false;  // met

    // Each cover is planned into the slew, so that the line ends on the estimate; a slew planned
    // from higher up runs slower and may need a little more, a few per cent each time.
    int64_t cover = 0;
    const int64_t horizonNs = std::max(startNs + mParams.horizonNs, previous.horizonNs);
    SteadyLine line = planLine(startNs, fromNs, rate, horizonNs);
    for (int pass = 0; pass < kCoverPasses; pass++) {
        const int64_t more = behind(previous, line);
        if (more <= 0) break;
        cover += more;
        line = planLine(startNs, fromNs + cover, rate, horizonNs);
    }
    const int64_t more = behind(previous, line);
    if (more > 0) {  // what the passes left: the line ends that much above the estimate
        line.startModemNs += more;
        line.endModemNs += more;
    }
    if (mBackMode && mBackMeetNs <= startNs) mBackMeetNs = startNs + line.slewNs;
    // Before a rate is known the line steps to each report: that is no jump of the modem's clock.
    if (mRateKnown && startNs >= mAcquireUntilNs && provenBehind(fromNs) &&
        aimNs(startNs) > fromNs) {
        mEvents |= kStepForward;  // the modem's clock ran ahead of the line: followed at once
    }
    mLine = line;
    mSlewLeftNs = line.slewNs > 0 ? aimNs(startNs) - line.startModemNs : 0;
}

// The line from |fromNs| at |startNs| to the estimate, held from |horizonNs|: a step forward while
// acquiring or when the newest report proves the line behind, else a slew.
SteadyLine DLClockEstimator::planLine(int64_t startNs, int64_t fromNs, double rate,
                                      int64_t horizonNs) const {
    SteadyLine line{true, startNs, fromNs, 0, rate, fromNs, rate, horizonNs};
    const int64_t correctionNs = aimNs(startNs) - fromNs;
    const bool acquiring = startNs < mAcquireUntilNs;
    if ((acquiring || !mRateKnown || provenBehind(fromNs)) && correctionNs > 0) {
        line.startModemNs = line.endModemNs = fromNs + correctionNs;
    } else if (!mRateKnown && !mBackMode) {
        // Until a rate is fitted the line already runs at the slowest rate tracked: slower, it
        // would only fall further behind, and lift the next line by the cover of this one.
    } else if (correctionNs != 0) {
        // While acquiring, the rate is still being learnt: a shorter plan keeps the line close. In
        // back mode the plan keeps its meeting time, and the slew may go down to a hold.
        int64_t planNs = acquiring ? mParams.acquireSlewTimeNs : mParams.slewTimeNs;
        if (mBackMode) {
            // Planned afresh at every report, a floor under a meeting that comes closer would
            // make the last of the plan a decay that never meets; it is the next plan's once the
            // meeting passed with the line still above.
            planNs = mBackMeetNs == 0 ? mParams.slewTimeNs : mBackMeetNs - startNs;
            if (planNs <= 0) planNs = mParams.acquireSlewTimeNs;
        }
        // While acquiring the fitted rate is still learnt, and the modem's may be as slow as the
        // range followed allows: the slew down may go that far, so that a slow modem is not
        // answered ahead long after its first fit.
        const double down = acquiring ? 1.0 - mParams.slowestRate() : mParams.maxSlew;
        const double slowest = mBackMode ? -rate : -down;
        double slew = static_cast<double>(correctionNs) / static_cast<double>(planNs);
        if (slew > mParams.maxSlew) slew = mParams.maxSlew;
        if (slew < slowest) slew = slowest;
        line.slewRate = rate + slew;
        line.slewNs = roundNs(static_cast<double>(correctionNs) / slew);
        line.endModemNs = fromNs + steadyAdvanceNs(line.slewNs, line.slewRate);
    }
    return line;
}

// A report is never early: one more than jumpNs ahead of the line at |fromNs| proves it behind.
bool DLClockEstimator::provenBehind(int64_t fromNs) const {
    return mLast.modemUs * 1000 - fromNs > mParams.jumpNs;
}

void DLClockEstimator::extendLine(int64_t horizonNs) {
    if (mLine.known && horizonNs > mLine.horizonNs) mLine.horizonNs = horizonNs;
}

// How far |line| runs below |previous|, held at its horizon, from its start on, plus 2 ns for the
// truncation of either; 0 or less when it never does. Both are linear between their breaks, and
// neither falls, so the new line's start, the previous line's horizon (from which it is flat) and
// the breaks between them are the places to look.
int64_t DLClockEstimator::behind(const SteadyLine& previous, const SteadyLine& line) {
    const int64_t startNs = line.startNs;
    const int64_t untilNs = std::max(startNs, previous.horizonNs);
    const int64_t checks[] = {startNs, untilNs, previous.startNs + previous.slewNs,
                              startNs + line.slewNs};
    int64_t most = INT64_MIN;
    for (int64_t at : checks) {
        if (at < startNs || at > untilNs) continue;
        const int64_t gap = steadyModemNs(previous, at) - steadyModemNs(line, at) + 2;
        if (gap > most) most = gap;
    }
    return most;
}

}  // namespace Pelnora
