// The modem and the host misbehaving: a modem that hangs up and comes back, a reply that cannot
// be written for a while, signals during the poll, a thin modem whose state attribute comes and
// goes, and a channel node that is not there yet.
#include <errno.h>
#include <signal.h>

#include <atomic>

#include "ModemTest.h"

namespace avsync_test {
namespace {

using Pelnora::AV_MSG_DL_TIME;
using Pelnora::VTAVSync;

using FaultTest = ModemTest;

TEST_F(FaultTest, ModemHangsUpAndComesBack) {
    startModem(ModemMode::kOrdinary);
    auto sync = createRunningSync();
    modem().sendRecord(AV_MSG_DL_TIME, 10, 0);
    expectReport();

    // A hang-up can show up either in the poll's revents or as a read that finds the channel
    // closed, so both wordings are accepted. The wait after the hang-up uses the same
    // alternatives, and the two patterns must change together.
    allowErrors(
            R"(\[AVSYNC\] (channel down: revents=0x[0-9a-f]+|read avsync data: channel closed))");
    modem().hangUp();
    expectLineMatching(kError, R"(\[AVSYNC\] (channel down: revents=0x[0-9a-f]+|read avsync )"
                               R"(data: channel closed))");
    // An answer is the reported time less the playback delay, plus the time since the report: 10 s
    // less 60 ms is 9.94 s. The whole seconds read 9 only while less than 60 ms have passed, so
    // nothing slow belongs before this query.
    EXPECT_EQ(query() / 1000000, 9) << "the pair from before the hang-up still answers";
    auto start = std::chrono::steady_clock::now();
    sync.clear();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "a dead channel joins at once";
    expectLine(kWarn, "join exit");
    // Zero means closed here, while a failed open leaves -1, as OpenFailingForAWhile shows.
    EXPECT_EQ(Pelnora::g_fd_avsync, 0);

    // The modem restarts with a fresh channel: a new object talks to it as on the first day.
    stopModem();
    startModem(ModemMode::kOrdinary);
    // Drops the first session's lines before the new object exists, so the "join exit" expected at
    // the end can only come from the second one.
    log().clear();
    sync = createRunningSync();
    EXPECT_EQ(query(), 0) << "a new object starts with no modem time";
    modem().sendRecord(AV_MSG_DL_TIME, 20, 0);
    expectReport();
    // The stored pair holds the modem's time as sent, 20 s in microseconds; the playback delay is
    // taken off only in a query's answer.
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, 20000000);
    destroySync(sync);
    expectLine(kWarn, "join exit");
}

TEST_F(FaultTest, RepliesFailingForThreeSecondsLoseNothing) {
    EmulatedModem::Options o;
    o.faults = true;
    startModem(o);
    auto sync = createRunningSync();
    allowErrors("writeFD fail: fd=[0-9]+, 5, Input/output error");
    allowErrors("write avInit failed: retry=[0-9]+, ret=-1, errno=5, Input/output error");

    modem().failWrites(EIO);
    const auto failedAt = std::chrono::steady_clock::now();
    modem().sendRecord(AV_MSG_DL_TIME, 5, 0x80000000u);
    expectLine(kError, "write avInit failed: retry=0, ret=-1, errno=5, Input/output error");
    // A second report arrives while the first one's reply is still being retried.
    modem().sendRecord(AV_MSG_DL_TIME, 7, 0);
    // The query blocks while the reply is retried, so it runs on its own thread; this one must
    // stay free to let the writes through again.
    auto pending = std::async(std::launch::async, query);
    expectLine(kError, "write avInit failed: retry=2, ret=-1, errno=5, Input/output error");
    EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout) << "the query waits";

    std::this_thread::sleep_until(failedAt + 3000ms);
    modem().acceptWrites();
    const int64_t first = expectReport(2000ms);
    ASSERT_EQ(pending.wait_for(kPrompt), std::future_status::ready) << "the query resumes";
    long answer = pending.get();
    // The query may see either pair, depending on whether it or the second report goes first. The
    // lowest answer is the first pair's, 5500112 - 60000 = 5440112. The highest allows the second
    // pair a second of age: 7940000. The three seconds of failures add nothing, because a pair's
    // age counts from the send time in the reply that got through.
    EXPECT_GE(answer, 5500112 - 60000);
    EXPECT_LT(answer, 7000000 - 60000 + 1000000);

    // The report that waited behind the failing reply is handled and answered.
    expectLine(kWarn, "av_msg->integer=7, av_msg->fraction=0");
    const int64_t second = expectReport();
    EXPECT_GE(second, first);
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, 7000000);
    EXPECT_EQ(VTAVSync::mAV.localTimeNs, second);
    EXPECT_TRUE(modem().quietFor(200ms)) << "two reports, two replies";
    // Retries repeat only the write: each record enters the handler once, however often its reply
    // fails.
    EXPECT_EQ(log().count(kWarn, "HandleDLAVSync enter, msg type=2"), 2u);
    destroySync(sync);
}

TEST_F(FaultTest, SignalsDuringThePollLoseNoRecord) {
    struct sigaction action = {};
    action.sa_handler = [](int) {};  // no SA_RESTART: the poll returns EINTR
    // Without a handler, SIGUSR1 would end the whole test process.
    ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
    startModem(ModemMode::kOrdinary);
    auto sync = createRunningSync();
    allowErrors("poll result fail -1");

    constexpr int kRounds = 10;
    for (int round = 1; round <= kRounds; round++) {
        pthread_kill(Pelnora::g_pthreadDownlink, SIGUSR1);
        // Waiting for this line before sending proves that the signal, not the record, ended the
        // poll.
        LogLine interrupted = expectLine(kError, "poll result fail -1");
        modem().sendRecord(AV_MSG_DL_TIME, static_cast<uint32_t>(round), 0);
        char handled[64];  // the record's fields are logged in hexadecimal
        snprintf(handled, sizeof(handled), "av_msg->integer=%x, av_msg->fraction=0", round);
        expectLine(kWarn, handled);
        EXPECT_LT(between(interrupted, lastLine()), 500ms) << "no pause after signal " << round;
        expectReport();
    }
    // A signal that lands while records wait: they are all read after the interrupted poll.
    for (uint32_t second = 100; second < 103; second++) {
        modem().sendRecord(AV_MSG_DL_TIME, second, 0);
    }
    // This signal may land while the thread is handling a record instead of polling, so it may log
    // no line. That is why the count below may be 10 or 11.
    pthread_kill(Pelnora::g_pthreadDownlink, SIGUSR1);
    for (int i = 0; i < 3; i++) expectReport();
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, 102000000);
    EXPECT_TRUE(modem().quietFor(200ms));

    EXPECT_EQ(log().count(kWarn, "HandleDLAVSync enter, msg type=2"), kRounds + 3u);
    size_t interruptions = log().count(kError, "poll result fail -1");
    EXPECT_GE(interruptions, static_cast<size_t>(kRounds)) << "one line per interrupted poll";
    EXPECT_LE(interruptions, kRounds + 1u);
    destroySync(sync);
}

TEST_F(FaultTest, ThinStateMissingThenEmptyThenReady) {
    EmulatedModem& m = startModem(ModemMode::kThin);
    m.removeThinState();
    // The constructor does not return until the modem is ready, so it runs behind a future while
    // the test changes the state file.
    auto sync = createSyncLater();
    expectLineMatching(kWarn, "open /dev/wwanD0IMSDC done, fd=[0-9]+");

    EXPECT_EQ(sync.wait_for(1500ms), std::future_status::timeout);
    EXPECT_EQ(log().count(kError, "read boot status fail"), 0u) << "a missing file is silent";

    allowErrors("read boot status fail");
    // An empty file opens but yields no state, which is logged on each look, unlike a missing one.
    m.setThinState("");
    LogLine a = expectLine(kError, "read boot status fail", 2000ms);
    LogLine b = expectLine(kError, "read boot status fail", 2000ms);
    EXPECT_GE(between(a, b), 900ms) << "looked at once a second";
    EXPECT_EQ(log().count(kInfo, "MD ready"), 0u);

    m.setThinState("state=6\n");
    expectLine(kInfo, "MD ready", 2000ms);
    ASSERT_EQ(sync.wait_for(kPrompt), std::future_status::ready);
    auto created = sync.get();
    expectReport();
    destroySync(created);
}

TEST_F(FaultTest, OpenFailingForAWhile) {
    EmulatedModem::Options o;
    o.channel = false;
    EmulatedModem& m = startModem(o);
    auto sync = createSyncLater();
    allowErrors(
            "open dev failed: retry=[0-9]+, g_fd_avsync=-1, errno=2, No such file or directory");

    // Two seconds without the node: a retry every 500 ms, counted up.
    LogLine first = expectLine(kError,
                               "open dev failed: retry=0, g_fd_avsync=-1, errno=2, "
                               "No such file or directory");
    LogLine fourth = expectLine(kError,
                                "open dev failed: retry=3, g_fd_avsync=-1, errno=2, "
                                "No such file or directory",
                                3000ms);
    // Retries 0 and 3 are three pauses apart, 3 x 500 = 1500 ms; 100 ms are left for timing slack.
    EXPECT_GE(between(first, fourth), 1400ms);
    EXPECT_EQ(sync.wait_for(0ms), std::future_status::timeout);

    m.addChannel();
    expectLineMatching(kWarn, "open /dev/ymdl_imsdc done, fd=[1-9][0-9]*", 2000ms);
    ASSERT_EQ(sync.wait_for(kPrompt), std::future_status::ready);
    auto created = sync.get();
    // No record has been sent yet: this is the report the constructor writes by itself once the
    // channel is open.
    expectReport();
    expectThreadStart();
    modem().sendRecord(AV_MSG_DL_TIME, 3, 0);
    expectReport();
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, 3000000);
    destroySync(created);
}

}  // namespace
}  // namespace avsync_test
