// SPDX-License-Identifier: Apache-2.0
// The reply to a modem's record when the modem misbehaves: it refuses the write and then hangs
// up, a stop is requested while the write is retried, it stops reading until the channel is
// full, a signal lands while the reply waits, and writes are interrupted. The host's calls must
// come back, nothing may be written after a stop, and nothing else may be lost.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "ModemTest.h"

namespace avsync_test {
namespace {

using Pelnora::AV_MSG_DL_TIME;
using Pelnora::VTAVSync;

// How long a host call may take once the stop is requested or the modem hangs up: the rest of
// the reply's wait, which is at most a second.
constexpr milliseconds kReturn = 1500ms;

// After a hang-up nothing can give a host call stuck in the library what it waits for, and
// TearDown would wait for it for good: a call that did not return ends the process, which fails
// the test too.
void endIfStuck(bool returned, const char* what) {
    if (returned) return;
    ADD_FAILURE() << what << " did not return within " << kReturn.count() << " ms";
    fprintf(stderr, "%s hangs after the hang-up: ending the test\n", what);
    fflush(stderr);
    _exit(1);
}

class ReplyTest : public ModemTest {
  protected:
    // A session whose library writes pass the modem's fault switches.
    void startFaultySession() { startSession(ModemOptions::ordinary().withFaults()); }
};

TEST_F(ReplyTest, HangUpEndsAFailingReply) {
    startFaultySession();
    refuseTheReplyTo({AV_MSG_DL_TIME, 5, 0x80000000u});
    std::shared_future<long> pending = queryLater();
    EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout) << "the query waits";

    modem().hangUp();
    endIfStuck(pending.wait_for(kReturn) == std::future_status::ready, "a query");
    const long answer = pending.get();
    EXPECT_GE(answer, 5500112 - kPlaybackDelayUs) << "answered from the pair the record set";
    EXPECT_LT(answer, 5500112 - kPlaybackDelayUs + 5000000);
    EXPECT_NE(expectDroppedOnHangUp() & (POLLHUP | POLLERR), 0u);
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, 5500112) << "the pair stays";

    // Back in the loop: the dead channel's pause, and no further attempt of the reply.
    const int attempts = modem().writeAttempts();
    expectLineMatching(kError, kDeadChannelLines, 2000ms);
    EXPECT_EQ(modem().writeAttempts(), attempts);
    size_t drops = 0;
    for (const LogLine& line : log().lines()) {
        drops += line.message.find("reply dropped") != line.message.npos;
    }
    EXPECT_EQ(drops, 1u) << "one line says why";

    destroySyncLater();
    endIfStuck(destroyed(kReturn), "the destructor");
    expectLine(kWarn, "join exit");
}

TEST_F(ReplyTest, StopRequestEndsTheRetries) {
    startFaultySession();
    allowErrors(kRefusedLines);
    allowErrors(R"(\[AVSYNC\] reply dropped: stop requested)");
    modem().failWrites(EIO);
    modem().sendRecord(AV_MSG_DL_TIME, 5, 0x80000000u);
    expectLine(kError, "write avInit failed: retry=0, ret=-1, errno=5, Input/output error");

    // A destructor still waiting is released by TearDown, which accepts the writes.
    destroySyncLater();
    EXPECT_TRUE(destroyed(kReturn)) << "the destructor did not return within 1.5 s";
    expectLine(kError, "[AVSYNC] reply dropped: stop requested");
    expectLine(kWarn, "[AVSYNC] downlink_thread() exit");
    expectLine(kWarn, "join exit");
    EXPECT_EQ(log().count(kError,
                          "write avInit failed: retry=1, ret=-1, errno=5, "
                          "Input/output error"),
              0u)
            << "no attempt after the stop";

    modem().acceptWrites();
    EXPECT_FALSE(modem().nextRecord(300ms).has_value()) << "no reply written after the stop";
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, 5500112) << "the pair stays";
    EXPECT_GE(query(), 5500112 - kPlaybackDelayUs) << "and answers";
}

// Signals that land while a refused reply waits for its next attempt neither end the wait nor
// start it again: the next attempt comes a second after the refused one, as without them.
TEST_F(ReplyTest, SignalsDuringTheWaitKeepItASecond) {
    struct sigaction action = {};
    action.sa_handler = [](int) {};  // no SA_RESTART: the wait's poll returns EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
    startFaultySession();
    allowErrors(kRefusedLines);
    modem().failWrites(EIO);
    modem().sendRecord(AV_MSG_DL_TIME, 5, 0);
    const LogLine refused =
            expectLine(kError, "write avInit failed: retry=0, ret=-1, errno=5, Input/output error");

    // Only into the wait's poll, and well before its end: a signal in the next write would make
    // that write again at once, which is another rule.
    std::atomic<int> signals{0};
    std::thread signaller([&] {
        for (; std::chrono::steady_clock::now() < refused.when + 900ms;
             std::this_thread::sleep_for(50ms)) {
            if (!inPoll(downlinkThread())) continue;
            pthread_kill(Pelnora::g_pthreadDownlink, SIGUSR1);
            signals++;
        }
    });
    const LogLine next = expectLine(
            kError, "write avInit failed: retry=1, ret=-1, errno=5, Input/output error", 5000ms);
    signaller.join();
    EXPECT_GE(signals, 5) << "the signals never landed in the wait";
    const long waitedMs = between(refused, next).count();
    EXPECT_GE(waitedMs, 900) << "a signal ended the wait";
    // A wait started again by the last signal would end near 1.9 s.
    EXPECT_LT(waitedMs, 1600) << "a signal started the wait again";

    modem().acceptWrites();
    expectReport();
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, 5000000);
}

// --- A modem that stops reading ---

enum class End { kStop, kHangUp };

class FullChannelTest : public ReplyTest, public ::testing::WithParamInterface<End> {
  protected:
    // A reply that waits: the modem stops reading until the channel is full.
    void startWaitingReply() {
        startSession(ModemOptions::thin());
        allowErrors(kFullLines);
        mSent = modem().stopReadingUntilFull();
        ASSERT_GT(mSent, 0) << "the channel never filled";
    }
    // Reads the replies to every report but the last, each a whole local time report.
    void expectRepliesBeforeTheLast() {
        for (int i = 1; i < mSent; i++) {
            std::optional<Pelnora::AVSyncMsg> reply = modem().nextRecord();
            ASSERT_TRUE(reply.has_value()) << "reply " << i << " of " << mSent << " lost";
            ASSERT_EQ(reply->type, Pelnora::AV_MSG_INIT) << "reply " << i << " torn";
        }
    }

    int mSent = 0;  // reports sent, the last one waiting for its reply
};

TEST_P(FullChannelTest, EndsTheWaitingReply) {
    ASSERT_NO_FATAL_FAILURE(startWaitingReply());
    if (GetParam() == End::kStop) {
        // A destructor still waiting is released by TearDown, which reads the channel.
        allowErrors(R"(\[AVSYNC\] reply dropped: stop requested)");
        destroySyncLater();
        EXPECT_TRUE(destroyed(kReturn)) << "the destructor did not return within 1.5 s";
        expectLine(kError, "[AVSYNC] reply dropped: stop requested");
        expectLine(kWarn, "join exit");
        expectRepliesBeforeTheLast();
        EXPECT_FALSE(modem().nextRecord(300ms).has_value()) << "no reply written after the stop";
    } else {
        allowErrors(kDeadChannelLines);
        allowErrors(kDroppedOnHangUp);
        std::shared_future<long> pending = queryLater();
        EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout) << "the query waits";
        modem().hangUp();
        endIfStuck(pending.wait_for(kReturn) == std::future_status::ready, "a query");
        EXPECT_GE(pending.get(), (mSent - 1) * 1000000ll) << "answered from the last pair";
        expectDroppedOnHangUp();
        destroySyncLater();
        endIfStuck(destroyed(kReturn), "the destructor");
        expectLine(kWarn, "join exit");
    }
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, mSent * 1000000ll) << "the pair stays";
}

INSTANTIATE_TEST_SUITE_P(Ends, FullChannelTest, ::testing::Values(End::kStop, End::kHangUp),
                         [](const ::testing::TestParamInfo<End>& info) {
                             return info.param == End::kStop ? "Stop" : "HangUp";
                         });

TEST_F(FullChannelTest, ReplyGoesOutOnceTheModemReadsAgain) {
    struct sigaction action = {};
    action.sa_handler = [](int) {};  // no SA_RESTART: a call the signal lands in returns EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
    ASSERT_NO_FATAL_FAILURE(startWaitingReply());

    // A signal while the reply waits is not a failure of its write.
    pthread_kill(Pelnora::g_pthreadDownlink, SIGUSR1);
    std::this_thread::sleep_for(200ms);
    ASSERT_NO_FATAL_FAILURE(expectRepliesBeforeTheLast());
    const auto reading = std::chrono::steady_clock::now();
    std::optional<Pelnora::AVSyncMsg> reply = modem().nextRecord();
    ASSERT_TRUE(reply.has_value()) << "the waiting reply never came";
    EXPECT_LT(std::chrono::steady_clock::now() - reading, 500ms) << "sent as soon as it fits";
    Pelnora::AVSyncMsg stored = Pelnora::encodeLocalTime(VTAVSync::mAV.localTimeNs);
    EXPECT_EQ(reply->type, Pelnora::AV_MSG_INIT);
    EXPECT_EQ(reply->integer, stored.integer);
    EXPECT_EQ(reply->fraction, stored.fraction);
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, mSent * 1000000ll);
    EXPECT_TRUE(modem().quietFor(200ms)) << "each report answered once";
    for (const LogLine& line : log().lines()) {
        EXPECT_EQ(line.message.find("Interrupted system call"), std::string::npos) << line.message;
    }

    // The channel works as before.
    modem().sendRecord(AV_MSG_DL_TIME, 100000, 0);
    expectLine(kWarn, "av_msg->integer=186a0, av_msg->fraction=0");
    EXPECT_TRUE(modem().nextRecord().has_value());
}

// --- Interrupted writes ---

TEST_F(ReplyTest, InterruptedWriteIsMadeAgainAtOnce) {
    startFaultySession();
    const int before = modem().writeAttempts();
    modem().failWrites(EINTR);
    modem().sendRecord(AV_MSG_DL_TIME, 5, 0);
    EXPECT_TRUE(waitUntil([&] { return modem().writeAttempts() >= before + 3; }, 500ms))
            << "no pause after an interrupted write";
    modem().acceptWrites();
    expectReport();
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, 5000000);
    // The fixture fails the test on any error line: an interruption writes none.
}

}  // namespace
}  // namespace avsync_test
