// SPDX-License-Identifier: Apache-2.0
// The health report's figures to the unit, against an exact clock: its own time, the last report's
// age in ms after a report and after a reset, and the reply counters after interrupted writes, a
// refused write that was retried, and a reply dropped on a stop request; the steady clock's slew
// left after a correction forward and back. The binary links the exact clock (ExactClock.h).
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "BusyModem.h"
#include "ExactClock.h"
#include "HealthReport.h"
#include "ModemTest.h"

namespace avsync_test {
namespace {

using Pelnora::AV_MSG_RESET;

constexpr nsecs_t kMs = 1000000;
// The modem's time in these reports: well past the local clock's.
constexpr int64_t kModemUs = 900 * 1000 * 1000;

class DumpClockTest : public ModemTest {
  protected:
    // A downlink time report whose reply goes out at |clockNs|.
    void reportAt(nsecs_t clockNs, milliseconds timeout = kPrompt, CallSite site = {}) {
        reportAheadAt(clockNs, 0, timeout, site);
    }
    // The same, its modem time |aheadUs| ahead of the modem's clock in the reports before.
    void reportAheadAt(nsecs_t clockNs, int64_t aheadUs, milliseconds timeout = kPrompt,
                       CallSite site = {}) {
        gClockNs = clockNs;
        sendDLTime(modem(), kModemUs + clockNs / 1000 + aheadUs);
        EXPECT_EQ(expectReport(timeout, site), clockNs);
        awaitTheRecordPath();
    }
    // The report at |clockNs|.
    std::string dumpAt(nsecs_t clockNs) {
        gClockNs = clockNs;
        return dumpText();
    }
};

TEST_F(DumpClockTest, ShowsTheFiguresExactly) {
    setenv("TZ", "UTC", 1);  // the wall clock in local time: here, that of UTC
    tzset();
    gClockNs = 10000 * kMs;
    startSession(ModemOptions::ordinary().withFaults());

    // The age of the last report, in ms to the microsecond. The report's own time: the wall clock
    // as logcat shows it (this clock reads the same for both), and the monotonic clock.
    reportAt(20000 * kMs);
    std::string text = dumpAt(20000 * kMs + 2623456);
    expectLines(text, {"  last report: 2.623 ms ago",
                       R"(  time: 01-01 00:00:20\.002 \(monotonic 20\.002623 s\))"});
    expectLines(text, counterLines({1, 0, 0, 0, 0, 0, 0, 0, 0}));

    // A reset's reply is the last report from its send time on.
    gClockNs = 21000 * kMs;
    modem().sendRecord(AV_MSG_RESET, 0, 0);
    EXPECT_EQ(expectReport(), 21000 * kMs);
    awaitTheRecordPath();
    text = dumpAt(21000 * kMs + 45678912);
    expectLines(text, {"  last report: 45.679 ms ago"});
    expectLines(text, counterLines({1, 1, 0, 0, 0, 0, 0, 0, 0}));

    // Interrupted writes are made again at once: no failure, no retry.
    modem().failNextWrites(EINTR, 3);
    reportAt(22000 * kMs);
    text = dumpAt(22000 * kMs + 1000);
    expectLines(text, {"  last report: 0.001 ms ago"});
    expectLines(text, counterLines({2, 1, 0, 0, 0, 0, 0, 0, 0}));

    // A refused write, and the attempt after its pause that goes through: one failure, one retry.
    allowErrors(kRefusedLines);
    modem().failNextWrites(EIO, 1);
    reportAt(23000 * kMs, 2500ms);
    expectLines(dumpAt(23000 * kMs), counterLines({3, 1, 0, 0, 0, 0, 1, 1, 0}));

    // A reply refused while the stop is asked: its one failure, no retry, and dropped.
    allowErrors(R"(\[AVSYNC\] reply dropped: stop requested)");
    modem().failWrites(EIO);
    modem().holdWrites();
    const int attempts = modem().writeAttempts();
    gClockNs = 24000 * kMs;
    sendDLTime(modem(), kModemUs + 24000 * 1000);
    ASSERT_TRUE(waitUntil([&] { return modem().writeAttempts() > attempts; }))
            << "the reply never came to the modem";
    destroySyncLater();
    ASSERT_TRUE(waitUntil([] { return !Pelnora::g_bAVSyncDownlinkThreadRunning; }))
            << "the stop was never asked";
    modem().releaseWrites();
    ASSERT_TRUE(destroyed(kPrompt)) << "the destructor waits for the dropped reply";
    expectLine(kError, "[AVSYNC] reply dropped: stop requested");
    text = dumpAt(25000 * kMs);
    expectLines(text, {"  downlink thread: stopped"});
    expectLines(text, counterLines({4, 1, 0, 0, 0, 0, 2, 1, 1}));
}

// The steady clock's slew left, in us: how far the line, as it started at the newest report, stands
// below the estimate it slews to (+: behind it, -: ahead of it).
double slewLeftUs(const std::string& text) {
    const auto m = lineMatching(text, R"(    restarts: [0-9]+ \(ahead [0-9]+, behind [0-9]+\))"
                                      R"(  slew left: (-?[0-9]+\.[0-9]{3}) us)");
    return m ? std::stod(m->at(1)) : NAN;
}

// Reports every 20 ms for 1.5 s, on time: the rate is fitted and the first second is over. Then
// the modem's clock moves by |movedUs|, within a millisecond ahead or 5 ms back: the estimate
// follows a report ahead at once, and a step back once its late reports have agreed for two blocks
// of 100 ms; the line slews to it from where it stood. The report shows the correction still to
// make, its sign and its microseconds: the whole move, and where the line slews down in back mode,
// up to the cover of the line before (C * 20 / 230 for a horizon 20 ms ahead: the whole correction
// C runs over the 250 ms plan P, and the cover c = (C + c) * 20 ms / P), less where the horizon
// lies nearer. A second and a half on the new course later, the slew is done: what is left is the
// window's refit as the new course fills it, a few us.
struct SlewCase {
    const char* name;
    int64_t movedUs;
    double leftUs;
};

// A fitted rate moves the estimate by some tens of ns from one report to the next.
constexpr double kFitNsUs = 0.1;

class DumpSlewTest : public DumpClockTest, public ::testing::WithParamInterface<SlewCase> {};

TEST_P(DumpSlewTest, ShowsTheCorrectionLeft) {
    const SlewCase& c = GetParam();
    gClockNs = 10000 * kMs;
    startSession(ModemOptions::ordinary());
    nsecs_t t = 20000 * kMs;
    for (; t < 21500 * kMs; t += 20 * kMs) reportAt(t);
    EXPECT_NEAR(slewLeftUs(dumpAt(t - 20 * kMs)), 0.0, kFitNsUs) << "the line on the estimate";

    // The line extended before each report, as it is while the clock runs; until the estimate
    // follows the move, the line keeps its course.
    std::string text;
    for (const nsecs_t end = t + 1000 * kMs; t < end; t += 20 * kMs) {
        moveClockAndAwaitTheThread(t);
        reportAheadAt(t, c.movedUs);
        text = dumpAt(t);
        if (std::abs(slewLeftUs(text)) > 1.0) break;
    }
    EXPECT_GE(slewLeftUs(text), std::min(c.leftUs, double(c.movedUs)) - kFitNsUs) << text;
    EXPECT_LE(slewLeftUs(text), std::max(c.leftUs, double(c.movedUs)) + kFitNsUs) << text;
    // Slewed at 1000 ppm at most, or met in back mode within its plan: within a second and a half
    // of reports on the new course.
    for (const nsecs_t end = t + 1500 * kMs; t < end;) {
        t += 20 * kMs;
        moveClockAndAwaitTheThread(t);
        reportAheadAt(t, c.movedUs);
    }
    text = dumpAt(t);
    EXPECT_NEAR(slewLeftUs(text), 0.0, 10.0) << text;
}

INSTANTIATE_TEST_SUITE_P(Corrections, DumpSlewTest,
                         ::testing::Values(SlewCase{"Forward800us", 800, 800.0},
                                           SlewCase{"Back5ms", -5000, -5000.0 - 5000.0 * 20 / 230}),
                         CaseName());

// The steady clock's rate as the health report names it, after 4.5 s of reports every 20 ms
// (exact, no delay): a modem 50,000 ppm fast is fitted at its rate, and no fit beyond the range
// is shown; one 80,000 ppm fast is beyond what is tracked: the rate is kept at the nominal one,
// and the report says the fit beyond is out of range. A fit beyond the range from reports that
// disagree says "not believed" (the estimator's tests show when).
struct RateCase {
    const char* name;
    int64_t ppm;
    std::vector<std::string> lines;
    bool beyondShown;
};

class DumpRateTest : public DumpClockTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(DumpRateTest, NamesTheRateAndWhetherItIsTracked) {
    const RateCase& c = GetParam();
    gClockNs = 10000 * kMs;
    startSession(ModemOptions::ordinary());
    for (nsecs_t t = 0; t < 4500 * kMs; t += 20 * kMs) {
        gClockNs = 20000 * kMs + t;
        sendDLTime(modem(), kModemUs + (t + t / 1000000 * c.ppm) / 1000);
        EXPECT_EQ(expectReport(), gClockNs);
        awaitTheRecordPath();
    }
    const std::string text = dumpAt(24500 * kMs);
    expectLines(text, c.lines);
    EXPECT_EQ(lineMatching(text, "    last fit beyond the range: .*").has_value(), c.beyondShown)
            << text;
}

INSTANTIATE_TEST_SUITE_P(
        Rates, DumpRateTest,
        ::testing::Values(
                RateCase{"Fast50000ppm",
                         50000,
                         {R"(    offset: .*  rate: \+(49999\.[5-9]|50000\.[0-4])\d* ppm  .*)",
                          R"(    window: \d+ samples in \d+ slots, rate fitted)"},
                         false},
                RateCase{"Fast80000ppm",
                         80000,
                         {R"(    offset: .*  rate: \+0\.000 ppm  .*)",
                          R"(    last fit beyond the range: \+(79999\.[5-9]|80000\.[0-4])\d* )"
                          R"(ppm, out of range \(the modem's rate is not tracked\))"},
                         true}),
        CaseName());

}  // namespace
}  // namespace avsync_test
