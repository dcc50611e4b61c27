// SPDX-License-Identifier: Apache-2.0
// The steady query in a live session: many threads asking while the modem reports every
// millisecond with a jittered delay and a rate that changes, a thread that learns another's answer
// and then asks; a downlink thread held up while the reports queue; steps of the modem's clock
// either way; the fraction written in either scale; a record path held in a reply's retries, and
// what a reset or a new object does.
#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <DLClockEstimator.h>
#include <SteadyLine.h>

#include "BusyModem.h"
#include "HeldClock.h"
#include "ModemTest.h"
#include "SteadyWatch.h"

namespace avsync_test {
namespace {

using Pelnora::AV_MSG_RESET;
using Pelnora::VTAVSync;

// A line holds from its horizon unless the downlink thread extends it.
constexpr int64_t kHorizonNs = Pelnora::DLClockEstimator::kHorizonNs;
// Before a rate is fitted, lines run this much slower than the local clock.
constexpr double kUnknownRate = Pelnora::DLClockParameters{}.unknownRate;

int64_t nsOf(std::chrono::nanoseconds d) {
    return d.count();
}

// The records one read of the library takes.
constexpr int64_t kRecordsInOneRead = 4096 / kRecordSize;

using SteadyConcurrencyTest = ModemTest;

// Four threads ask without pause for two seconds, over the modem clock's change of rate from
// +400 to -400 ppm, while every 25th report comes 3 ms late.
TEST_F(SteadyConcurrencyTest, NoThreadEverSeesTimeGoBack) {
    constexpr int kThreads = 4;
    constexpr auto kRun = 2000ms;
    // The latest query's thread takes the lock without pause: on a small machine the downlink
    // thread may wait for it long enough that the reports outgrow the channel's buffer, which then
    // hands them over in reads that end inside a record; each is still read whole.
    startSession(ModemOptions::thin());
    BusyModem busy(modem(), BusyModem::Script{});
    ASSERT_TRUE(waitUntil([] { return steadyQuery() != 0; })) << "no steady time after reports";

    // The latest query beside them, to show that the reports' delays move it back and forth: a
    // pair whose modem time lies lower against its local time than the pair before moves every
    // answer from that moment on back, which a querying thread sees unless it waits for a core
    // meanwhile.
    std::atomic<bool> done{false};
    Seen latest;
    long lowerPairs = 0;
    auto latestQuerier = [&] {
        long previous = 0;
        int64_t pairOffsetNs = INT64_MIN;
        while (!done.load(std::memory_order_relaxed)) {
            {
                android::Mutex::Autolock lock(Pelnora::g_lockAVsync);
                const int64_t offsetNs = VTAVSync::mAV.dlTimeUs * 1000 - VTAVSync::mAV.localTimeNs;
                if (offsetNs < pairOffsetNs) lowerPairs++;
                pairOffsetNs = offsetNs;
            }
            const long answer = query();
            latest.queries++;
            if (answer < previous) {
                latest.backSteps++;
                latest.largestBackUs = std::max(latest.largestBackUs, previous - answer);
            }
            previous = answer;
        }
    };

    const long first = steadyQuery();
    holdDownlinkReadings({});  // no hold: the downlink thread's silence is measured from here
    SteadyWatch watch(busy, kThreads);
    std::thread latestThread(latestQuerier);
    std::this_thread::sleep_for(kRun);
    done = true;
    watch.stop();
    const int64_t silenceNs = holdCounts().longestSilenceNs;
    latestThread.join();
    const long last = steadyQuery();
    busy.stop();
    EXPECT_EQ(busy.failure(), "") << "every report has its reply";

    expectNeverBack(watch);
    const Slice whole = watch.over(0, INT64_MAX);
    expectWithin(whole, kSaneUs, allowingSilence(kSaneUs, silenceNs), "the whole run");
    EXPECT_EQ(countMatching(kWarn, kSteadyRestartPattern), 0u)
            << "no report was 100 ms off: the estimate never restarts";
    EXPECT_GT(lowerPairs, 0) << "the reports' delays move the latest query back";
    EXPECT_GE(last - first, std::chrono::microseconds(kRun).count() * 9 / 10)
            << "the steady clock runs";
    printf("steady: %d reports, %ld lower than the one before; %ld steady queries by %d threads; "
           "latest query: %ld queries, %ld steps back, largest %ld us; the downlink thread's "
           "longest silence %ld us; steady ahead %ld us, behind %ld us\n",
           busy.answered(), lowerPairs, watch.queries(), kThreads, latest.queries, latest.backSteps,
           latest.largestBackUs, static_cast<long>(silenceNs / 1000), whole.aheadUs,
           whole.behindUs);
}

// Between two queries of a watching thread in the sessions below: thousands of answers a second
// on each thread, and cores left for the other tests that run beside them.
constexpr auto kWatchPause = 50us;

// A modem clock at a constant rate, the busy modem's delays otherwise: the tests below look at
// what a stall, a step or a fraction's scale does, not at a change of rate.
BusyModem::Script steadyRate(milliseconds interval) {
    BusyModem::Script script;
    script.interval = interval;
    script.ppmBefore = script.ppmAfter = 50;
    return script;
}

// --- The downlink thread held up: the reports queue and come late, all at once ---

struct StallCase {
    const char* name;
    milliseconds hold;
    milliseconds interval;
};

class StalledThreadTest : public LiveSteadyTest, public ::testing::WithParamInterface<StallCase> {};

// The test holds the lock that the downlink thread takes for each record, as a thread that is
// not scheduled, or one behind a busier thread, does not run. The reports queue in the channel
// and then come all at once, the oldest late by the whole hold: a delay, never a step of the
// modem's clock. The answer neither goes back nor restarts, and a second after the hold it follows
// the modem's clock again. Every report has its reply: a backlog larger than one read of the
// library (341 records) outgrows the emulated channel's buffer, which then hands it over in reads
// that end inside a record, and the next read completes it.
TEST_P(StalledThreadTest, NeitherGoesBackNorRestarts) {
    const StallCase& c = GetParam();
    if (c.hold / c.interval > kRecordsInOneRead) {
        // Thousands of replies at once can fill the channel towards the modem on a small machine,
        // before the modem's reader gets a core: the library waits for room, as it must.
        allowErrors(kFullLines);
    }
    BusyModem& busy = startBusy(steadyRate(c.interval));
    holdDownlinkReadings({});  // no hold: the downlink thread's silence is measured from here
    SteadyWatch watch(busy, 3, kWatchPause);
    std::this_thread::sleep_for(1000ms);  // the estimate has a window of reports to stand on
    const int64_t holdNs = monotonicNs();
    {
        // While it waits for the lock, the downlink thread reads the clock to carry the line on.
        android::Mutex::Autolock lock(Pelnora::g_lockAVsync);
        std::this_thread::sleep_for(c.hold);
    }
    const int64_t releasedNs = monotonicNs();
    const int64_t silenceBeforeNs = holdCounts().longestSilenceNs;
    holdDownlinkReadings({});
    std::this_thread::sleep_for(1500ms);
    watch.stop();
    const int64_t endNs = monotonicNs();
    const int64_t silenceAfterNs = holdCounts().longestSilenceNs;
    busy.stop();

    EXPECT_EQ(busy.failure(), "") << "every report has its reply";
    expectNeverBack(watch);
    EXPECT_EQ(countMatching(kWarn, kSteadyRestartPattern), 0u) << "a late report is no step";
    const long wholeBehindUs = allowingSilence(kSaneUs, std::max(silenceBeforeNs, silenceAfterNs));
    expectWithin(watch.over(0, endNs), kSaneUs, wholeBehindUs, "the whole run");
    // From the hold's end, its backlog included, the answer is shown, not held to kAheadUs: beside
    // the load test on two cores it was seen 250 us ahead at the hold's end, on the line that ran
    // through the hold from a starved session's first second.
    const Slice fromRelease = watch.over(releasedNs, endNs);
    const Slice after = watch.over(releasedNs + nsOf(1s), endNs);
    expectWithin(after, kAheadUs, allowingSilence(kFollowUs, silenceAfterNs),
                 "from a second after the hold");
    printf("held %lld ms: %d reports answered; ahead %ld us from its end; "
           "after it: %ld queries, ahead %ld us, behind %ld us, the downlink thread's longest "
           "silence %ld us; the hold's last slice: ahead %ld us\n",
           static_cast<long long>((releasedNs - holdNs) / 1000000), busy.answered(),
           fromRelease.aheadUs, after.queries, after.aheadUs, after.behindUs,
           static_cast<long>(silenceAfterNs / 1000),
           watch.over(releasedNs - kSliceNs, releasedNs + kSliceNs).aheadUs);
}

const StallCase kStalls[] = {
        {"Hold150msReports1ms", 150ms, 1ms},     {"Hold150msReports20ms", 150ms, 20ms},
        {"Hold250msReports2ms", 250ms, 2ms},     {"Hold500msReports1ms", 500ms, 1ms},
        {"Hold500msReports20ms", 500ms, 20ms},   {"Hold2000msReports1ms", 2000ms, 1ms},
        {"Hold2000msReports20ms", 2000ms, 20ms},
};

INSTANTIATE_TEST_SUITE_P(Stalls, StalledThreadTest, ::testing::ValuesIn(kStalls), CaseName());

// --- Steps of the modem's clock ---

struct StepCase {
    const char* name;
    std::vector<BusyModem::Step> steps;
    milliseconds followedWithin;  // after the last step
};

std::vector<BusyModem::Step> tenStepsBack() {
    std::vector<BusyModem::Step> steps;
    for (int i = 0; i < 10; i++) steps.push_back({1500ms + i * 100ms, -10000});
    return steps;
}

class ClockStepTest : public LiveSteadyTest, public ::testing::WithParamInterface<StepCase> {};

// Back by up to a second, the answer holds or runs slow until it meets the modem's clock, never
// below an answer given, and follows the clock from a second after the step; several steps back
// in a row are each such a step, never a restart. A step forward is followed once its reports
// agree for two blocks of 100 ms: one report is no evidence.
TEST_P(ClockStepTest, FollowedWithoutGoingBack) {
    const StepCase& c = GetParam();
    BusyModem::Script script = steadyRate(1ms);
    script.steps = c.steps;
    BusyModem& busy = startBusy(script);
    holdDownlinkReadings({});  // no hold: the downlink thread's silence is measured from here
    SteadyWatch watch(busy, 3, kWatchPause);
    const int64_t firstStepNs = busy.startNs() + nsOf(c.steps.front().at);
    const int64_t followedNs = busy.startNs() + nsOf(c.steps.back().at + c.followedWithin);
    int64_t backUs = 0, forwardUs = 0;
    for (const BusyModem::Step& step : c.steps) {
        backUs -= std::min<int64_t>(step.byUs, 0);
        forwardUs += std::max<int64_t>(step.byUs, 0);
    }
    while (monotonicNs() < followedNs + nsOf(1s)) std::this_thread::sleep_for(10ms);
    watch.stop();
    const int64_t endNs = monotonicNs();
    const int64_t silenceNs = holdCounts().longestSilenceNs;
    busy.stop();

    EXPECT_EQ(busy.failure(), "") << "every report has its reply";
    expectNeverBack(watch);
    EXPECT_EQ(countMatching(kWarn, kSteadyRestartPattern), 0u)
            << "a step within a second is followed, not restarted";
    expectWithin(watch.over(0, firstStepNs), kSaneUs, allowingSilence(kSaneUs, silenceNs),
                 "before the step");
    const Slice meeting = watch.over(firstStepNs, followedNs);
    EXPECT_LE(meeting.aheadUs, backUs + kSaneUs) << "ahead by no more than the steps back";
    // Until the report that carries a step forward is handled, the answer is behind by the step.
    EXPECT_LE(meeting.behindUs, allowingSilence(forwardUs + kSaneUs, silenceNs))
            << "behind by no more than the steps forward";
    const Slice followed = watch.over(followedNs, endNs);
    expectWithin(followed, kAheadUs, allowingSilence(kFollowUs, silenceNs),
                 "once the step is followed");
    printf("%s: until followed ahead %ld us; then %ld queries, ahead %ld us, behind %ld us; the "
           "downlink thread's longest silence %ld us\n",
           c.name, meeting.aheadUs, followed.queries, followed.aheadUs, followed.behindUs,
           static_cast<long>(silenceNs / 1000));
}

const StepCase kSteps[] = {
        {"Back10ms", {{1500ms, -10000}}, 1000ms},
        {"Back50ms", {{1500ms, -50000}}, 1000ms},
        {"Back99ms", {{1500ms, -99000}}, 1000ms},
        {"Back500ms", {{1500ms, -500000}}, 1000ms},
        {"TenTimesBack10ms", tenStepsBack(), 1000ms},
        // Followed once two blocks of 100 ms of reports agree, a few more on a loaded machine.
        {"Forward50ms", {{1500ms, 50000}}, 400ms},
};

INSTANTIATE_TEST_SUITE_P(Steps, ClockStepTest, ::testing::ValuesIn(kSteps), CaseName());

// --- The fraction's scale ---

struct ScaleCase {
    const char* name;
    FractionScale scale;
    long lowestMeanUs;
};

class FractionScaleTest : public LiveSteadyTest, public ::testing::WithParamInterface<ScaleCase> {};

// The fraction is read in its nominal unit of 2^-32 s: with a modem that writes it, the steady
// answer is not ahead of the modem's clock on average, as it lies on the fastest reports'
// delays; with a modem that writes 4294 units per microsecond, the same reading is up to 225 us
// late at the end of each second, and the answer at most that and the fastest delay behind.
// Calls of more than kNarrowNs are left out, so a preempted caller does not move the mean; the
// mean's tolerance ahead, 50 us, is the estimate's extrapolation between reports on a loaded
// machine, well below the 225 us that a fraction read at 4294 per microsecond puts ahead.
TEST_P(FractionScaleTest, SteadyAnswerIsNotAhead) {
    constexpr long kAheadToleranceUs = 50;
    const ScaleCase& c = GetParam();
    BusyModem::Script script = steadyRate(1ms);
    script.scale = c.scale;
    BusyModem& busy = startBusy(script);
    SteadyWatch watch(busy, 2, kWatchPause);
    const int64_t fromNs = monotonicNs() + nsOf(1500ms);  // the rate fitted over a window
    std::this_thread::sleep_for(3500ms);
    watch.stop();
    const int64_t endNs = monotonicNs();
    busy.stop();

    EXPECT_EQ(busy.failure(), "");
    expectNeverBack(watch);
    const Slice measured = watch.over(fromNs, endNs);
    ASSERT_GT(measured.narrow, 1000) << "too few calls of at most " << kNarrowNs << " ns";
    EXPECT_LE(measured.meanErrorUs(), kAheadToleranceUs) << "ahead of the modem's clock";
    EXPECT_GE(measured.meanErrorUs(), c.lowestMeanUs) << "behind the modem's clock";
    EXPECT_LE(measured.aheadUs, kAheadUs) << "an answer ahead of the modem's clock";
    printf("%s: mean error %.1f us over %ld calls; ahead %ld us, behind %ld us\n", c.name,
           measured.meanErrorUs(), measured.narrow, measured.aheadUs, measured.behindUs);
}

// The nominal modem's answer is pinned behind only by kFollowUs; the per-us modem's by the
// reading's 225 us and 25 us of the fastest reports' delay.
const ScaleCase kScales[] = {{"Nominal", FractionScale::kNominal, -kFollowUs},
                             {"PerMicrosecond", FractionScale::kPerMicrosecond, -250}};

INSTANTIATE_TEST_SUITE_P(Scales, FractionScaleTest, ::testing::ValuesIn(kScales), CaseName());

// --- A record path held in a reply's retries ---

class HeldReplyTest : public ModemTest, public ::testing::WithParamInterface<ReplyHoldCase> {};

// What the steady query did while the reply waited.
struct SteadyRun {
    long calls = 0;
    long first = 0;
    long last = 0;
    bool backwards = false;
    int64_t slowestNs = 0;
    int64_t spanNs = 0;  // from the end of the first call to the start of the last
};

SteadyRun querySteadyFor(milliseconds length) {
    SteadyRun run;
    const int64_t end = monotonicNs() + length.count() * 1000000;
    int64_t firstEnd = 0;
    for (int64_t before = monotonicNs(); before < end; before = monotonicNs()) {
        const long answer = steadyQuery();
        const int64_t after = monotonicNs();
        run.slowestNs = std::max(run.slowestNs, after - before);
        if (run.calls++ == 0) {
            run.first = answer;
            firstEnd = after;
        }
        run.backwards = run.backwards || answer < run.last;
        run.last = answer;
        run.spanNs = before - firstEnd;
    }
    return run;
}

// The steady query answers at once and runs on while the latest query waits for the lock, which
// the reply's retries hold for a second and more.
TEST_P(HeldReplyTest, SteadyQueryAnswersWhileTheReplyIsRetried) {
    ASSERT_NO_FATAL_FAILURE(holdAReply(GetParam().hold));
    std::shared_future<long> latest = queryLater();
    constexpr auto kLength = 500ms;
    std::future<SteadyRun> steady = std::async(std::launch::async, querySteadyFor, kLength);
    ASSERT_EQ(steady.wait_for(kPrompt), std::future_status::ready)
            << "the steady query waits for the record path";
    const SteadyRun run = steady.get();
    EXPECT_EQ(latest.wait_for(0ms), std::future_status::timeout)
            << "the record path held the lock all along";

    EXPECT_GT(run.calls, 1);
    EXPECT_NE(run.first, 0) << "the steady clock was known";
    EXPECT_FALSE(run.backwards);
    // A call that waited for the lock would take until the reply goes out: past the whole run.
    // Half the run tells that apart from a querying thread preempted on a loaded machine, which
    // was seen to take 108 and 124 ms on two busy cores.
    EXPECT_LT(run.slowestNs, nsOf(kLength) / 2) << "a steady call took " << run.slowestNs << " ns";
    // The record path extends the line between the reply's attempts, as while no report comes:
    // the answer runs on at the line's rate (no rate is fitted yet: the slowest tracked), far
    // longer than a horizon.
    const long ranUs = run.last - run.first;
    ASSERT_GT(run.spanNs, 10 * kHorizonNs);
    EXPECT_GE(ranUs, long(run.spanNs / 1000 * (1 - kUnknownRate) * 0.99) - 1)
            << "the steady clock held while the reply waits: " << ranUs << " us in "
            << run.spanNs / 1000 << " us";

    modem().comeUp();
    EXPECT_EQ(latest.wait_for(kPrompt), std::future_status::ready)
            << "the latest query answers once the reply is out";
}

INSTANTIATE_TEST_SUITE_P(Holds, HeldReplyTest, ::testing::ValuesIn(kReplyHolds), CaseName());

// --- No line for longer than a horizon ---

// A line holds from its horizon unless the downlink thread extends it. While no report brings a
// line, because the modem is quiet or because its channel is down and the thread pauses between
// attempts, the thread extends the line in good time: the answer runs on at the line's rate, far
// longer than a horizon, and never goes back.
enum class Silence { kQuiet, kHungUp };

struct SilenceCase {
    const char* name;
    Silence silence;
};

class NoLineTest : public ModemTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(NoLineTest, SteadyAnswerRunsOn) {
    startSession(ModemOptions::thin());
    for (int i = 0; i < 5; i++) {
        sendDLTime(modem(), monotonicNs() / 1000);
        expectReport();
        std::this_thread::sleep_for(5ms);
    }
    if (GetParam().silence == Silence::kHungUp) {
        allowErrors(kDeadChannelLines);
        modem().hangUp();
        expectLineMatching(kError, kDeadChannelLines);  // the thread pauses from here
    }
    const SteadyRun run = querySteadyFor(milliseconds(15 * kHorizonNs / 1000000));
    ASSERT_NE(run.first, 0) << "the steady clock was known";
    EXPECT_FALSE(run.backwards);
    const long ranUs = run.last - run.first;  // at the slowest rate tracked: no rate is fitted
    EXPECT_GE(ranUs, long(run.spanNs / 1000 * (1 - kUnknownRate) * 0.99) - 1)
            << "the steady clock held while no line came: " << ranUs << " us in "
            << run.spanNs / 1000 << " us";
}

INSTANTIATE_TEST_SUITE_P(Silences, NoLineTest,
                         ::testing::Values(SilenceCase{"ModemQuiet", Silence::kQuiet},
                                           SilenceCase{"ChannelDownThreadPauses",
                                                       Silence::kHungUp}),
                         CaseName());

// --- A short start, then a long silence ---

using ShortStartTest = LiveSteadyTest;

// A modem 500 ppm fast reports every 20 ms for 3 s, then falls quiet for 5 s. The rate fitted from
// those 150 reports carries the answer through the silence, on the line the downlink thread keeps
// extending: at its end the answer is within 150 us of the modem's clock, the fastest delay and
// the rate's error over 5 s. A rate 30 ppm off, or a line left at the nominal rate, misses it.
// On a loaded host few slots may hold the channel's fastest delay, and the hull's middle edge
// between two of them tilts: the fit then picks the slots near its own line again (10 of 10
// sessions within 126 us alone and within 65 us beside a busy loop on each of two cores; one of 9
// loaded had missed by 161 us, its rate 16 ppm off).
TEST_F(ShortStartTest, RateHoldsAcrossAFiveSecondSilence) {
    constexpr long kSilenceEndUs = 150;
    BusyModem::Script script = steadyRate(20ms);
    script.ppmBefore = script.ppmAfter = 500;
    script.jitter = 0us;  // the channel's own delays, as a real modem's
    script.spike = 0us;
    BusyModem& busy = startBusy(script);
    holdDownlinkReadings({});  // no hold: the downlink thread's silence is measured from here
    SteadyWatch watch(busy, 1, kWatchPause);
    const int64_t quietNs = busy.startNs() + nsOf(3s);
    while (monotonicNs() < quietNs) std::this_thread::sleep_for(10ms);
    busy.stop();
    const int64_t reports = busy.answered();
    const int64_t silenceEndNs = monotonicNs() + nsOf(5s);
    while (monotonicNs() < silenceEndNs - nsOf(300ms)) std::this_thread::sleep_for(10ms);
    holdDownlinkReadings({});  // the downlink thread's silences at the end are measured from here
    while (monotonicNs() < silenceEndNs) std::this_thread::sleep_for(10ms);
    watch.stop();
    // The thread wakes every half horizon to extend the line by a horizon: the line holds only
    // where it was left without a core for longer than a horizon.
    const int64_t silenceNs = holdCounts().longestSilenceNs;
    const int64_t heldNs = std::max<int64_t>(silenceNs - kHorizonNs, 0);

    EXPECT_EQ(busy.failure(), "") << "every report has its reply";
    EXPECT_GE(reports, 140) << "a short start of 3 s at 20 ms";
    expectNeverBack(watch);
    const Slice end = watch.over(silenceEndNs - 3 * kSliceNs, silenceEndNs);
    ASSERT_GT(end.queries, 0);
    expectWithin(end, kSilenceEndUs, allowingSilence(kSilenceEndUs, heldNs),
                 "at the end of the silence");
    printf("%ld reports, then 5 s without: at the end ahead %ld us, behind %ld us; the downlink "
           "thread's longest silence %ld us\n",
           static_cast<long>(reports), end.aheadUs, end.behindUs,
           static_cast<long>(silenceNs / 1000));
}

// --- Unknown, known, reset, and one object after another ---

using SteadyLifecycleTest = ModemTest;

// A report of a whole second of modem time |aheadS| seconds after the local clock's: its fraction
// is 0, which reads the same in either scale, so the two queries start from the same time.
void sendWholeSecond(EmulatedModem& modem, int64_t aheadS) {
    sendDLTime(modem, (monotonicNs() / 1000000000 + aheadS) * 1000000,
               FractionScale::kPerMicrosecond);
}

// Right after a report of a whole second, the steady query answers from the same pair as the
// latest query: its first line starts at the pair and runs at the slowest rate tracked, as no rate
// is known yet. Asked between two latest queries, it lies below the second, and below the first by
// no more than that rate's drift since the pair (the first's microseconds past the second).
void expectSteadyAsLatest(CallSite site = {}) {
    ::testing::ScopedTrace trace(site.file, site.line, "called from here");
    awaitTheRecordPath();
    const long latest = query();
    const long steady = steadyQuery();
    const long latestAfter = query();
    const long sinceUs = (latest + kPlaybackDelayUs) % 1000000;
    EXPECT_NE(steady, 0);
    EXPECT_GE(steady, latest - long(sinceUs * kUnknownRate) - 1);
    EXPECT_LE(steady, latestAfter);
}

TEST_F(SteadyLifecycleTest, UnknownUntilAReportAndAfterAResetOrANewObject) {
    startSession(ModemOptions::ordinary());
    EXPECT_EQ(steadyQuery(), 0) << "no report yet";

    sendWholeSecond(modem(), 5);
    expectReport();
    expectSteadyAsLatest();

    modem().sendRecord(AV_MSG_RESET, 0, 0);
    expectReport();
    EXPECT_EQ(steadyQuery(), 0) << "a reset forgets the modem's time";

    sendWholeSecond(modem(), 9);
    expectReport();
    expectSteadyAsLatest();

    // With no object there is no channel, and so no steady time.
    destroySync();
    EXPECT_EQ(steadyQuery(), 0) << "no estimate outlives its channel";

    startSession();
    EXPECT_EQ(steadyQuery(), 0) << "a new object starts with no modem time";
    EXPECT_EQ(query(), 0);
    sendWholeSecond(modem(), 2);
    expectReport();
    expectSteadyAsLatest();
}

}  // namespace
}  // namespace avsync_test
