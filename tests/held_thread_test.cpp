// SPDX-License-Identifier: Apache-2.0
// The steady query while the downlink thread is held right after one of its clock readings, as a
// phone's scheduler may preempt it there: after a report's arrival is read, after its reply's send
// time is read, or after every n-th reading of either kind or of any, for 100 us to 20 ms. Threads
// that ask without pause never see an answer below one already returned, to them or to another
// thread.
#include <stdio.h>

#include <algorithm>
#include <thread>

#include "BusyModem.h"
#include "HeldClock.h"
#include "ModemTest.h"
#include "SteadyWatch.h"

namespace avsync_test {
namespace {

struct HoldCase {
    const char* name;
    HoldPlan plan;
};

class HeldThreadTest : public LiveSteadyTest, public ::testing::WithParamInterface<HoldCase> {};

// Answers below an earlier one: each thread's own, and those below an answer handed over.
long answersBelowAnEarlierOne(const SteadyWatch& watch, long* largestUs) {
    long below = 0;
    *largestUs = 0;
    for (const Seen& s : watch.seen()) {
        below += s.backSteps + s.belowHandedOver;
        *largestUs = std::max({*largestUs, s.largestBackUs, s.largestBelowUs});
    }
    return below;
}

// Four threads ask without pause while the busy modem reports every millisecond and the downlink
// thread is held as the case says. A hold only delays the library's readings of the local clock
// and what it does with them, never the modem's reports, so every report has its reply, the
// estimate never restarts, and the answer is never further ahead of the modem's clock than in a
// session with no hold; behind, it may lag by the hold itself, while a reply waits or the line
// waits to be carried on.
TEST_P(HeldThreadTest, NoAnswerBelowAnEarlierOne) {
    constexpr int kThreads = 4;
    constexpr auto kRun = 1500ms;
    const HoldCase& c = GetParam();
    resetHoldCounts();
    BusyModem& busy = startBusy(BusyModem::Script{});
    std::this_thread::sleep_for(500ms);  // the estimate has a window of reports to stand on
    const int answeredBefore = busy.answered();
    holdDownlinkReadings(c.plan);
    SteadyWatch watch(busy, kThreads);
    std::this_thread::sleep_for(kRun);
    watch.stop();
    const int answeredHeld = busy.answered() - answeredBefore;
    const int64_t silenceNs = holdCounts().longestSilenceNs;
    const int64_t waitNs = busy.longestWaitNs();
    holdDownlinkReadings({});  // the replies still due come at once
    busy.stop();
    const HoldCounts counts = holdCounts();

    EXPECT_EQ(busy.failure(), "") << "every report has its reply";
    EXPECT_EQ(counts.arrivals, busy.answered()) << "an arrival read for each report";
    EXPECT_GE(counts.stamps, busy.answered()) << "a send time read for each reply";
    // Against the reports answered while the plan held: a loaded host sends the warm-up's and the
    // run's at rates of its own.
    EXPECT_GE(counts.holds, answeredHeld / 2 / c.plan.every) << "the thread was held throughout";
    long largestUs = 0;
    const long below = answersBelowAnEarlierOne(watch, &largestUs);
    expectNeverBack(watch);
    EXPECT_EQ(countMatching(kWarn, kSteadyRestartPattern), 0u) << "a held thread is no step";
    // Behind by as long as the thread read no clock: a hold, which a loaded host makes longer than
    // asked, or a stretch without a core (a sanitizer's build beside the whole suite), while which
    // the line holds from its horizon on; and by as long as reports waited for their replies, which
    // read as the modem's clock behind. Never by more.
    const long heldUs = static_cast<long>(counts.longestHoldNs / 1000);
    const long silentUs = static_cast<long>(silenceNs / 1000);
    const Slice run = watch.over(0, INT64_MAX);
    expectWithin(run, kSaneUs, allowingDelays(kSaneUs, silenceNs, waitNs), "the whole run");
    printf("%s: %d reports, %ld other readings, %ld holds (longest %ld us, longest silence %ld "
           "us, longest wait %ld us); %ld answers by %d threads, %ld below an earlier one (by up "
           "to %ld us); ahead %ld us, behind %ld us\n",
           c.name, busy.answered(), counts.others, counts.holds, heldUs, silentUs,
           static_cast<long>(waitNs / 1000), watch.queries(), kThreads, below, largestUs,
           run.aheadUs, run.behindUs);
}

// The thread reads the clock two to four times for each report, one a millisecond: each case holds
// it for less time than the reports it holds it over take to come, so that on a quiet host it keeps
// up with them rather than falls ever further behind, a backlog rather than a preemption.
const HoldCase kHolds[] = {
        {"Arrival100usEach", {100us, kArrivals, 1}},
        {"Arrival1msEvery3rd", {1000us, kArrivals, 3}},
        {"Arrival3msEvery8th", {3000us, kArrivals, 8}},
        {"Arrival20msEvery50th", {20000us, kArrivals, 50}},
        {"Stamp100usEach", {100us, kStamps, 1}},
        {"Stamp3msEvery8th", {3000us, kStamps, 8}},
        {"Stamp20msEvery50th", {20000us, kStamps, 50}},
        {"Either500usEvery4th", {500us, kEither, 4}},
        {"Either3msEvery7th", {3000us, kEither, 7}},
        {"Any1msEvery9th", {1000us, kAny, 9}},
};

INSTANTIATE_TEST_SUITE_P(Holds, HeldThreadTest, ::testing::ValuesIn(kHolds), CaseName());

}  // namespace
}  // namespace avsync_test
