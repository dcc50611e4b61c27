// SPDX-License-Identifier: Apache-2.0
// The steady query in a live session: many threads asking while the modem reports every
// millisecond with a jittered delay and a rate that changes, a thread that learns another's answer
// and then asks, a record path held in a reply's retries, and what a reset or a new object does.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "BusyModem.h"
#include "ModemTest.h"

namespace avsync_test {
namespace {

using Pelnora::AV_MSG_RESET;
using Pelnora::VTAVSync;

// What one querying thread saw.
struct Seen {
    long queries = 0;
    long backSteps = 0;        // answers below the thread's own previous one
    long largestBackUs = 0;    // the largest of those steps
    long belowHandedOver = 0;  // answers below one another thread had returned before the query
    long largestBelowUs = 0;
    long farFromTruth = 0;  // answers more than kSaneUs from the modem's clock
    long farthestUs = 0;
};

// Far more than the channel's delay and the estimate's error on a loaded machine, far less than
// the jumps of a broken clock.
constexpr long kSaneUs = 20000;

using SteadyConcurrencyTest = ModemTest;

// Four threads ask without pause for two seconds, over the modem clock's change of rate from
// +400 to -400 ppm, while every 25th report comes 3 ms late. Each thread checks its own answers
// and those of the others: before each query it reads the largest answer returned so far by any
// thread (acquire), and after it publishes its own (release), so an answer below the value it
// read is one that went back across threads.
TEST_F(SteadyConcurrencyTest, NoThreadEverSeesTimeGoBack) {
    constexpr int kThreads = 4;
    constexpr auto kRun = 2000ms;
    startSession(ModemOptions::thin());
    BusyModem busy(modem(), BusyModem::Script{});
    ASSERT_TRUE(waitUntil([] { return steadyQuery() != 0; })) << "no steady time after reports";

    std::atomic<bool> done{false};
    std::atomic<long> handedOver{0};
    std::vector<Seen> seen(kThreads);
    auto querier = [&](Seen& s) {
        long previous = 0;
        while (!done.load(std::memory_order_relaxed)) {
            const long learned = handedOver.load(std::memory_order_acquire);
            const int64_t before = monotonicNs();
            const long answer = steadyQuery();
            const int64_t after = monotonicNs();
            s.queries++;
            if (answer < previous) {
                s.backSteps++;
                s.largestBackUs = std::max(s.largestBackUs, previous - answer);
            }
            if (answer < learned) {
                s.belowHandedOver++;
                s.largestBelowUs = std::max(s.largestBelowUs, learned - answer);
            }
            const long low = busy.modemUsAt(before) - kPlaybackDelayUs - kSaneUs;
            const long high = busy.modemUsAt(after) - kPlaybackDelayUs + kSaneUs;
            if (answer < low || answer > high) {
                s.farFromTruth++;
                s.farthestUs = std::max({s.farthestUs, low - answer, answer - high});
            }
            previous = answer;
            long largest = learned;
            while (largest < answer &&
                   !handedOver.compare_exchange_weak(largest, answer, std::memory_order_release,
                                                     std::memory_order_acquire)) {
            }
        }
    };
    // The latest query beside them, to show that the reports' delays move it back and forth.
    Seen latest;
    auto latestQuerier = [&] {
        long previous = 0;
        while (!done.load(std::memory_order_relaxed)) {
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
    std::vector<std::thread> threads;
    for (Seen& s : seen) threads.emplace_back(querier, std::ref(s));
    threads.emplace_back(latestQuerier);
    std::this_thread::sleep_for(kRun);
    done = true;
    for (std::thread& t : threads) t.join();
    const long last = steadyQuery();
    busy.stop();
    ASSERT_EQ(busy.failure(), "");

    for (int i = 0; i < kThreads; i++) {
        SCOPED_TRACE("thread " + std::to_string(i));
        const Seen& s = seen[i];
        EXPECT_GT(s.queries, 0);
        EXPECT_EQ(s.backSteps, 0) << "its own answers went back, by up to " << s.largestBackUs
                                  << " us";
        EXPECT_EQ(s.belowHandedOver, 0)
                << "below an answer already handed over, by up to " << s.largestBelowUs << " us";
        EXPECT_EQ(s.farFromTruth, 0) << "answers off the modem's clock by up to " << s.farthestUs
                                     << " us beyond " << kSaneUs << " us";
    }
    EXPECT_EQ(countMatching(kWarn, kSteadyRestartPattern), 0u)
            << "no report was 100 ms off: the estimate never restarts";
    EXPECT_GT(latest.backSteps, 0) << "the session moves the latest query back";
    EXPECT_GE(last - first, std::chrono::microseconds(kRun).count() * 9 / 10)
            << "the steady clock runs";
    printf(
            "steady: %d reports; %ld steady queries by %d threads; latest query: %ld queries, %ld "
            "steps back, largest %ld us\n",
            busy.answered(),
            [&] {
                long n = 0;
                for (const Seen& s : seen) n += s.queries;
                return n;
            }(),
            kThreads, latest.queries, latest.backSteps, latest.largestBackUs);
}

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
    EXPECT_LT(run.slowestNs, 100 * 1000000) << "a steady call took " << run.slowestNs << " ns";
    EXPECT_GE(run.last - run.first, run.spanNs / 1000 * 99 / 100 - 1)
            << "the steady clock runs on while the reply waits";

    modem().comeUp();
    EXPECT_EQ(latest.wait_for(kPrompt), std::future_status::ready)
            << "the latest query answers once the reply is out";
}

INSTANTIATE_TEST_SUITE_P(Holds, HeldReplyTest, ::testing::ValuesIn(kReplyHolds), CaseName());

// --- Unknown, known, reset, and one object after another ---

using SteadyLifecycleTest = ModemTest;

// Right after a report, the steady query answers what the latest query does: its first line
// starts at the pair, at the modem's rate. Asked between two latest queries, it lies between them.
void expectSteadyAsLatest(CallSite site = {}) {
    ::testing::ScopedTrace trace(site.file, site.line, "called from here");
    awaitTheRecordPath();
    const long latest = query();
    const long steady = steadyQuery();
    const long latestAfter = query();
    EXPECT_NE(steady, 0);
    EXPECT_GE(steady, latest);
    EXPECT_LE(steady, latestAfter);
}

TEST_F(SteadyLifecycleTest, UnknownUntilAReportAndAfterAResetOrANewObject) {
    startSession(ModemOptions::ordinary());
    EXPECT_EQ(steadyQuery(), 0) << "no report yet";

    sendDLTime(modem(), monotonicNs() / 1000 + 5000000);
    expectReport();
    expectSteadyAsLatest();

    modem().sendRecord(AV_MSG_RESET, 0, 0);
    expectReport();
    EXPECT_EQ(steadyQuery(), 0) << "a reset forgets the modem's time";

    sendDLTime(modem(), monotonicNs() / 1000 + 9000000);
    expectReport();
    expectSteadyAsLatest();

    // With no object there is no channel, and so no steady time.
    destroySync();
    EXPECT_EQ(steadyQuery(), 0) << "no estimate outlives its channel";

    startSession();
    EXPECT_EQ(steadyQuery(), 0) << "a new object starts with no modem time";
    EXPECT_EQ(query(), 0);
    sendDLTime(modem(), monotonicNs() / 1000 + 2000000);
    expectReport();
    expectSteadyAsLatest();
}

}  // namespace
}  // namespace avsync_test
