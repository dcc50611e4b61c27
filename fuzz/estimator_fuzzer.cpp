// SPDX-License-Identifier: Apache-2.0
// Arbitrary report series into the steady clock's estimator (see EstimatorSeries.h): modem times
// that jitter, drift, step and jump anywhere the record path can decode, local times that never go
// back, queries and resets among them. The answer is checked as a caller sees it, at non-decreasing
// times: each line up to the next line's start, then the next line from its start on.
// - Unknown (0) after a reset and before the first report; the first report's line answers its
//   pair as the latest query does, then runs at the slowest rate tracked; a start or restart
//   begins at its report.
// - Between resets and restarts it never goes back, across line changes as well; and a reader
//   that still holds the previous line, however long (it holds from its horizon on), is never
//   ahead of the new one from its start on; no horizon comes earlier than the one before.
// - A restart comes only for reports more than kStepNs ahead of the estimate or the line, or for
//   a concluded step back beyond kLongestBackNs; a step followed back is within it. A restart
//   ahead whose report lies below the line starts the window alone (the update is a tracked one).
// - It is never further behind the recent reports than they allow: the least of their modem times
//   carried forward at the line's largest possible rate error, less kStepNs, over the last
//   kRecent reports and kRecentNs of local time, whichever reach further back (reports further
//   ahead than that for so long restart it; a wild one among them does not). It is never further
//   ahead of the estimate than 1 s and a step, and the steps back followed since it last met the
//   estimate: lateness alone never moves the line. kCoverNs allows for the small forward covers.
// With AVSYNC_FUZZ_ESTIMATOR_GOALS=1 in the environment, the checks against the modem's true
// clock as well, which the estimator is to meet with rates up to +-50,000 ppm, wild records,
// backlogs and catching-up hosts among the reports:
// - Never ahead of the modem's clock by more than kAheadNs, but by the steps back of the clock that
//   the answer has not come down from yet: with every delay at or above 0, a lower envelope has
//   no reason to be ahead, and a wild record is no evidence. A clock held at the top of the
//   domain ran on and stepped back to it (a clock that stops cannot be followed without going
//   back; not checked while held). And what the line may gain in a stretch of more than kQuietNs
//   without a report, at kQuietRate, counts as such a step: it then extrapolates a rate that a
//   window whose delays moved knows only to within maxRate, which no report pins.
//   Not met yet (estimator_test's EstimatorNotAhead cases, disabled, are one of each): a slow
//   modem before the first fit, one fast report that tilts the fit, and a concluded step back
//   (any line slower than the one before) that starts above the previous one held at its
//   horizon; and a host catching up fitted as a rate (fuzz/estimator-goals/catching-up-host).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "DLClockEstimator.h"

#include "EstimatorSeries.h"
#include "FuzzCheck.h"
#include "ModemContract.h"

using Pelnora::DLClockEstimator;
using Pelnora::SteadyLine;
using Pelnora::steadyModemNs;
using Pelnora::steadyTimestampUs;
using Update = DLClockEstimator::Update;
using avsync_emulator::kPlaybackDelayUs;
using avsync_fuzz::SeriesStep;
using avsync_fuzz::StepKind;

namespace {

// The line's slope may be off nominal by a fitted rate (the estimator holds fits within maxRate,
// and within widestRate from a window that agrees with itself) and a slew on top of it.
constexpr double kRateError = Pelnora::DLClockParameters{}.widestRate + DLClockEstimator::kMaxSlew;
constexpr int64_t kCoverNs = 1000000;  // the forward covers together, well above their sum
// The recent reports that bound how far behind the answer may be: a run of reports ahead concludes
// within minLateRun of them once it spans two blocks and a report, or kPersistBlocks blocks.
constexpr int kRecent = 5;
constexpr int64_t kRecentNs = (DLClockEstimator::kPersistBlocks + 1) * DLClockEstimator::kBlockNs;
// How far ahead of the modem's clock a lower envelope may answer: the spread of its fastest
// reports, and what the forward covers add.
constexpr int64_t kAheadNs = 200 * 1000;
// Reports up to this far apart pin the line: the sparsest channel reports every 100 ms. Beyond,
// the line runs on its own, off the clock by as much as a fit within maxRate and a slew allow.
constexpr int64_t kQuietNs = 100 * 1000 * 1000;
constexpr double kQuietRate = Pelnora::DLClockParameters{}.maxRate + DLClockEstimator::kMaxSlew;

// The checks against the truth, which today's estimator does not meet yet (see the header): on
// when the variable is set to 1. fuzz/estimator_series_print shows an input step by step.
bool goalsChecked() {
    static const bool kOn = [] {
        const char* value = getenv("AVSYNC_FUZZ_ESTIMATOR_GOALS");
        return value != nullptr && strcmp(value, "1") == 0;
    }();
    return kOn;
}

class Checker {
  public:
    void report(const SeriesStep& step) {
        const int64_t modemUs = step.modemUs, localNs = step.localNs;
        const bool known = mEstimator.line().known;
        carryAhead(step.steppedBackNs, localNs);  // the clock stepped before its report went out
        if (known) query(step);  // the line in force until this report's line replaces it
        const SteadyLine previous = mEstimator.line();  // as the query may have extended it
        const Update update = mEstimator.addSample(modemUs, localNs);
        const SteadyLine& line = mEstimator.line();
        FUZZ_CHECK((update == Update::kStarted) == !known, "update %d with a line %sknown",
                   int(update), known ? "" : "un");
        FUZZ_CHECK(line.known && line.startNs == localNs, "no line from the report at %lld",
                   (long long)localNs);
        checkCause(update);
        followBackAllowance(update, localNs);
        if (update != Update::kTracked) {
            FUZZ_CHECK(steadyModemNs(line, localNs) == modemUs * 1000,
                       "a start or restart at %lld ns, not at its report's %lld us",
                       (long long)steadyModemNs(line, localNs), (long long)modemUs);
            mSegment = false;  // the one place besides a reset where the answer may step
        } else {
            checkHandOver(previous, line, localNs);
        }
        mFirstLine = update == Update::kStarted;
        // What the line gained on the clock while no report came is for the reports to bring
        // down, as a step back of the clock: carried until the answer is back within kAheadNs.
        if (known && update == Update::kTracked) carryAhead(quietDriftNs(localNs), localNs);
        mModemUs = modemUs;
        mLocalNs = localNs;
        if (update != Update::kTracked) mRecent.clear();
        mRecent.push_back({modemUs, localNs});
        // The oldest goes once the rest hold kRecent reports over kRecentNs: time must pass, and
        // reports come, for evidence.
        while (mRecent.size() > kRecent && localNs - mRecent[1].localNs >= kRecentNs) {
            mRecent.erase(mRecent.begin());
        }
        query(step);
    }

    void query(const SeriesStep& step) {
        query(step.localNs);
        const SteadyLine& line = mEstimator.line();
        if (!goalsChecked() || !line.known) return;
        const int64_t modemNs = steadyModemNs(line, step.localNs);
        // A clock that stops cannot be followed without going back.
        if (!step.held) checkNotAhead(modemNs, step);
    }

    void query(int64_t nowNs) {
        // The downlink thread extends a line while no report comes, in good time.
        const SteadyLine& current = mEstimator.line();
        if (current.known &&
            nowNs >= Pelnora::steadyExtensionDueNs(current, DLClockEstimator::kExtendNs)) {
            mEstimator.extendLine(nowNs + DLClockEstimator::kHorizonNs);
        }
        const SteadyLine& line = mEstimator.line();
        const int64_t answer = steadyTimestampUs(line, nowNs, kPlaybackDelayUs);
        if (!line.known) {
            FUZZ_CHECK(answer == 0, "%lld while unknown", (long long)answer);
            return;
        }
        const int64_t modemNs = steadyModemNs(line, nowNs);
        if (mSegment) {
            FUZZ_CHECK(modemNs >= mLastNs && answer >= mLastUs,
                       "back from %lld ns to %lld ns at %lld", (long long)mLastNs,
                       (long long)modemNs, (long long)nowNs);
        }
        mSegment = true;
        mLastNs = modemNs;
        mLastUs = answer;
        if (mFirstLine) {
            // No rate is known yet: from its pair, the line runs at the slowest rate tracked.
            const double ranNs = static_cast<double>(nowNs - mLocalNs) *
                                 (1.0 - Pelnora::DLClockParameters{}.unknownRate);
            const int64_t slowest =
                    mModemUs - kPlaybackDelayUs + static_cast<int64_t>(ranNs) / 1000;
            FUZZ_CHECK(answer >= slowest - 1 && answer <= slowest + 1,
                       "first line answers %lld, its pair at the slowest rate %lld",
                       (long long)answer, (long long)slowest);
        }
        checkBound(modemNs, nowNs);
    }

    // A query's step: the clock may have stood at the top since the step before.
    void queryStep(const SeriesStep& step) {
        carryAhead(step.steppedBackNs, step.localNs);
        query(step);
    }

    void reset() {
        mTruthBackNs = 0;
        mEstimator.reset();
        mSegment = false;
        mFirstLine = false;
        mBackAllowanceNs = 0;
        mRecent.clear();
        FUZZ_CHECK(!mEstimator.line().known && !mEstimator.status().known, "known after reset");
    }

  private:
    // Ahead of the modem's clock only by the steps back not yet come down from, and what the line
    // may have run faster than the clock since the first of them before the reports showed it;
    // once the answer is back within kAheadNs of the clock, they are.
    void checkNotAhead(int64_t modemNs, const SeriesStep& step) {
        const __int128 aheadNs = __int128{modemNs} - step.truthNs;
        if (aheadNs <= kAheadNs) {
            mTruthBackNs = 0;
            return;
        }
        const __int128 sinceNs = mTruthBackNs > 0 ? step.localNs - mTruthBackSinceNs : 0;
        const __int128 ranOnNs = sinceNs * __int128(kRateError * 1e9) / 1000000000;
        FUZZ_CHECK(aheadNs <= kAheadNs + mTruthBackNs + ranOnNs + quietDriftNs(step.localNs),
                   "%lld ns ahead of the modem's clock %lld ns at %lld (steps back since: %lld ns)",
                   (long long)aheadNs, (long long)step.truthNs, (long long)step.localNs,
                   (long long)mTruthBackNs);
    }

    // How far the line may have run ahead of the clock at its rate's error since the newest
    // report, once no report came for longer than kQuietNs: it extrapolates the window's rate,
    // which a lower envelope knows only as well as its reports' delays let it, and a window whose
    // delay floor moved (a backlog, a host catching up) may be fitted off by up to maxRate.
    __int128 quietDriftNs(int64_t nowNs) const {
        const __int128 quietNs = __int128{nowNs} - mLocalNs - kQuietNs;
        return quietNs > 0 ? quietNs * __int128(kQuietRate * 1e9) / 1000000000 : 0;
    }

    // Steps back in a row each add a hold: until the line meets the estimate again, it may be
    // ahead of it by each one followed since.
    void followBackAllowance(Update update, int64_t localNs) {
        const SteadyLine& line = mEstimator.line();
        if (update != Update::kTracked ||
            steadyModemNs(line, localNs) - mEstimator.estimateNs(localNs) <= kCoverNs) {
            mBackAllowanceNs = 0;
        }
        if ((mEstimator.lastEvents() & DLClockEstimator::kStepBack) != 0) {
            mBackAllowanceNs -= mEstimator.lastStepNs();
        }
    }

    // The clock fell behind the line by |ns| at |localNs|, which the answer has to come down from.
    void carryAhead(__int128 ns, int64_t localNs) {
        if (ns <= 0) return;
        if (mTruthBackNs == 0) mTruthBackSinceNs = localNs;
        mTruthBackNs += ns;
    }

    void checkCause(Update update) const {
        const unsigned events = mEstimator.lastEvents();
        const int64_t stepNs = mEstimator.lastStepNs();
        if (update == Update::kRestarted) {
            const bool ahead = (events & DLClockEstimator::kRestartAhead) != 0;
            const bool behind = (events & DLClockEstimator::kRestartBehind) != 0;
            FUZZ_CHECK(ahead != behind, "a restart of causes %x", events);
            FUZZ_CHECK(ahead ? stepNs > DLClockEstimator::kStepNs
                             : stepNs < -DLClockEstimator::kLongestBackNs,
                       "a restart %s for a step of %lld ns", ahead ? "ahead" : "behind",
                       (long long)stepNs);
        } else {
            FUZZ_CHECK((events & DLClockEstimator::kRestartBehind) == 0,
                       "a restart's cause %x without one", events);
            // A restart ahead below the line: the window alone starts afresh, from this report.
            FUZZ_CHECK((events & DLClockEstimator::kRestartAhead) == 0 ||
                               (stepNs > DLClockEstimator::kStepNs &&
                                mEstimator.status().samples == 1),
                       "a tracked restart ahead for a step of %lld ns, %d samples",
                       (long long)stepNs, mEstimator.status().samples);
        }
        // (A sample that concludes a step back may then restart ahead of the new estimate.)
        if ((events & DLClockEstimator::kStepBack) != 0 && update == Update::kTracked) {
            FUZZ_CHECK(stepNs < -DLClockEstimator::kJumpNs &&
                               stepNs >= -DLClockEstimator::kLongestBackNs,
                       "a step back of %lld ns followed", (long long)stepNs);
        }
    }

    // A reader that took the previous line just before the new one was published, its writer
    // held up however long: the new line must never be behind what it answers, from its start
    // on. Both lines are straight between their kinks and held from their horizons; past the last
    // of them the far points show the slopes.
    static void checkHandOver(const SteadyLine& previous, const SteadyLine& line, int64_t startNs) {
        FUZZ_CHECK(line.horizonNs >= previous.horizonNs, "the horizon came %lld ns earlier",
                   (long long)(previous.horizonNs - line.horizonNs));
        constexpr int64_t kFarNs = 1000 * 1000 * 1000;
        const int64_t points[] = {startNs,
                                  previous.horizonNs,
                                  previous.startNs + previous.slewNs,
                                  line.startNs + line.slewNs,
                                  line.horizonNs,
                                  startNs + kFarNs,
                                  line.startNs + line.slewNs + kFarNs};
        for (const int64_t at : points) {
            if (at < startNs) continue;
            const int64_t held = steadyModemNs(previous, at);
            FUZZ_CHECK(held <= steadyModemNs(line, at),
                       "the previous line is %lld ns ahead %lld ns after the new one's start",
                       (long long)(held - steadyModemNs(line, at)), (long long)(at - startNs));
        }
    }

    void checkBound(int64_t modemNs, int64_t nowNs) const {
        const __int128 off = DLClockEstimator::kStepNs + kCoverNs;
        __int128 least = 0;
        const Report* from = nullptr;
        for (const Report& r : mRecent) {
            const __int128 dt = nowNs - r.localNs;
            const __int128 carried = __int128{r.modemUs} * 1000 + dt;
            const __int128 drift = dt * __int128(kRateError * 1e9) / 1000000000 + 1;
            if (from == nullptr || carried - drift < least) {
                least = carried - drift;
                from = &r;
            }
        }
        FUZZ_CHECK(from == nullptr || modemNs >= least - off,
                   "%lld ns at %lld, behind the recent report %lld us at %lld", (long long)modemNs,
                   (long long)nowNs, (long long)(from ? from->modemUs : 0),
                   (long long)(from ? from->localNs : 0));
        const int64_t estimateNs = mEstimator.estimateNs(nowNs);
        FUZZ_CHECK(__int128{modemNs} - estimateNs <=
                           DLClockEstimator::kLongestBackNs + off + mBackAllowanceNs,
                   "%lld ns at %lld, ahead of the estimate %lld", (long long)modemNs,
                   (long long)nowNs, (long long)estimateNs);
    }

    DLClockEstimator mEstimator;
    bool mSegment = false;    // mLast* belong to the line's segment (no reset or restart since)
    int64_t mLastNs = 0;      // the last answer's modem time
    int64_t mLastUs = 0;      // and the answer
    bool mFirstLine = false;  // the line is the first report's since the reset
    int64_t mModemUs = 0;     // the newest report
    int64_t mLocalNs = 0;
    struct Report {
        int64_t modemUs;
        int64_t localNs;
    };
    std::vector<Report> mRecent;    // since the last start or restart (see checkBound)
    __int128 mBackAllowanceNs = 0;  // steps back followed since the line last met the estimate
    __int128 mTruthBackNs = 0;  // the modem clock's steps back since the answer was last not ahead
    int64_t mTruthBackSinceNs = 0;  // the first of them
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Checker checker;
    checker.query(0);  // a new estimator is unknown
    for (const SeriesStep& step : avsync_fuzz::decodeSeries(data, size)) {
        switch (step.kind) {
            case StepKind::kReport:
                checker.report(step);
                break;
            case StepKind::kQuery:
                checker.queryStep(step);
                break;
            case StepKind::kReset:
                checker.reset();
                checker.query(step);
                break;
        }
    }
    return 0;
}
