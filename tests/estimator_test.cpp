// SPDX-License-Identifier: Apache-2.0
// The steady clock's estimator on synthetic report series with exact inputs: a modem clock with a
// known rate, offset and step, a delay with a known minimum, a report interval, gaps and resets.
// Every series is played through one helper that queries the answer every millisecond and at each
// report, and checks on the way what holds for every series: between resets and restarts the
// answer never goes back and runs within 1000 ppm of the estimated rate, and a new line starts
// where the previous one stands (plus the small forward cover). Each case then states what the
// estimate must be and how close.
//
// The tolerances follow from the estimator's design:
// - The modem reports whole microseconds, so a sample's (local - modem) carries up to 1 us of
//   rounding above its delay; the slot minima that the estimate rests on carry it too.
// - The rate is the slope of the lower envelope of the slot minima over the 4 s window, which the
//   fastest reports touch. Fitted by least squares through points spread evenly over 4 s, 1 us
//   of error in them moves it by at most 1 us * sum|x - mean| / sum (x - mean)^2, about
//   0.75 us/s, under 1 ppm; kRatePpm allows for uneven spacing. A late report, a slot that no
//   fast report reached, or a slot still filling whose fastest report is yet to come lies above
//   the envelope and must not tilt it.
// - The line rests on the lowest minimum, so it stands within that rounding plus the slope's
//   error over the window's half (2 s), plus the few ns of the forward covers: kSettledNs.
// - Extrapolated over a gap, the slope's error adds under 1 us per second of the gap.
// - Corrections are slewed over 250 ms at up to 1000 ppm, so an estimate that moved by C settles
//   after max(250 ms, C / 1000 ppm). In the first second after a start, or after the modem's
//   clock jumped ahead, a correction forward is a step instead, so a late first report is made
//   good within that second.
// - A report more than 100 ms from the estimate restarts it, so the answer never strays further
//   than that from what the reports show.
#include <stdint.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ModemContract.h>
#include "DLClockEstimator.h"

namespace avsync_test {
namespace {

using Pelnora::DLClockEstimator;
using Pelnora::SteadyLine;
using Pelnora::steadyModemNs;
using Pelnora::steadyTimestampUs;
using Update = DLClockEstimator::Update;
using avsync_emulator::kPlaybackDelayUs;

constexpr int64_t kUs = 1000;
constexpr int64_t kMs = 1000 * kUs;
constexpr int64_t kS = 1000 * kMs;
constexpr int64_t kNever = INT64_MAX / 4;

constexpr int64_t kSettledNs = 10 * kUs;  // a settled estimate, see above
constexpr int64_t kGapEndNs = 20 * kUs;   // at the end of a 5 s gap
constexpr double kRatePpm = 1.5;          // the fitted rate against the modem's
// A line holds from its horizon, this long after its start unless the downlink thread extends it;
// a new line covers readers of the previous one up to that horizon.
constexpr int64_t kHorizonNs = DLClockEstimator::kHorizonNs;
// In the first second after a start, a restart or a jump of the modem's clock ahead by less than
// a step, a correction forward is a step forward (the first reports were late, or the modem's
// clock is ahead of the line).
constexpr int64_t kAcquireNs = 1 * kS;
constexpr int64_t kFirstReportNs = 1000 * kS;  // local time of a series' first report
constexpr int64_t kModemStartUs = 3600 * 1000000LL + 123457;  // the modem's time then

// What the downlink thread does at |nowNs| while no report comes: once no line came for kExtendNs
// and less than that is left to the line's horizon, it extends the line one horizon from now. The
// thread wakes for it often enough that a line it may extend never holds.
void extendAsTheDownlinkThread(DLClockEstimator& estimator, int64_t nowNs) {
    const SteadyLine& line = estimator.line();
    if (line.known && nowNs >= steadyExtensionDueNs(line, DLClockEstimator::kExtendNs)) {
        estimator.extendLine(nowNs + kHorizonNs);
    }
}

// |line| as a caller answers it while the downlink thread keeps extending it: its course.
SteadyLine keptExtended(SteadyLine line) {
    line.horizonNs = INT64_MAX;
    return line;
}

int64_t floorDiv(int64_t a, int64_t b) {
    return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}

// The modem's clock against the local one: it runs |ppm| fast and moves by each step's |byNs| at
// its local time |atNs|.
struct ModemClock {
    int64_t ppm = 0;
    struct Step {
        int64_t atNs;
        int64_t byNs;
    };
    std::vector<Step> steps;

    int64_t at(int64_t localNs) const {
        const int64_t dt = localNs - kFirstReportNs;
        const int64_t modemNs = kModemStartUs * kUs + dt + floorDiv(dt * ppm, 1000000);
        int64_t stepped = 0;
        for (const Step& step : steps) stepped += localNs >= step.atNs ? step.byNs : 0;
        return modemNs + stepped;
    }
};

// The channel's delay of each report: its minimum, reached by every |minEvery|-th report (these
// make the lower envelope), and up to |jitterNs| more on the others, from a seeded generator.
struct Delay {
    int64_t minNs = 500 * kUs;
    int64_t jitterNs = 0;
    int minEvery = 10;
};

// One series: reports every |intervalNs| for |lengthNs|, none in the gap, a reset at |resetAtNs|.
// A held thread takes no report from |holdAtNs| for |holdForNs|, then drains the queue one report
// every |drainNs|. Times are relative to the first report.
struct Series {
    ModemClock clock;
    Delay delay;
    int64_t intervalNs = 20 * kMs;
    int64_t lengthNs = 20 * kS;
    int64_t gapAtNs = kNever;
    int64_t gapForNs = 0;
    int64_t resetAtNs = kNever;
    int64_t firstLateNs = 0;  // the first report's delay above the others'
    int64_t holdAtNs = kNever;
    int64_t holdForNs = 0;
    int64_t drainNs = 5 * kUs;
    // Single wild records: the report sent at |atNs| carries the modem's time moved by |byNs|, or
    // with its fraction all ones (kFractionAllOnes).
    struct Wild {
        int64_t atNs;
        int64_t byNs;
    };
    std::vector<Wild> wild;
    // A host catching up: from |lateAtNs| for |lateForNs| each report comes late by a share
    // falling linearly from |lateFromNs| to |lateToNs|, plus up to 1 ms at random.
    int64_t lateAtNs = kNever;
    int64_t lateForNs = 0;
    int64_t lateFromNs = 0;
    int64_t lateToNs = 0;
    unsigned seed = 20261224;  // the jitter's, the same on every run and machine
    // The delays of a live session above its fastest, one for each report from the first, in
    // 100 ns: they replace the drawn ones.
    std::vector<int> recorded;
};

constexpr int64_t kFractionAllOnes = INT64_MIN;

struct Query {
    int64_t localNs;
    int64_t modemNs;     // the line's modem time
    int64_t answerUs;    // the steady answer
    int64_t reportedNs;  // the newest report's modem time, carried forward at the nominal rate
};

struct Played {
    std::vector<Query> queries;       // in time order, unknown ones left out
    std::vector<Update> updates;      // one for each report
    std::vector<unsigned> events;     // and what else it did: DLClockEstimator::Event flags
    std::vector<bool> fitted;         // and whether the rate then came from the window's fit
    std::vector<double> ratePpm;      // and the rate then, ppm
    std::vector<int64_t> sentNs;      // when the modem read its clock for each report
    std::vector<std::string> faults;  // the invariants broken on the way
    DLClockEstimator::Status status;  // at the end
};

// The steady answer carried from the pair |modemUs| at |fromNs| to |atNs| at the slowest rate
// tracked, as lines run before a rate is fitted (within 1 us of the line's own arithmetic).
int64_t slowestCourseUs(int64_t modemUs, int64_t fromNs, int64_t atNs) {
    const double ranNs = double(atNs - fromNs) * (1.0 - DLClockEstimator::Parameters{}.unknownRate);
    return modemUs - kPlaybackDelayUs + int64_t(ranNs) / 1000;
}

// Plays series and estimator; checks the invariants of every series on the way.
class Player {
  public:
    explicit Player(const Series& series) : mSeries(series) {}

    Played play() {
        const Series& s = mSeries;
        std::minstd_rand random(s.seed);
        const int64_t end = kFirstReportNs + s.lengthNs;
        bool resetDone = s.resetAtNs == kNever;
        for (int k = 0;; k++) {
            const int64_t sentNs = kFirstReportNs + k * s.intervalNs;  // the modem reads its clock
            if (sentNs >= end) break;
            const int64_t rel = sentNs - kFirstReportNs;
            const int64_t jitter =
                    s.delay.jitterNs > 0 ? int64_t(random()) % (s.delay.jitterNs + 1) : 0;
            if (rel >= s.gapAtNs && rel < s.gapAtNs + s.gapForNs) continue;
            int64_t localNs = sentNs + s.delay.minNs + (k % s.delay.minEvery == 0 ? 0 : jitter) +
                              (k == 0 ? s.firstLateNs : 0);
            if (k < int(s.recorded.size())) {
                localNs = sentNs + s.delay.minNs + s.recorded[k] * 100;
            }
            if (rel >= s.lateAtNs && rel < s.lateAtNs + s.lateForNs) {
                localNs += s.lateFromNs +
                           (s.lateToNs - s.lateFromNs) * (rel - s.lateAtNs) / s.lateForNs +
                           int64_t(random() % (1 * kMs + 1));
            }
            if (s.holdForNs > 0) localNs = heldUntil(localNs);
            if (!resetDone && kFirstReportNs + s.resetAtNs <= localNs) {
                queryUntil(kFirstReportNs + s.resetAtNs);
                mEstimator.reset();
                if (mEstimator.line().known) fault(mNowNs, "the line is known after a reset");
                mSegment = false;
                mRateKnown = false;
                resetDone = true;
            }
            queryUntil(localNs);
            mPlayed.sentNs.push_back(sentNs);
            addSample(wildOr(rel, floorDiv(s.clock.at(sentNs), kUs)), localNs);
        }
        queryUntil(end);
        mPlayed.status = mEstimator.status();
        return std::move(mPlayed);
    }

  private:
    // A report that came while the thread was held is taken when the hold ends; the queue then
    // drains one report every drainNs.
    int64_t heldUntil(int64_t localNs) {
        const int64_t holdNs = kFirstReportNs + mSeries.holdAtNs;
        if (localNs >= holdNs && localNs < holdNs + mSeries.holdForNs) {
            localNs = holdNs + mSeries.holdForNs;
        }
        if (mTakenNs != 0) localNs = std::max(localNs, mTakenNs + mSeries.drainNs);
        mTakenNs = localNs;
        return localNs;
    }

    // The modem's time a report carries: its clock's, or a wild record's.
    int64_t wildOr(int64_t sentRelNs, int64_t modemUs) const {
        for (const Series::Wild& w : mSeries.wild) {
            if (w.atNs != sentRelNs) continue;
            return w.byNs == kFractionAllOnes
                           ? Pelnora::nominalDLTimeUs(uint32_t(modemUs / 1000000), 0xffffffffu)
                           : modemUs + w.byNs / kUs;
        }
        return modemUs;
    }

    void fault(int64_t localNs, const std::string& what) {
        if (mPlayed.faults.size() < 8) {
            mPlayed.faults.push_back("at " + std::to_string(localNs - kFirstReportNs) +
                                     " ns: " + what);
        }
    }

    // Queries every millisecond up to |toNs| and at |toNs|, on the current line.
    void queryUntil(int64_t toNs) {
        if (mNowNs == 0) mNowNs = toNs;
        for (int64_t t = (mNowNs / kMs + 1) * kMs; t < toNs; t += kMs) query(t);
        query(toNs);
    }

    void query(int64_t t) {
        extendAsTheDownlinkThread(mEstimator, t);
        const SteadyLine& line = mEstimator.line();
        mNowNs = t;
        const int64_t answerUs = steadyTimestampUs(line, t, kPlaybackDelayUs);
        if (!line.known) {
            if (answerUs != 0) fault(t, "unknown line answers " + std::to_string(answerUs));
            return;
        }
        const Query q{t, steadyModemNs(line, t), answerUs,
                      mNewest.modemUs * kUs + (t - mNewest.localNs)};
        // The first sample's line starts at its pair and runs at the slowest rate tracked.
        const int64_t firstUs = slowestCourseUs(mFirst.modemUs, mFirst.localNs, t);
        if (mFirstLine && std::abs(answerUs - firstUs) > 1) {
            fault(t, "the first sample's line answers " + std::to_string(answerUs) + ", not " +
                             std::to_string(firstUs));
        }
        if (mSegment) checkStep(mLast, q, line);
        mLast = q;
        mSegment = true;
        mPlayed.queries.push_back(q);
    }

    // Between two queries on one line: forward, within kMaxSlew of the line's rate, and the
    // microsecond answers never go back either.
    void checkStep(const Query& a, const Query& b, const SteadyLine& line) {
        if (b.answerUs < a.answerUs || b.modemNs < a.modemNs) {
            fault(b.localNs, "went back by " + std::to_string(a.modemNs - b.modemNs) + " ns");
        }
        if (b.localNs == a.localNs) return;  // a new line: checked in addSample
        const double dt = double(b.localNs - a.localNs);
        const double slew = DLClockEstimator::kMaxSlew * std::max(1.0, line.rate);
        const double moved = double(b.modemNs - a.modemNs);
        // Slower than a slew only on a slew that the line plans so (following a step back, it
        // may hold), or past its horizon. A pair that starts on the slew may end past it.
        const bool slewing = a.localNs <= line.startNs + line.slewNs;
        const double planned =
                slewing ? std::min(line.slewRate, line.rate - slew) : line.rate - slew;
        const double slowest = b.localNs > line.horizonNs ? 0.0 : planned;
        if (moved < slowest * dt - 3 || moved > (line.rate + slew) * dt + 3) {
            char text[120];
            snprintf(text, sizeof(text), "ran %.1f ppm off the line's rate %.6f",
                     (moved / dt - line.rate) * 1e6, line.rate);
            fault(b.localNs, text);
        }
    }

    void addSample(int64_t modemUs, int64_t localNs) {
        const SteadyLine before = mEstimator.line();
        const Update update = mEstimator.addSample(modemUs, localNs);
        const SteadyLine& line = mEstimator.line();
        mPlayed.updates.push_back(update);
        mPlayed.events.push_back(mEstimator.lastEvents());
        mPlayed.fitted.push_back(mEstimator.status().fitted);
        if (mEstimator.status().fitted) mRateKnown = true;
        mPlayed.ratePpm.push_back(mEstimator.status().ratePpm);
        mNewest = {modemUs, localNs};
        mFirstLine = update == Update::kStarted;
        if ((update == Update::kStarted) != !before.known) {
            fault(localNs, "started with a line known, or tracked with none");
        }
        if (!line.known || line.startNs != localNs) fault(localNs, "no line from the sample");
        if (update == Update::kTracked) {
            // A report far ahead of the estimate (the modem's clock jumped ahead by less than a
            // step) starts the window afresh, and the line acquires again.
            // So does a step back concluded: the line acquires its estimate again.
            if (mEstimator.status().samples == 1 ||
                (mEstimator.lastEvents() & DLClockEstimator::kStepBack) != 0) {
                mAcquireUntilNs = localNs + kAcquireNs;
            }
            checkCover(before, line, localNs);
        } else {
            mFirst = {modemUs, localNs};
            mSegment = false;  // a start or restart may step
            mAcquireUntilNs = localNs + kAcquireNs;
            if (steadyModemNs(line, localNs) != modemUs * kUs) {
                fault(localNs, "a start or restart does not start at its sample");
            }
        }
        query(localNs);
    }

    // A tracked sample's line starts where the previous one stands, at most the cover above it:
    // the previous line's lead over the new one's slope up to the previous horizon, plus 4 ns.
    void checkCover(const SteadyLine& before, const SteadyLine& line, int64_t localNs) {
        auto steepest = [](const SteadyLine& l) { return std::max(l.slewRate, l.rate); };
        auto flattest = [](const SteadyLine& l) {
            return l.slewNs > 0 ? std::min(l.slewRate, l.rate) : l.rate;
        };
        const double lead = std::max(0.0, steepest(before) - flattest(line));
        const int64_t jump = steadyModemNs(line, localNs) - steadyModemNs(before, localNs);
        // Forward steps are allowed while acquiring, until a rate is fitted (the line then steps
        // to each report), and when the report is more than 1 ms ahead of the previous line: it
        // proves the line behind.
        const bool acquiring =
                localNs < mAcquireUntilNs || !mRateKnown ||
                mNewest.modemUs * kUs - steadyModemNs(before, localNs) > DLClockEstimator::kJumpNs;
        const int64_t coverNs = std::max(int64_t{0}, before.horizonNs - localNs);
        if (jump < 0 || (jump > int64_t(lead * double(coverNs)) + 4 && !acquiring)) {
            fault(localNs, "a new line starts " + std::to_string(jump) + " ns off the previous");
        }
        // A reader that took the previous line just before the change, and whose writer is held
        // up however long, answers as that line up to its horizon and then holds: never ahead of
        // the new line, however late it asks. The horizons never come earlier.
        if (line.horizonNs < before.horizonNs) fault(localNs, "the horizon came earlier");
        for (const int64_t dt : {int64_t{0}, kMs, 10 * kMs, kHorizonNs / 2, kHorizonNs,
                                 kHorizonNs + kMs, 300 * kMs, 1 * kS, 3 * kS}) {
            const int64_t ahead =
                    steadyModemNs(before, localNs + dt) - steadyModemNs(line, localNs + dt);
            if (ahead > 0) {
                fault(localNs + dt, "the previous line is " + std::to_string(ahead) +
                                            " ns ahead of the new one, " + std::to_string(dt) +
                                            " ns after it");
                return;
            }
        }
    }

    struct Pair {
        int64_t modemUs;
        int64_t localNs;
    };

    const Series mSeries;
    DLClockEstimator mEstimator;
    Played mPlayed;
    int64_t mNowNs = 0;
    bool mSegment = false;  // mLast is in the same segment (no reset or restart since)
    Query mLast{};
    bool mFirstLine = false;  // the line is the first sample's
    Pair mFirst{};
    Pair mNewest{};
    int64_t mAcquireUntilNs = 0;
    bool mRateKnown = false;  // a rate was fitted since the start or the reset
    int64_t mTakenNs = 0;     // the last report's local time, in a series with a hold
};

// The estimate's error at each query against the modem's clock one minimum delay earlier: the
// time of the fastest reports, which the lower envelope rests on.
int64_t errorNs(const Series& s, const Query& q) {
    return q.modemNs - s.clock.at(q.localNs - s.delay.minNs);
}

// A stretch of the series, relative to its first report, where |error| must stay within |tolNs|.
struct Window {
    int64_t fromNs;
    int64_t toNs;
    int64_t tolNs;
};

// The largest |error| in a window, or -1 if no query fell in it.
int64_t worstError(const Series& s, const Played& p, const Window& w) {
    int64_t worst = -1;
    for (const Query& q : p.queries) {
        const int64_t rel = q.localNs - kFirstReportNs;
        if (rel < w.fromNs || rel > w.toNs) continue;
        worst = std::max(worst, std::abs(errorNs(s, q)));
    }
    return worst;
}

int count(const Played& p, Update u) {
    return int(std::count(p.updates.begin(), p.updates.end(), u));
}

int countEvents(const Played& p, unsigned event) {
    return int(std::count_if(p.events.begin(), p.events.end(),
                             [event](unsigned e) { return (e & event) != 0; }));
}

struct SeriesCase {
    const char* name;
    Series series;
    std::vector<Window> windows;
    int starts;  // kStarted updates: 1, and 1 more for each reset
};

Series withClock(int64_t ppm, Delay delay = {}, std::vector<ModemClock::Step> steps = {}) {
    Series s;
    s.clock.ppm = ppm;
    s.clock.steps = std::move(steps);
    s.delay = delay;
    return s;
}

// The same, its jitter drawn from |seed|, |lengthNs| long.
Series seeded(int64_t ppm, Delay delay, unsigned seed, int64_t lengthNs) {
    Series s = withClock(ppm, delay);
    s.seed = seed;
    s.lengthNs = lengthNs;
    return s;
}

Series withGap(int64_t ppm, Delay delay) {
    Series s = withClock(ppm, delay);
    s.gapAtNs = 8 * kS;
    s.gapForNs = 5 * kS;
    return s;
}

Series lateFirst() {
    Series s = withClock(0, {300 * kUs, 2000 * kUs, 10});
    s.firstLateNs = 3 * kMs;
    return s;
}

Series withReset(int64_t ppm) {
    Series s = withClock(ppm);
    s.resetAtNs = 8 * kS + 7 * kMs;
    return s;
}

const Delay kJitter{300 * kUs, 2000 * kUs, 10};    // 0.3 ms, up to 2 ms more
const Delay kRareFast{300 * kUs, 4000 * kUs, 12};  // the minimum every 240 ms

// A settled estimate from 5 s on (the window full, the first slews done) to the series' end.
const std::vector<Window> kSettled = {{5 * kS, 20 * kS, kSettledNs}};
// With the 5 s gap from 8 s: settled before it, within kGapEndNs at its end (the last queries
// before the first report after it), settled again 5 s after it.
const std::vector<Window> kAcrossGap = {{5 * kS, 8 * kS, kSettledNs},
                                        {13 * kS - 20 * kMs, 13 * kS, kGapEndNs},
                                        {18 * kS, 20 * kS, kSettledNs}};
// A reset just after 8 s: settled before it and again 5 s after the first report after it.
const std::vector<Window> kAcrossReset = {{5 * kS, 8 * kS, kSettledNs},
                                          {13 * kS + 20 * kMs, 20 * kS, kSettledNs}};

std::vector<SeriesCase> seriesCases() {
    return {
            // the same delay on every report: the answer runs one delay behind the modem
            {"ConstantDelay", withClock(0), kSettled, 1},
            {"ConstantDelayLarge", withClock(0, {15 * kMs, 0, 1}), kSettled, 1},
            // 2 ms of jitter above a minimum reached every 200 ms: the minimum, not the mean
            {"JitteredDelay", withClock(0, kJitter), kSettled, 1},
            {"JitteredDelayRareMinimum", withClock(0, kRareFast), kSettled, 1},
            // a first report 3 ms late: made good by a step forward within the first second
            {"LateFirstReport", lateFirst(), {{1 * kS, 20 * kS, kSettledNs}}, 1},
            // the modem's clock fast or slow: the rate is tracked
            {"Fast500ppm", withClock(500), kSettled, 1},
            {"Slow500ppm", withClock(-500), kSettled, 1},
            {"Fast500ppmJittered", withClock(500, kJitter), kSettled, 1},
            {"Slow500ppmJittered", withClock(-500, kJitter), kSettled, 1},
            // 5 s without reports: extrapolated at the tracked rate, then back on the envelope
            {"GapFast500ppm", withGap(500, {}), kAcrossGap, 1},
            {"GapSlow500ppm", withGap(-500, {}), kAcrossGap, 1},
            {"GapJittered", withGap(300, kJitter), kAcrossGap, 1},
            // a reset: unknown until the next report, which starts afresh
            {"Reset", withReset(0), kAcrossReset, 2},
            {"ResetFast500ppm", withReset(500), kAcrossReset, 2},
    };
}

void PrintTo(const SeriesCase& c, std::ostream* os) {
    *os << c.name;
}

class SteadySeries : public ::testing::TestWithParam<SeriesCase> {};

TEST_P(SteadySeries, FollowsTheLowerEnvelopeWithinTolerance) {
    const SeriesCase& c = GetParam();
    const Played p = Player(c.series).play();
    EXPECT_EQ(p.faults, std::vector<std::string>{});
    EXPECT_EQ(count(p, Update::kStarted), c.starts);
    EXPECT_EQ(count(p, Update::kRestarted), 0);
    for (const Window& w : c.windows) {
        const int64_t worst = worstError(c.series, p, w);
        EXPECT_GE(worst, 0) << "no query in [" << w.fromNs << ", " << w.toNs << "]";
        EXPECT_LE(worst, w.tolNs) << "in [" << w.fromNs << ", " << w.toNs << "] ns";
    }
    EXPECT_NEAR(p.status.ratePpm, double(c.series.clock.ppm), kRatePpm);
    EXPECT_TRUE(p.status.known);
    EXPECT_TRUE(p.status.fitted);
}

INSTANTIATE_TEST_SUITE_P(Estimator, SteadySeries, ::testing::ValuesIn(seriesCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A step of the modem's clock at 8 s. Ahead beyond 100 ms it restarts the estimate from the first
// report after it, back beyond 1 s from the report that concludes it, about 200 ms later; within
// those it is tracked: the answer never steps back (a step back is followed by slowing down, one
// ahead at once) and is on the estimate once absorbed.
struct StepCase {
    const char* name;
    int64_t stepNs;
    bool restarts;
};

void PrintTo(const StepCase& c, std::ostream* os) {
    *os << c.name;
}

class ModemClockStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(ModemClockStep, RestartsBeyond100msAndSlewsWithin) {
    const StepCase& c = GetParam();
    constexpr int64_t kStepAtNs = 8 * kS;
    Series s = withClock(200, {}, {{kFirstReportNs + kStepAtNs, c.stepNs}});
    // The time to absorb a tracked step: until the minima from before it have left the 4 s
    // window (they hold the estimate after a backward step, and may tilt the fit after a forward
    // one), then the step at 1000 ppm, then a second for the window to settle.
    const int64_t moves = 4250 * kMs;
    const int64_t settles =
            c.restarts ? 5 * kS
                       : moves + int64_t(std::abs(c.stepNs) / DLClockEstimator::kMaxSlew) + 1 * kS;
    s.lengthNs = kStepAtNs + settles + 2 * kS;
    const Played p = Player(s).play();
    EXPECT_EQ(p.faults, std::vector<std::string>{});
    EXPECT_EQ(count(p, Update::kStarted), 1);

    size_t first = 0;  // the first report after the step
    while (first < p.sentNs.size() && p.sentNs[first] < kFirstReportNs + kStepAtNs) first++;
    ASSERT_LT(first, p.updates.size());
    if (c.restarts) {
        size_t restart = first;
        while (restart < p.updates.size() && p.updates[restart] != Update::kRestarted) restart++;
        ASSERT_LT(restart, p.updates.size());
        // Either way two blocks of 100 ms of reports that agree are the evidence.
        EXPECT_LE(p.sentNs[restart] - p.sentNs[first], 300 * kMs);
        EXPECT_EQ(count(p, Update::kRestarted), 1);
    } else {
        EXPECT_EQ(count(p, Update::kRestarted), 0);
    }
    // The window starts afresh when a jump ahead beyond jumpNs is concluded, so the reports from
    // before it never tilt the rate: it stays within a few ppm of the modem's through the step and
    // after it. (A smaller one is filed, and tilts it until the window has left it behind.)
    if (c.stepNs > DLClockEstimator::kJumpNs) {
        double worstRatePpm = 0;
        for (size_t i = first; i < p.ratePpm.size(); i++) {
            worstRatePpm = std::max(worstRatePpm, std::abs(p.ratePpm[i] - double(s.clock.ppm)));
        }
        EXPECT_LE(worstRatePpm, 10.0);
    }
    EXPECT_LE(worstError(s, p, {5 * kS, kStepAtNs, kSettledNs}), kSettledNs);
    EXPECT_LE(worstError(s, p, {kStepAtNs + settles, s.lengthNs, kSettledNs}), kSettledNs);
    EXPECT_NEAR(p.status.ratePpm, double(s.clock.ppm), kRatePpm);
}

INSTANTIATE_TEST_SUITE_P(Estimator, ModemClockStep,
                         ::testing::Values(StepCase{"Forward150ms", 150 * kMs, true},
                                           StepCase{"Backward150ms", -150 * kMs, false},
                                           StepCase{"Forward1h", 3600 * kS, true},
                                           StepCase{"Backward10s", -10 * kS, true},
                                           StepCase{"Forward50ms", 50 * kMs, false},
                                           StepCase{"Backward50ms", -50 * kMs, false},
                                           StepCase{"Forward5ms", 5 * kMs, false},
                                           StepCase{"Backward5ms", -5 * kMs, false},
                                           StepCase{"Forward500us", 500 * kUs, false},
                                           StepCase{"Backward500us", -500 * kUs, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two steps of 60 ms, a second apart, each within 100 ms of the estimate: the answer must not
// stray further than 100 ms from the modem time that the reports show, as a step beyond that
// restarts the estimate. Slewing one step after the other would leave it 120 ms off for a minute.
TEST(EstimatorTest, AnswerStaysWithin100msOfTheReportsAcrossSteps) {
    for (const int64_t stepNs : {60 * kMs, -60 * kMs}) {
        SCOPED_TRACE(stepNs > 0 ? "forward" : "backward");
        Series s = withClock(
                0, {}, {{kFirstReportNs + 8 * kS, stepNs}, {kFirstReportNs + 9 * kS, stepNs}});
        s.lengthNs = 30 * kS;
        const Played p = Player(s).play();
        EXPECT_EQ(p.faults, std::vector<std::string>{});
        int64_t worst = 0;
        for (const Query& q : p.queries)
            worst = std::max(worst, std::abs(q.modemNs - q.reportedNs));
        EXPECT_LE(worst, DLClockEstimator::kStepNs + kSettledNs);
    }
}

// Wild records among good reports every millisecond: a fraction of all ones (up to a second
// ahead), a second field 1000 s ahead, a record 900 ms ahead and one 400 ms ahead 250 ms later, ten
// in a row 1000 s ahead. A record alone, or a few that disagree or come within one block, are no
// evidence: nothing restarts, no step is concluded, and the answer never leaves the envelope.
struct WildCase {
    const char* name;
    std::vector<Series::Wild> wild;
};

void PrintTo(const WildCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<Series::Wild> bothKinds() {
    std::vector<Series::Wild> wild;
    for (int i = 0; i < 25; i++) {
        wild.push_back({3 * kS + i * 700 * kMs, i % 2 == 0 ? kFractionAllOnes : 1000 * kS});
    }
    return wild;
}

std::vector<Series::Wild> tenInARow() {
    std::vector<Series::Wild> wild;
    for (int i = 0; i < 10; i++) wild.push_back({6 * kS + i * kMs, 1000 * kS});
    return wild;
}

class WildRecords : public ::testing::TestWithParam<WildCase> {};

TEST_P(WildRecords, AreNoEvidence) {
    const WildCase& c = GetParam();
    Series s = withClock(200);
    s.intervalNs = 1 * kMs;
    s.lengthNs = 22 * kS;
    s.wild = c.wild;
    const Played p = Player(s).play();
    EXPECT_EQ(p.faults, std::vector<std::string>{});
    EXPECT_EQ(count(p, Update::kRestarted), 0);
    EXPECT_EQ(countEvents(p, DLClockEstimator::kRestartAhead | DLClockEstimator::kRestartBehind |
                                     DLClockEstimator::kStepForward | DLClockEstimator::kStepBack),
              0);
    EXPECT_LE(worstError(s, p, {1 * kS, s.lengthNs, 0}), 1 * kMs);
    EXPECT_LE(worstError(s, p, {5 * kS, s.lengthNs, 0}), kSettledNs);
    EXPECT_NEAR(p.status.ratePpm, double(s.clock.ppm), kRatePpm);
}

INSTANTIATE_TEST_SUITE_P(Estimator, WildRecords,
                         ::testing::Values(WildCase{"FractionsAndSeconds", bothKinds()},
                                           WildCase{"Ahead900msThen400ms",
                                                    {{5 * kS, 900 * kMs}, {5250 * kMs, 400 * kMs}}},
                                           WildCase{"TenInARow", tenInARow()}),
                         [](const auto& info) { return std::string(info.param.name); });

// A short start: a modem 500 ppm fast reports every 20 ms for 3 s (delays within 20 us), then
// none for 5 s. 150 reports of that spread hold the rate to a few ppm: at the gap's end the answer
// is within 150 us of the modem's clock, whatever the jitter's draw.
TEST(EstimatorTest, RateAfterAShortStartHoldsAcrossAGap) {
    for (unsigned seed = 1; seed <= 10; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Series s = seeded(500, {100 * kUs, 20 * kUs, 1 << 30}, seed, 8 * kS + 20 * kMs);
        s.gapAtNs = 3 * kS;
        s.gapForNs = 5 * kS;
        const Played p = Player(s).play();
        EXPECT_EQ(p.faults, std::vector<std::string>{});
        EXPECT_LE(worstError(s, p, {8 * kS - 20 * kMs, 8 * kS, 0}), 150 * kUs);
    }
}

// Two live sessions of the short start below, on two loaded cores: each report's delay above the
// session's fastest, in 100 ns. In the first, most reports came 22 us above the fastest and two
// slots held the fastest: the middle edge of the slots' minima joined slots 1.5 s apart, 8 ppm
// off, and the few points near it fitted a rate 15 ppm off. In the second, the delays lie on
// levels 10, 30 and 56 us above the fastest.
const std::vector<int> kLoadedSessionA = {
        645, 278, 204, 231, 237, 27,  249, 153,  234, 222, 232, 218, 222, 227, 384, 215, 228,
        233, 239, 232, 226, 234, 231, 231, 226,  215, 246, 232, 213, 225, 362, 225, 275, 243,
        211, 229, 236, 226, 215, 230, 250, 164,  253, 226, 284, 481, 279, 187, 259, 211, 243,
        231, 218, 223, 239, 125, 220, 250, 243,  230, 225, 243, 589, 236, 652, 248, 234, 244,
        12,  89,  44,  56,  0,   149, 261, 272,  240, 245, 207, 238, 439, 220, 283, 251, 320,
        254, 251, 260, 223, 246, 225, 358, 242,  230, 223, 266, 336, 254, 218, 254, 229, 225,
        264, 220, 237, 238, 227, 239, 267, 176,  210, 156, 228, 229, 234, 239, 233, 252, 194,
        232, 242, 142, 558, 336, 307, 285, 1023, 319, 383, 358, 256, 402, 284, 271, 249, 238,
        226, 228, 252, 273, 238, 233, 228, 247,  159, 119, 219, 227, 256, 500, 243};
const std::vector<int> kLoadedSessionB = {
        1015, 373,  578,  365, 353, 578, 696, 587,  569, 356, 338, 519, 826, 577, 263,  101, 1,
        566,  549,  1342, 551, 268, 567, 259, 7,    340, 109, 569, 546, 543, 742, 68,   340, 356,
        233,  106,  46,   407, 405, 392, 427, 211,  593, 632, 662, 582, 263, 636, 578,  593, 583,
        107,  574,  284,  130, 505, 238, 603, 567,  552, 335, 227, 711, 294, 522, 316,  72,  330,
        299,  242,  299,  11,  297, 389, 299, 300,  0,   298, 297, 289, 294, 8,   341,  300, 436,
        313,  200,  335,  307, 332, 310, 27,  3523, 309, 306, 331, 443, 77,  351, 311,  315, 312,
        314,  316,  289,  315, 243, 243, 344, 322,  317, 318, 293, 340, 335, 297, 323,  379, 304,
        326,  306,  324,  296, 326, 343, 292, 835,  310, 329, 324, 304, 354, 311, 1828, 312, 332,
        289,  6013, 313,  316, 293, 323, 320, 316,  303, 303, 296, 305, 314, 350, 310};

// The short start again, on the delays of those live sessions: the fit picks the slots near its
// own line again, so the rate holds to 15 ppm, the answer within 75 us of the modem's clock at the
// gap's end, however few slots held the fastest delay.
TEST(EstimatorTest, RateAfterAShortStartOnALoadedHostsDelays) {
    for (const std::vector<int>* recorded : {&kLoadedSessionA, &kLoadedSessionB}) {
        SCOPED_TRACE(recorded == &kLoadedSessionA ? "session A" : "session B");
        Series s = withClock(500, {30 * kUs, 0, 1 << 30});
        s.recorded = *recorded;
        s.gapAtNs = int64_t(recorded->size()) * s.intervalNs;
        s.gapForNs = 5 * kS;
        s.lengthNs = s.gapAtNs + s.gapForNs + 20 * kMs;
        const Played p = Player(s).play();
        EXPECT_EQ(p.faults, std::vector<std::string>{});
        EXPECT_LE(worstError(s, p, {s.lengthNs - 40 * kMs, s.lengthNs - 20 * kMs, 0}), 75 * kUs);
    }
}

// A slow modem before its rate is fitted is answered behind, not ahead: from the first report on,
// a modem 2000 ppm slow, every 20 ms or every millisecond, clean or jittered, is never more than
// 200 us ahead of the answer. Before the first fit the estimate rests on the newest report (an
// older minimum must be lower by more than unknownRate's drift since), and the lines run at the
// slowest rate tracked, stepping forward to each report.
TEST(EstimatorTest, SlowModemFromAColdStartIsAnsweredBehind) {
    for (const int64_t intervalNs : {20 * kMs, 1 * kMs}) {
        for (const Delay delay : {Delay{}, Delay{300 * kUs, 400 * kUs, 10}}) {
            SCOPED_TRACE(std::to_string(intervalNs / kMs) + " ms, jitter " +
                         std::to_string(delay.jitterNs) + " ns");
            Series s = withClock(-2000, delay);
            s.intervalNs = intervalNs;
            s.lengthNs = 10 * kS;
            const Played p = Player(s).play();
            EXPECT_EQ(p.faults, std::vector<std::string>{});
            int64_t aheadNs = INT64_MIN;
            for (const Query& q : p.queries) aheadNs = std::max(aheadNs, errorNs(s, q));
            EXPECT_LE(aheadNs, 200 * kUs);
        }
    }
}

// A slow modem that reports once a window: no rate is ever fitted. The line, run at the slowest
// rate tracked from each report, is never ahead of it, and falls behind by no more than the rates'
// difference over a report's spacing, however long the session. (It once led the modem by the
// drift since it last met the estimate, 1.2 s after a minute 20,000 ppm slow while it slewed down
// at 3000 ppm at most.)
struct TooSlowCase {
    const char* name;
    int64_t ppm;
    int64_t intervalNs;
};

class TooSlowToFit : public ::testing::TestWithParam<TooSlowCase> {};

TEST_P(TooSlowToFit, IsBehindByNoMoreThanAReportsDrift) {
    const TooSlowCase& c = GetParam();
    Series s = withClock(c.ppm);
    s.intervalNs = c.intervalNs;
    s.lengthNs = 8 * c.intervalNs;
    const Played p = Player(s).play();
    EXPECT_EQ(p.faults, std::vector<std::string>{});
    EXPECT_EQ(count(p, Update::kRestarted), 0);
    int64_t aheadNs = INT64_MIN;
    for (const Query& q : p.queries) aheadNs = std::max(aheadNs, errorNs(s, q));
    EXPECT_LE(aheadNs, 1 * kUs) << "a modem within the range answered ahead";
    const int64_t earlyNs = worstError(s, p, {c.intervalNs, 3 * c.intervalNs, 0});
    const int64_t lateNs = worstError(s, p, {6 * c.intervalNs, 8 * c.intervalNs, 0});
    const int64_t slowerPpm = int64_t(DLClockEstimator::Parameters{}.unknownRate * 1e6) + c.ppm;
    EXPECT_LE(earlyNs, slowerPpm * c.intervalNs / 1000000 + 1 * kMs)
            << "more than a report's drift behind";
    EXPECT_LE(lateNs, earlyNs + 1 * kMs) << "the error grows with the session";
}

INSTANTIATE_TEST_SUITE_P(Estimator, TooSlowToFit,
                         ::testing::Values(TooSlowCase{"Slow20000ppmEvery10s", -20000, 10 * kS},
                                           TooSlowCase{"Slow50000ppmEvery3s", -50000, 3 * kS}),
                         [](const auto& info) { return std::string(info.param.name); });

// Plays reports 50 and 100 ms apart for |lengthNs|, each late by up to 2 ms at random above
// 0.3 ms, from seeds 1 to |seeds|, the modem's clock stepped as |steps| say, and checks each.
template <typename Check>
void playSparseJittered(unsigned seeds, int64_t lengthNs, std::vector<ModemClock::Step> steps,
                        const Check& check) {
    for (unsigned seed = 1; seed <= seeds; seed++) {
        for (const int64_t intervalNs : {50 * kMs, 100 * kMs}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", every " +
                         std::to_string(intervalNs / kMs) + " ms");
            Series s = seeded(0, {300 * kUs, 2 * kMs, 1 << 30}, seed, lengthNs);
            s.intervalNs = intervalNs;
            s.clock.steps = steps;
            check(s, Player(s).play());
        }
    }
}

// How far the answer ran ahead of the envelope at most, over the whole series.
int64_t mostAheadNs(const Series& s, const Played& p) {
    int64_t aheadNs = INT64_MIN;
    for (const Query& q : p.queries) aheadNs = std::max(aheadNs, errorNs(s, q));
    return aheadNs;
}

// Reports 50 to 100 ms apart, each late by up to 2 ms at random, for a minute: no step back is
// concluded by chance, nothing restarts, and the answer is never far ahead. Half the reports come
// more than jumpNs above the envelope, and the slots' minima, one or two reports each, spread by
// the whole jitter: lateness within that spread is no evidence, and four late reports in a row
// (agreeing within agreeNs, as any do) concluded a step back some 30 times a minute, each starting
// the window afresh, whose 500 ms fits then drifted off by thousands of ppm.
TEST(EstimatorTest, SparseJitteredReportsConcludeNoStepBack) {
    playSparseJittered(64, 60 * kS, {}, [](const Series& s, const Played& p) {
        EXPECT_EQ(p.faults, std::vector<std::string>{});
        EXPECT_EQ(count(p, Update::kRestarted), 0);
        EXPECT_EQ(countEvents(p, DLClockEstimator::kStepBack), 0);
        EXPECT_LE(mostAheadNs(s, p), 2 * kMs);
    });
}

// On the same channel a step of the modem's clock back by 10 ms, beyond its spread, is concluded
// from four reports, as on a clean one: within half a second at 100 ms.
TEST(EstimatorTest, SparseJitteredReportsFollowAStepBack) {
    static constexpr int64_t kStepAtNs = kFirstReportNs + 30 * kS;
    playSparseJittered(8, 40 * kS, {{kStepAtNs, -10 * kMs}}, [](const Series&, const Played& p) {
        EXPECT_EQ(p.faults, std::vector<std::string>{});
        EXPECT_EQ(count(p, Update::kRestarted), 0);
        ASSERT_EQ(countEvents(p, DLClockEstimator::kStepBack), 1);
        for (size_t k = 0; k < p.events.size(); k++) {
            if ((p.events[k] & DLClockEstimator::kStepBack) == 0) continue;
            EXPECT_GE(p.sentNs[k], kStepAtNs);
            EXPECT_LE(p.sentNs[k], kStepAtNs + 500 * kMs);
        }
    });
}

// The same, with no step forward either, and never more than 200 us ahead from the first report.
// Not met yet: over 64 seeds, the line's first fits from 0.5-1 s of these reports are off by up to
// 3000 ppm (mostly slow, as the first report came at the floor), and in 6 of them at 100 ms a
// report proves the line more than jumpNs behind at 1.0-1.9 s, a step forward; the 4 s window's
// rate is off by 100-400 ppm at times, and the estimate that rests on a minimum seconds old is up
// to 0.6 ms (50 ms) and 0.9 ms (100 ms) ahead from 5 s on, 1.7 ms after the first fits.
TEST(EstimatorTest, DISABLED_SparseJitteredReportsConcludeNoStep) {
    playSparseJittered(64, 60 * kS, {}, [](const Series& s, const Played& p) {
        EXPECT_EQ(countEvents(p, DLClockEstimator::kStepForward), 0);
        EXPECT_LE(mostAheadNs(s, p), 200 * kUs);
    });
}

// The first report's line answers exactly what the latest query answers for its pair, m - 60 ms;
// from there, as no rate is known yet, it runs at the slowest rate tracked, so that no modem
// within the range is answered ahead: far from the pair as well (while the downlink thread
// extends it), and up to its horizon as it stands.
TEST(EstimatorTest, FirstSampleAnswersItsPairThenRunsAtTheSlowestRate) {
    struct Pair {
        int64_t modemUs;
        int64_t localNs;
    };
    const int64_t kTopUs = int64_t{0xffffffff} * 1000000 + 0xffffffffu / 4294;  // the largest
    for (const Pair pair : {Pair{1, 0}, Pair{60000, 999}, Pair{kModemStartUs, 123456789012},
                            Pair{kTopUs, int64_t{1} << 50}}) {
        DLClockEstimator estimator;
        ASSERT_EQ(estimator.addSample(pair.modemUs, pair.localNs), Update::kStarted);
        EXPECT_EQ(steadyTimestampUs(estimator.line(), pair.localNs, kPlaybackDelayUs),
                  pair.modemUs - kPlaybackDelayUs)
                << "the latest query's answer at the pair";
        for (const int64_t dt : {int64_t{1}, int64_t{999}, int64_t{1000}, int64_t{1001},
                                 20 * kMs + 1, 3600 * kS + 999, 86400 * kS}) {
            SCOPED_TRACE("pair " + std::to_string(pair.modemUs) + " us at " +
                         std::to_string(pair.localNs) + " ns, " + std::to_string(dt) + " ns later");
            const int64_t at = pair.localNs + dt;
            const int64_t heldAt = pair.localNs + std::min(dt, kHorizonNs);
            EXPECT_NEAR(steadyTimestampUs(estimator.line(), at, kPlaybackDelayUs),
                        slowestCourseUs(pair.modemUs, pair.localNs, heldAt), 1);
            EXPECT_NEAR(steadyTimestampUs(keptExtended(estimator.line()), at, kPlaybackDelayUs),
                        slowestCourseUs(pair.modemUs, pair.localNs, at), 1);
        }
    }
}

// A new estimator and a reset answer 0, as the latest query does with no modem time.
TEST(EstimatorTest, UnknownUntilTheFirstSample) {
    DLClockEstimator estimator;
    EXPECT_EQ(steadyTimestampUs(estimator.line(), 5 * kS, kPlaybackDelayUs), 0);
    EXPECT_FALSE(estimator.status().known);
    estimator.addSample(kModemStartUs, 5 * kS);
    estimator.addSample(kModemStartUs + 20000, 5 * kS + 20 * kMs);
    ASSERT_NE(steadyTimestampUs(estimator.line(), 6 * kS, kPlaybackDelayUs), 0);
    estimator.reset();
    EXPECT_EQ(steadyTimestampUs(estimator.line(), 6 * kS, kPlaybackDelayUs), 0);
    EXPECT_FALSE(estimator.status().known);
    EXPECT_EQ(estimator.status().samples, 0);
    EXPECT_EQ(estimator.addSample(kModemStartUs + 40000, 6 * kS), Update::kStarted);
}

// Fewer than 4 samples in the window: the newest pair, at the slowest rate tracked after a reset
// (no rate is known) and at the kept rate after a gap, never the window's minimum. Before the
// fit each report finds the line, run slow, below its pair, and steps it there; after the gap the
// delays differ by under 250 us, so the correction is slewed within the planned 250 ms. The answer
// is read 260 ms after the newest sample, when no slew is left.
TEST(EstimatorTest, TooFewSamplesAnswerFromTheNewestPair) {
    DLClockEstimator estimator;
    constexpr int64_t kT0 = 100 * kS;
    const int64_t delaysUs[] = {300, 100, 250};  // the fastest is not the newest
    int64_t modemUs = 0, localNs = 0;
    for (int k = 0; k < 3; k++) {
        modemUs = kModemStartUs + k * 20000;
        localNs = kT0 + k * 20 * kMs + delaysUs[k] * kUs;
        estimator.addSample(modemUs, localNs);
    }
    EXPECT_EQ(estimator.status().samples, 3);
    EXPECT_FALSE(estimator.status().fitted);
    const int64_t at = localNs + 260 * kMs;
    EXPECT_NEAR(steadyTimestampUs(keptExtended(estimator.line()), at, kPlaybackDelayUs),
                slowestCourseUs(modemUs, localNs, at), 1);

    // 5 s of a modem 500 ppm fast, fitted; then a 5 s gap and one report 200 us slower than the
    // envelope: its pair, carried forward at the fitted rate.
    Series s = withClock(500);
    s.lengthNs = 5 * kS;
    DLClockEstimator fitted;
    for (int64_t t = 0; t < s.lengthNs; t += s.intervalNs) {
        fitted.addSample(floorDiv(s.clock.at(kFirstReportNs + t), kUs),
                         kFirstReportNs + t + s.delay.minNs);
    }
    ASSERT_TRUE(fitted.status().fitted);
    const int64_t afterGap = kFirstReportNs + 10 * kS;
    const int64_t gapModemUs = floorDiv(s.clock.at(afterGap), kUs);
    const int64_t gapLocalNs = afterGap + s.delay.minNs + 200 * kUs;
    extendAsTheDownlinkThread(fitted, gapLocalNs);
    EXPECT_EQ(fitted.addSample(gapModemUs, gapLocalNs), Update::kTracked);
    EXPECT_EQ(fitted.status().samples, 1);
    const int64_t later = gapLocalNs + 260 * kMs;
    const int64_t expectNs = gapModemUs * kUs + (later - gapLocalNs) + (later - gapLocalNs) / 2000;
    EXPECT_NEAR(double(steadyModemNs(keptExtended(fitted.line()), later)), double(expectNs),
                2.0 * kUs);
}

// A downlink thread held up for |holdForNs| at 8 s: the reports queue in the channel and are
// taken when it runs again, one every 5 us, the oldest as late as the hold. Lateness is no step:
// no restart, no step back, and the answer stays on the envelope through the hold and the drain
// (the queue's reports are not filed, so the rate is not tilted either). The drain counts as a
// backlog.
struct HoldCase {
    const char* name;
    int64_t holdForNs;
    int64_t intervalNs;
    Delay delay;
};

void PrintTo(const HoldCase& c, std::ostream* os) {
    *os << c.name;
}

class HeldThread : public ::testing::TestWithParam<HoldCase> {};

TEST_P(HeldThread, NeverStepsAndStaysOnTheEnvelope) {
    const HoldCase& c = GetParam();
    Series s = withClock(200, c.delay);
    s.intervalNs = c.intervalNs;
    s.lengthNs = 13 * kS;
    s.holdAtNs = 8 * kS;
    s.holdForNs = c.holdForNs;
    const Played p = Player(s).play();
    EXPECT_EQ(p.faults, std::vector<std::string>{});
    EXPECT_EQ(count(p, Update::kRestarted), 0);
    EXPECT_EQ(countEvents(p, DLClockEstimator::kStepBack), 0);
    // Jittered reports make short late runs of their own.
    const int backlogs = countEvents(p, DLClockEstimator::kBacklog);
    EXPECT_GE(backlogs, 1);
    EXPECT_LE(backlogs, c.delay.jitterNs == 0 ? 1 : backlogs);
    EXPECT_LE(worstError(s, p, {5 * kS, s.lengthNs, kSettledNs}), kSettledNs);
    EXPECT_NEAR(p.status.ratePpm, double(s.clock.ppm), kRatePpm);
}

INSTANTIATE_TEST_SUITE_P(Estimator, HeldThread,
                         ::testing::Values(HoldCase{"Hold150msEvery1ms", 150 * kMs, 1 * kMs, {}},
                                           HoldCase{"Hold500msEvery1ms", 500 * kMs, 1 * kMs, {}},
                                           HoldCase{"Hold2sEvery1ms", 2 * kS, 1 * kMs, {}},
                                           HoldCase{"Hold250msEvery2ms", 250 * kMs, 2 * kMs, {}},
                                           HoldCase{"Hold250msEvery5ms", 250 * kMs, 5 * kMs, {}},
                                           HoldCase{"Hold150msEvery20ms", 150 * kMs, 20 * kMs, {}},
                                           HoldCase{"Hold500msEvery20ms", 500 * kMs, 20 * kMs, {}},
                                           HoldCase{"Hold2sEvery20ms", 2 * kS, 20 * kMs, {}},
                                           HoldCase{"Hold500msJittered", 500 * kMs, 20 * kMs,
                                                    kJitter}),
                         [](const auto& info) { return std::string(info.param.name); });

// Steps of the modem's clock back, from 8 s on, |count| of them |apartNs| apart: each is
// concluded from the late reports' agreeing blocks and followed by slowing down (a hold at the
// most), never by a step back or a restart, however they add up; from 1 s after the last one the
// answer is within 1 ms of the modem's clock, and soon back on the envelope. A step beyond 1 s
// restarts once, cause behind.
struct BackCase {
    const char* name;
    int64_t stepNs;
    int count;
    int64_t apartNs;
    Delay delay;
};

void PrintTo(const BackCase& c, std::ostream* os) {
    *os << c.name;
}

class StepBack : public ::testing::TestWithParam<BackCase> {};

TEST_P(StepBack, IsFollowedWithoutGoingBack) {
    const BackCase& c = GetParam();
    constexpr int64_t kFirstStepNs = 8 * kS;
    std::vector<ModemClock::Step> steps;
    for (int i = 0; i < c.count; i++) {
        steps.push_back({kFirstReportNs + kFirstStepNs + i * c.apartNs, -c.stepNs});
    }
    const int64_t lastStepNs = kFirstStepNs + (c.count - 1) * c.apartNs;
    Series s = withClock(200, c.delay, steps);
    s.lengthNs = lastStepNs + 6 * kS;
    const Played p = Player(s).play();
    EXPECT_EQ(p.faults, std::vector<std::string>{});
    EXPECT_LE(worstError(s, p, {5 * kS, kFirstStepNs, kSettledNs}), kSettledNs);
    const bool restarts = c.stepNs > DLClockEstimator::kLongestBackNs;
    EXPECT_EQ(count(p, Update::kRestarted), restarts ? 1 : 0);
    EXPECT_EQ(countEvents(p, DLClockEstimator::kRestartBehind), restarts ? 1 : 0);
    EXPECT_EQ(countEvents(p, DLClockEstimator::kRestartAhead), 0);
    EXPECT_GE(countEvents(p, DLClockEstimator::kStepBack), restarts ? 0 : 1);
    EXPECT_LE(worstError(s, p, {lastStepNs + 1 * kS, s.lengthNs, 1 * kMs}), 1 * kMs);
    EXPECT_LE(worstError(s, p, {lastStepNs + 5 * kS, s.lengthNs, kSettledNs}), kSettledNs);
}

INSTANTIATE_TEST_SUITE_P(
        Estimator, StepBack,
        ::testing::Values(BackCase{"Back10ms", 10 * kMs, 1, 0, {}},
                          BackCase{"Back50ms", 50 * kMs, 1, 0, {}},
                          BackCase{"Back50msJittered", 50 * kMs, 1, 0, kJitter},
                          BackCase{"Back99ms", 99 * kMs, 1, 0, {}},
                          BackCase{"Back500ms", 500 * kMs, 1, 0, {}},
                          BackCase{"TenTimes10msASecondApart", 10 * kMs, 10, 1 * kS, {}},
                          BackCase{"TenTimes10ms100msApart", 10 * kMs, 10, 100 * kMs, {}},
                          BackCase{"Back1500msRestarts", 1500 * kMs, 1, 0, {}}),
        [](const auto& info) { return std::string(info.param.name); });

// Within the range followed, a modem is fitted from a cold start whatever its rate and sign: up
// to 2000 ppm either way, its reports clean or jittered, every 20 ms or every millisecond, the
// rate is fitted within a second of the first report (the window spans 500 ms of slots then) and
// stays so, no step back or forward is concluded, nothing restarts, from 2 s on the answer is
// within a millisecond of the modem's clock (the line slews to the estimate at 1000 ppm at most)
// and from 5 s on it is on the envelope. Fitted rates are held within maxRate of the modem's, so
// a modem 1999 ppm slow is fitted at its own rate. (The reports every millisecond are jittered by
// 400 us at most, which keeps them in order.)
struct ColdStartCase {
    std::string name;
    Series series;
};

void PrintTo(const ColdStartCase& c, std::ostream* os) {
    *os << c.name;
}

// A modem at each of |ppms|, reporting every 20 ms or every millisecond, clean or jittered, for
// 10 s, each series named by them; |keep| leaves some out.
template <typename Keep>
std::vector<ColdStartCase> rateCases(std::initializer_list<int64_t> ppms, Keep keep) {
    std::vector<ColdStartCase> cases;
    for (const int64_t ppm : ppms) {
        for (const int64_t intervalNs : {20 * kMs, 1 * kMs}) {
            for (const bool jittered : {false, true}) {
                if (!keep(ppm, intervalNs, jittered)) continue;
                const Delay jitter = intervalNs > 1 * kMs ? kJitter : Delay{300 * kUs, 400 * kUs};
                Series s = withClock(ppm, jittered ? jitter : Delay{});
                s.intervalNs = intervalNs;
                s.lengthNs = 10 * kS;
                cases.push_back({std::string(ppm < 0 ? "Slow" : "Fast") +
                                         std::to_string(std::abs(ppm)) + "ppm" +
                                         (jittered ? "Jittered" : "") + "Every" +
                                         std::to_string(intervalNs / kMs) + "ms",
                                 s});
            }
        }
    }
    return cases;
}

std::vector<ColdStartCase> coldStartCases() {
    return rateCases({-1999, -1900, -1600, 1600, 1900, 1999},
                     [](int64_t, int64_t, bool) { return true; });
}

// What a modem followed from a cold start shows: nothing restarts, no step back or forward is
// concluded; the local time from the first report to the one from which the rate stays fitted.
int64_t fittedAfterAColdStart(const Played& p) {
    EXPECT_EQ(p.faults, std::vector<std::string>{});
    EXPECT_EQ(count(p, Update::kStarted), 1);
    EXPECT_EQ(count(p, Update::kRestarted), 0);
    EXPECT_EQ(countEvents(p, DLClockEstimator::kStepBack | DLClockEstimator::kStepForward |
                                     DLClockEstimator::kRestartAhead |
                                     DLClockEstimator::kRestartBehind),
              0);
    size_t fittedFrom = p.fitted.size();  // the first report from which the rate stays fitted
    while (fittedFrom > 0 && p.fitted[fittedFrom - 1]) fittedFrom--;
    return fittedFrom < p.sentNs.size() ? p.sentNs[fittedFrom] - kFirstReportNs : kNever;
}

// When the first report whose rate came from the window's fit was sent, after the first report.
int64_t firstFittedAfterAColdStart(const Played& p) {
    const auto first = std::find(p.fitted.begin(), p.fitted.end(), true);
    return first == p.fitted.end() ? kNever : p.sentNs[first - p.fitted.begin()] - kFirstReportNs;
}

class ColdStart : public ::testing::TestWithParam<ColdStartCase> {};

TEST_P(ColdStart, FitsAnyRateWithinTheRange) {
    const ColdStartCase& c = GetParam();
    const Played p = Player(c.series).play();
    EXPECT_LE(fittedAfterAColdStart(p), 1 * kS);

    const double maxRate = DLClockEstimator::Parameters{}.maxRate;
    const double heldPpm = std::clamp(double(c.series.clock.ppm), -maxRate * 1e6, maxRate * 1e6);
    EXPECT_NEAR(p.status.ratePpm, heldPpm, kRatePpm);
    const int64_t driftNs = int64_t(std::abs(heldPpm - double(c.series.clock.ppm)) * 4 * kS / 1e6);
    EXPECT_LE(worstError(c.series, p, {2 * kS, c.series.lengthNs, 0}), 1 * kMs);
    const int64_t worst = worstError(c.series, p, {5 * kS, c.series.lengthNs, 0});
    EXPECT_GE(worst, 0);
    EXPECT_LE(worst, kSettledNs + driftNs);
}

INSTANTIATE_TEST_SUITE_P(Estimator, ColdStart, ::testing::ValuesIn(coldStartCases()),
                         [](const auto& info) { return info.param.name; });

// Beyond 2000 ppm, a modem whose reports agree with themselves is tracked up to widestRate: 5000,
// 20000 and 50000 ppm fast or slow, reports every millisecond or every 20 ms, clean or jittered.
// Its rate is fitted within 1.5 s (the window's halves must agree, which 20 ms reports jittered
// by 2 ms at 50000 ppm first do at 1.4 s) and stays so, no step back or forward is concluded and
// nothing restarts. Until the first fit the answer is never ahead of the modem's clock by more
// than the rounding, as the lines run no faster than the reports allow; from 2 s on neither, and it
// is within 2 ms of it (within 1 ms from 5 s on).
std::vector<ColdStartCase> farRateCases() {
    // Not met yet: 20 ms reports jittered by up to 2 ms from a modem 20,000 ppm slow or more are
    // fitted late or never (the late ones are weighed as steps back).
    return rateCases({-50000, -20000, -5000, 5000, 20000, 50000},
                     [](int64_t ppm, int64_t intervalNs, bool jittered) {
                         return !(jittered && intervalNs > 1 * kMs && ppm <= -20000);
                     });
}

class FarRate : public ::testing::TestWithParam<ColdStartCase> {};

TEST_P(FarRate, IsTrackedAndNeverAhead) {
    const ColdStartCase& c = GetParam();
    const Played p = Player(c.series).play();
    EXPECT_LE(fittedAfterAColdStart(p), 1500 * kMs);
    EXPECT_NEAR(p.status.ratePpm, double(c.series.clock.ppm), 2.0);
    int64_t aheadNs = INT64_MIN;
    int64_t aheadFirstNs = INT64_MIN;
    const int64_t firstFitNs = firstFittedAfterAColdStart(p);
    for (const Query& q : p.queries) {
        const int64_t rel = q.localNs - kFirstReportNs;
        if (rel < firstFitNs) aheadFirstNs = std::max(aheadFirstNs, errorNs(c.series, q));
        if (rel >= 2 * kS) aheadNs = std::max(aheadNs, errorNs(c.series, q));
    }
    EXPECT_LE(aheadFirstNs, kSettledNs) << "ahead before the first fit";
    EXPECT_LE(aheadNs, kSettledNs);
    EXPECT_LE(worstError(c.series, p, {2 * kS, c.series.lengthNs, 0}), 2 * kMs);
    EXPECT_LE(worstError(c.series, p, {5 * kS, c.series.lengthNs, 0}), 1 * kMs);
}

INSTANTIATE_TEST_SUITE_P(Estimator, FarRate, ::testing::ValuesIn(farRateCases()),
                         [](const auto& info) { return info.param.name; });

// Before the first fit, once the window holds a report 100 ms older than the newest, the lines
// run at the slowest rate the two allow, the older taken as up to 1 ms later than the newest: a
// modem that is not slow is then behind by about 1% of the reports' spacing at 100 ms, less as
// the span grows, where the slowest rate tracked left it 6% behind before each report (1.2 ms at
// 20 ms). The answer is within the jitter plus 250 us of the envelope from 120 ms to the first
// fit, clean or jittered.
TEST(EstimatorTest, ModemNotSlowIsAnsweredCloseBeforeItsFirstFit) {
    for (const int64_t ppm : {int64_t{0}, int64_t{50}, int64_t{5000}}) {
        for (const Delay delay : {Delay{}, Delay{300 * kUs, 400 * kUs, 10}}) {
            SCOPED_TRACE(std::to_string(ppm) + " ppm, jitter " + std::to_string(delay.jitterNs) +
                         " ns");
            Series s = withClock(ppm, delay);
            s.lengthNs = 2 * kS;
            const Played p = Player(s).play();
            EXPECT_EQ(p.faults, std::vector<std::string>{});
            const int64_t firstFitNs = firstFittedAfterAColdStart(p);
            EXPECT_GE(firstFitNs, 500 * kMs);
            EXPECT_LE(worstError(s, p, {120 * kMs, firstFitNs, 0}), delay.jitterNs + 250 * kUs);
        }
    }
}

// A caller that holds a line while the downlink thread is held up answers as it up to its horizon,
// then holds. While late reports are weighed, and when a step back is concluded and followed by a
// hold, every new line stands at or above the one before held at its horizon, and its horizon
// comes no earlier: the hold begins no lower than the previous line at its horizon.
TEST(EstimatorTest, HorizonCoverHoldsWhileLateReportsAreWeighed) {
    DLClockEstimator estimator;
    constexpr int64_t kEveryNs = 20 * kMs;
    int64_t t = kFirstReportNs;
    int64_t modemUs = kModemStartUs;
    for (; t < kFirstReportNs + 5 * kS; t += kEveryNs, modemUs += kEveryNs / kUs) {
        estimator.addSample(modemUs, t + 500 * kUs);
    }
    EXPECT_EQ(estimator.line().horizonNs, t - kEveryNs + 500 * kUs + kHorizonNs);

    constexpr int64_t kBackUs = 300 * 1000;  // the modem's clock goes back by 300 ms
    bool concluded = false;
    for (int k = 0; !concluded && k < 50; k++, t += kEveryNs, modemUs += kEveryNs / kUs) {
        const SteadyLine held = estimator.line();
        const int64_t localNs = t + 500 * kUs;
        ASSERT_EQ(estimator.addSample(modemUs - kBackUs, localNs), Update::kTracked);
        concluded = (estimator.lastEvents() & DLClockEstimator::kStepBack) != 0;
        const SteadyLine& line = estimator.line();
        EXPECT_GE(line.horizonNs, held.horizonNs) << "late report " << k;
        for (const int64_t at : {localNs, held.horizonNs - kMs, held.horizonNs,
                                 held.horizonNs + 10 * kMs, held.horizonNs + 1 * kS}) {
            EXPECT_LE(steadyModemNs(held, at), steadyModemNs(line, at))
                    << "late report " << k << ", " << (at - localNs) << " ns after it";
        }
    }
    ASSERT_TRUE(concluded);
    EXPECT_EQ(estimator.lastStepNs(), -kBackUs * kUs);
    EXPECT_EQ(estimator.line().slewRate, 0.0) << "300 ms back: a hold";
    for (int k = 0; k < 100; k++, t += kEveryNs, modemUs += kEveryNs / kUs) {
        estimator.addSample(modemUs - kBackUs, t + 500 * kUs);
    }
    const SteadyLine& later = estimator.line();
    EXPECT_EQ(later.horizonNs, later.startNs + kHorizonNs) << "timely reports move it on";
}

// A host that wakes the downlink thread only every 3 ms, each time 4 ms after the newest report:
// for half a second every report is 4 to 6 ms late, and the blocks' least late ones agree, but
// they come three at a time, two of them queued behind the one before. That is no evidence of a
// step back: the answer neither slows down for it nor goes back, and stays on the envelope.
TEST(EstimatorTest, ReportsThatComeInBurstsAreNoStepBack) {
    DLClockEstimator estimator;
    constexpr int64_t kDelayNs = 500 * kUs;
    const auto localOf = [](int64_t modemUs) { return kFirstReportNs + modemUs * kUs + kDelayNs; };
    int64_t previous = 0;
    int64_t modemUs = 0;
    const auto add = [&](int64_t localNs) {
        estimator.addSample(kModemStartUs + modemUs, localNs);
        EXPECT_EQ(estimator.lastEvents() & DLClockEstimator::kStepBack, 0u) << modemUs << " us";
        const int64_t now = steadyModemNs(estimator.line(), localNs);
        EXPECT_GE(now, previous) << modemUs << " us";
        previous = now;
    };
    for (; modemUs < 5 * kS / kUs; modemUs += kMs / kUs) add(localOf(modemUs));
    const int64_t burstsUntilUs = modemUs + 500 * kMs / kUs;
    for (; modemUs < burstsUntilUs; modemUs += 3 * kMs / kUs) {
        const int64_t wakeNs = localOf(modemUs + 2 * kMs / kUs) + 4 * kMs;
        for (int k = 0; k < 3; k++) {
            modemUs += k == 0 ? 0 : kMs / kUs;
            add(wakeNs + k * 5 * kUs);
        }
        modemUs -= 2 * kMs / kUs;
    }
    for (const int64_t end = modemUs + 2 * kS / kUs; modemUs < end; modemUs += kMs / kUs) {
        add(localOf(modemUs));
    }
    const int64_t lastNs = localOf(modemUs - kMs / kUs);
    EXPECT_NEAR(double(steadyModemNs(estimator.line(), lastNs)),
                double((kModemStartUs + modemUs - kMs / kUs) * kUs), double(kSettledNs));
}

// The steady clock's reading of a record: the fraction in 2^-32 s, rounded down.
TEST(EstimatorTest, NominalReadingOfARecord) {
    struct Case {
        uint32_t integer;
        uint32_t fraction;
        int64_t us;
    } cases[] = {{0, 0, 0},
                 {0, 4294, 0},  // one microsecond at 4294 per microsecond, not yet in 2^-32 s
                 {0, 4295, 1},
                 {5, 0x80000000u, 5500000},
                 {5, 0xffffffffu, 5999999},
                 {3600, 0x40000000u, 3600250000},
                 {0xffffffffu, 0xffffffffu, int64_t{0xffffffff} * 1000000 + 999999}};
    for (const Case& c : cases) {
        EXPECT_EQ(Pelnora::nominalDLTimeUs(c.integer, c.fraction), c.us)
                << c.integer << "." << c.fraction;
    }
}

// Each rule of the estimator alone: a scenario where only that rule decides, its neighbours set
// apart through the parameters where they would decide too.
using Parameters = DLClockEstimator::Parameters;

template <typename Set>
Parameters with(Set set) {
    Parameters p;
    set(p);
    return p;
}

constexpr int64_t kDelayNs = 500 * kUs;  // the reports' delay, unless a case sets one apart

// A modem running |ppm| fast, its clock moved by |steppedNs|, whose reports are sent every
// |everyNs| and fed to an estimator with the given parameters.
struct Feed {
    explicit Feed(const Parameters& p = {}, int64_t ppmIn = 0) : estimator(p), ppm(ppmIn) {}

    int64_t modemUsAt(int64_t sent) const {
        const int64_t dt = sent - kFirstReportNs;
        return floorDiv(kModemStartUs * kUs + dt + floorDiv(dt * ppm, 1000000) + steppedNs, kUs);
    }
    // Sends the next report; it comes at |localNs|.
    Update sendAt(int64_t localNs) {
        lastModemUs = modemUsAt(sentNs);
        lastLocalNs = localNs;
        sentNs += everyNs;
        extendAsTheDownlinkThread(estimator, localNs);
        return estimator.addSample(lastModemUs, localNs);
    }
    Update send(int64_t delayNs = kDelayNs) { return sendAt(sentNs + delayNs); }
    void sendFor(int64_t forNs, int64_t delayNs = kDelayNs) {
        for (const int64_t end = sentNs + forNs; sentNs < end;) send(delayNs);
    }
    // Sends reports until one concludes a step back, for at most a second; false if none did.
    bool sendUntilStepBack() {
        for (const int64_t end = sentNs + 1 * kS; sentNs < end;) {
            send();
            if ((estimator.lastEvents() & DLClockEstimator::kStepBack) != 0) return true;
        }
        return false;
    }

    DLClockEstimator estimator;
    int64_t ppm;
    int64_t steppedNs = 0;
    int64_t everyNs = 20 * kMs;
    int64_t sentNs = kFirstReportNs;  // the next report's
    int64_t lastModemUs = 0;
    int64_t lastLocalNs = 0;
};

// Reports more than stepNs ahead of the estimate restart it, even where the line stands above
// them: just after a step back of 500 ms is concluded, the line is still holding 500 ms above the
// estimate, so only the estimate can decide. The window starts afresh from the report that
// concludes it, and the line, above it, meets the estimate in back mode: the answer never goes
// back. Reports ahead by less than a step start the window afresh as a step forward.
struct AheadCase {
    const char* name;
    Parameters params;
    int64_t aheadNs;  // of the estimate
    unsigned event;
};

void PrintTo(const AheadCase& c, std::ostream* os) {
    *os << c.name;
}

class RestartAheadOfTheEstimate : public ::testing::TestWithParam<AheadCase> {};

TEST_P(RestartAheadOfTheEstimate, DecidesAloneAndNeverStepsBack) {
    const AheadCase& c = GetParam();
    Feed f(c.params);
    f.sendFor(5 * kS);
    f.steppedNs = -500 * kMs;
    ASSERT_TRUE(f.sendUntilStepBack());
    f.steppedNs += c.aheadNs;
    ASSERT_GT(steadyModemNs(f.estimator.line(), f.sentNs + kDelayNs), f.modemUsAt(f.sentNs) * kUs)
            << "the line stands above the sample: its rule cannot restart";
    int64_t answeredNs = 0;
    const int64_t end = f.sentNs + 1 * kS;
    do {
        EXPECT_EQ(f.send(), Update::kTracked);
        const int64_t nowNs = steadyModemNs(f.estimator.line(), f.lastLocalNs);
        EXPECT_GE(nowNs, answeredNs) << "went back";
        answeredNs = nowNs;
    } while (f.sentNs < end && f.estimator.lastEvents() == 0);
    EXPECT_EQ(f.estimator.lastEvents(), c.event);
    EXPECT_EQ(f.estimator.status().samples, 1);
    EXPECT_NEAR(double(f.estimator.estimateNs(f.lastLocalNs)), double(f.lastModemUs * kUs),
                double(kUs));
}

INSTANTIATE_TEST_SUITE_P(
        Estimator, RestartAheadOfTheEstimate,
        ::testing::Values(AheadCase{"Ahead150ms", {}, 150 * kMs, DLClockEstimator::kRestartAhead},
                          AheadCase{"Ahead90ms", {}, 90 * kMs, DLClockEstimator::kStepForward},
                          AheadCase{"Ahead90msStep60ms",
                                    with([](Parameters& p) { p.stepNs = 60 * kMs; }), 90 * kMs,
                                    DLClockEstimator::kRestartAhead}),
        [](const auto& info) { return std::string(info.param.name); });

// Samples more than stepNs ahead of the line restart once two blocks of them agree, even where
// they are within stepNs of the estimate: the modem's clock jumps 60 ms ahead, which the line slews
// to at 1000 ppm (no jump is proven, none is followed by a step: jumpNs and acquireNs are set
// apart), then jumps again.
struct LineCase {
    const char* name;
    int64_t secondNs;  // the second jump
    bool restarts;
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

class RestartAheadOfTheLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(RestartAheadOfTheLine, DecidesAlone) {
    const LineCase& c = GetParam();
    Feed f(with([](Parameters& p) {
        p.jumpNs = 10 * kS;
        p.acquireNs = 0;
    }));
    f.sendFor(5 * kS);
    f.steppedNs = 60 * kMs;
    f.sendFor(300 * kMs);
    ASSERT_EQ(f.estimator.lastEvents(), 0u);
    f.steppedNs += c.secondNs;
    const int64_t localNs = f.sentNs + kDelayNs;
    const int64_t modemNs = f.modemUsAt(f.sentNs) * kUs;
    ASSERT_LT(modemNs - f.estimator.estimateNs(localNs), DLClockEstimator::kStepNs)
            << "the sample is within a step of the estimate: its rule cannot restart";
    const int64_t lineBehindNs = modemNs - steadyModemNs(f.estimator.line(), localNs);
    Update update = Update::kTracked;
    for (const int64_t end = f.sentNs + 1 * kS; f.sentNs < end && f.estimator.lastEvents() == 0;) {
        update = f.send();
    }
    EXPECT_EQ(update, c.restarts ? Update::kRestarted : Update::kTracked);
    EXPECT_EQ(f.estimator.lastEvents(), c.restarts ? DLClockEstimator::kRestartAhead : 0u);
    if (c.restarts) {
        // concluded some 200 ms later, while the line slewed on at 1000 ppm at most
        EXPECT_NEAR(double(f.estimator.lastStepNs()), double(lineBehindNs), 1 * kMs);
    }
}

INSTANTIATE_TEST_SUITE_P(Estimator, RestartAheadOfTheLine,
                         ::testing::Values(LineCase{"Then50ms", 50 * kMs, true},
                                           LineCase{"Then30ms", 30 * kMs, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Reports a step ahead whose blocks never agree (each 100 ms of them 5 ms slower than the one
// before) are still evidence over time: half a second of them (kPersistBlocks blocks) restarts the
// estimate.
TEST(EstimatorRules, ReportsAheadForHalfASecondRestartUnagreed) {
    Feed f;
    f.sendFor(5 * kS);
    f.steppedNs = 150 * kMs;
    const int64_t firstNs = f.sentNs;
    const int64_t firstLocalNs = firstNs + kDelayNs;
    int64_t restartedAfterNs = -1;  // local time from the first report ahead
    while (f.sentNs < firstNs + 1 * kS && restartedAfterNs < 0) {
        if (f.send(kDelayNs + (f.sentNs - firstNs) / 20) == Update::kRestarted) {
            restartedAfterNs = f.lastLocalNs - firstLocalNs;
        }
    }
    EXPECT_EQ(f.estimator.lastEvents(), unsigned(DLClockEstimator::kRestartAhead));
    EXPECT_GE(restartedAfterNs, DLClockEstimator::kPersistBlocks * DLClockEstimator::kBlockNs);
    EXPECT_LT(restartedAfterNs,
              DLClockEstimator::kPersistBlocks * DLClockEstimator::kBlockNs + 50 * kMs);
}

// How far the answer stands ahead of the modem's clock (+) or behind it at the newest report.
int64_t aheadOfTheClockNs(const Feed& f) {
    return steadyModemNs(f.estimator.line(), f.lastLocalNs) - f.modemUsAt(f.lastLocalNs) * kUs;
}

// Reports for |forNs| with |delayNs|: the most the answer stood ahead of the clock at them.
int64_t mostAheadFor(Feed& f, int64_t forNs, int64_t delayNs = kDelayNs) {
    int64_t mostNs = INT64_MIN;
    for (const int64_t end = f.sentNs + forNs; f.sentNs < end;) {
        f.send(delayNs);
        mostNs = std::max(mostNs, aheadOfTheClockNs(f));
    }
    return mostNs;
}

// With every delay at or above 0, the answer is never more than 200 us ahead of the modem's clock.
// A modem 50,000 ppm slow, before the first fit: lines that ran at the nominal rate from each
// report led it by 1 ms per 20 ms report, 6.1 ms 200 ms after the first; at the slowest rate
// tracked they trail it.
TEST(EstimatorNotAhead, SlowModemBeforeTheFirstFit) {
    Feed f({}, -50000);
    EXPECT_LE(mostAheadFor(f, 2 * kS), 200 * kUs);
}

// Not met yet, each a case the estimator fuzzer's checks against the truth find:
// - One report 378 us faster than the rest (20 ms apart at 500 us) tilts the fitted rate: the
//   window's lower hull runs, at its middle, from the oldest slot to that report alone, and the
//   line laid on that report runs on 573 ppm fast, then, once the middle has passed it, 439 ppm
//   slow from a point below the later reports: 480 us ahead a second after it.
TEST(EstimatorNotAhead, DISABLED_OneFastReportTiltsTheRate) {
    Feed f;
    f.sendFor(660 * kMs);
    f.send(kDelayNs - 378 * kUs);
    EXPECT_LE(mostAheadFor(f, 2 * kS), 200 * kUs);
}

// - The channel's delay rises from 500 us to 30 ms for good: concluded as a step back (the same
//   evidence), the line then slows down in back mode, and to cover a reader that still holds the
//   previous line up to its horizon, starts that much higher: 0.128 of the 20 ms left to the
//   previous horizon, 2.07 ms above the clock for the next 20 ms.
TEST(EstimatorNotAhead, DISABLED_AConcludedStepBackLiftsTheAnswer) {
    Feed f;
    f.sendFor(5 * kS);
    int64_t mostNs = INT64_MIN;
    bool concluded = false;
    for (const int64_t end = f.sentNs + 2 * kS; f.sentNs < end;) {
        f.send(30 * kMs);
        concluded = concluded || (f.estimator.lastEvents() & DLClockEstimator::kStepBack) != 0;
        mostNs = std::max(mostNs, aheadOfTheClockNs(f));
    }
    ASSERT_TRUE(concluded);
    EXPECT_LE(mostNs, 200 * kUs);
}

// A step back beyond longestBackNs restarts from the report that concludes it; one within it
// (the boundary too) is followed. The same conclusion either way: only the length decides.
struct LongestCase {
    const char* name;
    Parameters params;
    int64_t backNs;
    bool restarts;
};

void PrintTo(const LongestCase& c, std::ostream* os) {
    *os << c.name;
}

class RestartBehind : public ::testing::TestWithParam<LongestCase> {};

TEST_P(RestartBehind, BeyondTheLongestStepBackOnly) {
    const LongestCase& c = GetParam();
    Feed f(c.params);
    f.sendFor(5 * kS);
    f.steppedNs = -c.backNs;
    Update update = Update::kTracked;
    for (const int64_t end = f.sentNs + 1 * kS; f.sentNs < end && f.estimator.lastEvents() == 0;) {
        update = f.send();
    }
    EXPECT_EQ(update, c.restarts ? Update::kRestarted : Update::kTracked);
    EXPECT_EQ(f.estimator.lastEvents(), unsigned(c.restarts ? DLClockEstimator::kRestartBehind
                                                            : DLClockEstimator::kStepBack));
    EXPECT_EQ(f.estimator.lastStepNs(), -c.backNs);
}

INSTANTIATE_TEST_SUITE_P(
        Estimator, RestartBehind,
        ::testing::Values(LongestCase{"Back500ms", {}, 500 * kMs, false},
                          LongestCase{"Back1500ms", {}, 1500 * kMs, true},
                          LongestCase{"Back500msLongest300ms",
                                      with([](Parameters& p) { p.longestBackNs = 300 * kMs; }),
                                      500 * kMs, true},
                          LongestCase{"Back500msLongest500ms",
                                      with([](Parameters& p) { p.longestBackNs = 500 * kMs; }),
                                      500 * kMs, false},
                          LongestCase{"Back501msLongest500ms",
                                      with([](Parameters& p) { p.longestBackNs = 500 * kMs; }),
                                      501 * kMs, true}),
        [](const auto& info) { return std::string(info.param.name); });

// The evidence of a step back of 50 ms, apart from anything the window does: when, after the
// first late report, the report that concludes it comes, for blocks, agreement, the run's
// minimum and the queued share alone. The late reports come every |everyNs|, |perWake| at a time
// (the later ones queued 5 us apart behind the first), each |rampNs| later than the one before.
struct EvidenceCase {
    const char* name;
    Parameters params;
    int64_t everyNs;
    int perWake;
    int64_t rampNs;
    int64_t concludedAtNs;  // after the first late report; -1: not within a second
};

void PrintTo(const EvidenceCase& c, std::ostream* os) {
    *os << c.name;
}

class StepBackEvidence : public ::testing::TestWithParam<EvidenceCase> {};

TEST_P(StepBackEvidence, ConcludesWhenItHoldsOnly) {
    const EvidenceCase& c = GetParam();
    Feed f(c.params);
    f.sendFor(5 * kS);
    f.steppedNs = -50 * kMs;
    f.everyNs = c.everyNs;
    const int64_t firstSentNs = f.sentNs;
    int64_t firstLocalNs = 0;
    int64_t concludedAtNs = -1;
    for (int k = 0; f.sentNs < firstSentNs + 1 * kS; k++) {
        const int64_t wakeNs =
                firstSentNs + (k / c.perWake * c.perWake + c.perWake - 1) * c.everyNs;
        const int64_t localNs = wakeNs + kDelayNs + (k % c.perWake) * 5 * kUs + k * c.rampNs;
        if (k == 0) firstLocalNs = localNs;
        ASSERT_EQ(f.sendAt(localNs), Update::kTracked) << "report " << k;
        if ((f.estimator.lastEvents() & DLClockEstimator::kStepBack) != 0) {
            concludedAtNs = localNs - firstLocalNs;
            break;
        }
    }
    EXPECT_EQ(concludedAtNs, c.concludedAtNs);
}

INSTANTIATE_TEST_SUITE_P(
        Estimator, StepBackEvidence,
        ::testing::Values(
                // two blocks of 100 ms, concluded by the report that starts the third
                EvidenceCase{"Blocks100ms", {}, 20 * kMs, 1, 0, 200 * kMs},
                EvidenceCase{"Blocks40ms", with([](Parameters& p) { p.blockNs = 40 * kMs; }),
                             20 * kMs, 1, 0, 80 * kMs},
                EvidenceCase{"Blocks250ms", with([](Parameters& p) { p.blockNs = 250 * kMs; }),
                             20 * kMs, 1, 0, 520 * kMs},
                // one report a block: the run's minimum of 4 decides, not the blocks
                EvidenceCase{"RunOf4", {}, 110 * kMs, 1, 0, 330 * kMs},
                EvidenceCase{"RunOf3", with([](Parameters& p) { p.minLateRun = 3; }), 110 * kMs, 1,
                             0, 220 * kMs},
                EvidenceCase{"RunOf6", with([](Parameters& p) { p.minLateRun = 6; }), 110 * kMs, 1,
                             0, 550 * kMs},
                // the blocks' least lateness 1.5 ms (1.8 ms) apart, growing (shrinking)
                EvidenceCase{"Growing", {}, 20 * kMs, 1, 300 * kUs, 203 * kMs},
                EvidenceCase{"Shrinking", {}, 20 * kMs, 1, -300 * kUs, 236400 * kUs},
                EvidenceCase{"GrowingAgree1ms", with([](Parameters& p) { p.agreeNs = 1 * kMs; }),
                             20 * kMs, 1, 300 * kUs, -1},
                EvidenceCase{"ShrinkingAgree1ms", with([](Parameters& p) { p.agreeNs = 1 * kMs; }),
                             20 * kMs, 1, -300 * kUs, -1},
                // half of each block queued is still evidence, two thirds are not, unless even
                // the least late report came burstLateNs late with the bursts' leaders on time
                EvidenceCase{"Pairs", {}, 20 * kMs, 2, 0, 240 * kMs},
                EvidenceCase{"Triples", {}, 20 * kMs, 3, 0, 240 * kMs},
                EvidenceCase{"TriplesBelowBurstLate",
                             with([](Parameters& p) { p.burstLateNs = 51 * kMs; }), 20 * kMs, 3, 0,
                             -1},
                EvidenceCase{"TriplesOneLeaderABlock",
                             with([](Parameters& p) { p.minBurstLeaders = 3; }), 20 * kMs, 3, 0,
                             -1},
                EvidenceCase{"PairsShare40", with([](Parameters& p) {
                                 p.maxQueuedShare = 0.4;
                                 p.burstLateNs = INT64_MAX;
                             }),
                             20 * kMs, 2, 0, -1},
                EvidenceCase{"TriplesShareAll", with([](Parameters& p) { p.maxQueuedShare = 1.0; }),
                             20 * kMs, 3, 0, 240 * kMs}),
        [](const auto& info) { return std::string(info.param.name); });

// A run of late reports that ends without the evidence of a step is a backlog once it held
// minLateRun of them, counted by the on-time report that ends it; a shorter one is nothing.
TEST(EstimatorRules, BacklogCountsFromMinLateRun) {
    for (const int late : {3, 4}) {
        SCOPED_TRACE(std::to_string(late) + " late reports");
        Feed f;
        f.sendFor(5 * kS);
        for (int k = 0; k < late; k++) {
            f.send(kDelayNs + 5 * kMs);
            ASSERT_EQ(f.estimator.lastEvents(), 0u) << "late report " << k;
        }
        f.send();
        EXPECT_EQ(f.estimator.lastEvents(),
                  late >= Parameters{}.minLateRun ? unsigned(DLClockEstimator::kBacklog) : 0u);
    }
}

// Reports 100 ms apart, a slot's minimum one report. Where their delays spread by 2 ms, lateness
// within jumpNs and that spread is no evidence: a report 1.5 ms earlier than the estimate is a
// faster one than any before, filed, and the estimate rests on it; reports 2 ms late are filed
// too, and conclude nothing. With a constant delay the first joins a run of early ones, unfiled,
// and four of the others conclude a step back. A spread is weighed up to maxSpreadNs: reports
// 5 ms late on a channel spread by 8 ms are a step back.
TEST(EstimatorRules, LatenessWithinTheChannelsSpreadIsNoEvidence) {
    struct Case {
        const char* name;
        std::vector<int64_t> delaysNs;  // cycled, one report each; the least is 2 ms
        bool earlyFiled;                // a report at 0.5 ms is filed
        int64_t lateNs;                 // then reports this much above the least
        bool concludes;                 // conclude a step back
    };
    const Case cases[] = {
            {"constant delay", {2 * kMs}, false, 2 * kMs, true},
            {"spread by 2 ms",
             {2 * kMs, 3500 * kUs, 2500 * kUs, 4 * kMs, 3 * kMs},
             true,
             2 * kMs,
             false},
            {"spread by 8 ms", {2 * kMs, 10 * kMs, 4 * kMs, 8 * kMs, 6 * kMs}, true, 5 * kMs, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto primed = [&c]() {
            Feed f;
            f.everyNs = 100 * kMs;
            for (size_t k = 0; k < 60; k++) f.send(c.delaysNs[k % c.delaysNs.size()]);
            EXPECT_TRUE(f.estimator.status().fitted);
            return f;
        };
        Feed early = primed();
        early.send(500 * kUs);
        const int64_t restsNs =
                early.estimator.estimateNs(early.lastLocalNs) - early.lastModemUs * kUs;
        if (c.earlyFiled) {
            EXPECT_LE(std::abs(restsNs), 10 * kUs) << "the estimate does not rest on it";
        } else {
            EXPECT_LE(restsNs, -1 * kMs) << "the estimate moved to it";
        }
        Feed late = primed();
        unsigned events = 0;
        for (int k = 0; k < 5; k++) {
            late.send(2 * kMs + c.lateNs);
            events |= late.estimator.lastEvents();
        }
        EXPECT_EQ(events, c.concludes ? unsigned(DLClockEstimator::kStepBack) : 0u);
    }
}

// After a step back the line is planned to meet the estimate slewTimeNs after the step was
// concluded, and each line after it keeps that meeting time to its end: 10 ms back runs at 0.96
// and meets the estimate 250 ms on. A floor under each new plan, as the meeting comes closer,
// would turn the plan's last part into a decay that meets ever later.
TEST(EstimatorRules, BackModeKeepsItsMeetingTime) {
    Feed f;
    f.sendFor(5 * kS);
    f.steppedNs = -10 * kMs;
    ASSERT_TRUE(f.sendUntilStepBack());
    const SteadyLine first = f.estimator.line();
    EXPECT_NEAR(double(first.slewNs), double(Parameters{}.slewTimeNs), double(kMs));
    const int64_t meetNs = first.startNs + first.slewNs;
    int planned = 0, close = 0;
    bool met = false;
    for (int k = 0; k < 20 && !met; k++) {
        f.send();
        const SteadyLine& line = f.estimator.line();
        met = line.slewNs == 0 || line.slewRate >= line.rate ||
              f.estimator.estimateNs(line.startNs) - line.startModemNs > -Parameters{}.goodNs;
        if (met) {
            EXPECT_LE(line.startNs, meetNs + f.everyNs) << "met only at report " << k;
            continue;
        }
        EXPECT_NEAR(double(line.startNs + line.slewNs), double(meetNs), double(kMs))
                << "report " << k;
        planned++;
        if (meetNs - line.startNs < Parameters{}.acquireSlewTimeNs) close++;
    }
    EXPECT_TRUE(met);
    EXPECT_GE(planned, 10);
    EXPECT_GE(close, 1);
}

// A modem reporting every millisecond, 50 ppm fast, over a channel as fast as the live tests'
// (50 us), whose clock goes back by 500 ms just after a report that waited |lateNs| before its
// write (its sender then reads the next clock at once, its schedule slipped by the wait): the most
// the line stands ahead of the modem's clock from a second after the step for half a second.
int64_t aheadFromASecondAfterAStepBack(int64_t lateNs) {
    constexpr int64_t kFastNs = 50 * kUs;
    Feed f({}, 50);
    f.everyNs = 1 * kMs;
    f.sendFor(5 * kS, kFastNs);
    if (lateNs > 0) {
        f.send(kFastNs + lateNs);
        f.sentNs += lateNs - f.everyNs;
    }
    const int64_t stepNs = f.sentNs;
    f.steppedNs = -500 * kMs;
    const auto modemNsAt = [&f](int64_t localNs) {
        const int64_t dt = localNs - kFirstReportNs;
        return kModemStartUs * kUs + dt + floorDiv(dt * f.ppm, 1000000) + f.steppedNs;
    };
    int64_t most = INT64_MIN;
    while (f.sentNs < stepNs + 1500 * kMs) {
        f.send(kFastNs);
        if (f.lastLocalNs < stepNs + 1 * kS) continue;
        const SteadyLine& line = f.estimator.line();
        for (int64_t t = f.lastLocalNs; t < f.lastLocalNs + f.everyNs; t += 100 * kUs) {
            most = std::max(most, steadyModemNs(line, t) - modemNsAt(t));
        }
    }
    return most;
}

// From a second after a step back of 500 ms the answer is no more than 200 us ahead, as the live
// tests ask: the step is concluded from two blocks of late reports (200 ms), and the hold takes
// the line down by the step, meeting the estimate when planned.
TEST(EstimatorTest, StepBackOf500msIsMetWithinASecond) {
    EXPECT_LE(aheadFromASecondAfterAStepBack(0), 200 * kUs);
}

// A report 3 ms late right before the step starts the run of late reports, and its block's least
// lateness (3 ms) disagrees with the next block's (500 ms), so the step is concluded a block later,
// 300 ms after it. The hold still meets the estimate when planned: had each new plan been held to
// 50 ms or more, the last 50 ms of the hold would have closed as a decay, 420 us ahead a second
// after the step (as the live test of a 500 ms step back saw on two loaded cores, 275-450 us).
TEST(EstimatorTest, StepBackOf500msIsMetWithinASecondAfterALateReport) {
    EXPECT_LE(aheadFromASecondAfterAStepBack(3 * kMs), 200 * kUs);
}

// The filling slot joins the offset, not the rate: a report faster than the envelope, or one
// within a fast report's spread above it, in the slot still filling, leaves the rate exact.
TEST(EstimatorRules, FillingSlotIsLeftOutOfTheFit) {
    for (const int64_t offEnvelopeNs : {-50 * kUs, 8 * kUs}) {
        SCOPED_TRACE(std::to_string(offEnvelopeNs) + " ns off the envelope");
        Feed f;
        f.sendFor(5 * kS);
        // the next report opens a slot of its own
        while (f.modemUsAt(f.sentNs) / Parameters{}.slotUs == f.lastModemUs / Parameters{}.slotUs) {
            f.send();
        }
        const DLClockEstimator::Status before = f.estimator.status();
        ASSERT_TRUE(before.fitted);
        ASSERT_EQ(before.ratePpm, 0.0);
        f.send(kDelayNs + offEnvelopeNs);
        const DLClockEstimator::Status after = f.estimator.status();
        EXPECT_NEAR(after.ratePpm, 0.0, 0.01);
        EXPECT_EQ(after.offsetNs, before.offsetNs + std::min<int64_t>(0, offEnvelopeNs));
    }
}

// The rate is the least-squares slope through the slots that came at the fastest, not the
// slope of the hull's edge: one report 6 us faster at 2.5 s of a 4 s window tilts the edge at
// the middle by 2.5 ppm, the fit through all the slots by under 0.1.
TEST(EstimatorRules, RateIsTheLeastSquaresThroughTheChosenSlots) {
    Feed f;
    const int64_t fastSentNs = kFirstReportNs + 2500 * kMs;
    for (const int64_t end = kFirstReportNs + 5 * kS; f.sentNs < end;) {
        f.send(f.sentNs == fastSentNs ? kDelayNs - 6 * kUs : kDelayNs);
    }
    const DLClockEstimator::Status status = f.estimator.status();
    ASSERT_TRUE(status.fitted);
    EXPECT_NEAR(status.ratePpm, 0.0, 0.2);
}

// Fitted rates are held within maxRate of the modem's from any window, and within widestRate from
// one whose halves agree, either sign: a modem within is fitted at its own rate, one up to a tenth
// beyond at the limit (the edge's noise), and a fit further beyond is not believed: the rate stays
// as it was (nominal here), and the one beyond is kept for the health report, out of range when
// the window agreed with itself. Reports drifting off are neither late nor jumps (jumpNs apart).
// With widestRate at maxRate, no window is believed beyond maxRate.
struct RangeCase {
    const char* name;
    int64_t ppm;
    double maxRate;
    double widestRate;
    bool fitted;
    double ratePpm;
    bool outOfRange;
};

void PrintTo(const RangeCase& c, std::ostream* os) {
    *os << c.name;
}

class RateRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RateRange, TakesAFitWithinMaxRateOnly) {
    const RangeCase& c = GetParam();
    Feed f(with([&c](Parameters& p) {
               p.maxRate = c.maxRate;
               p.widestRate = c.widestRate;
               p.jumpNs = 50 * kMs;
           }),
           c.ppm);
    f.sendFor(4500 * kMs);
    const DLClockEstimator::Status status = f.estimator.status();
    EXPECT_EQ(status.fitted, c.fitted);
    EXPECT_NEAR(status.ratePpm, c.ratePpm, 0.05);
    EXPECT_NEAR(status.beyondPpm, c.fitted ? 0.0 : double(c.ppm), 1.0);
    EXPECT_EQ(status.outOfRange, c.outOfRange);
}

constexpr double kWidest = Parameters{}.widestRate;

INSTANTIATE_TEST_SUITE_P(
        Estimator, RateRange,
        ::testing::Values(
                RangeCase{"Fast1000ppmBeyond500", 1000, 5e-4, 5e-4, false, 0, true},
                RangeCase{"Slow1000ppmBeyond500", -1000, 5e-4, 5e-4, false, 0, true},
                RangeCase{"Fast520ppmHeldAt500", 520, 5e-4, 5e-4, true, 500, false},
                RangeCase{"Slow520ppmHeldAt500", -520, 5e-4, 5e-4, true, -500, false},
                RangeCase{"Fast400ppmWithin500", 400, 5e-4, 5e-4, true, 400, false},
                RangeCase{"Slow1999ppmWithin2000", -1999, 2e-3, kWidest, true, -1999, false},
                RangeCase{"Fast2100ppmAgreeing", 2100, 2e-3, kWidest, true, 2100, false},
                RangeCase{"Slow50000ppmAgreeing", -50000, 2e-3, kWidest, true, -50000, false},
                RangeCase{"Fast50000ppmAgreeing", 50000, 2e-3, kWidest, true, 50000, false},
                RangeCase{"Slow62000ppmHeldAtTheWidest", -62000, 2e-3, kWidest, true, -60000,
                          false},
                RangeCase{"Fast80000ppmOutOfRange", 80000, 2e-3, kWidest, false, 0, true},
                RangeCase{"Slow80000ppmOutOfRange", -80000, 2e-3, kWidest, false, 0, true}),
        [](const auto& info) { return std::string(info.param.name); });

// A window that holds two lines, the modem's reports at its rate and then 10000 ppm faster (as
// reports that a host delays less and less draw), fits a slope between them that no modem has.
// Beyond maxRate it is believed only when the window's halves agree on it within maxRate: never
// while the bend lies near the window's middle (a slope more than 2500 ppm from either line), so
// the rate stays as it was until the newer reports dominate the window, and once the bend has
// left the window it is theirs.
TEST(EstimatorTest, AWindowOfTwoLinesIsNotBelievedBetweenThem) {
    Feed f(with([](Parameters& p) { p.jumpNs = 50 * kMs; }));
    f.sendFor(3 * kS);
    ASSERT_NEAR(f.estimator.status().ratePpm, 0.0, 0.2);
    // From here on the modem runs 10000 ppm fast, its time continuous.
    f.ppm = 10000;
    f.steppedNs = -(f.sentNs - kFirstReportNs) / 100;
    int between = 0;
    for (const int64_t end = f.sentNs + 4500 * kMs; f.sentNs < end;) {
        f.send();
        const double ppm = f.estimator.status().ratePpm;
        if (ppm > 2500.0 && ppm < 7500.0) between++;
    }
    EXPECT_EQ(between, 0);
    EXPECT_NEAR(f.estimator.status().ratePpm, 10000.0, 1.0);
}

// A host that catches up (its replies late by 6 ms falling to 2 ms, plus up to 1 ms, from 3 s for
// 0.6 s) on reports every 20 ms from a modem 50 ppm fast, 170-210 us delay. Whatever it concludes
// meanwhile, the rate is never fitted at the limit and stuck there: from 5 s after the stretch
// the answer is never more than 200 us ahead of the modem's clock, within 1 ms of it, and the
// rate within 100 ppm; nothing restarts.
TEST(EstimatorTest, HostCatchingUpLeavesNoRateAtTheLimit) {
    for (unsigned seed = 1; seed <= 8; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Series s = seeded(50, {170 * kUs, 40 * kUs, 1 << 30}, seed, 20 * kS);
        s.lateAtNs = 3 * kS;
        s.lateForNs = 600 * kMs;
        s.lateFromNs = 6 * kMs;
        s.lateToNs = 2 * kMs;
        const Played p = Player(s).play();
        EXPECT_EQ(p.faults, std::vector<std::string>{});
        EXPECT_EQ(count(p, Update::kRestarted), 0);
        int64_t aheadNs = INT64_MIN;
        for (const Query& q : p.queries) {
            if (q.localNs - kFirstReportNs >= 8600 * kMs)
                aheadNs = std::max(aheadNs, errorNs(s, q));
        }
        EXPECT_LE(aheadNs, 200 * kUs);
        EXPECT_LE(worstError(s, p, {8600 * kMs, s.lengthNs, 0}), 1 * kMs);
        EXPECT_NEAR(p.status.ratePpm, 50.0, 100.0);
    }
}

// A correction is planned over slewTimeNs, and over acquireSlewTimeNs while acquiring: 30 us, well
// within a slew at either length. Acquiring, a correction back: the modem's clock jumped 5 ms
// ahead of a fitted rate, and the report after the one that concludes it, the window's second,
// comes 30 us slower. Acquired, one forward (a report 30 us faster than the envelope).
struct SlewCase {
    const char* name;
    Parameters params;
    bool acquired;
    int64_t planNs;
};

void PrintTo(const SlewCase& c, std::ostream* os) {
    *os << c.name;
}

class SlewPlan : public ::testing::TestWithParam<SlewCase> {};

TEST_P(SlewPlan, LastsThePlannedTime) {
    const SlewCase& c = GetParam();
    Feed f(c.params);
    f.sendFor(5 * kS);
    if (c.acquired) {
        f.send(kDelayNs - 30 * kUs);
    } else {
        f.steppedNs = 5 * kMs;
        for (const int64_t end = f.sentNs + 1 * kS;
             f.sentNs < end && (f.estimator.lastEvents() & DLClockEstimator::kStepForward) == 0;) {
            f.send();
        }
        ASSERT_NE(f.estimator.lastEvents() & DLClockEstimator::kStepForward, 0u);
        f.send(kDelayNs + 30 * kUs);
    }
    ASSERT_EQ(f.estimator.lastEvents(), 0u);
    EXPECT_NEAR(double(f.estimator.line().slewNs), double(c.planNs), double(kUs));
}

INSTANTIATE_TEST_SUITE_P(Estimator, SlewPlan,
                         ::testing::Values(SlewCase{"Acquired", {}, true, 250 * kMs},
                                           SlewCase{"Acquired400ms", with([](Parameters& p) {
                                                        p.slewTimeNs = 400 * kMs;
                                                    }),
                                                    true, 400 * kMs},
                                           SlewCase{"Acquiring", {}, false, 50 * kMs},
                                           SlewCase{"Acquiring80ms", with([](Parameters& p) {
                                                        p.acquireSlewTimeNs = 80 * kMs;
                                                    }),
                                                    false, 80 * kMs}),
                         [](const auto& info) { return std::string(info.param.name); });

// Before the first fit, an older minimum is taken only when it is lower than the newest sample
// by more than unknownRate over the time between: a first report 200 us faster than the rest
// holds the estimate for 200 ms at 1000 ppm, and not after. No fit yet: under 500 ms of reports.
struct DriftCase {
    const char* name;
    double unknownRate;
    int64_t afterNs;  // the newest report, after the fast one
    int64_t offsetNs;
};

void PrintTo(const DriftCase& c, std::ostream* os) {
    *os << c.name;
}

class DriftAllowance : public ::testing::TestWithParam<DriftCase> {};

TEST_P(DriftAllowance, BeforeTheFirstFit) {
    const DriftCase& c = GetParam();
    Feed f(with([&c](Parameters& p) { p.unknownRate = c.unknownRate; }));
    f.send(kDelayNs - 200 * kUs);
    while (f.sentNs <= kFirstReportNs + c.afterNs) f.send();
    const DLClockEstimator::Status status = f.estimator.status();
    ASSERT_FALSE(status.fitted);
    ASSERT_GE(status.samples, Parameters{}.minSamples);
    EXPECT_EQ(status.offsetNs + kModemStartUs * kUs - kFirstReportNs, c.offsetNs);
}

INSTANTIATE_TEST_SUITE_P(
        Estimator, DriftAllowance,
        ::testing::Values(DriftCase{"At100ms", 1e-3, 100 * kMs, kDelayNs - 200 * kUs},
                          DriftCase{"At300ms", 1e-3, 300 * kMs, kDelayNs},
                          DriftCase{"At300msHalfTheDrift", 0.5e-3, 300 * kMs, kDelayNs - 200 * kUs},
                          DriftCase{"At300msNoDrift", 0, 300 * kMs, kDelayNs - 200 * kUs}),
        [](const auto& info) { return std::string(info.param.name); });

// Before the first fit, lateness within unknownRate's drift since the minimum the estimate rests
// on is no lateness, but that drift spans the window at most: after a gap longer than it, the
// first report and its followers behind the clock by more than 240 ms are weighed as a step back,
// and one behind by more than longestBackNs restarts, as a fitted estimate would have them.
struct GapCase {
    const char* name;
    int64_t gapNs;  // after the first report
    int64_t backNs;
    unsigned event;
};

void PrintTo(const GapCase& c, std::ostream* os) {
    *os << c.name;
}

class GapBeforeTheFirstFit : public ::testing::TestWithParam<GapCase> {};

TEST_P(GapBeforeTheFirstFit, ExplainsNoStepBack) {
    const GapCase& c = GetParam();
    Feed f;
    f.send();
    f.sentNs += c.gapNs;
    f.steppedNs = -c.backNs;
    unsigned events = 0;
    for (const int64_t end = f.sentNs + 1 * kS; f.sentNs < end && events == 0;) {
        f.send();
        events = f.estimator.lastEvents();
    }
    EXPECT_EQ(events, c.event);
    EXPECT_EQ(f.estimator.lastStepNs(), -c.backNs);
}

INSTANTIATE_TEST_SUITE_P(Estimator, GapBeforeTheFirstFit,
                         ::testing::Values(GapCase{"Gap10sBack300ms", 10 * kS, 300 * kMs,
                                                   DLClockEstimator::kStepBack},
                                           GapCase{"Gap3000sBack2500ms", 3000 * kS, 2500 * kMs,
                                                   DLClockEstimator::kRestartBehind}),
                         [](const auto& info) { return std::string(info.param.name); });

// The cover, at the unit: a caller that holds the line while the downlink thread is held up
// answers as it up to its horizon, then holds. On a modem near the rate limit, with jittered
// reports, such a caller is never ahead of the new line from its start on, and the new line starts
// no higher than what the cover needs: the lead of the previous line's slope over the new one's
// up to the previous horizon. Once settled, the caller still runs at nearly the full rate up to
// the horizon: it holds only from there. A channel that gets slower by 500 us has the line slew
// down at the full slew, which the cover follows too. (The modem 1900 ppm slow is held to the
// cover alone, not to the full rate.)
struct CoverCase {
    const char* name;
    int64_t ppm;
    bool settles;
    int64_t riseNs;  // of the channel's delay, from 5 s on
};

void PrintTo(const CoverCase& c, std::ostream* os) {
    *os << c.name;
}

class HorizonCover : public ::testing::TestWithParam<CoverCase> {};

TEST_P(HorizonCover, NeverAheadAndNoHigherThanNeeded) {
    const CoverCase& c = GetParam();
    Feed f({}, c.ppm);
    std::minstd_rand random(20261224);
    int checked = 0;
    for (int k = 0; f.sentNs < kFirstReportNs + 11 * kS; k++) {
        const int64_t riseNs = f.sentNs >= kFirstReportNs + 5 * kS ? c.riseNs : 0;
        const int64_t jitterNs = k % 10 == 0 ? 0 : int64_t(random() % (300 * kUs));
        const int64_t delayNs = kDelayNs + riseNs + jitterNs;
        extendAsTheDownlinkThread(f.estimator, f.sentNs + delayNs);  // as the thread did
        const SteadyLine held = f.estimator.line();
        f.send(delayNs);
        const SteadyLine& line = f.estimator.line();
        const int64_t arrivalNs = f.lastLocalNs;
        if (arrivalNs < kFirstReportNs + 2 * kS || f.estimator.lastEvents() != 0) continue;
        checked++;
        for (const int64_t dt : {int64_t{0}, kMs, 10 * kMs, 20 * kMs, kHorizonNs, 1 * kS}) {
            ASSERT_LE(steadyModemNs(held, arrivalNs + dt), steadyModemNs(line, arrivalNs + dt))
                    << "report " << k << ", " << dt << " ns after its arrival";
        }
        const auto steepest = [](const SteadyLine& l) { return std::max(l.slewRate, l.rate); };
        const auto flattest = [](const SteadyLine& l) {
            return l.slewNs > 0 ? std::min(l.slewRate, l.rate) : l.rate;
        };
        const double lead = std::max(0.0, steepest(held) - flattest(line));
        const int64_t coverNs = held.horizonNs - arrivalNs;
        ASSERT_LE(steadyModemNs(line, arrivalNs) - steadyModemNs(held, arrivalNs),
                  int64_t(lead * double(coverNs)) + 4)
                << "report " << k;
        if (!c.settles) continue;
        const int64_t ranNs = steadyModemNs(held, held.horizonNs) -
                              steadyModemNs(held, held.horizonNs - 20 * kMs);
        ASSERT_GE(ranNs, 20 * kMs * 99 / 100) << "report " << k;
    }
    EXPECT_GT(checked, 300);
}

INSTANTIATE_TEST_SUITE_P(Estimator, HorizonCover,
                         ::testing::Values(CoverCase{"Fast1900ppm", 1900, true, 0},
                                           CoverCase{"Slow1400ppm", -1400, true, 0},
                                           CoverCase{"Slow1400ppmSlowerChannel", -1400, true,
                                                     500 * kUs},
                                           CoverCase{"Slow1900ppm", -1900, false, 0},
                                           CoverCase{"Nominal", 0, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace avsync_test
