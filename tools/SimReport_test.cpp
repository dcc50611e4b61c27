// SPDX-License-Identifier: Apache-2.0
// The report from samples made up here: the one percentile and its bounded storage, the summary's
// comparison with the limit, the verdict, the CSV, the JSON that holds the summary's figures, and
// a plot whose file name never reaches gnuplot.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "SimOutput.h"
#include "SimReport.h"

namespace avsync_sim {
namespace {

using avsync_emulator::percentileOfSorted;
using avsync_emulator::percentileRank;
using avsync_emulator::samplesAtOrAbove;

// Feeds hand-made samples to the report's parts and compares what comes out with figures worked
// out by hand. The accumulators, the schedule and the watches are tested first, each on its own.
// Made-up sessions then go through the summary text, the JSON and the verdict, where the text's
// rows, found by their labels, serve as the reference for the JSON. Recorder tests wrap one query
// in a bracketed sample and pass it on with a schedule, so a sample's time decides which figures
// it enters. The output tests write real files into a temporary folder made for each test, and
// those that draw are skipped where gnuplot is not there.
Answer answered(int64_t atNs, long answer, double truthUs, int64_t widthNs = 1000);

// The rank is the fraction of the count rounded up, but at least 1 when there are samples: 0.99 of
// 150 is 148.5, so rank 149, and a fraction of 0.0 still gives rank 1. Exact products must not be
// pushed up by floating point: 0.99 of 100 stays 99. No samples give rank 0.
TEST(SimReportTest, PercentileIsTheNearestRank) {
    struct {
        size_t count;
        double fraction;
        size_t rank;
    } cases[] = {
            {0, 0.5, 0},    {1, 0.5, 1},     {1, 0.99, 1},       {2, 0.5, 1},    {3, 0.5, 2},
            {100, 0.5, 50}, {100, 0.99, 99}, {150, 0.99, 149},   {150, 0.5, 75}, {101, 0.99, 100},
            {10, 0.0, 1},   {10, 1.0, 10},   {1000, 0.999, 999},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percentileRank(c.count, c.fraction), c.rank) << c.count << " " << c.fraction;
        // Ranks count from 1, so the sample at the rank is itself among those at or above it: 150
        // samples at 0.99 leave 150 - 149 + 1 = 2. Without the case for an empty set, rank 0 would
        // give 1 sample where there is none.
        EXPECT_EQ(samplesAtOrAbove(c.count, c.fraction), c.count == 0 ? 0 : c.count - c.rank + 1);
    }
    std::vector<double> sorted;
    for (int i = 1; i <= 150; i++) sorted.push_back(i);
    // Rank 149 is index 148 of the sorted samples, which run from 1 to 150, so the value equals
    // the rank; an index off by one would show as 148 or 150.
    EXPECT_EQ(percentileOfSorted(sorted, 0.99), 149);
    // NaN is how a percentile says there were no samples; 0 would read as a perfect figure.
    EXPECT_TRUE(std::isnan(percentileOfSorted({}, 0.5)));
}

TEST(SimReportTest, HistogramKeepsEveryPercentileWithinItsResolution) {
    // Samples from 1 ns to 10 s: each percentile within 1/16384 of the exact nearest rank (half
    // a bucket), and exact below 16.384 us; the maximum, minimum and mean exact.
    std::mt19937_64 random(7);
    // A median of 300 us with a wide spread puts samples over many orders of magnitude, so both
    // the exact low range and the range of relative resolution are hit. The generator's seed is
    // fixed, so each run sees the same samples.
    std::lognormal_distribution<double> spread(std::log(300.0), 2.5);
    // One histogram takes every sample, the other two take every second one each. Merged, those
    // two must answer as the one does, as when the threads' figures are brought together.
    Histogram h, a, b;
    std::vector<double> all;
    double sum = 0;
    for (int i = 0; i < 200000; i++) {
        // Rounded to whole nanoseconds and capped at 1e7 us, which is 10 s, so that the exact
        // percentile is itself a value the histogram's fine range can be held to.
        const double us = std::min(1e7, std::round(spread(random) * 1000) / 1000);
        h.add(us);
        (i % 2 ? a : b).add(us);
        all.push_back(us);
        sum += us;
    }
    std::sort(all.begin(), all.end());
    a.merge(b);
    for (double p : {0.0, 0.001, 0.1, 0.5, 0.9, 0.99, 0.999, 0.99999, 1.0}) {
        const double exact = percentileOfSorted(all, p);
        // The allowed error grows with the value: at 300 us it is 300 / 16384, about 0.018 us,
        // while below 16.384 us only floating-point noise is let through.
        EXPECT_NEAR(h.percentile(p), exact, exact < 16.384 ? 1e-9 : exact / 16384) << p;
        // Compared for equality, not nearness: merging may not cost any resolution on top of what
        // a single histogram loses.
        EXPECT_EQ(a.percentile(p), h.percentile(p)) << "merged, " << p;
    }
    EXPECT_EQ(h.count(), all.size());
    EXPECT_EQ(h.max(), all.back());
    EXPECT_EQ(h.min(), all.front());
    // The mean comes from a running sum, not from buckets, so its tolerance covers only rounding
    // in the addition and does not grow with the value.
    EXPECT_NEAR(h.mean(), sum / static_cast<double>(all.size()), 1e-6);

    Histogram small;
    // Added from the largest down, so a percentile that depended on the order of arrival would
    // fail here.
    for (int i = 100; i >= 1; i--) small.add(i);
    EXPECT_NEAR(small.percentile(0.50), 50, 50.0 / 16384);
    EXPECT_NEAR(small.percentile(0.99), 99, 99.0 / 16384);
    EXPECT_EQ(small.percentile(1.0), 100);

    Histogram edge;
    EXPECT_TRUE(std::isnan(edge.percentile(0.5)));
    EXPECT_TRUE(std::isnan(edge.max()));
    edge.add(-5);  // counts as 0
    // A sample far beyond any 64-bit count of nanoseconds must stay a huge value; a conversion
    // that wrapped would show up as a small or negative maximum.
    edge.add(1e30);
    EXPECT_EQ(edge.min(), 0);
    EXPECT_GT(edge.max(), 9e15);
}

// The trace starts with 2000 bins of 0.001 s, which reach only 2 s, so an hour of samples forces
// it to widen its bins many times. The test holds it to its fixed number of bins, and to losing
// neither a sample nor an extreme on the way.
TEST(SimReportTest, PlotTraceStaysBoundedAndKeepsItsExtremes) {
    PlotTrace trace;
    uint64_t added = 0;
    for (int i = 0; i < 3600 * 100; i++) {  // an hour at 100 queries a second
        // 1234567 % 360000 is 154567, so exactly one sample, at 1545.67 s, is 5000 us. The others
        // cycle through 100 to 106 us, and the lone peak must survive each widening after it.
        trace.add(i / 100.0, i == 1234567 % 360000 ? 5000.0 : 100.0 + i % 7);
        added++;
    }
    EXPECT_EQ(trace.bins().size(), PlotTrace::kBins);
    EXPECT_GE(trace.binWidthS() * PlotTrace::kBins, 3600.0);
    // The reach must lie between the session's length and twice that. Doubling from 2 s, for
    // example, passes 2048 s and stops at 4096 s.
    EXPECT_LT(trace.binWidthS() * PlotTrace::kBins, 7200.0) << "no wider than it must be";
    uint64_t counted = 0;
    double most = 0, least = 1e9;
    for (const PlotTrace::Bin& bin : trace.bins()) {
        counted += bin.count;
        // An empty bin holds 0 as its min and max, which are no samples; taken in, they would make
        // the least value 0 instead of 100.
        if (bin.count == 0) continue;
        most = std::max(most, bin.max);
        least = std::min(least, bin.min);
    }
    EXPECT_EQ(counted, added);
    EXPECT_EQ(most, 5000.0);
    EXPECT_EQ(least, 100.0);
}

// Figures of a made-up session: every report answered, latest errors of 300-399 us against a
// limit of 200-299 us, steady errors of 20-29 us.
Figures sessionFigures() {
    // The session that most tests of the summary and the verdict start from, each changing its own
    // copy. The expected cells below are derived from these numbers, so a change here moves all of
    // them.
    Figures f;
    for (int i = 0; i < 1000; i++) {
        // Each value from 300 to 399 comes ten times. The 500th of 1000 samples is then 349, the
        // 900th 389 and the 990th 398.
        f.query[kLatest].errorUs.add(300 + i % 100);
        // Subtracted, so the answers lie behind the truth: the absolute errors are positive while
        // the mean signed error comes out as -349.5 us.
        f.query[kLatest].signedErrorSumUs -= 300 + i % 100;
        f.query[kSteady].errorUs.add(20 + i % 10);
        f.query[kSteady].signedErrorSumUs -= 20 + i % 10;
    }
    for (int i = 0; i < 100; i++) {
        // The limit is kept as the sum of its two parts, sample by sample: 195 + i one way and 5
        // for the log lines make 200 + i.
        f.limitUs.add(200 + i);
        f.oneWayUs.add(195 + i);
        f.logUs.add(5);
        f.latencyUs.add(500 + i);
        f.handlingUs.add(290 + i);
    }
    for (QueryFigures& q : f.query) {
        // 1000 queries with an error and 10 answered 0 make 1010, so the counts agree with the
        // histograms.
        q.queries = 1010;
        q.zeros = 10;
    }
    f.reports = 100;
    f.replies = 100;
    return f;
}

// Returns the whitespace-separated cells of the first line that starts with the label, or none
// when there is no such line. The label must be given whole, since what is left of it would be
// read as cells. Where one label begins another, as with "queries" and "queries answered 0", the
// first in the text wins, so the order of the table's rows matters here.
std::vector<std::string> rowCells(const std::string& summary, const std::string& label) {
    // The newline in front ties the label to a line's start, so it is not found inside another
    // row; the text's very first line can therefore not be looked up.
    const size_t at = summary.find("\n" + label);
    if (at == std::string::npos) return {};
    const size_t end = summary.find('\n', at + 1);
    std::istringstream cells(summary.substr(at + 1 + label.size(), end - at - 1 - label.size()));
    std::vector<std::string> out;
    for (std::string cell; cells >> cell;) out.push_back(cell);
    return out;
}

// Checks the table's cells as printed, rounding included, then the rows that appear only in some
// sessions, and last a session without samples, where a ratio or a mean has to be a dash.
TEST(SimReportTest, SummaryComparesEachPercentileWithTheLimitsAndSaysWhatItRestsOn) {
    const std::string s = summaryText(sessionFigures());
    const auto error = rowCells(s, "latest query error |answer - truth|, us");
    ASSERT_EQ(error.size(), 5u) << s;
    EXPECT_EQ(error, (std::vector<std::string>{"349.0", "389.0", "398.0", "399.0", "1000"}));
    const auto limit = rowCells(s, "limit: one way + log lines, us");
    EXPECT_EQ(limit, (std::vector<std::string>{"249.0", "289.0", "298.0", "299.0", "100"})) << s;
    // Each ratio is of the same percentile: 349 / 249, 389 / 289, 398 / 298, 399 / 299.
    EXPECT_EQ(rowCells(s, "  latest error / limit"),
              (std::vector<std::string>{"1.40", "1.35", "1.34", "1.33"}))
            << s;
    // Each cell counts the samples from the percentile's rank upward. For p50 that is 1000 - 500 +
    // 1 = 501 of the latest query against 100 - 50 + 1 = 51 of the limit; for p99 it is 11 against
    // 2, which shows on how few samples the ratio rests.
    EXPECT_EQ(rowCells(s, "  samples at or above (latest/limit)"),
              (std::vector<std::string>{"501/51", "101/11", "11/2", "1/1"}))
            << s;
    // Values of 20 to 29 come 100 times each: the 500th is 24, the 900th is 28 and the 990th is
    // already 29, the same as the maximum.
    EXPECT_EQ(rowCells(s, "steady query error |answer - truth|, us"),
              (std::vector<std::string>{"24.0", "28.0", "29.0", "29.0", "1000"}))
            << s;
    // 24 / 249, 28 / 289, 29 / 298, 29 / 299.
    EXPECT_EQ(rowCells(s, "  steady error / limit"),
              (std::vector<std::string>{"0.10", "0.10", "0.10", "0.10"}))
            << s;
    EXPECT_EQ(rowCells(s, "report to the reply's clock, us").back(), "100");
    EXPECT_EQ(rowCells(s, "mean error (answer - truth), us"),
              (std::vector<std::string>{"-349.5", "-24.5"}))
            << s;
    EXPECT_EQ(rowCells(s, "queries answered 0"), (std::vector<std::string>{"10", "10"}));
    EXPECT_EQ(s.find("resets sent"), std::string::npos) << "shown only when there were some";
    // The steady query's limit is the fastest one way, 195 us: its p50 of 24 us is 0.12 of it.
    EXPECT_EQ(rowCells(s, "fastest one way: the steady limit, us"),
              (std::vector<std::string>{"195.0"}));
    // 24 / 195 is 0.123, shown with two decimals.
    EXPECT_EQ(rowCells(s, "  steady p50 / fastest one way"), (std::vector<std::string>{"0.12"}));
    EXPECT_EQ(rowCells(s, "steady clock restarts (health report)"), (std::vector<std::string>{"-"}))
            << "not known without the library's report";
    EXPECT_EQ(s.find("health reports written"), std::string::npos) << "only when asked for";
    EXPECT_EQ(s.find("lock held by the host"), std::string::npos) << "only with a stall";

    Figures soak = sessionFigures();
    soak.steadyRestarts = 2;
    // 0.25 and 500.25 below are exact in binary and lie midway between two printable values.
    // Printing one decimal rounds such a tie to the even digit, so 0.2 and 500.2 are expected, not
    // 0.3 and 500.3.
    soak.dumping = true, soak.dumps = 600, soak.slowestDumpMs = 0.25;
    soak.stallMs.add(150.5), soak.stallMs.add(500.25);
    const std::string soaked = summaryText(soak);
    EXPECT_EQ(rowCells(soaked, "steady clock restarts (health report)"),
              (std::vector<std::string>{"2"}));
    EXPECT_EQ(rowCells(soaked, "health reports written"), (std::vector<std::string>{"600"}));
    EXPECT_EQ(rowCells(soaked, "  the slowest"), (std::vector<std::string>{"0.2", "ms"}));
    // The row is a phrase, not columns, so its words and the comma after the count come back as
    // cells too.
    EXPECT_EQ(rowCells(soaked, "lock held by the host (stalls)"),
              (std::vector<std::string>{"2,", "the", "longest", "500.2", "ms"}));

    // Histograms without samples give NaN, and the text must turn a ratio or mean built on that
    // into a dash rather than print it.
    Figures none;  // a session that ends before any sample
    const std::string empty = summaryText(none);
    EXPECT_EQ(rowCells(empty, "  latest error / limit"),
              (std::vector<std::string>{"-", "-", "-", "-"}));
    EXPECT_EQ(rowCells(empty, "mean error (answer - truth), us"),
              (std::vector<std::string>{"-", "-"}));
}

TEST(SimReportTest, VerdictNamesEachFault) {
    // Each case spoils one thing in a fresh good session and names a part of the line it expects.
    // The bounds sit close to the data on purpose: with a bound of 398 us the latest query's
    // largest error of 399 fails by 1 us, and the same bound passes once only the steady query, at
    // most 29 us, is measured.
    struct {
        const char* name;
        void (*spoil)(Figures*, Options*);
        const char* says;
    } cases[] = {
            {"a whole session", [](Figures*, Options*) {}, "PASS: 100 of 100 reports answered"},
            {"a lost reply", [](Figures* f, Options*) { f->replies = 99, f->lost = 1; },
             "FAIL: not every report was answered (99 of 100"},
            {"a channel that fell behind",
             [](Figures* f, Options* o) {
                 // The 599 us in the expected line is the largest reply latency of the made-up
                 // session, 500 + 99.
                 f->replies = 60, f->lost = 40, f->sentBehind = 45, o->intervalMs = 1;
             },
             "45 reports went out before the last was answered: the channel took up to 599 us a "
             "reply against an interval of 1 ms"},
            {"the bound", [](Figures*, Options* o) { o->boundUs = 398; },
             "FAIL: the error passed the bound (100 of 100 reports answered, error at most 399.0 "
             "us, bound 398 us)"},
            {"no answer with a time",
             [](Figures* f, Options*) { f->query[kSteady].errorUs = Histogram(); },
             "FAIL: no steady query was answered with a time"},
            {"a latest query beyond the bound",
             [](Figures* f, Options* o) { o->boundUs = 398, f->measure = kMeasureLatest; },
             "FAIL: the error passed the bound"},
            {"only the steady query, within the bound",
             [](Figures* f, Options* o) { o->boundUs = 398, f->measure = kMeasureSteady; },
             "PASS: 100 of 100 reports answered, error at most 29.0 us"},
            {"a steady query that went back",
             [](Figures* f, Options*) {
                 // Only the steady query may not go back: three backward steps fail the session
                 // here, while the next case gives the latest query the same count and still
                 // passes.
                 f->query[kSteady].backward = 3, f->query[kSteady].largestBackwardUs = 12;
             },
             "FAIL: the steady query went back 3 times, by up to 12 us"},
            {"a latest query that went back",
             [](Figures* f, Options*) { f->query[kLatest].backward = 3; }, "PASS"},
            {"mismatched replies", [](Figures* f, Options*) { f->unasked = 1; },
             "FAIL: the replies do not match"},
            {"no first report", [](Figures* f, Options*) { f->noFirstReport = true; },
             "FAIL: no local time report at start-up"},
            {"an interrupted session", [](Figures* f, Options*) { f->interrupted = true; },
             "FAIL: interrupted"},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so that no fault carries over into the next one.
        Figures f = sessionFigures();
        Options o;
        c.spoil(&f, &o);
        const Verdict v = verdictOf(o, f);
        // The flag and the text are set side by side and must agree. Searching backward from
        // position 0 can match only at the start, so this asks whether the line begins with PASS.
        EXPECT_EQ(v.pass, v.line.rfind("PASS", 0) == 0) << c.name;
        EXPECT_NE(v.line.find(c.says), std::string::npos) << c.name << ": " << v.line;
    }
}

// With the default options, a tick every 20 ms for 10 s, each time given in seconds must land on a
// tick: a reset at 1.01 s goes out at 1.02 s and a step at 2.005 s at 2.02 s. A gap counts only if
// a tick falls in it: from 3.001 s for 10 ms there is none, while from 3 s for 1 ms it takes one
// tick and ends at 3.02 s.
TEST(SimReportTest, ScheduleFindsEachEventsTick) {
    constexpr int64_t kFirst = 1000000000, kMs = 1000000, kS = 1000000000;
    constexpr int64_t kNever = Schedule::kNever;
    struct {
        const char* name;
        void (*set)(Options*);
        // A reset has to be sent, so in a gap it waits for the gap's end; a step only moves the
        // modem's clock, so it keeps its time there. A reset at the first tick pushes the first
        // report to the next one.
        int64_t firstReport, reset, gapStart, gapEnd, step;  // after kFirst; kNever for none
    } cases[] = {
            {"nothing scheduled", [](Options*) {}, 0, kNever, kNever, kNever, kNever},
            {"a reset on a tick", [](Options* o) { o->resetAtS = 1; }, 0, kS, kNever, kNever,
             kNever},
            {"a reset between ticks goes at the next", [](Options* o) { o->resetAtS = 1.01; }, 0,
             kS + 20 * kMs, kNever, kNever, kNever},
            {"a reset at once: the first report comes a tick later",
             [](Options* o) { o->resetAtS = 0; }, 20 * kMs, 0, kNever, kNever, kNever},
            {"a reset after the end", [](Options* o) { o->resetAtS = 10; }, 0, kNever, kNever,
             kNever, kNever},
            {"a gap", [](Options* o) { o->gapAtS = 3, o->gapForS = 5; }, 0, kNever, 3 * kS, 8 * kS,
             kNever},
            {"a gap too short for a tick", [](Options* o) { o->gapAtS = 3.001, o->gapForS = 0.01; },
             0, kNever, kNever, kNever, kNever},
            {"a gap of one tick", [](Options* o) { o->gapAtS = 3, o->gapForS = 0.001; }, 0, kNever,
             3 * kS, 3 * kS + 20 * kMs, kNever},
            {"a gap to the end", [](Options* o) { o->gapAtS = 9, o->gapForS = 5; }, 0, kNever,
             9 * kS, 10 * kS, kNever},
            {"a reset in a gap waits for its end",
             [](Options* o) { o->gapAtS = 3, o->gapForS = 5, o->resetAtS = 4; }, 0, 8 * kS, 3 * kS,
             8 * kS, kNever},
            {"a gap from the start", [](Options* o) { o->gapAtS = 0, o->gapForS = 1; }, kS, kNever,
             0, kS, kNever},
            {"a step", [](Options* o) { o->stepAtS = {2.005}; }, 0, kNever, kNever, kNever,
             2 * kS + 20 * kMs},
            {"a step in a gap moves the clock all the same",
             [](Options* o) { o->gapAtS = 1, o->gapForS = 2, o->stepAtS = {2}; }, 0, kNever, kS,
             3 * kS, 2 * kS},
            {"a step after the end", [](Options* o) { o->stepAtS = {11}; }, 0, kNever, kNever,
             kNever, kNever},
    };
    // kNever must pass through unchanged: it is the largest int64_t, and adding the first tick to
    // it would overflow.
    const auto at = [](int64_t t) { return t == kNever ? kNever : kFirst + t; };
    for (const auto& c : cases) {
        Options o;
        c.set(&o);
        const Schedule s = scheduleOf(o, kFirst);
        EXPECT_EQ(s.endNs, kFirst + 10 * kS) << c.name;
        EXPECT_EQ(s.firstReportNs, at(c.firstReport)) << c.name;
        EXPECT_EQ(s.resetNs, at(c.reset)) << c.name;
        EXPECT_EQ(s.gapStartNs, at(c.gapStart)) << c.name;
        EXPECT_EQ(s.gapEndNs, at(c.gapEnd)) << c.name;
        // No step asked for leaves the list empty, while a step after the end stays in the list as
        // kNever; both mean that no step happens.
        EXPECT_EQ(s.stepNs.empty() ? kNever : s.stepNs[0], at(c.step)) << c.name;
        if (c.gapStart != kNever) {
            EXPECT_TRUE(s.inGap(at(c.gapStart))) << c.name;
            EXPECT_FALSE(s.inGap(at(c.gapStart) - 20 * kMs)) << c.name;
            // The gap's end is exclusive, because that tick carries the first report again.
            EXPECT_FALSE(s.inGap(at(c.gapEnd))) << c.name;
        }
    }

    Options o;
    // The step is set after the reset but happens before it, so the events below come out in this
    // order only if they are sorted by time.
    o.resetAtS = 5, o.stepAtS = {2};
    const std::vector<Schedule::Event> events = scheduleOf(o, 0).settleEvents();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].what, "the first report");
    EXPECT_EQ(events[1].what, "the clock step");
    EXPECT_EQ(events[1].atNs, 2 * kS);
    EXPECT_EQ(events[2].what, "the reset");

    // Several steps, each at its own tick and settled apart, in the order of time; a stall from
    // its moment for its length.
    o.resetAtS = -1, o.stepAtS = {6, 2.005}, o.stepUs = {-10000, 50000};
    o.stallAtS = {3}, o.stallForMs = {150};
    const Schedule several = scheduleOf(o, kFirst);
    // The steps keep the order of the options, 6 s before 2.02 s, and their numbers follow that
    // order. The events are sorted by time, so "the clock step 2" comes ahead of "the clock step
    // 1". A single step, as above, carries no number.
    EXPECT_EQ(several.stepNs, (std::vector<int64_t>{kFirst + 6 * kS, kFirst + 2 * kS + 20 * kMs}));
    const std::vector<Schedule::Event> steps = several.settleEvents();
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[1].what, "the clock step 2");
    EXPECT_EQ(steps[2].what, "the clock step 1");
    ASSERT_EQ(several.stalls.size(), 1u);
    EXPECT_EQ(several.stalls[0].startNs, kFirst + 3 * kS);
    EXPECT_EQ(several.stalls[0].endNs, kFirst + 3 * kS + 150 * kMs);
}

// Plays sequences of queries and events in one thread, where the order of the calls stands for
// what several threads would do. In the reset case 100 is the largest answer when the event goes
// out, and 101 in flight is not kept: the next 55 is therefore 45 below, not 46. Once settled, the
// new epoch starts empty, so 55 passes and 54 after it is a backward step of 1.
TEST(SimReportTest, BackwardStepsAreCountedAcrossThreadsButNotAtEvents) {
    using Step = BackwardWatch::Step;
    enum Op { kAsk, kSent, kSettled, kSentDuring };  // kSentDuring: an event while asking
    // One step of a sequence. The defaults describe an ordinary query with nothing backward, so a
    // case spells out only what differs.
    struct Do {
        Op op;
        int query = kSteady;
        long answer = 0;  // for kSettled: the epoch
        Step step = Step::kNone;
        double byUs = 0;
    };
    // In the last case two events are in flight. Settling the first must not start the keeping of
    // answers, so 90 after 100 is no step; only after the second settles is 90 kept, and 80 is
    // then 10 below it.
    struct {
        const char* name;
        std::vector<Do> ops;
    } cases[] = {
            {"answers that only grow",
             {{kAsk, kSteady, 100}, {kAsk, kSteady, 100}, {kAsk, kSteady, 101}}},
            {"a smaller answer after a larger one",
             {{kAsk, kSteady, 100},
              {kAsk, kSteady, 90, Step::kBackward, 10},
              {kAsk, kSteady, 95, Step::kBackward, 5}}},
            {"each query against its own answers",
             {{kAsk, kLatest, 100}, {kAsk, kSteady, 90}, {kAsk, kLatest, 99, Step::kBackward, 1}}},
            {"an answer of 0 is no time, and is not kept",
             {{kAsk, kSteady, 100}, {kAsk, kSteady, 0}, {kAsk, kSteady, 99, Step::kBackward, 1}}},
            {"at a reset: expected until the event settles, then counted afresh",
             {{kAsk, kSteady, 100},
              {kSent},
              {kAsk, kSteady, 50, Step::kExpected, 50},
              {kAsk, kSteady, 60, Step::kExpected, 40},
              {kAsk, kSteady, 101},  // in flight: not kept
              {kAsk, kSteady, 55, Step::kExpected, 45},
              {kSettled, kSteady, 1},
              {kAsk, kSteady, 55},
              {kAsk, kSteady, 54, Step::kBackward, 1}}},
            {"an event while the query runs",
             {{kAsk, kSteady, 100}, {kSentDuring, kSteady, 80, Step::kExpected, 20}}},
            {"an older event settling does not settle a newer one",
             {{kSent},
              {kSent},
              {kSettled, kSteady, 1},
              {kAsk, kSteady, 100},
              {kAsk, kSteady, 90},
              {kSettled, kSteady, 2},
              {kAsk, kSteady, 90},
              {kAsk, kSteady, 80, Step::kBackward, 10}}},
    };
    for (const auto& c : cases) {
        BackwardWatch watch;
        for (size_t i = 0; i < c.ops.size(); i++) {
            const Do& d = c.ops[i];
            if (d.op == kSent) {
                watch.eventSent();
                continue;
            }
            if (d.op == kSettled) {
                // Epochs count from 1 for the first event sent, as the watch itself starts in
                // epoch 0, so the cases can name them without keeping what eventSent returns.
                watch.eventSettled(static_cast<int>(d.answer));
                continue;
            }
            // The mark has to be taken before the query and handed to the check after it. An event
            // sent in between then turns a smaller answer into an expected one, since the epoch is
            // no longer the mark's.
            const BackwardWatch::Mark mark = watch.before(d.query);
            if (d.op == kSentDuring) watch.eventSent();
            const BackwardWatch::Seen seen = watch.after(d.query, mark, d.answer);
            EXPECT_EQ(static_cast<int>(seen.step), static_cast<int>(d.step)) << c.name << " #" << i;
            EXPECT_EQ(seen.byUs, d.byUs) << c.name << " #" << i;
        }
    }
}

// The deviation is the answer's advance less the truth's, over the truth's advance: 100100 us
// against 100000 us is +1000 ppm. A sample that comes too early does not end a span, so the
// answers at 50 and 99 ms are passed over and the one at 120 ms is compared with the first: 60 us
// over 120000 us is 500 ppm.
TEST(SimReportTest, RateDeviationComparesTheAnswersAdvanceWithTheTruthsOverATenthOfASecond) {
    struct Sample {
        int64_t atMs;
        long answer;
        double truthUs;
        int epoch = 0;
    };
    // In the case with three spans the figures are +1000, -2000 and +1000 ppm, as each span starts
    // where the last one ended; the largest magnitude wins and keeps its sign. A new epoch, or a
    // truth that went back, gives no span but a new starting point, so two of three samples make
    // one span there.
    struct {
        const char* name;
        std::vector<Sample> samples;
        double ppm;
        uint64_t spans;
    } cases[] = {
            {"in step with the truth", {{0, 1000, 1000}, {100, 101000, 101000}}, 0, 1},
            {"100 us ahead over 100 ms", {{0, 1000, 1000}, {100, 101100, 101000}}, 1000, 1},
            {"spans shorter than 100 ms wait for a later answer",
             {{0, 1000, 1000}, {50, 51000, 51000}, {99, 100000, 100000}, {120, 121060, 121000}},
             500,
             1},
            {"the largest magnitude, with its sign",
             {{0, 0, 0}, {100, 100100, 100000}, {200, 199900, 200000}, {300, 300000, 300000}},
             -2000,
             3},
            {"no span across an event",
             {{0, 1000, 1000}, {100, 201000, 101000, 1}, {200, 301000, 201000, 1}},
             0,
             1},
            {"a truth that went back starts a new span",
             {{0, 1000, 1000}, {100, 900, 900}, {200, 101000, 100900}},
             1000,
             1},
    };
    for (const auto& c : cases) {
        RateWatch rate;
        for (const Sample& s : c.samples) rate.add(s.atMs * 1000000, s.answer, s.truthUs, s.epoch);
        EXPECT_NEAR(rate.largestPpm(), c.ppm, 1e-6) << c.name;
        EXPECT_EQ(rate.spans(), c.spans) << c.name;
    }
    RateWatch a, b;
    a.add(0, 0, 0, 0), a.add(100000000, 100050, 100000, 0);  // +500
    b.add(0, 0, 0, 0), b.add(100000000, 99900, 100000, 0);   // -1000
    // Merging keeps the larger magnitude with its sign, here -1000 over +500, and adds up the
    // spans. No span is formed between samples of two threads.
    a.merge(b);
    EXPECT_NEAR(a.largestPpm(), -1000, 1e-6);
    EXPECT_EQ(a.spans(), 2u);
}

// A schedule of 10 s from 0 with a report every 10 ms and a reset at 5 s.
Schedule settleSchedule() {
    Options o;
    o.intervalMs = 10;
    o.resetAtS = 5;
    return scheduleOf(o, 0);
}

// The reset at 5 s splits the 10 s into two stretches of 5 s, and the last second of each is its
// final part. The settle time runs to the end of the last slice whose mean is above the bound, not
// to the first slice within it.
TEST(SimReportTest, SettleTimeIsWhenTheErrorStaysWithinTheBound) {
    const Schedule schedule = settleSchedule();
    constexpr int64_t kMs = 1000000;
    constexpr double kBoundUs = 60;
    // The first report's stretch: 200 us for 300 ms, then 30 us; after the reset, 100 us for
    // 50 ms and 61 us for a slice at 1 s (just above the bound), then 30 us; and one sample of
    // 90 us at 2 s, which leaves its slice's mean within the bound.
    const auto errorAt = [](int64_t ms) {
        if (ms < 300) return 200.0;
        if (ms >= 5000 && ms < 5050) return 100.0;
        if (ms >= 6000 && ms < 6010) return 61.0;
        // One sample of 90 among nine of 30 gives its slice a mean of 36, so it must not delay the
        // settling; a trace that looked at single samples would report 2010 ms.
        if (ms == 7000) return 90.0;
        return 30.0;
    };
    SettleTrace whole, odd, even;
    for (int64_t ms = 0; ms < 10000; ms++) {
        // The same samples go once into one trace and once, by odd and even milliseconds, into
        // two. Every slice is then shared between the two, so a merge has to add counts and sums
        // rather than choose one side's slice.
        whole.add(schedule, ms * kMs, errorAt(ms));
        (ms % 2 ? odd : even).add(schedule, ms * kMs, errorAt(ms));
    }
    odd.merge(even);  // two threads give what one gives
    for (const SettleTrace* trace : {&whole, &odd}) {
        const std::vector<SettleTrace::Settled> times = trace->settleTimes(kBoundUs);
        ASSERT_EQ(times.size(), 2u);
        EXPECT_EQ(times[0].what, "the first report");
        EXPECT_TRUE(times[0].settled);
        EXPECT_EQ(times[0].finalP50Us, 30);
        // Slices of 200 us fill the first 300 ms, so the last one above the bound ends exactly
        // there.
        EXPECT_EQ(times[0].ms, 300);
        EXPECT_EQ(times[1].what, "the reset");
        EXPECT_TRUE(times[1].settled);
        // The error first came within the bound 50 ms after the reset, but the slice of 61 us from
        // 1000 to 1010 ms is above it again, and its end is what counts.
        EXPECT_EQ(times[1].ms, 1010) << "the slice that holds 1 s after the reset";
    }

    // An error that keeps coming back above the bound, one that never comes down (a clock
    // followed at 1 ms a second, 45 ms off: within twice its own final median all along), one
    // that comes down only for its last slice but not in its final second, and a stretch with
    // no samples.
    struct {
        // The three cases fail for different reasons. A slice of 90 us every 100 ms leaves the
        // final median at 30, yet the last such slice lies within the final second. The slow one
        // is still about 45000 us off at the end. The third comes down for the last 10 ms only, so
        // its final median is 900 us.
        const char* name;
        double (*errorAt)(int64_t ms);
    } never[] = {
            {"above the bound every 100 ms",
             [](int64_t ms) { return ms % 100 < 10 ? 90.0 : 30.0; }},
            {"far off and slowly coming down", [](int64_t ms) { return 50000.0 - 1.0 * ms; }},
            {"down at the very end only", [](int64_t ms) { return ms >= 4990 ? 30.0 : 900.0; }},
    };
    for (const auto& c : never) {
        SettleTrace trace;
        // Samples stop at the reset, so the second stretch has none. It must still be listed,
        // marked as having no samples, which is not the same as never settling.
        for (int64_t ms = 0; ms < 5000; ms++) trace.add(schedule, ms * kMs, c.errorAt(ms));
        const std::vector<SettleTrace::Settled> times = trace.settleTimes(kBoundUs);
        ASSERT_EQ(times.size(), 2u);
        EXPECT_TRUE(times[0].any) << c.name;
        EXPECT_FALSE(times[0].settled) << c.name;
        EXPECT_FALSE(times[1].any) << c.name;
    }
}

TEST(SimReportTest, RecorderLeavesOutWideBracketsAndKeepsTheErrorAtTheGapsEnd) {
    Options o;
    o.gapAtS = 1, o.gapForS = 2;
    const Schedule schedule = scheduleOf(o, 0);  // no report from 1 s to 3 s
    QueryRecorder r(0, 0, nullptr);
    const auto steady = [&r, &schedule](int64_t atNs, long answer, double truthUs,
                                        int64_t widthNs) {
        // The first answer of the pair is the latest query's and is left as not asked, so only the
        // steady figures may change; the last line of the test checks that.
        r.add({Answer(), answered(atNs, answer, truthUs, widthNs)}, &schedule);
    };
    steady(500000000, 1000, 1010, kBracketNs);  // as wide as allowed: kept
    // One nanosecond over the allowed width: the query is counted, as wide, but its error enters
    // no figure.
    steady(600000000, 1000, 1010, kBracketNs + 1);
    steady(2990000000, 2000, 2150, 1000);
    // A sample counts at the middle of its bracket: 2999990000 plus half of 1000 is 2999990500,
    // still before the report at 3 s. It replaces the sample before it although that one's error
    // was larger, as the last sample is wanted, not the worst.
    steady(2999990000, 2000, 2140, 1000);  // the last before the report at 3 s
    // The middle is at 3000000400, so this is no longer a sample of the gap, but its error still
    // counts for the session.
    steady(2999999900, 2000, 2100, 1000);  // its middle is past 3 s
    steady(3000000000, 0, 2100, 1000);
    const QueryFigures& f = r.figures[kSteady];
    EXPECT_EQ(f.queries, 6u);
    EXPECT_EQ(f.wide, 1u);
    EXPECT_EQ(f.zeros, 1u);
    // Six queries less one too wide and one answered 0 leave the errors 10, 150, 140 and 100.
    EXPECT_EQ(f.errorUs.count(), 4u);
    EXPECT_EQ(f.errorUs.min(), 10);
    EXPECT_EQ(f.errorUs.max(), 150);
    EXPECT_EQ(f.gapEndAtNs, 2999990500);
    EXPECT_EQ(f.gapEndErrorUs, 140);
    EXPECT_EQ(r.figures[kLatest].queries, 0u);
}

// How a query came through a stall and the modem clock's steps: the second after the stall ends,
// and everything from a second after the last step on.
TEST(SimReportTest, RecorderKeepsTheSecondAfterAStallAndTheTimeAfterTheLastStep) {
    Options o;
    o.intervalMs = 10;
    o.stallAtS = {1}, o.stallForMs = {100};  // the lock held from 1 s to 1.1 s
    o.stepAtS = {2, 3}, o.stepUs = {-10000, -10000};
    // The stall ends at 1.1 s, so its second runs to 2.1 s, across the first step at 2 s. The last
    // step is at 3 s, so the figures after the steps begin at 4 s; the first step opens no window
    // of its own.
    const Schedule schedule = scheduleOf(o, 0);
    QueryRecorder r(0, 0, nullptr);
    const auto steady = [&r, &schedule](int64_t atNs, double errorUs) {
        // The answer stays fixed and the truth is moved below it, so a positive error means an
        // answer ahead of the truth.
        r.add({Answer(), answered(atNs, 1000000, 1000000 - errorUs, 1000)}, &schedule);
    };
    // A query made while the lock is held belongs to the stall itself, so its 900 us must not show
    // up in the figure for the time after it.
    steady(1050000000, 900);  // during the stall
    steady(1150000000, 70);   // in the second after it
    steady(2099000000, 80);   // its last moment
    steady(2101000000, 500);  // past it, and before the last step's second
    steady(3999000000, 600);  // within a second of the last step
    steady(4001000000, 40);   // from there on
    steady(4500000000, 30);
    const QueryFigures& f = r.figures[kSteady];
    EXPECT_EQ(f.afterStallUs.count(), 2u);
    EXPECT_EQ(f.afterStallUs.max(), 80);
    EXPECT_EQ(f.afterStepUs.count(), 2u);
    EXPECT_EQ(f.afterStepUs.max(), 40);

    Figures shown;
    // These flags open the two rows in the text; the samples alone would not. Nothing is merged
    // into the latest query, so its column shows a dash.
    shown.stalls = shown.steps = true;
    shown.query[kSteady].merge(f);
    const std::string text = summaryText(shown);
    // The spaces are part of the check, which holds the columns to their places. With the two
    // samples 70 and 80 the p99 is the second, 80.
    EXPECT_NE(text.find("p99 error, the second after a stall, us           -       80.0"),
              std::string::npos)
            << text;
    EXPECT_NE(text.find("max error from 1 s after the last step            -       40.0"),
              std::string::npos)
            << text;
}

TEST(SimReportTest, SideBySideShowsEachQuerysStepsRateGapAndSettling) {
    Figures f = sessionFigures();
    f.gap = true;
    QueryFigures& steady = f.query[kSteady];
    QueryFigures& latest = f.query[kLatest];
    // Counts and sizes are set directly, past the watch, as only their place in the table and
    // their rounding matter here. The steady query has no backward step, so its largest one has to
    // be a dash and not 0.
    latest.backward = 2, latest.largestBackwardUs = 1500.4, latest.expected = 1;
    steady.expected = 1;
    // 500 us too much over 100000 us is +5000 ppm, and 1 us too little in the next line is -10
    // ppm, so both signs are seen in print.
    latest.rate.add(0, 0, 0, 0), latest.rate.add(100000000, 100500, 100000, 0);
    steady.rate.add(0, 0, 0, 0), steady.rate.add(100000000, 99999, 100000, 0);
    // INT64_MIN means that no sample fell in the gap; any other time makes the error beside it
    // valid, so the 5 carries no meaning of its own.
    latest.gapEndAtNs = 5, latest.gapEndErrorUs = 2512.25;
    steady.gapEndAtNs = 5, steady.gapEndErrorUs = 40;
    const Schedule schedule = settleSchedule();
    f.settleUs = 60;
    for (int64_t ms = 0; ms < 10000; ms++) {
        latest.settle.add(schedule, ms * 1000000, 300);
        // The steady query is above the bound for the first 20 ms and for 100 ms after the reset,
        // which are the settle times expected below.
        steady.settle.add(schedule, ms * 1000000, ms < 20 || (ms >= 5000 && ms < 5100) ? 90 : 20);
    }
    const std::string s = summaryText(f);
    EXPECT_EQ(rowCells(s, "backward steps seen by any thread"),
              (std::vector<std::string>{"2", "0"}))
            << s;
    EXPECT_EQ(rowCells(s, "  largest backward step, us"), (std::vector<std::string>{"1500", "-"}));
    EXPECT_EQ(rowCells(s, "  expected at a reset/restart"), (std::vector<std::string>{"1", "1"}));
    EXPECT_EQ(rowCells(s, "largest rate deviation over 100 ms, ppm"),
              (std::vector<std::string>{"+5000.0", "-10.0"}));
    EXPECT_EQ(rowCells(s, "error at the gap's end, us"),
              (std::vector<std::string>{"2512.2", "40.0"}));
    // The latest query's 300 us never comes within the bound of 60 us.
    EXPECT_EQ(rowCells(s, "settle after the first report, ms"),
              (std::vector<std::string>{"never", "20"}));
    EXPECT_EQ(rowCells(s, "settle after the reset, ms"),
              (std::vector<std::string>{"never", "100"}));
    EXPECT_EQ(rowCells(s, "left out: bracket over 20 us"), (std::vector<std::string>{"0", "0"}));

    // With only the steady query measured, rows of the latest query alone vanish, while rows with
    // a column for each query keep both and show a dash for the latest, so the columns do not
    // shift.
    f.measure = kMeasureSteady;
    f.gap = false;
    const std::string one = summaryText(f);
    EXPECT_EQ(one.find("latest query error"), std::string::npos) << one;
    EXPECT_EQ(one.find("error at the gap's end"), std::string::npos) << "only with a gap";
    EXPECT_EQ(rowCells(one, "backward steps seen by any thread"),
              (std::vector<std::string>{"-", "0"}));
    EXPECT_EQ(rowCells(one, "settle after the reset, ms"), (std::vector<std::string>{"-", "100"}));
}

using Json = nlohmann::ordered_json;

// The summary's cell as the JSON holds it: "-" as null, a figure as its number.
Json cellValue(const std::string& cell) {
    if (cell == "-") return nullptr;
    char* end = nullptr;
    const double value = strtod(cell.c_str(), &end);
    // The whole cell has to be a number. A word such as "never", or a count with a comma behind
    // it, is reported as a failure here instead of passing as 0 or as a part of itself.
    EXPECT_TRUE(end != cell.c_str() && *end == '\0') << cell;
    return value;
}

// The session of SideBySideShowsEachQuerysStepsRateGapAndSettling and more: every row the text
// can show, and a cell of "-" in most of them.
Figures everyRowFigures() {
    Figures f = sessionFigures();
    f.gap = f.stalls = f.steps = true;
    QueryFigures& steady = f.query[kSteady];
    QueryFigures& latest = f.query[kLatest];
    latest.backward = 2, latest.largestBackwardUs = 1500.4, latest.expected = 1;
    latest.rate.add(0, 0, 0, 0), latest.rate.add(100000000, 100500, 100000, 0);
    latest.gapEndAtNs = 5, latest.gapEndErrorUs = 2512.25;
    // 33.35, and 40.05 in the next line, have no exact binary form, so a JSON that rounded in
    // another way than the text could differ in the last digit.
    latest.afterStallUs.add(812.25), latest.afterStepUs.add(33.35);
    steady.afterStallUs.add(40.05);
    f.late = true;
    latest.afterLastStallUs.add(700.5), steady.afterLastStallUs.add(30.25);
    latest.afterLateUs.add(950.5), latest.afterLateAheadUs = 120.25;
    // A negative largest-ahead figure means the answer was behind the truth all along; it is a
    // real value and must not be shown as missing.
    steady.afterLateUs.add(180.5), steady.afterLateAheadUs = -60.5;
    latest.largestAheadUs = 2000.5, steady.largestAheadUs = -10.25;
    f.lateReports = 30, f.wilds = 25, f.steadyRatePpm = -1999.125;
    const Schedule schedule = settleSchedule();
    f.settleUs = 60;
    for (int64_t ms = 0; ms < 10000; ms++) {
        latest.settle.add(schedule, ms * 1000000, 300);
        // The steady query gets samples only until the reset at 5 s, so its second settle cell is
        // a dash while the latest query's is "never": both kinds of empty result are present.
        if (ms < 5000) steady.settle.add(schedule, ms * 1000000, ms < 20 ? 90 : 20);
    }
    f.steadyRestarts = 2;
    f.dumping = true, f.dumps = 600, f.slowestDumpMs = 0.25;
    f.stallMs.add(150.5), f.stallMs.add(500.25);
    // The counts need not add up to a possible session. They are there so that rows left out at 0
    // appear and can be compared.
    f.resets = 1, f.replies = 101, f.lost = 1, f.destroyMs = 20.65, f.sentBehind = 3;
    f.unasked = 4, f.outOfOrder = 5, f.otherRecords = 6, f.echoNice = -16;
    return f;
}

// Each row of the text beside the keys that hold its cells, in the order of its cells; an empty
// key for a cell of "-" (a query not measured).
struct RowKeys {
    std::string label;
    std::vector<std::string> keys;
};
// The order of the rows in the list does not matter, as each is looked up by its label; the order
// of the keys does, as they are matched to the cells from left to right. Rows that do not map cell
// by cell, such as the settle times, the counts joined by a slash and the stalls, are left to the
// test itself. A new row in the summary needs its entry here to be compared.
std::vector<RowKeys> rowKeys(bool latest) {
    // The five columns of a distribution's row, in the order in which the text prints them.
    const auto spread = [](const std::string& name) {
        std::vector<std::string> keys;
        for (const char* column : {"_p50_us", "_p90_us", "_p99_us", "_max_us", "_samples"}) {
            keys.push_back(name + column);
        }
        return keys;
    };
    // The latest query's column comes first. When it is not measured its key is left empty, but
    // its cell is still there as a dash and has to be stepped over.
    const auto pair = [latest](const std::string& l, const std::string& s) {
        return std::vector<std::string>{latest ? l : "", s};
    };
    std::vector<RowKeys> rows = {
            {"steady query error |answer - truth|, us", spread("steady")},
            {"limit: one way + log lines, us", spread("limit")},
            {"  steady error / limit",
             {"steady_over_limit_p50", "steady_over_limit_p90", "steady_over_limit_p99",
              "steady_over_limit_max"}},
            {"  one way: report to the echo's read", spread("one_way")},
            {"  log lines before the reply", spread("log_lines")},
            {"fastest one way: the steady limit, us", {"fastest_one_way_us"}},
            {"  steady p50 / fastest one way", {"steady_p50_over_fastest_one_way"}},
            {"reply latency, us", spread("reply_latency")},
            {"report to the reply's clock, us", spread("report_to_reply_clock")},
            {"mean error (answer - truth), us",
             pair("latest_mean_error_us", "steady_mean_error_us")},
            {"backward steps seen by any thread",
             pair("latest_backward_steps", "steady_backward_steps")},
            {"  largest backward step, us",
             pair("latest_largest_backward_step_us", "steady_largest_backward_step_us")},
            {"  expected at a reset/restart",
             pair("latest_expected_backward_steps", "steady_expected_backward_steps")},
            {"largest rate deviation over 100 ms, ppm",
             pair("latest_largest_rate_deviation_ppm", "steady_largest_rate_deviation_ppm")},
            {"p99 error, the second after a stall, us",
             pair("latest_after_stall_p99_us", "steady_after_stall_p99_us")},
            {"max error from 1 s after the last step",
             pair("latest_after_last_step_max_us", "steady_after_last_step_max_us")},
            {"largest ahead (answer - truth), us",
             pair("latest_largest_ahead_us", "steady_largest_ahead_us")},
            {"max error from 1 s after the last stall",
             pair("latest_after_last_stall_max_us", "steady_after_last_stall_max_us")},
            {"max error from 5 s after the late host",
             pair("latest_after_late_max_us", "steady_after_late_max_us")},
            {"  largest ahead there, us",
             pair("latest_after_late_largest_ahead_us", "steady_after_late_largest_ahead_us")},
            {"reports late (host catching up)", {"late_reports"}},
            {"wild records sent", {"wild_records_sent"}},
            {"steady clock rate (health report), ppm", {"steady_clock_rate_ppm"}},
            {"error at the gap's end, us",
             pair("latest_gap_end_error_us", "steady_gap_end_error_us")},
            {"queries", pair("latest_queries", "steady_queries")},
            {"queries answered 0", pair("latest_queries_answered_0", "steady_queries_answered_0")},
            {"left out: bracket over 20 us",
             pair("latest_left_out_wide_bracket", "steady_left_out_wide_bracket")},
            {"reports sent", {"reports_sent"}},
            {"resets sent", {"resets_sent"}},
            {"replies received", {"replies_received"}},
            {"steady clock restarts (health report)", {"steady_clock_restarts"}},
            {"health reports written", {"health_reports_written"}},
            {"  the slowest", {"slowest_health_report_ms"}},
            {"reports lost", {"reports_lost"}},
            {"object destroyed in", {"object_destroyed_ms"}},
            {"reports sent before the last reply", {"reports_sent_before_the_last_reply"}},
            {"replies to no report", {"replies_to_no_report"}},
            {"replies timed outside their report", {"replies_timed_outside_their_report"}},
            {"records of another type", {"records_of_another_type"}},
    };
    // These two rows exist only when the latest query is measured; asking for them otherwise would
    // find no cells and fail.
    if (latest) {
        rows.push_back({"latest query error |answer - truth|, us", spread("latest")});
        rows.push_back({"  latest error / limit",
                        {"latest_over_limit_p50", "latest_over_limit_p90", "latest_over_limit_p99",
                         "latest_over_limit_max"}});
    }
    return rows;
}

// The JSON's figures are the text's, cell by cell; a query not measured has no keys.
TEST(SimReportTest, SummaryJsonHoldsEveryFigureOfTheText) {
    // Run once with both queries and once with the steady one alone, because the second changes
    // which rows and which keys may exist.
    for (int measure : {kMeasureBoth, kMeasureSteady}) {
        Figures f = everyRowFigures();
        f.measure = measure;
        const std::string text = summaryText(f);
        const Json json = summaryJson(f);
        SCOPED_TRACE(text);
        for (const RowKeys& row : rowKeys(f.measured(kLatest))) {
            const std::vector<std::string> cells = rowCells(text, row.label);
            // A row may have more cells than keys, since a unit such as "ms" after the figure is
            // read as a cell too. Fewer would make the loop below read past the end.
            ASSERT_GE(cells.size(), row.keys.size()) << row.label;
            for (size_t c = 0; c < row.keys.size(); c++) {
                if (row.keys[c].empty()) {
                    EXPECT_EQ(cells[c], "-") << row.label;
                    continue;
                }
                // This has to stop the test: the JSON is const, and reading a missing key from it
                // is undefined.
                ASSERT_TRUE(json.contains(row.keys[c])) << row.keys[c];
                // The cell is read as a double while a count in the JSON is an integer; the
                // library compares the two by value, so 2 equals 2.0.
                EXPECT_EQ(json[row.keys[c]], cellValue(cells[c]))
                        << row.label << ": " << row.keys[c];
            }
        }
        // "samples at or above (query/limit)": the query's count over the limit's.
        const std::vector<std::string> columns = {"p50", "p90", "p99", "max"};
        for (int q = 0; q < kQueries; q++) {
            if (!f.measured(q)) continue;
            const std::string name = queryName(q);
            const auto cells = rowCells(text, "  samples at or above (" + name + "/limit)");
            ASSERT_EQ(cells.size(), columns.size());
            for (size_t c = 0; c < columns.size(); c++) {
                EXPECT_EQ(cells[c], json[name + "_samples_at_or_above_" + columns[c]].dump() + "/" +
                                            json["limit_samples_at_or_above_" + columns[c]].dump());
            }
            // One entry a settle row, "never" as not settled.
            const Json& settle = json[name + "_settle"];
            size_t rows = 0;
            // Each match moves the search on by one character; without that the same row would be
            // found forever.
            for (size_t at = 0; (at = text.find("\nsettle after ", at)) != std::string::npos;
                 at++) {
                rows++;
            }
            ASSERT_EQ(settle.size(), rows);
            ASSERT_EQ(rows, 2u) << "the first report and the reset";
            for (const Json& event : settle) {
                const std::string label =
                        "settle after " + event["after"].get<std::string>() + ", ms";
                const std::vector<std::string> times = rowCells(text, label);
                ASSERT_EQ(times.size(), 2u) << label;
                // The query's index picks the column, so the text's columns have to stay in the
                // order of the queries.
                const std::string& cell = times[q];
                EXPECT_EQ(event["samples"], cell != "-") << label;
                EXPECT_EQ(event["settled"], cell != "-" && cell != "never") << label;
                // "never" is set aside first, as it is no number and cellValue would fail on it.
                // Both it and a dash are null here; the flags for samples and settled tell them
                // apart.
                EXPECT_EQ(event["settled_ms"], cell == "never" ? Json() : cellValue(cell)) << label;
            }
        }
        EXPECT_EQ(rowCells(text, "lock held by the host (stalls)"),
                  (std::vector<std::string>{json["stalls"].dump() + ",", "the", "longest",
                                            json["longest_stall_ms"].dump(), "ms"}));
        EXPECT_EQ(json["echo_nice"], -16);
        EXPECT_EQ(json.contains("latest_p50_us"), f.measured(kLatest));
        for (const auto& item : json.items()) {
            // Looks at every key, so a figure of the latest query that was added to the JSON
            // without regard to what was measured is caught by its prefix.
            EXPECT_TRUE(f.measured(kLatest) || item.key().rfind("latest", 0) != 0) << item.key();
        }
    }
    // The settle rows this session shows: the latest query never settles, the steady query has
    // no samples after its last event.
    const Json settle = summaryJson(everyRowFigures())["latest_settle"];
    EXPECT_EQ(settle[0]["settled"], false);
    EXPECT_EQ(summaryJson(everyRowFigures())["steady_settle"][1]["samples"], false);
}

// A session without samples and without the rows that only some sessions show: the text's "-"
// is null, its left out counts are 0.
TEST(SimReportTest, SummaryJsonOfAnEmptySessionHasNullsWhereTheTextHasDashes) {
    // Two kinds of absence are told apart: a figure that could not be had is null, while a count
    // of things that did not happen is 0. The health reports written are null although their count
    // is 0, because none were asked for, and the restarts are null because -1 stands for not
    // known.
    const Json json = summaryJson(Figures());
    for (const char* key :
         {"latest_p50_us", "steady_max_us", "limit_p99_us", "fastest_one_way_us",
          "latest_over_limit_p50", "steady_p50_over_fastest_one_way", "latest_mean_error_us",
          "steady_largest_rate_deviation_ppm", "latest_after_stall_p99_us",
          "steady_after_last_step_max_us", "latest_gap_end_error_us", "longest_stall_ms",
          "steady_clock_restarts", "health_reports_written"}) {
        ASSERT_TRUE(json.contains(key)) << key;
        EXPECT_TRUE(json[key].is_null()) << key << ": " << json[key];
    }
    for (const char* key : {"latest_samples", "stalls", "resets_sent", "reports_lost"}) {
        EXPECT_EQ(json[key], 0) << key;
    }
}

// The file's whole: the format's and the project's versions, the options as given, the summary
// and the verdict, which read back through the parser as they were, a path of any characters
// among them.
TEST(SimReportTest, SessionJsonReadsBackAsItWasWritten) {
    Options o;
    // Quotes, a newline and a backslash all need escaping in JSON, so a path written out as it is
    // would break the parse or come back changed.
    o.json = "it's a \"summary\"\n\\.json";
    o.stepAtS = {1, 2}, o.stepUs = {-5, 7};
    Figures f = everyRowFigures();
    const Json json = sessionJson(o, f);
    const Json back = Json::parse(json.dump(2));
    // This also shows that no NaN is left in the figures: the library writes NaN as null, so the
    // document read back would differ from the one written.
    EXPECT_EQ(back, json);
    EXPECT_EQ(back["format_version"], kJsonFormatVersion);
    EXPECT_EQ(back["version"], projectVersion());
    EXPECT_EQ(back["options"], optionsJson(o));
    EXPECT_EQ(back["options"]["json"], o.json);
    EXPECT_EQ(back["summary"], summaryJson(f));
    const Verdict verdict = verdictOf(o, f);
    EXPECT_EQ(back["pass"], verdict.pass);
    EXPECT_EQ(back["verdict"], verdict.line);
    // Every figure is a number (or null), never a number in a string.
    for (const auto& item : back["summary"].items()) {
        // The remaining entries must be plain numbers or null, so that a reader never has to parse
        // a figure out of a string or strip its unit.
        if (item.value().is_array()) continue;  // the settle events
        EXPECT_TRUE(item.value().is_number() || item.value().is_null()) << item.key();
    }
}

// Gives each test an empty folder of its own and removes it afterward, so a test can check the
// exact list of files it left behind.
class SimOutputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string folder = ::testing::TempDir() + "sim_output_XXXXXX";
        // mkdtemp writes the chosen name over the six X in place, which is why it is given the
        // string's own buffer. The member is set only afterward, once the folder exists.
        ASSERT_NE(mkdtemp(folder.data()), nullptr);
        mDir = folder;
    }
    void TearDown() override {
        // rmdir removes only an empty folder, so the files go first. Subfolders and names that
        // start with a dot are not handled; a test that made one would leave its folder behind.
        for (const std::string& name : files()) unlink((mDir + "/" + name).c_str());
        rmdir(mDir.c_str());
    }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        DIR* dir = opendir(mDir.c_str());
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it is cleared before each call. Here either one ends the list. A folder that could
        // not be opened gives an empty list.
        while (dir != nullptr && (errno = 0, true)) {
            struct dirent* entry = readdir(dir);
            if (entry == nullptr) break;
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        }
        if (dir) closedir(dir);
        // readdir returns names in no set order, so they are sorted to be compared with a fixed
        // list.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(mDir + "/" + name, std::ios::binary);
        // Copies the bytes as they are, white space included, which the PNG check needs. A file
        // that does not exist reads as an empty string.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string mDir;
};

// A query asked at |atNs| with a bracket |widthNs| wide.
Answer answered(int64_t atNs, long answer, double truthUs, int64_t widthNs) {
    Answer a;
    a.asked = true;
    a.answer = answer;
    a.beforeNs = atNs;
    // The bracket runs from atNs on, so its middle, the time at which the recorder places the
    // sample, is half the width later. Tests close to a limit have to count that in: 1000 ns wide
    // means 500 ns later.
    a.afterNs = atNs + widthNs;
    a.truthUs = truthUs;
    // A default answer is not marked as quiet, which would stand for a query that met an event.
    // Set here so that the samples count as taken in ordinary running.
    a.seen.quiet = true;
    return a;
}

TEST_F(SimOutputTest, CsvHoldsEveryQueryOfEveryThread) {
    CsvFile csv;
    ASSERT_EQ(csv.open(mDir + "/q.csv"), "");
    // Both recorders share one file and one start of 1 s, so a query asked at 1.5 s is written as
    // 0.5 s. They stand for two threads, told apart by the second column.
    QueryRecorder first(0, 1000000000, &csv), second(1, 1000000000, &csv);
    first.add({answered(1500000000, 0, 100000000.25), Answer()}, nullptr);  // the latest only
    for (int i = 0; i < 5000; i++) {                                        // in chunks
        second.add({answered(2000000000 + i, 99999700, 100000000.5),
                    answered(2000001000 + i, 99999980, 100000000.75, 30000)},
                   nullptr);
    }
    // Rows are gathered in each recorder before they reach the file, so both have to be flushed
    // before it is closed, or the last rows would be missing from the count below.
    first.flush();
    second.flush();
    ASSERT_EQ(csv.close(), "");
    const std::string text = read("q.csv");
    EXPECT_EQ(text.rfind("time_s,thread,latest_us,latest_truth_us,latest_error_us,"
                         "latest_bracket_us,steady_us,steady_truth_us,steady_error_us,"
                         "steady_bracket_us\n",
                         0),
              0u);
    // The threads' rows come in chunks, each row whole; a query not asked has empty cells, and
    // an answer of 0 or one with too wide a bracket has no error.
    EXPECT_NE(text.find("\n0.500000000,0,0,100000000.250,,1.000,,,,\n"), std::string::npos);
    // 99999700 - 100000000.5 is -300.5. The steady answer's bracket of 30 us is over the limit of
    // 20, so its answer, truth and bracket are written but the error's cell stays empty.
    EXPECT_NE(text.find("\n1.000000000,1,99999700,100000000.500,-300.500,1.000,99999980,"
                        "100000000.750,,30.000\n"),
              std::string::npos)
            << text.substr(0, 400);
    // The last of the 5000 rows, asked 4999 ns after the first: it is there only if the final
    // chunk was written too.
    EXPECT_NE(text.find("\n1.000004999,1,99999700,100000000.500,-300.500,1.000,"),
              std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 1 + 5000);
    EXPECT_EQ(first.figures[kLatest].zeros, 1u);
    EXPECT_EQ(first.figures[kSteady].queries, 0u);
    EXPECT_EQ(second.figures[kLatest].errorUs.count(), 5000u);
    EXPECT_NEAR(second.figures[kLatest].signedErrorSumUs, -300.5 * 5000, 1e-6);
    EXPECT_EQ(second.figures[kSteady].queries, 5000u);
    EXPECT_EQ(second.figures[kSteady].wide, 5000u);
    EXPECT_EQ(second.figures[kSteady].errorUs.count(), 0u);
}

TEST_F(SimOutputTest, JsonFileHoldsTheTextWhole) {
    JsonFile json;
    ASSERT_EQ(json.open(mDir + "/s.json"), "");
    const std::string text = sessionJson(Options(), sessionFigures()).dump(2) + "\n";
    ASSERT_EQ(json.write(text), "");
    // Writing the text also closes the file: it is written once, as a whole.
    EXPECT_FALSE(json.isOpen());
    EXPECT_EQ(read("s.json"), text);
    EXPECT_EQ(files(), std::vector<std::string>{"s.json"});
}

TEST_F(SimOutputTest, UnwritableDestinationsAreRefusedWithTheirCause) {
    CsvFile csv;
    const std::string missing = mDir + "/no/such/folder/q.csv";
    EXPECT_EQ(csv.open(missing), "cannot write " + missing + ": No such file or directory");
    EXPECT_FALSE(csv.isOpen());
    // The folder itself exists, so the cause must come from the attempt to open it for writing,
    // not from a check that the path is there.
    EXPECT_EQ(csv.open(mDir), "cannot write " + mDir + ": Is a directory");

    JsonFile json;
    EXPECT_EQ(json.open(missing), "cannot write " + missing + ": No such file or directory");
    EXPECT_FALSE(json.isOpen());
    EXPECT_EQ(json.open(mDir), "cannot write " + mDir + ": Is a directory");

    PlotFile plot;
    std::string why = plot.open(mDir);
    // Without gnuplot the refusal names that instead of the path, so the rest cannot be checked;
    // what was checked above still counts.
    if (why.find("needs gnuplot") != std::string::npos) GTEST_SKIP() << why;
    EXPECT_EQ(why, "cannot write " + mDir + ": Is a directory");
    EXPECT_FALSE(plot.isOpen());
    // Tried only where the test has a terminal; in an unattended run there is none and the open
    // would fail for another reason.
    if (access("/dev/tty", W_OK) == 0 && isatty(STDIN_FILENO)) {
        EXPECT_NE(plot.open("/dev/tty").find("is a terminal"), std::string::npos);
    }
}

TEST_F(SimOutputTest, PlotScriptNamesNoFileAndShowsWhatEachLineMeans) {
    Options o;
    o.boundUs = 20000;
    PlotTrace one, two, steady;
    one.add(0.5, 300);
    two.add(0.75, 350);
    steady.add(0.25, 0);  // an error of 0 is drawn at the log scale's floor
    // Only the script's text is checked here, so this test needs no gnuplot.
    const std::string script =
            plotScript(PlotInput{&o,
                                 {{&one, kLatest, 0}, {&two, kLatest, 1}, {&steady, kSteady, 0}},
                                 3.0,
                                 249.5,
                                 298.25,
                                 180.25});
    EXPECT_NE(script.find("\nset output\n"), std::string::npos) << "to standard output";
    // With a space after it the command would name a file. The bare form above sends the picture
    // to standard output, which keeps the path out of the script.
    EXPECT_EQ(script.find("set output "), std::string::npos) << script;
    // Threads are numbered from 0 in the input and from 1 in the legend.
    EXPECT_NE(script.find("title 'latest query, thread 1'"), std::string::npos);
    EXPECT_NE(script.find("title 'latest query, thread 2'"), std::string::npos);
    EXPECT_NE(script.find("title 'steady query, thread 1'"), std::string::npos);
    EXPECT_NE(script.find("pointtype 7 pointsize 1.0 linecolor rgb '#d06000' "), std::string::npos);
    EXPECT_NE(script.find("pointtype 5 pointsize 0.8 linecolor rgb '#e09030' "), std::string::npos);
    EXPECT_NE(script.find("pointtype 7 pointsize 1.0 linecolor rgb '#208040' "), std::string::npos);
    // A bin is drawn at its middle: 0.25 s falls in the bin from 0.250 to 0.251, so 0.2505. Its
    // three figures of 0 are raised to 0.010, as a log scale has no place for 0. The lines with
    // "e" end gnuplot's inline data, the one before and this one.
    EXPECT_NE(script.find("e\n0.250500 0.010 0.010 0.010\ne\n"), std::string::npos) << script;
    EXPECT_NE(script.find("20000.000 with lines"), std::string::npos);
    EXPECT_NE(script.find("pass bound, 20000 us"), std::string::npos);
    EXPECT_NE(script.find("249.500 with lines"), std::string::npos);
    EXPECT_NE(script.find("latest limit p50, 249.5 us: one way + the log lines, the closest an "
                          "answer from one report can come"),
              std::string::npos)
            << script;
    EXPECT_NE(script.find("180.250 with lines"), std::string::npos);
    EXPECT_NE(script.find("steady limit, 180.2 us: the fastest one way"), std::string::npos);
    EXPECT_EQ(script.find("the closest an answer can come"), std::string::npos);
    EXPECT_NE(script.find("0.500500 300.000 300.000 300.000\ne\n0.750500 350.000"),
              std::string::npos)
            << script;
}

TEST_F(SimOutputTest, PlotPathIsDataNeverScript) {
    // Quotes, a newline and gnuplot's own commands in the name: the file of exactly that name
    // is written, and nothing else happens.
    const std::string name = "it's a \"plot\"'; system 'touch pwned'; set output 'other.png\n.png";
    PlotFile plot;
    const std::string why = plot.open(mDir + "/" + name);
    if (why.find("needs gnuplot") != std::string::npos) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    Options o;
    PlotTrace trace;
    for (int i = 0; i < 100; i++) trace.add(i / 100.0, 300 + i);
    ASSERT_EQ(plot.draw(plotScript(PlotInput{&o, {{&trace, kSteady, 0}}, 1.0, 250, 290, 200})), "");
    // The list must hold the one name, byte for byte, newline and quotes included.
    EXPECT_EQ(files(), std::vector<std::string>{name});
    // The first eight bytes of every PNG file are this fixed signature, so the file is a picture
    // and not a message or an empty file.
    EXPECT_EQ(read(name).substr(0, 8), "\x89PNG\r\n\x1a\n");
}

// A full device takes the open and refuses the writes: the failure is the write's own ENOSPC,
// whichever thread wrote, and a plot whose PNG is lost is no plot.
TEST_F(SimOutputTest, OutputThatCannotBeWrittenNamesItsOwnError) {
    CsvFile csv;
    ASSERT_EQ(csv.open("/dev/full"), "");
    std::thread writer([&csv] {
        // About 100 kB, more than a usual stream buffer holds, so the device refuses a write while
        // this thread is still running.
        for (int i = 0; i < 100; i++) csv.write(std::string(1000, 'x') + "\n");
    });
    writer.join();
    // errno belongs to a thread, so the writer's cause has to be kept in the object to be named
    // here, in another thread.
    EXPECT_EQ(csv.close(), "cannot write /dev/full: No space left on device");

    JsonFile json;
    ASSERT_EQ(json.open("/dev/full"), "");
    // A text of three bytes may sit in a buffer until the file is flushed or closed, so the
    // failure has to be looked for there as well as at the write.
    EXPECT_EQ(json.write("{}\n"), "cannot write /dev/full: No space left on device");
    EXPECT_FALSE(json.isOpen());

    PlotFile plot;
    const std::string why = plot.open("/dev/full");
    if (why.find("needs gnuplot") != std::string::npos) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    Options o;
    PlotTrace trace;
    for (int i = 0; i < 100; i++) trace.add(i / 100.0, 300 + i);
    EXPECT_EQ(plot.draw(plotScript(PlotInput{&o, {{&trace, kSteady, 0}}, 1.0, 250, 290, 200})),
              "cannot write /dev/full: No space left on device");

    // gnuplot that succeeds without a PNG.
    PlotFile text;
    ASSERT_EQ(text.open(mDir + "/text.png"), "");
    // This script is valid and gnuplot ends without an error, but it draws with characters.
    // Success is therefore judged by the bytes that came out, not by the exit status alone.
    EXPECT_EQ(text.draw("set terminal dumb\nset output\nplot x\n"),
              "gnuplot wrote no whole PNG into " + mDir + "/text.png");
}

// The late host's share falls linearly over its stretch from the first to the second figure, and is
// nothing outside it; the settled figures count from kAfterLateNs after its end, and those of a
// stall from a second after the last one's end.
TEST(SimReportTest, LateShareFallsOverItsStretchAndTheSettledFiguresCountAfterIt) {
    Options o;
    o.lateAtS = 3, o.lateForS = 0.6, o.lateMs = {6, 2};
    o.stallAtS = {1, 0.5}, o.stallForMs = {100, 50};
    const Schedule s = scheduleOf(o, 1000);
    ASSERT_TRUE(s.late());
    EXPECT_EQ(s.lateStartNs, 1000 + 3000000000ll);
    EXPECT_EQ(s.lateEndNs, 1000 + 3600000000ll);
    // The stalls end at 1.1 s and 0.55 s after the first tick; the one given first ends last.
    EXPECT_EQ(s.lastStallEndNs, 1000 + 1100000000ll) << "the latest end, not the last given";
    // From 6 ms down to 2 ms over 0.6 s: a quarter of the way in, at 3.15 s, the share is 6 - 4 /
    // 4 = 5 ms, and halfway it is 4 ms. The start belongs to the stretch and the end does not, so
    // it drops from about 2 ms to 0 there. The 10 ns allowed cover floating-point rounding.
    const struct {
        int64_t sinceNs;
        int64_t shareNs;
    } shares[] = {{2999999999, 0},       {3000000000, 6000000}, {3150000000, 5000000},
                  {3300000000, 4000000}, {3599999999, 2000000}, {3600000000, 0}};
    for (const auto& c : shares) {
        EXPECT_NEAR(static_cast<double>(s.lateShareNs(1000 + c.sinceNs)),
                    static_cast<double>(c.shareNs), 10)
                << c.sinceNs;
    }
    o.lateMs = {0, 8};  // a share that grows
    EXPECT_EQ(scheduleOf(o, 0).lateShareNs(3300000000), 4000000);
    EXPECT_FALSE(scheduleOf(Options(), 0).late());
    EXPECT_EQ(scheduleOf(Options(), 0).lateShareNs(3300000000), 0);

    QueryRecorder r(0, 0, nullptr);
    // Built from the same options with the growing share, but the moments are those from above,
    // now from 0: the last stall ends at 1.1 s and the late stretch at 3.6 s, so the settled
    // figures begin at 2.1 s and at 8.6 s.
    const Schedule at0 = scheduleOf(o, 0);
    const auto steady = [&r, &at0](int64_t atNs, double errorUs) {
        r.add({Answer(), answered(atNs, 1000000, 1000000 - errorUs, 1000)}, &at0);
    };
    steady(2099000000, 900);   // within a second of the last stall
    steady(2101000000, -300);  // from a second after it
    steady(8599000000, 400);   // the late stretch's fifth second after it
    steady(8601000000, -150);  // from there on
    steady(9000000000, 50);
    const QueryFigures& f = r.figures[kSteady];
    // All but the first sample lie past 2.1 s. These figures hold magnitudes, so the -300 counts
    // as 300 and the largest is 400.
    EXPECT_EQ(f.afterLastStallUs.count(), 4u);
    EXPECT_EQ(f.afterLastStallUs.max(), 400);
    EXPECT_EQ(f.afterLateUs.count(), 2u);
    EXPECT_EQ(f.afterLateUs.max(), 150);
    // The magnitudes there are 150 and 50, but the 150 was behind the truth, so the furthest ahead
    // is 50.
    EXPECT_EQ(f.afterLateAheadUs, 50) << "signed: ahead is +";
    EXPECT_EQ(f.largestAheadUs, 900);
}

// A rate counts only as a number followed by its unit, ppm: a word, or a number in another unit,
// gives NaN rather than a figure that means something else.
TEST(SimReportTest, RateIsReadFromTheHealthReport) {
    EXPECT_EQ(rateInReport("    offset: 1.5 us  rate: +35.877 ppm  newest delay: 1 us\n"), 35.877);
    EXPECT_EQ(rateInReport("    offset: 1.5 us  rate: -2000.000 ppm\n"), -2000);
    EXPECT_TRUE(std::isnan(rateInReport("  steady clock: unknown\n")));
    EXPECT_TRUE(std::isnan(rateInReport("  rate: fast\n")));
    EXPECT_TRUE(std::isnan(rateInReport("  rate: 12 per second\n")));
}

// The count ends at the first character that is no digit, so what follows in the line does not
// matter. A report without the count gives -1, not 0, which would claim that there were no
// restarts.
TEST(SimReportTest, RestartsAreReadFromTheHealthReport) {
    EXPECT_EQ(restartsInReport("VTAVSync:\n  steady clock: known\n    restarts: 3  slew left: 0\n"),
              3);
    EXPECT_EQ(restartsInReport("    restarts: 12 (step 2, gap 10)\n"), 12);
    EXPECT_EQ(restartsInReport("VTAVSync:\n  record path busy: counters not shown\n"), -1);
    EXPECT_EQ(restartsInReport(""), -1);
}

TEST_F(SimOutputTest, GnuplotThatFailsIsReported) {
    PlotFile plot;
    const std::string why = plot.open(mDir + "/x.png");
    if (why.find("needs gnuplot") != std::string::npos) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    // Only a part of the message is compared, as the rest may carry gnuplot's own words, which
    // differ between its versions.
    EXPECT_NE(plot.draw("plot '-' using 1:2 with nonsense\n").find("gnuplot failed to draw"),
              std::string::npos);
}

}  // namespace
}  // namespace avsync_sim
