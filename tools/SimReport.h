// SPDX-License-Identifier: Apache-2.0
/*
 * The simulator's report, built from the session's samples: the session's schedule, the figures
 * of every query, reply and probe in bounded storage (with the watches of backward steps, of the
 * answers' rate and of the settling after each event), the summary and its verdict. Nothing here
 * touches a device, so all of it can be checked on its own.
 */
#pragma once

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "Percentile.h"
#include "SimOptions.h"

namespace avsync_sim {

using avsync_emulator::Histogram;

// One query thread's |answer - truth| over the session, in at most kBins bins of time: a bin is
// as wide as it must be for the session's length so far, so a session of hours takes no more
// room than one of seconds.
class PlotTrace {
  public:
    static constexpr size_t kBins = 2000;
    struct Bin {
        uint64_t count = 0;
        double min = 0, max = 0, sum = 0;
    };

    void add(double atS, double absErrorUs);
    double binWidthS() const { return mWidthS; }
    const std::vector<Bin>& bins() const { return mBins; }

  private:
    double mWidthS = 0.001;
    std::vector<Bin> mBins = std::vector<Bin>(kBins);
};

// The session's timeline in host nanoseconds, fixed once the first tick is known: the modem acts
// at ticks first + k * interval before the end. kNever for what does not happen in the session.
struct Schedule {
    static constexpr int64_t kNever = INT64_MAX;
    int64_t firstNs = 0, intervalNs = 1, endNs = 0;
    int64_t firstReportNs = kNever;
    int64_t resetNs = kNever;  // the tick that carries --reset-at's reset
    // Ticks in [gapStartNs, gapEndNs) send nothing; gapEndNs carries the first report after.
    int64_t gapStartNs = kNever, gapEndNs = kNever;
    // The ticks from which the modem's clock is stepped, one a --step-at in its order (kNever
    // past the end).
    std::vector<int64_t> stepNs;
    int64_t lastStepNs = kNever;  // the latest of them
    // The host holds the library's lock over each [start, end).
    struct Stall {
        int64_t startNs, endNs;
    };
    std::vector<Stall> stalls;
    int64_t lastStallEndNs = kNever;  // the latest end of them
    // The host catches up over [lateStartNs, lateEndNs): a report of a tick in it reaches the
    // library late by lateShareNs(tick), plus up to a millisecond at random.
    int64_t lateStartNs = kNever, lateEndNs = kNever;
    double lateFromMs = 0, lateToMs = 0;
    // The first tick that carries a wild record after its report; one every wildEveryNs after it.
    int64_t wildNs = kNever, wildEveryNs = 0;

    bool inGap(int64_t tickNs) const { return tickNs >= gapStartNs && tickNs < gapEndNs; }
    bool late() const { return lateStartNs != kNever; }
    // The share of lateness of the report of |tickNs|, falling linearly over the stretch; 0
    // outside it.
    int64_t lateShareNs(int64_t tickNs) const;
    // What the settle times are measured from, in order of time.
    struct Event {
        int64_t atNs;
        std::string what;
    };
    std::vector<Event> settleEvents() const;
};
Schedule scheduleOf(const Options& o, int64_t firstNs);

// Backward steps of one query's answers across all query threads. Each query compares its answer
// with the largest answer any thread had returned before it started. A reset or a step of the
// modem's clock starts a new epoch: from the moment its record goes out until the reply to the
// record after it is back (the library has then taken the event in), an answer smaller than the
// largest from before the event is expected and counted apart, and answers are not kept; the
// epoch's largest answer starts afresh once the event has settled. Answers of 0 (no time known)
// are neither.
class BackwardWatch {
  public:
    // Epochs in flight at once are few: slots are reused in turn, each cleared as it starts.
    static constexpr int kEpochs = 8;
    struct Mark {
        long seen;  // the largest answer of the last settled epoch so far
        int epoch;
        bool settled;
    };
    enum class Step { kNone, kBackward, kExpected };
    struct Seen {
        Step step = Step::kNone;
        double byUs = 0;     // how much smaller than the largest answer
        bool quiet = false;  // no event went out or was in flight during the query
        int epoch = 0;
    };
    // Before the query: what the answer must not fall below.
    Mark before(int query) const;
    // After it: what the answer was, and it is kept as the epoch's largest when quiet.
    Seen after(int query, const Mark& mark, long answer);
    // The modem thread, right before an event's record goes out; its epoch.
    int eventSent();
    // The reply thread, once the reply to the record after the event |epoch| is back.
    void eventSettled(int epoch);

  private:
    static int slot(int epoch) { return epoch % kEpochs; }
    std::atomic<int> mEpoch{0}, mSettled{0};
    std::atomic<long> mLargest[kQueries][kEpochs] = {};
};

// One thread's answers of one query against the truth: the largest deviation of the answer's
// advance from the modem clock's advance, over spans of at least 100 ms between two answers of
// the same quiet epoch, in ppm (signed; the largest magnitude).
class RateWatch {
  public:
    static constexpr int64_t kSpanNs = 100 * 1000 * 1000;
    void add(int64_t atNs, long answer, double truthUs, int epoch);
    void forget() { mHas = false; }
    void merge(const RateWatch& other);
    double largestPpm() const { return mLargestPpm; }
    uint64_t spans() const { return mSpans; }

  private:
    bool mHas = false;
    int64_t mAtNs = 0;
    long mAnswer = 0;
    double mTruthUs = 0;
    int mEpoch = 0;
    double mLargestPpm = 0;
    uint64_t mSpans = 0;
};

// The error after each of the schedule's events, for the settle time: how long after the event
// until the mean error of each 10 ms slice stays within an absolute bound, over the first 10 s
// after the event (a stretch ends at the next event or the session's end). It must settle before
// the stretch's final part (its last second, or its last half when shorter than 2 s), whose p50
// must be within the bound too, so that a stretch that never converges never counts as settled.
class SettleTrace {
  public:
    static constexpr int64_t kSliceNs = 10 * 1000 * 1000;
    static constexpr size_t kSlices = 1000;
    struct Settled {
        std::string what;
        bool any;      // samples in the stretch
        bool settled;  // the error came within the bound and stayed there
        double ms;     // from the event to the end of the last slice whose mean error is above
                       // the bound
        double finalP50Us;
    };
    // |atNs| on the schedule's timeline.
    void add(const Schedule& schedule, int64_t atNs, double absErrorUs);
    void merge(const SettleTrace& other);
    std::vector<Settled> settleTimes(double boundUs) const;

  private:
    struct Slice {
        uint64_t count = 0;
        double sum = 0;  // of the errors, us: a slice's figure is their mean
    };
    struct Stretch {
        int64_t startNs, endNs, finalNs;
        std::string what;
        std::vector<Slice> slices;
        Histogram final;
    };
    std::vector<Stretch> mStretches;
};

// The truth of a query is the modem's clock less the playback delay at the middle of a bracket of
// two clock reads, right before and right after the query; a sample whose bracket is wider than
// this is left out of the error's figures (and counted), so that the host's own preemption of
// the asking thread counts against neither query.
constexpr int64_t kBracketNs = 20000;

// One query's figures over the session, from one thread or merged from all.
struct QueryFigures {
    // |answer - truth| of those answered with a time within a narrow bracket.
    Histogram errorUs;
    double signedErrorSumUs = 0;
    uint64_t queries = 0;
    uint64_t zeros = 0;  // answered 0: no modem time known
    uint64_t wide = 0;   // answered with a time but left out: the bracket was too wide
    uint64_t backward = 0, expected = 0;  // see BackwardWatch
    double largestBackwardUs = 0;
    RateWatch rate;
    // The last sample before the first report after the gap, if one fell in the gap.
    int64_t gapEndAtNs = INT64_MIN;
    double gapEndErrorUs = 0;
    SettleTrace settle;
    // The error over the second after each stall of the lock ends, and from a second after the
    // modem clock's last step on: how the query came through them.
    Histogram afterStallUs;
    Histogram afterStepUs;
    // From a second after the last stall's end on, and from kAfterLateNs after the late stretch
    // on: how the query settled after them; the signed error's largest there (+: ahead).
    Histogram afterLastStallUs;
    Histogram afterLateUs;
    double afterLateAheadUs = -INFINITY;
    // The largest signed error of the session (+: the answer ahead of the truth).
    double largestAheadUs = -INFINITY;

    void merge(const QueryFigures& other);
};

// What the summary is made of.
struct Figures {
    int measure = kMeasureBoth;  // the queries measured
    double settleUs = Options().settleUs;
    QueryFigures query[kQueries];
    bool measured(int q) const { return (measure >> q) & 1; }
    bool gap = false;     // the session had a gap of reports
    bool stalls = false;  // the host held the library's lock
    bool steps = false;   // the modem's clock stepped
    bool late = false;    // the host caught up over a stretch

    // The echo's probes: the limit of each, and its two parts.
    Histogram limitUs;   // modem's clock reading to the echo's clock reading for its reply
    Histogram oneWayUs;  // modem's clock reading to the echo's read returning
    Histogram logUs;     // the log lines between the read and the reply's clock reading
    int echoNice = 0;

    // The library's replies.
    Histogram latencyUs;   // report sent to the reply read
    Histogram handlingUs;  // report sent to the clock reading that the reply carries
    int reports = 0, resets = 0, replies = 0, lost = 0;
    int unasked = 0;     // replies with no report waiting
    int outOfOrder = 0;  // replies timed outside their report and their arrival
    int otherRecords = 0;
    int sentBehind = 0;   // reports sent while the one before was still unanswered
    int lateReports = 0;  // reports that reached the library late, in the late stretch
    int wilds = 0;        // wild records sent
    int seed = Options().seed;

    // The library's own count of the steady clock's restarts, from its health report; -1 when the
    // report did not say.
    long steadyRestarts = -1;
    // The steady clock's rate against the host that the health report names, ppm; NaN when it
    // names none.
    double steadyRatePpm = NAN;
    // The health reports written during the session, and the slowest one's time.
    bool dumping = false;
    int dumps = 0;
    double slowestDumpMs = 0;
    // The stalls of the library's lock, as long as the host held it.
    Histogram stallMs;

    double destroyMs = 0;
    bool noFirstReport = false;
    bool modemFailed = false;
    bool interrupted = false;
};

// The steady clock's restarts that the library's health report |report| counts; -1 when it says
// nothing of them.
long restartsInReport(const std::string& report);
// The steady clock's rate in ppm that the health report |report| names; NaN when none.
double rateInReport(const std::string& report);

// The stretch after the late one from which the settled figures count.
constexpr int64_t kAfterLateNs = 5ll * 1000 * 1000 * 1000;

// The lines before the session, and the line once the limit's echo runs.
std::string headerText(const Options& o, const char* node);
std::string limitText(const char* echoNode, int echoNice, int cpu);
// The table and counts after it.
std::string summaryText(const Figures& f);

struct Verdict {
    bool pass;
    std::string line;  // "PASS: ..." or "FAIL: reasons (...)"
};
Verdict verdictOf(const Options& o, const Figures& f);

// The summary's figures for a machine: the same values as the text shows, each a number rounded
// as the text rounds it, its unit in its key ("steady_p99_us"), null where the text shows "-".
// A query not measured has no keys; a count the text leaves out when 0 is there as 0.
nlohmann::ordered_json summaryJson(const Figures& f);
// The whole of a session's JSON: the format's version, the project's version, the options, the
// summary and the verdict, as tools/avsync_sim.schema.json describes them.
constexpr int kJsonFormatVersion = 1;
nlohmann::ordered_json sessionJson(const Options& o, const Figures& f);

}  // namespace avsync_sim
