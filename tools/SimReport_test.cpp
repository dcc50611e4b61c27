// SPDX-License-Identifier: Apache-2.0
// The report from samples made up here: the one percentile and its bounded storage, the summary's
// comparison with the limit, the verdict, the CSV, and a plot whose file name never reaches
// gnuplot.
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
#include <vector>

#include "SimOutput.h"
#include "SimReport.h"

namespace avsync_sim {
namespace {

using avsync_emulator::percentileOfSorted;
using avsync_emulator::percentileRank;
using avsync_emulator::samplesAtOrAbove;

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
        EXPECT_EQ(samplesAtOrAbove(c.count, c.fraction), c.count == 0 ? 0 : c.count - c.rank + 1);
    }
    std::vector<double> sorted;
    for (int i = 1; i <= 150; i++) sorted.push_back(i);
    EXPECT_EQ(percentileOfSorted(sorted, 0.99), 149);
    EXPECT_TRUE(std::isnan(percentileOfSorted({}, 0.5)));
}

TEST(SimReportTest, HistogramKeepsEveryPercentileWithinItsResolution) {
    // Samples from 1 ns to 10 s: each percentile within 1/16384 of the exact nearest rank (half
    // a bucket), and exact below 16.384 us; the maximum, minimum and mean exact.
    std::mt19937_64 random(7);
    std::lognormal_distribution<double> spread(std::log(300.0), 2.5);
    Histogram h, a, b;
    std::vector<double> all;
    double sum = 0;
    for (int i = 0; i < 200000; i++) {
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
        EXPECT_NEAR(h.percentile(p), exact, exact < 16.384 ? 1e-9 : exact / 16384) << p;
        EXPECT_EQ(a.percentile(p), h.percentile(p)) << "merged, " << p;
    }
    EXPECT_EQ(h.count(), all.size());
    EXPECT_EQ(h.max(), all.back());
    EXPECT_EQ(h.min(), all.front());
    EXPECT_NEAR(h.mean(), sum / static_cast<double>(all.size()), 1e-6);

    Histogram small;
    for (int i = 100; i >= 1; i--) small.add(i);
    EXPECT_NEAR(small.percentile(0.50), 50, 50.0 / 16384);
    EXPECT_NEAR(small.percentile(0.99), 99, 99.0 / 16384);
    EXPECT_EQ(small.percentile(1.0), 100);

    Histogram edge;
    EXPECT_TRUE(std::isnan(edge.percentile(0.5)));
    EXPECT_TRUE(std::isnan(edge.max()));
    edge.add(-5);  // counts as 0
    edge.add(1e30);
    EXPECT_EQ(edge.min(), 0);
    EXPECT_GT(edge.max(), 9e15);
}

TEST(SimReportTest, PlotTraceStaysBoundedAndKeepsItsExtremes) {
    PlotTrace trace;
    uint64_t added = 0;
    for (int i = 0; i < 3600 * 100; i++) {  // an hour at 100 queries a second
        trace.add(i / 100.0, i == 1234567 % 360000 ? 5000.0 : 100.0 + i % 7);
        added++;
    }
    EXPECT_EQ(trace.bins().size(), PlotTrace::kBins);
    EXPECT_GE(trace.binWidthS() * PlotTrace::kBins, 3600.0);
    EXPECT_LT(trace.binWidthS() * PlotTrace::kBins, 7200.0) << "no wider than it must be";
    uint64_t counted = 0;
    double most = 0, least = 1e9;
    for (const PlotTrace::Bin& bin : trace.bins()) {
        counted += bin.count;
        if (bin.count == 0) continue;
        most = std::max(most, bin.max);
        least = std::min(least, bin.min);
    }
    EXPECT_EQ(counted, added);
    EXPECT_EQ(most, 5000.0);
    EXPECT_EQ(least, 100.0);
}

// Figures of a made-up session: every report answered, errors of 300-399 us against a limit
// of 200-299 us.
Figures sessionFigures() {
    Figures f;
    for (int i = 0; i < 1000; i++) {
        f.errorUs.add(300 + i % 100);
        f.signedErrorSumUs -= 300 + i % 100;
    }
    for (int i = 0; i < 100; i++) {
        f.limitUs.add(200 + i);
        f.oneWayUs.add(195 + i);
        f.logUs.add(5);
        f.latencyUs.add(500 + i);
        f.handlingUs.add(290 + i);
    }
    f.queries = 1010;
    f.zeros = 10;
    f.reports = 100;
    f.replies = 100;
    return f;
}

std::vector<std::string> rowCells(const std::string& summary, const std::string& label) {
    const size_t at = summary.find("\n" + label);
    if (at == std::string::npos) return {};
    const size_t end = summary.find('\n', at + 1);
    std::istringstream cells(summary.substr(at + 1 + label.size(), end - at - 1 - label.size()));
    std::vector<std::string> out;
    for (std::string cell; cells >> cell;) out.push_back(cell);
    return out;
}

TEST(SimReportTest, SummaryComparesEachPercentileWithTheLimitsAndSaysWhatItRestsOn) {
    const std::string s = summaryText(sessionFigures());
    const auto error = rowCells(s, "timestamp error |answer - truth|, us");
    ASSERT_EQ(error.size(), 5u) << s;
    EXPECT_EQ(error, (std::vector<std::string>{"349.0", "389.0", "398.0", "399.0", "1000"}));
    const auto limit = rowCells(s, "limit: one way + log lines, us");
    EXPECT_EQ(limit, (std::vector<std::string>{"249.0", "289.0", "298.0", "299.0", "100"})) << s;
    // Each ratio is of the same percentile: 349 / 249, 389 / 289, 398 / 298, 399 / 299.
    EXPECT_EQ(rowCells(s, "  error / limit"),
              (std::vector<std::string>{"1.40", "1.35", "1.34", "1.33"}))
            << s;
    EXPECT_EQ(rowCells(s, "  samples at or above (error/limit)"),
              (std::vector<std::string>{"501/51", "101/11", "11/2", "1/1"}))
            << s;
    EXPECT_EQ(rowCells(s, "report to the reply's clock, us").back(), "100");
    EXPECT_EQ(rowCells(s, "mean error (answer - truth)").at(0), "-349.5");
    EXPECT_NE(s.find("-349.5 us (the answer lags the modem)"), std::string::npos);
    EXPECT_EQ(rowCells(s, "queries answered 0"), std::vector<std::string>{"10"});
    EXPECT_EQ(s.find("resets sent"), std::string::npos) << "shown only when there were some";

    Figures none;  // a session that ends before any sample
    const std::string empty = summaryText(none);
    EXPECT_EQ(rowCells(empty, "  error / limit"), (std::vector<std::string>{"-", "-", "-", "-"}));
}

TEST(SimReportTest, VerdictNamesEachFault) {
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
                 f->replies = 60, f->lost = 40, f->sentBehind = 45, o->intervalMs = 1;
             },
             "45 reports went out before the last was answered: the channel took up to 599 us a "
             "reply against an interval of 1 ms"},
            {"the bound", [](Figures*, Options* o) { o->boundUs = 398; },
             "FAIL: the error passed the bound (100 of 100 reports answered, error at most 399.0 "
             "us, bound 398 us)"},
            {"no answer with a time", [](Figures* f, Options*) { f->errorUs = Histogram(); },
             "FAIL: no query was answered with a time"},
            {"mismatched replies", [](Figures* f, Options*) { f->unasked = 1; },
             "FAIL: the replies do not match"},
            {"no first report", [](Figures* f, Options*) { f->noFirstReport = true; },
             "FAIL: no local time report at start-up"},
            {"an interrupted session", [](Figures* f, Options*) { f->interrupted = true; },
             "FAIL: interrupted"},
    };
    for (const auto& c : cases) {
        Figures f = sessionFigures();
        Options o;
        c.spoil(&f, &o);
        const Verdict v = verdictOf(o, f);
        EXPECT_EQ(v.pass, v.line.rfind("PASS", 0) == 0) << c.name;
        EXPECT_NE(v.line.find(c.says), std::string::npos) << c.name << ": " << v.line;
    }
}

class SimOutputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string folder = ::testing::TempDir() + "sim_output_XXXXXX";
        ASSERT_NE(mkdtemp(folder.data()), nullptr);
        mDir = folder;
    }
    void TearDown() override {
        for (const std::string& name : files()) unlink((mDir + "/" + name).c_str());
        rmdir(mDir.c_str());
    }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        DIR* dir = opendir(mDir.c_str());
        while (dir != nullptr && (errno = 0, true)) {
            struct dirent* entry = readdir(dir);
            if (entry == nullptr) break;
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        }
        if (dir) closedir(dir);
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(mDir + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string mDir;
};

TEST_F(SimOutputTest, CsvHoldsEveryQueryOfEveryThread) {
    CsvFile csv;
    ASSERT_EQ(csv.open(mDir + "/q.csv"), "");
    QueryRecorder first(0, 1000000000, &csv), second(1, 1000000000, &csv);
    first.add(1500000000, 0, 100000000.25);
    for (int i = 0; i < 5000; i++) second.add(2000000000 + i, 99999700, 100000000.5);  // chunks
    first.flush();
    second.flush();
    ASSERT_EQ(csv.close(), "");
    const std::string text = read("q.csv");
    EXPECT_EQ(text.rfind("time_s,thread,answer_us,truth_us,error_us\n", 0), 0u);
    // The threads' rows come in chunks, each row whole.
    EXPECT_NE(text.find("\n0.500000000,0,0,100000000.250,\n"), std::string::npos);
    EXPECT_NE(text.find("\n1.000000000,1,99999700,100000000.500,-300.500\n"), std::string::npos);
    EXPECT_NE(text.find("\n1.000004999,1,99999700,100000000.500,-300.500\n"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 1 + 5000);
    EXPECT_EQ(first.zeros, 1u);
    EXPECT_EQ(second.errorUs.count(), 5000u);
    EXPECT_NEAR(second.signedErrorSumUs, -300.5 * 5000, 1e-6);
}

TEST_F(SimOutputTest, UnwritableDestinationsAreRefusedWithTheirCause) {
    CsvFile csv;
    const std::string missing = mDir + "/no/such/folder/q.csv";
    EXPECT_EQ(csv.open(missing), "cannot write " + missing + ": No such file or directory");
    EXPECT_FALSE(csv.isOpen());
    EXPECT_EQ(csv.open(mDir), "cannot write " + mDir + ": Is a directory");

    PlotFile plot;
    std::string why = plot.open(mDir);
    if (why.find("needs gnuplot") != std::string::npos) GTEST_SKIP() << why;
    EXPECT_EQ(why, "cannot write " + mDir + ": Is a directory");
    EXPECT_FALSE(plot.isOpen());
    if (access("/dev/tty", W_OK) == 0 && isatty(STDIN_FILENO)) {
        EXPECT_NE(plot.open("/dev/tty").find("is a terminal"), std::string::npos);
    }
}

TEST_F(SimOutputTest, PlotScriptNamesNoFileAndShowsWhatEachLineMeans) {
    Options o;
    o.boundUs = 20000;
    PlotTrace one, two;
    one.add(0.5, 300);
    two.add(0.75, 350);
    const std::string script = plotScript(PlotInput{&o, {&one, &two}, 3.0, 249.5, 298.25});
    EXPECT_NE(script.find("\nset output\n"), std::string::npos) << "to standard output";
    EXPECT_EQ(script.find("set output "), std::string::npos) << script;
    EXPECT_NE(script.find("title 'query thread 1'"), std::string::npos);
    EXPECT_NE(script.find("title 'query thread 2'"), std::string::npos);
    EXPECT_NE(script.find("pointtype 7 pointsize 1.0 linecolor 1 "), std::string::npos);
    EXPECT_NE(script.find("pointtype 5 pointsize 0.8 linecolor 2 "), std::string::npos);
    EXPECT_NE(script.find("20000.000 with lines"), std::string::npos);
    EXPECT_NE(script.find("pass bound, 20000 us"), std::string::npos);
    EXPECT_NE(script.find("249.500 with lines"), std::string::npos);
    EXPECT_NE(script.find("limit p50, 249.5 us: the channel one way + the log lines, the closest "
                          "an answer can come"),
              std::string::npos);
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
    ASSERT_EQ(plot.draw(plotScript(PlotInput{&o, {&trace}, 1.0, 250, 290})), "");
    EXPECT_EQ(files(), std::vector<std::string>{name});
    EXPECT_EQ(read(name).substr(0, 8), "\x89PNG\r\n\x1a\n");
}

TEST_F(SimOutputTest, GnuplotThatFailsIsReported) {
    PlotFile plot;
    const std::string why = plot.open(mDir + "/x.png");
    if (why.find("needs gnuplot") != std::string::npos) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    EXPECT_NE(plot.draw("plot '-' using 1:2 with nonsense\n").find("gnuplot failed to draw"),
              std::string::npos);
}

}  // namespace
}  // namespace avsync_sim
