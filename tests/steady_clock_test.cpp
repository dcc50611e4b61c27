// SPDX-License-Identifier: Apache-2.0
// The steady query against an exact clock: what it answers before any object, right after the
// first report and after a reset, how it follows a report that moves the estimate, how it keeps
// its course past a late one and how it restarts when the modem's clock steps ahead. The steady
// clock reads a record's fraction in its nominal unit, 2^-32 s, where the latest query divides it
// by 4294. A reader held in its clock read while a new line is published, and a modem near the
// rate limit whose replies are held while the query is asked. The reports that the record path
// keeps from the steady clock: one read after a pause, one whose reply went out late. The binary
// links the exact clock (ExactClock.h).
#include <errno.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>

#include "DLClockEstimator.h"

#include <utils/Timers.h>

#include "BusyModem.h"
#include "ExactClock.h"
#include "HealthReport.h"
#include "ModemTest.h"

namespace avsync_test {
namespace {

using Pelnora::AV_MSG_RESET;
using Pelnora::decodeDLTimeUs;
using Pelnora::DLClockParameters;
using Pelnora::nominalDLTimeUs;

constexpr nsecs_t kMs = 1000000;

// The steady answer at |clockNs|, and how often that query read the clock.
struct Answer {
    long timestamp;
    int clockReads;
};

// The downlink thread sees the clock's move first, as it would while the clock ran there.
Answer steadyAt(nsecs_t clockNs) {
    moveClockAndAwaitTheThread(clockNs);
    clockReads() = 0;
    const long timestamp = steadyQuery();
    return Answer{timestamp, clockReads()};
}

long latestAt(nsecs_t clockNs) {
    gClockNs = clockNs;
    return query();
}

TEST(SteadyBeforeAnyObjectTest, AnswersZeroWithoutReadingTheClock) {
    const Answer a = steadyAt(5000 * kMs);
    EXPECT_EQ(a.timestamp, 0);
    EXPECT_EQ(a.clockReads, 0);
}

class SteadyClockTest : public ModemTest {
  protected:
    // A session whose clock stands at |clockNs| while a report of |modemUs| is handled, its
    // fraction in the nominal unit: the reply's send time, and so the pair's local time, is
    // |clockNs|.
    void reportAt(nsecs_t clockNs, int64_t modemUs, CallSite site = {}) {
        gClockNs = clockNs;
        sendDLTime(modem(), modemUs, FractionScale::kNominal);
        EXPECT_EQ(expectReport(kPrompt, site), clockNs);
        awaitTheRecordPath();
    }
};

// The modem's time |modemUs| at |localNs|, carried forward to |clockNs| at the nominal rate as
// the latest query carries its pair, less the playback delay.
long carried(int64_t modemUs, nsecs_t localNs, nsecs_t clockNs) {
    return modemUs - kPlaybackDelayUs + (clockNs - localNs) / 1000;
}

// The same at the slowest rate tracked, as the steady clock's lines run before a rate is fitted
// (within 1 us of the line's own arithmetic).
long carriedAt(double rate, int64_t modemUs, nsecs_t localNs, nsecs_t clockNs) {
    return modemUs - kPlaybackDelayUs + long(double(clockNs - localNs) * rate) / 1000;
}

long carriedSlowest(int64_t modemUs, nsecs_t localNs, nsecs_t clockNs) {
    return carriedAt(1.0 - DLClockParameters{}.unknownRate, modemUs, localNs, clockNs);
}

// The first line starts at the pair, its time read in the nominal unit: at the pair's clock the
// answer is the latest query's, to the microsecond, less what the 4294 reading of the record adds;
// from there, as no rate is known yet, it runs at the slowest rate tracked, so that a slow modem is
// answered behind; one clock read each. Records in either scale: the 4294 reading runs ahead of the
// nominal one by up to 225 us at the end of a second. A reset makes both unknown, and
// the clock is not read; the first report after it starts again from its own pair.
TEST_F(SteadyClockTest, FirstReportAnswersTheNominalReading) {
    gClockNs = 10000 * kMs;
    startSession(ModemOptions::ordinary());
    EXPECT_EQ(steadyAt(10000 * kMs).timestamp, 0) << "no report yet";

    struct Pair {
        nsecs_t localNs;
        int64_t modemUs;
        FractionScale scale;
        long readingsApartUs;  // the 4294 reading less the nominal one
    } pairs[] = {{20000 * kMs, 5500112, FractionScale::kNominal, 112},
                 {31000 * kMs + 123457, 777999999, FractionScale::kNominal, 225},
                 {42000 * kMs, 8999999, FractionScale::kPerMicrosecond, 226},
                 {53000 * kMs + 1, 9000001, FractionScale::kPerMicrosecond, 1}};
    // Clocks after the pair: the elapsed time is whole microseconds, or just below or above.
    const nsecs_t afters[] = {0, 999, 1000, 1999, 250 * kMs + 999, 3600000 * kMs + 1};
    for (const Pair& p : pairs) {
        SCOPED_TRACE("pair at " + std::to_string(p.localNs) + " ns");
        const Pelnora::AVSyncMsg record = encodeDLTime(p.modemUs, p.scale);
        const int64_t nominalUs = nominalDLTimeUs(record.integer, record.fraction);
        EXPECT_EQ(decodeDLTimeUs(record.integer, record.fraction) - nominalUs, p.readingsApartUs);
        gClockNs = p.localNs;
        modem().sendRecord(record.type, record.integer, record.fraction);
        EXPECT_EQ(expectReport(), p.localNs);
        awaitTheRecordPath();
        for (nsecs_t after : afters) {
            SCOPED_TRACE(std::to_string(after) + " ns after it");
            const long latest = latestAt(p.localNs + after);
            const Answer steady = steadyAt(p.localNs + after);
            if (after == 0) {
                EXPECT_EQ(steady.timestamp, latest - p.readingsApartUs);
                EXPECT_EQ(steady.timestamp, carried(nominalUs, p.localNs, p.localNs));
            }
            EXPECT_NEAR(steady.timestamp, carriedSlowest(nominalUs, p.localNs, p.localNs + after),
                        1);
            EXPECT_EQ(steady.clockReads, 1);
        }
        modem().sendRecord(AV_MSG_RESET, 0, 0);
        gClockNs = p.localNs + 5000 * kMs;
        expectReport();
        const Answer reset = steadyAt(p.localNs + 6000 * kMs);
        EXPECT_EQ(reset.timestamp, 0) << "a reset forgets the modem's time";
        EXPECT_EQ(reset.clockReads, 0);
    }
}

// A second report, |afterMs| of local time after the first, lies |correctionUs| from the first
// one's course at the nominal rate; no rate is fitted, so the first line runs at the slowest rate
// tracked, below that course. A late one, by more than a modem of any rate tracked drifts
// meanwhile (1 ms and 6% of the time since), is no step: alone it is not taken, and the answer
// keeps its course. Any other steps the answer forward to its pair: before a rate is fitted every
// correction forward is a step. From there it runs at the slowest rate the two reports allow,
// the first taken as up to 1 ms later than the second (1.5 s apart: 0.9998 for one 800 us early,
// the nominal rate at most for one 3 ms early), where they lie 100 ms apart. Beyond 100 ms the
// modem's clock stepped ahead: the estimate restarts from the report with one warning line, and
// answers from its pair at once.
enum class Follows { kKept, kStepForward, kRestart };

struct CorrectionCase {
    const char* name;
    int64_t afterMs;
    int64_t correctionUs;
    Follows follows;
};

class SteadyCorrectionTest : public SteadyClockTest,
                             public ::testing::WithParamInterface<CorrectionCase> {};

TEST_P(SteadyCorrectionTest, IsKeptOrSteps) {
    const CorrectionCase& c = GetParam();
    constexpr nsecs_t kFirstNs = 20000 * kMs;
    constexpr int64_t kFirstUs = 5000000;
    const nsecs_t secondNs = kFirstNs + c.afterMs * kMs;
    const int64_t secondUs = kFirstUs + c.afterMs * 1000 + c.correctionUs;
    gClockNs = kFirstNs - 1000 * kMs;
    startSession(ModemOptions::ordinary());
    reportAt(kFirstNs, kFirstUs);
    const long standing = steadyAt(secondNs).timestamp;
    ASSERT_NEAR(standing, carriedSlowest(kFirstUs, kFirstNs, secondNs), 1);

    reportAt(secondNs, secondUs);
    if (c.follows == Follows::kKept) {
        for (nsecs_t after : {nsecs_t{0}, 100 * kMs, 1000 * kMs, 60000 * kMs}) {
            const nsecs_t t = secondNs + after;
            EXPECT_NEAR(steadyAt(t).timestamp, carriedSlowest(kFirstUs, kFirstNs, t), 1)
                    << after << " ns after the report";
        }
        EXPECT_EQ(countMatching(kWarn, kSteadyRestartPattern), 0u);
        return;
    }
    if (c.follows == Follows::kRestart) {
        auto moved = expectLineMatching(kWarn, kSteadyRestartPattern);
        EXPECT_EQ(std::stoll(moved.at(1)), c.correctionUs);
    }
    const double slowest = 1.0 - DLClockParameters{}.unknownRate;
    const double paired = std::min(
            1.0, double(secondUs - kFirstUs) * 1000 / double(secondNs - kFirstNs + 1 * kMs));
    const double rate = c.follows == Follows::kStepForward && c.afterMs > 100 ? paired : slowest;
    for (nsecs_t after : {nsecs_t{0}, 1000 * kMs, 60000 * kMs}) {
        const nsecs_t t = secondNs + after;
        EXPECT_NEAR(steadyAt(t).timestamp, carriedAt(rate, secondUs, secondNs, t), 1)
                << after << " ns after the report";
    }
    if (c.follows == Follows::kStepForward) {
        EXPECT_EQ(countMatching(kWarn, kSteadyRestartPattern), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
        Corrections, SteadyCorrectionTest,
        ::testing::Values(
                CorrectionCase{"Late95ms", 1500, -95000, Follows::kKept},
                CorrectionCase{"Early800us", 1500, 800, Follows::kStepForward},
                CorrectionCase{"Late99999us", 1500, -99999, Follows::kKept},
                CorrectionCase{"LateWhileAcquiring", 100, -8000, Follows::kKept},
                CorrectionCase{"Early3ms", 1500, 3000, Follows::kStepForward},
                CorrectionCase{"Early250usWhileAcquiring", 100, 250, Follows::kStepForward},
                CorrectionCase{"Early3msWhileAcquiring", 100, 3000, Follows::kStepForward},
                CorrectionCase{"Late100001us", 1500, -100001, Follows::kKept},
                CorrectionCase{"Early100001us", 1500, 100001, Follows::kRestart},
                CorrectionCase{"StepBack1s", 1500, -1000000, Follows::kKept},
                CorrectionCase{"StepForward1s", 1500, 1000000, Follows::kRestart}),
        CaseName());

// A caller may read its clock after a reply's send time and still answer from the line before
// the report, until the downlink thread has published the line that starts at that send time. A
// caller that then asks at the same clock answers from the new line, and must not get less. Here
// the modem's clock went back by 500 ms: its reports come late, and the one whose reply waits in
// the modem's write for the case's time after its send time was taken concludes the step, so its
// line holds. A caller answers from the old line meanwhile, which says the next line may hold.
struct PublicationCase {
    const char* name;
    nsecs_t delayNs;  // from the reply's send time to the new line's publication
};

class SteadyPublicationTest : public SteadyClockTest,
                              public ::testing::WithParamInterface<PublicationCase> {};

TEST_P(SteadyPublicationTest, NewLineNeverAnswersLessThanTheOld) {
    constexpr nsecs_t kFirstNs = 20000 * kMs;
    constexpr int64_t kFirstUs = 5000000;
    constexpr nsecs_t kEveryNs = 20 * kMs;
    constexpr nsecs_t kStepAtNs = kFirstNs + 1000 * kMs;
    constexpr int64_t kBackUs = 500000;
    gClockNs = kFirstNs - 1000 * kMs;
    startSession(ModemOptions::ordinary().withFaults());
    auto modemUsAt = [](nsecs_t t) {
        return kFirstUs + (t - kFirstNs) / 1000 - (t >= kStepAtNs ? kBackUs : 0);
    };
    // On time for a second, then late for two blocks of 100 ms.
    const nsecs_t sendNs = kStepAtNs + 2 * Pelnora::DLClockEstimator::kBlockNs;
    for (nsecs_t t = kFirstNs; t < sendNs; t += kEveryNs) reportAt(t, modemUsAt(t));

    modem().holdWrites();
    const int attempts = modem().writeAttempts();
    gClockNs = sendNs;
    sendDLTime(modem(), modemUsAt(sendNs), FractionScale::kNominal);
    ASSERT_TRUE(waitUntil([&] { return modem().writeAttempts() > attempts; }))
            << "the reply never came to the modem";
    const nsecs_t askedNs = sendNs + GetParam().delayNs;
    const long fromOld = steadyAt(askedNs).timestamp;
    modem().releaseWrites();
    EXPECT_EQ(expectReport(), sendNs);
    awaitTheRecordPath();
    const long fromNew = steadyAt(askedNs).timestamp;
    EXPECT_GE(fromNew, fromOld) << "the new line answers less at the same clock";
    // The new line holds: it is no further from the modem's clock than the old one.
    EXPECT_LE(steadyAt(sendNs + 1000 * kMs).timestamp,
              carried(modemUsAt(sendNs), sendNs, sendNs + 1000 * kMs) + 1000);
    EXPECT_EQ(countMatching(kWarn, kSteadyRestartPattern), 0u) << "a step back is followed";
}

INSTANTIATE_TEST_SUITE_P(Delays, SteadyPublicationTest,
                         ::testing::Values(PublicationCase{"None", 0},
                                           PublicationCase{"FiveMs", 5 * kMs},
                                           PublicationCase{"TenMs", 10 * kMs},
                                           PublicationCase{"FiftyMs", 50 * kMs},
                                           PublicationCase{"OneSecond", 1000 * kMs}),
                         CaseName());

// --- A reader overtaken by a publication ---

// A reader copies the line, then is held inside its clock read while the downlink thread publishes
// the line of the next report; let go, its clock reads a time after the publication. It must then
// answer from the new line, as a caller that asks at that clock afterwards does: from the old one
// it would answer the old line's course where the new one stepped forward, restarted, or holds.
// Reports every 20 ms on time; at |stepAfterMs| the modem's clock moves by |stepUs|, and the
// report at |publishedAfterMs| (after the step) is the one whose publication overtakes the reader.
struct OvertakenCase {
    const char* name;
    int64_t stepUs;
    nsecs_t publishedAfterNs;
};

class OvertakenReaderTest : public SteadyClockTest,
                            public ::testing::WithParamInterface<OvertakenCase> {};

TEST_P(OvertakenReaderTest, AnswersFromTheNewLine) {
    const OvertakenCase& c = GetParam();
    constexpr nsecs_t kFirstNs = 20000 * kMs;
    constexpr int64_t kFirstUs = 5000000;
    constexpr nsecs_t kEveryNs = 20 * kMs;
    constexpr nsecs_t kStepAtNs = kFirstNs + 1500 * kMs;
    auto modemUsAt = [&c](nsecs_t t) {
        return kFirstUs + (t - kFirstNs) / 1000 + (t >= kStepAtNs ? c.stepUs : 0);
    };
    gClockNs = kFirstNs - 1000 * kMs;
    startSession(ModemOptions::ordinary());
    const nsecs_t publishNs = kStepAtNs + c.publishedAfterNs;
    nsecs_t t = kFirstNs;
    for (; t < publishNs; t += kEveryNs) reportAt(t, modemUsAt(t));
    const long before = steadyAt(t - kEveryNs + kMs).timestamp;
    ASSERT_NE(before, 0) << "the steady clock is known";

    std::future<long> reader = std::async(std::launch::async, [] {
        holdNextRead();
        return steadyQuery();
    });
    ASSERT_TRUE(readHeld(kPrompt)) << "the reader never read the clock";
    reportAt(publishNs, modemUsAt(publishNs));
    const nsecs_t askedNs = publishNs + 5 * kMs;
    gClockNs = askedNs;
    releaseHeldRead();
    ASSERT_EQ(reader.wait_for(kPrompt), std::future_status::ready) << "the reader never answered";
    const long overtaken = reader.get();
    const long fresh = steadyAt(askedNs).timestamp;
    EXPECT_EQ(overtaken, fresh) << "the reader answered from the line it copied first";
    EXPECT_GE(fresh, before);
}

INSTANTIATE_TEST_SUITE_P(Publications, OvertakenReaderTest,
                         ::testing::Values(OvertakenCase{"StepForward3ms", 3000, 0},
                                           OvertakenCase{"Restart", 100001, 0},
                                           // Late for two blocks of 100 ms: the next report
                                           // concludes the step back, and its line holds.
                                           OvertakenCase{"StepBackHolds", -500000,
                                                         2 * Pelnora::DLClockEstimator::kBlockNs}),
                         CaseName());

// --- A modem near the rate limit, its replies held ---

// A modem whose clock runs |ppmBefore| off the local one, then |ppmAfter| from |changeAt| on, near
// the fastest and slowest rate followed (2000 ppm either way), reports every 20 ms. Each reply is
// held in the modem for 20 ms while the steady query is asked every millisecond: it holds the
// line from before the report, which it follows for a millisecond and then at that line's floor
// rate. Every answer so held must be no more than the report's line answers at the same clock
// once published, and no answer, in the order of their clocks, is below the one before. A slow
// modem is where the new line runs slowest: one whose rate is not fitted yet, its reports coming
// later and later, or one that slowed down further after its rate was fitted, where the line slews
// down from the fitted rate.
struct RateLimitCase {
    const char* name;
    double ppmBefore;
    double ppmAfter;
    nsecs_t changeAtNs;
};

class RateLimitTest : public SteadyClockTest,
                      public ::testing::WithParamInterface<RateLimitCase> {};

TEST_P(RateLimitTest, HeldAnswerNeverBackNorAheadOfTheNewLine) {
    const RateLimitCase& c = GetParam();
    constexpr nsecs_t kFirstNs = 20000 * kMs;
    constexpr int64_t kFirstUs = 5000000;
    constexpr nsecs_t kEveryNs = 20 * kMs;
    constexpr nsecs_t kRunNs = 4000 * kMs;
    constexpr int kProbes = 20;  // one a millisecond
    auto modemUsAt = [&c](nsecs_t t) {
        const double sinceUs = static_cast<double>(t - kFirstNs) / 1000;
        const double changeUs = static_cast<double>(c.changeAtNs) / 1000;
        const double beforeUs = sinceUs < changeUs ? sinceUs : changeUs;
        return kFirstUs + static_cast<int64_t>(beforeUs * (1 + c.ppmBefore * 1e-6) +
                                               (sinceUs - beforeUs) * (1 + c.ppmAfter * 1e-6));
    };
    gClockNs = kFirstNs - 1000 * kMs;
    startSession(ModemOptions::ordinary().withFaults());

    long previous = 0;  // the last answer, in the order of the clocks
    long backs = 0, aheads = 0, largestBackUs = 0, largestAheadUs = 0;
    nsecs_t firstBackNs = 0, firstAheadNs = 0;
    for (nsecs_t arrivalNs = kFirstNs; arrivalNs < kFirstNs + kRunNs; arrivalNs += kEveryNs) {
        modem().holdWrites();
        const int attempts = modem().writeAttempts();
        gClockNs = arrivalNs;
        sendDLTime(modem(), modemUsAt(arrivalNs), FractionScale::kNominal);
        ASSERT_TRUE(waitUntil([&] { return modem().writeAttempts() > attempts; }))
                << "the reply never came to the modem";
        long held[kProbes + 1];
        for (int ms = 1; ms <= kProbes; ms++) {
            held[ms] = steadyAt(arrivalNs + ms * kMs).timestamp;
            if (held[ms] < previous) {
                if (backs++ == 0) firstBackNs = arrivalNs + ms * kMs;
                largestBackUs = std::max(largestBackUs, previous - held[ms]);
            }
            previous = held[ms];
        }
        modem().releaseWrites();
        ASSERT_EQ(expectReport(), arrivalNs);
        awaitTheRecordPath();
        for (int ms = 1; ms <= kProbes; ms++) {
            const long published = steadyAt(arrivalNs + ms * kMs).timestamp;
            if (held[ms] > published) {
                if (aheads++ == 0) firstAheadNs = arrivalNs + ms * kMs;
                largestAheadUs = std::max(largestAheadUs, held[ms] - published);
            }
            previous = published;
        }
    }
    EXPECT_EQ(backs, 0) << "answers went back by up to " << largestBackUs << " us, first at "
                        << (firstBackNs - kFirstNs) / kMs << " ms";
    EXPECT_EQ(aheads, 0) << "held answers ran ahead of the new line by up to " << largestAheadUs
                         << " us, first at " << (firstAheadNs - kFirstNs) / kMs << " ms";
    EXPECT_NE(previous, 0) << "the steady clock is known";
}

INSTANTIATE_TEST_SUITE_P(
        Rates, RateLimitTest,
        ::testing::Values(RateLimitCase{"Slow1900ppm", -1900, -1900, 0},
                          RateLimitCase{"SlowingTo1900ppm", -1000, -1900, 1500 * kMs},
                          RateLimitCase{"SpeedingUpTo1900ppm", 1000, 1900, 1500 * kMs}),
        CaseName());

// --- What the record path feeds the steady clock ---

// A report's reply time tells when the report came only if the report was read as it came and
// answered at once. So the record path does not feed the steady clock a report read in the pass
// after the channel was down (it may have waited there through the thread's pause), nor one whose
// reply went out 50 ms or more after its arrival (the modem refused the first attempt, and the
// retry waited). Each report here lies exactly on the estimate, which alone would file it; the
// health report's window shows whether it was fed. Nor is a report of no modem time fed.
class SteadyFeedTest : public SteadyClockTest {
  protected:
    static constexpr nsecs_t kFirstNs = 20000 * kMs;
    static constexpr int64_t kFirstUs = 5000000;

    // A session whose steady clock rests on one report, at kFirstNs, of a modem at the nominal
    // rate; the refused replies' lines are allowed.
    void startOnOneReport() {
        gClockNs = kFirstNs - 1000 * kMs;
        startSession(ModemOptions::ordinary().withFaults());
        allowErrors(kRefusedLines);
        reportAt(kFirstNs, kFirstUs);
        ASSERT_EQ(windowSamples(), 1);
    }
    // The modem's time of a report whose reply goes out at |sentNs|: on the estimate.
    static int64_t onTimeUs(nsecs_t sentNs) { return kFirstUs + (sentNs - kFirstNs) / 1000; }
    static int windowSamples() {
        return static_cast<int>(numberIn(
                dumpText(), R"(    window: ([0-9]+) samples in [0-9]+ slots, rate (fitted|kept))"));
    }
};

// A read fails, and the thread pauses for a second of the clock from the pause's first reading;
// the report waits in the channel and is read in the pass after it. It is answered, not fed. The
// pass after that one feeds again.
TEST_F(SteadyFeedTest, ReportReadAfterAPauseIsNotFed) {
    startOnOneReport();
    gClockNs = kFirstNs + 100 * kMs;
    modem().failReads(EIO, 1);
    const nsecs_t pauseStartNs = kFirstNs + 600 * kMs;
    const nsecs_t readNs = pauseStartNs + 1000 * kMs;
    sendDLTime(modem(), onTimeUs(readNs));
    expectLine(kError, kReadFailedLine);
    ASSERT_TRUE(waitUntil([] {
        return numberIn(dumpText(), "  dead-channel passes: ([0-9]+)") == 1;
    })) << "no dead pass counted";
    // The pause reads its start after the count: at the latest, here.
    moveClockAndAwaitTheThread(pauseStartNs);
    gClockNs = readNs;
    EXPECT_EQ(expectReport(), readNs);
    awaitTheRecordPath();
    EXPECT_EQ(windowSamples(), 1) << "the report read after the pause was fed";

    reportAt(readNs + 20 * kMs, onTimeUs(readNs + 20 * kMs));
    EXPECT_EQ(windowSamples(), 2) << "the pass after the paused one is fed";
    EXPECT_EQ(countMatching(kWarn, kSteadyRestartPattern), 0u);
}

// A report of modem time 0 is no modem time: the latest query answers 0 after it, and so does the
// steady query, its clock still unknown. The first report of a time starts it.
TEST_F(SteadyFeedTest, ReportOfNoModemTimeIsNotFed) {
    gClockNs = kFirstNs - 1000 * kMs;
    startSession(ModemOptions::ordinary());
    gClockNs = kFirstNs;
    modem().sendRecord(Pelnora::AV_MSG_DL_TIME, 0, 0);
    EXPECT_EQ(expectReport(), kFirstNs);
    awaitTheRecordPath();
    EXPECT_EQ(latestAt(kFirstNs + 10 * kMs), 0);
    EXPECT_EQ(steadyAt(kFirstNs + 10 * kMs).timestamp, 0);
    expectLines(dumpText(), {"  steady clock: unknown"});

    reportAt(kFirstNs + 20 * kMs, kFirstUs);
    EXPECT_NEAR(steadyAt(kFirstNs + 30 * kMs).timestamp,
                carriedSlowest(kFirstUs, kFirstNs + 20 * kMs, kFirstNs + 30 * kMs), 1);
}

// The modem refuses a reply's first attempt, and the retry goes out |lateNs| after the report's
// arrival: fed while that is under 50 ms.
struct LateReplyCase {
    const char* name;
    nsecs_t lateNs;
    bool fed;
};

class SteadyLateReplyTest : public SteadyFeedTest,
                            public ::testing::WithParamInterface<LateReplyCase> {};

TEST_P(SteadyLateReplyTest, IsFedOnlyWithin50ms) {
    const LateReplyCase& c = GetParam();
    startOnOneReport();
    modem().failNextWrites(EIO, 1);
    const nsecs_t arrivalNs = kFirstNs + 1000 * kMs;
    const nsecs_t sentNs = arrivalNs + c.lateNs;
    gClockNs = arrivalNs;
    sendDLTime(modem(), onTimeUs(sentNs));
    expectLine(kError, "write avInit failed: retry=0, ret=-1, errno=5, Input/output error");
    gClockNs = sentNs;  // the retry's reading, a second later
    EXPECT_EQ(expectReport(2000ms), sentNs);
    awaitTheRecordPath();
    EXPECT_EQ(windowSamples(), c.fed ? 2 : 1);
    EXPECT_EQ(countMatching(kWarn, kSteadyRestartPattern), 0u);
}

INSTANTIATE_TEST_SUITE_P(Replies, SteadyLateReplyTest,
                         ::testing::Values(LateReplyCase{"Late49ms", 49 * kMs, true},
                                           LateReplyCase{"Late50ms", 50 * kMs, false},
                                           LateReplyCase{"Late51ms", 51 * kMs, false}),
                         CaseName());

}  // namespace
}  // namespace avsync_test
