// SPDX-License-Identifier: Apache-2.0
// The host creates and destroys the object call after call in one process: nothing may be left
// behind, and the pair lives on from one object to the next until the next one clears it. A stop
// asked while a signal interrupts the downlink thread's waits ends the thread at once.
#include <dirent.h>
#include <signal.h>
#include <string.h>

#include <thread>

#include "BusyModem.h"
#include "ModemTest.h"

namespace avsync_test {
namespace {

using Pelnora::AV_MSG_DL_TIME;
using Pelnora::VTAVSync;

size_t entries(const char* dir) {
    DIR* d = opendir(dir);
    if (d == nullptr) return 0;
    size_t n = 0;
    while (const struct dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n - (strcmp(dir, "/proc/self/fd") == 0);  // the listing's own descriptor
}

using LifecycleTest = ModemTest;

TEST_F(LifecycleTest, FiftyCyclesLeaveNoDescriptorOrThreadBehind) {
    // The emulation sets up a worker thread and a socket of its own at the first open: count
    // after one cycle.
    startSession(ModemOptions::ordinary());
    destroySync();
    const size_t fds = entries("/proc/self/fd");
    const size_t tasks = entries("/proc/self/task");

    for (uint32_t cycle = 1; cycle <= 50; cycle++) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        startSession();
        EXPECT_EQ(VTAVSync::mAV.dlTimeUs, 0) << "the constructor clears the last pair";
        EXPECT_EQ(query(), 0);
        EXPECT_TRUE(waitUntil([&] { return entries("/proc/self/task") == tasks + 1; }))
                << "one downlink thread, " << entries("/proc/self/task") - tasks << " seen";

        modem().sendRecord(AV_MSG_DL_TIME, cycle * 10, 0);
        const int64_t st = expectReport();
        destroySync();
        expectLine(kWarn, "join exit");
        EXPECT_EQ(Pelnora::g_fd_avsync, 0);

        // The pair outlives the object and is still carried forward.
        EXPECT_EQ(VTAVSync::mAV.dlTimeUs, cycle * 10000000ll);
        EXPECT_EQ(VTAVSync::mAV.localTimeNs, st);
        EXPECT_GE(query(), cycle * 10000000ll - kPlaybackDelayUs);
        if (HasFailure()) break;
    }
    EXPECT_TRUE(waitUntil([&] { return entries("/proc/self/task") == tasks; }))
            << entries("/proc/self/task") << " threads, " << tasks << " before";
    // The emulation closes its own end of each channel connection on its loop thread, a moment
    // after the library's close: wait for it rather than catch it half done. The count taken
    // after the warm-up may itself still hold that end, so fewer than then is no leak.
    EXPECT_TRUE(waitUntil([&] { return entries("/proc/self/fd") <= fds; }))
            << entries("/proc/self/fd") << " descriptors, " << fds << " before";
}

// The steady query answers 0 from the moment the destructor asks the thread to stop: for a report
// the thread answers while the stop waits for it, and after the object is gone, while the latest
// query carries its pair forward. A new object's first report makes the steady time known again.
TEST_F(LifecycleTest, SteadyTimeIsUnknownFromTheStopUntilTheNextObjectsReport) {
    startSession(ModemOptions::ordinary());
    sendDLTime(modem(), monotonicNs() / 1000 + 5000000);
    expectReport();
    awaitTheRecordPath();
    ASSERT_NE(steadyQuery(), 0) << "known before the stop";

    // While a line is known, the thread's poll ends within milliseconds to extend it, and a stop
    // asked meanwhile ends the thread there. So the report comes while the test holds the lock
    // that both the record and the stop take: the stop, blocked in it first, is served first, and
    // the thread answers the report after it.
    {
        android::Mutex::Autolock lock(Pelnora::g_lockAVsync);
        sendDLTime(modem(), monotonicNs() / 1000 + 5000000);
        destroySyncLater();
        ASSERT_TRUE(waitUntil([] { return !Pelnora::g_bAVSyncDownlinkThreadRunning; }));
        std::this_thread::sleep_for(50ms);  // into the lock's wait
        EXPECT_FALSE(destroyed()) << "the stop waits for the lock, the join for the thread";
    }
    EXPECT_TRUE(waitUntil([] { return steadyQuery() == 0; })) << "unknown once the stop is asked";
    expectReport();
    ASSERT_TRUE(destroyed(kPrompt)) << "the thread ends after the report";
    EXPECT_EQ(steadyQuery(), 0) << "a report answered while stopping is not estimated";
    EXPECT_NE(query(), 0) << "the latest query answers from the last pair";
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(steadyQuery(), 0) << "and stays unknown with no object";

    startSession();
    EXPECT_EQ(steadyQuery(), 0) << "no report to the new object yet";
    sendDLTime(modem(), monotonicNs() / 1000 + 7000000);
    expectReport();
    awaitTheRecordPath();
    EXPECT_NE(steadyQuery(), 0) << "known again from the new object's first report";
}

// --- A stop while signals interrupt the downlink thread's wait ---

// The downlink thread waits in its poll of the channel, or in the pause between two attempts of a
// reply that the modem refuses. A signal interrupts the wait and the thread waits on; then the stop
// is asked, and the next signal ends the wait and the thread at once, rather than the rest of the
// wait (10 s for the poll, up to a second for the pause). Nothing is left behind: no thread, no
// descriptor, no attempt of the reply after the stop.
enum class Wait { kPoll, kReplyPause };

struct SignalledWaitCase {
    const char* name;
    Wait wait;
};

class SignalledStopTest : public LifecycleTest,
                          public ::testing::WithParamInterface<SignalledWaitCase> {};

// Much less than the rest of either wait, and ample for a signal and a join on a loaded machine.
constexpr milliseconds kAtOnce = 500ms;

TEST_P(SignalledStopTest, EndsTheThreadAtOnce) {
    struct sigaction action = {};
    action.sa_handler = [](int) {};  // no SA_RESTART: the wait the signal lands in returns EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
    // The emulation's own worker and socket come with the first open: count after one session.
    startSession(ModemOptions::ordinary().withFaults());
    destroySync();
    const size_t fds = entries("/proc/self/fd");
    const size_t tasks = entries("/proc/self/task");

    startSession();
    allowErrors("poll result fail -1");
    const bool pause = GetParam().wait == Wait::kReplyPause;
    if (pause) {
        allowErrors(kRefusedLines);
        allowErrors(R"(\[AVSYNC\] reply dropped: stop requested)");
        modem().failWrites(EIO);
        modem().sendRecord(AV_MSG_DL_TIME, 5, 0);
        expectLine(kError, "write avInit failed: retry=0, ret=-1, errno=5, Input/output error");
    }
    ASSERT_TRUE(waitUntil([&] { return inPoll(downlinkThread()); })) << "the thread never waits";
    pthread_kill(Pelnora::g_pthreadDownlink, SIGUSR1);
    if (!pause) expectLine(kError, "poll result fail -1");
    ASSERT_TRUE(waitUntil([&] { return inPoll(downlinkThread()); })) << "the thread waits on";
    const int attempts = modem().writeAttempts();

    destroySyncLater();  // unaided: only the signal below ends the wait early
    ASSERT_TRUE(waitUntil([] { return !Pelnora::g_bAVSyncDownlinkThreadRunning; }))
            << "the stop was never asked";
    const auto signalled = std::chrono::steady_clock::now();
    pthread_kill(Pelnora::g_pthreadDownlink, SIGUSR1);
    ASSERT_TRUE(destroyed(kPrompt)) << "the destructor did not return";
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, kAtOnce)
            << "the stop waited for the rest of the wait";
    if (pause) expectLine(kError, "[AVSYNC] reply dropped: stop requested");
    expectLine(kWarn, "[AVSYNC] downlink_thread() exit");
    expectLine(kWarn, "join exit");
    EXPECT_EQ(modem().writeAttempts(), attempts) << "no attempt of the reply after the stop";
    modem().acceptWrites();
    EXPECT_TRUE(modem().quietFor(200ms)) << "nothing written after the stop";
    EXPECT_EQ(Pelnora::g_fd_avsync, 0);
    EXPECT_EQ(Pelnora::g_poll_cnt, 0);
    EXPECT_TRUE(waitUntil([&] { return entries("/proc/self/task") == tasks; }))
            << entries("/proc/self/task") << " threads, " << tasks << " before";
    EXPECT_TRUE(waitUntil([&] { return entries("/proc/self/fd") <= fds; }))
            << entries("/proc/self/fd") << " descriptors, " << fds << " before";
}

INSTANTIATE_TEST_SUITE_P(Waits, SignalledStopTest,
                         ::testing::Values(SignalledWaitCase{"Poll", Wait::kPoll},
                                           SignalledWaitCase{"ReplyPause", Wait::kReplyPause}),
                         CaseName());

}  // namespace
}  // namespace avsync_test
