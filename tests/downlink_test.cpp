// The downlink thread in conversation with the modem: time reports, resets, other records, the
// query, and a channel that misbehaves.
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "ModemTest.h"

namespace avsync_test {
namespace {

using Pelnora::AV_MSG_DL_TIME;
using Pelnora::AV_MSG_RESET;
using Pelnora::VTAVSync;

std::string threadName(pid_t tid) {
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// User and system CPU time of one thread of this process, in clock ticks.
long threadCpuTicks(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; i++) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

class DownlinkTest : public ModemTest, public ::testing::WithParamInterface<ModemMode> {
  protected:
    // A running session: constructed, first report read, thread polling.
    android::sp<VTAVSync> startSession(EmulatedModem::Options o) {
        startModem(o);
        auto sync = createSync();
        expectStartup(o.mode == ModemMode::kThin ? 1 : 0, modem().node());
        mFirstReport = expectReportOnWire();
        mThread = expectThreadStart();
        return sync;
    }
    android::sp<VTAVSync> startSession() {
        EmulatedModem::Options o;
        o.mode = GetParam();
        return startSession(o);
    }
    int64_t expectReportOnWire() {
        auto record = modem().nextRecord();
        EXPECT_TRUE(record.has_value());
        return record ? static_cast<int64_t>(record->integer) : -1;
    }
    // The dump line of a read, as the thread logs it.
    void expectDump(const std::string& lenAndBytes) {
        expectLine(kWarn, "[AVSYNC] read avsync data: len=" + lenAndBytes);
    }

    int64_t mFirstReport = 0;
    pid_t mThread = 0;
};

TEST_P(DownlinkTest, FullSession) {
    auto sync = startSession();
    EXPECT_EQ(threadName(mThread), "downlink_thread");
    EXPECT_EQ(peek(Pelnora::g_poll_cnt), 1);
    EXPECT_EQ(peek(Pelnora::g_poll_fds[0].fd), Pelnora::g_fd_avsync);
    EXPECT_EQ(peek(Pelnora::g_poll_fds[0].events), POLLIN);
    EXPECT_EQ(peek(Pelnora::g_poll_fds[1].fd), 0);
    EXPECT_EQ(peek(Pelnora::g_poll_fds[1].events), 0);
    if (geteuid() == 0) {
        errno = 0;
        EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(mThread)),
                  getpriority(PRIO_PROCESS, 0) - 16);
    }
    EXPECT_EQ(query(), 0) << "no modem time yet";

    // The worked downlink time report: 5 s and half a second on the modem's scale.
    modem().sendRecord(AV_MSG_DL_TIME, 5, 0x80000000u);
    expectDump("12, dump 2 0 0 0. 5 0 0 0.  0 0 0 80. 0 0 0 0.");
    expectLine(kWarn, "HandleDLAVSync enter, msg type=2");
    expectLine(kWarn, "av_msg->integer=5, av_msg->fraction=80000000");
    int64_t st = expectReport();
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, 5500112);
    EXPECT_EQ(VTAVSync::mAV.localTimeNs, st);
    long answer = query();
    EXPECT_GE(answer, 5500112 - 60000);
    EXPECT_LT(answer, 5500112 - 60000 + 1000000) << "carried forward by the local clock";

    // Later reports move the reference; the answer follows the modem's clock.
    for (uint32_t second = 6; second <= 8; second++) {
        modem().sendRecord(AV_MSG_DL_TIME, second, 0);
        expectLine(kWarn, "HandleDLAVSync enter, msg type=2");
        st = expectReport();
        EXPECT_EQ(VTAVSync::mAV.dlTimeUs, second * 1000000);
        EXPECT_EQ(VTAVSync::mAV.localTimeNs, st);
    }
    long before = query();
    std::this_thread::sleep_for(20ms);
    long after = query();
    EXPECT_GE(after - before, 20000);
    EXPECT_LT(after - before, 1000000);

    modem().sendRecord(AV_MSG_RESET, 0, 0);
    expectDump("12, dump 3 0 0 0. 0 0 0 0.  0 0 0 0. 0 0 0 0.");
    expectLine(kWarn, "HandleDLAVSync enter, msg type=3");
    st = expectReport();
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, 0);
    EXPECT_EQ(VTAVSync::mAV.localTimeNs, st);
    EXPECT_EQ(query(), 0) << "a reset forgets the modem's time";

    destroySync(sync);
    expectLine(kWarn, "~VTAVSync enter");
    expectLine(kWarn, "[AVSYNC] downlink_thread() exit");
    expectLine(kWarn, "join exit");
    EXPECT_EQ(Pelnora::g_poll_cnt, 0);
    EXPECT_EQ(Pelnora::g_poll_fds[0].fd, 0);
    EXPECT_EQ(Pelnora::g_poll_fds[0].events, 0);
    EXPECT_EQ(Pelnora::g_poll_fds[0].revents, 0);
    EXPECT_EQ(Pelnora::g_fd_avsync, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, DownlinkTest,
                         ::testing::Values(ModemMode::kOrdinary, ModemMode::kThin), modeName);

using DownlinkRecordTest = DownlinkTest;

TEST_F(DownlinkRecordTest, OtherTypesAreLoggedAndIgnored) {
    EmulatedModem::Options o;
    auto sync = startSession(o);
    modem().sendRecord(AV_MSG_DL_TIME, 1, 0);
    expectReport();
    const Pelnora::AVSyncParam pair = VTAVSync::mAV;

    struct {
        std::vector<uint8_t> type;
        const char* dump;
        int logged;
    } cases[] = {
            {{0, 0, 0, 0}, "0 0 0 0", 0},
            {{1, 0, 0, 0}, "1 0 0 0", 1},  // the library's own report type, from the modem
            {{4, 0, 0, 0}, "4 0 0 0", 4},
            {{7, 0, 0, 0}, "7 0 0 0", 7},
            {{0, 0, 0, 2}, "0 0 0 2", 0x02000000},  // a whole little-endian word, not 2
            {{0xff, 0xff, 0xff, 0xff}, "ff ff ff ff", -1},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> record = c.type;
        record.insert(record.end(), {9, 0, 0, 0, 0, 0, 0, 0});
        modem().sendBytes(record);
        expectDump(std::string("12, dump ") + c.dump + ". 9 0 0 0.  0 0 0 0. 0 0 0 0.");
        expectLine(kWarn, "HandleDLAVSync enter, msg type=" + std::to_string(c.logged));
        EXPECT_TRUE(modem().quietFor(200ms)) << "no reply to type " << c.logged;
        EXPECT_EQ(VTAVSync::mAV.localTimeNs, pair.localTimeNs);
        EXPECT_EQ(VTAVSync::mAV.dlTimeUs, pair.dlTimeUs);
    }
    EXPECT_EQ(log().count(kWarn, "av_msg->integer=9, av_msg->fraction=0"), 0u);
    destroySync(sync);
}

TEST_F(DownlinkRecordTest, TimeThatConvertsToZeroMeansNoneKnown) {
    auto sync = startSession(EmulatedModem::Options{});
    modem().sendRecord(AV_MSG_DL_TIME, 0, 4293);
    expectLine(kWarn, "av_msg->integer=0, av_msg->fraction=10c5");
    expectReport();
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, 0);
    EXPECT_EQ(query(), 0);

    // Below 60 ms the answer is negative, and written as such.
    modem().sendRecord(AV_MSG_DL_TIME, 0, 4294000);
    expectReport();
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, 1000);
    long answer = query();
    EXPECT_LT(answer, 0);
    EXPECT_GE(answer, 1000 - 60000);
    destroySync(sync);
}

// --- Framing: what one read delivers ---

TEST_F(DownlinkRecordTest, ShortReadIsNotARecord) {
    auto sync = startSession(EmulatedModem::Options{});
    modem().sendRecord(AV_MSG_DL_TIME, 3, 0);
    expectReport();
    const Pelnora::AVSyncParam pair = VTAVSync::mAV;

    // Eight bytes of a time report: handling it would store a time with its fraction missing.
    std::vector<uint8_t> torn = recordBytes(AV_MSG_DL_TIME, 5, 0x80000000u);
    torn.resize(8);
    modem().sendBytes(torn);
    expectDump("8, dump 2 0 0 0. 5 0 0 0.  0 0 0 0. 0 0 0 0.");
    expectLine(kError, "[AVSYNC] partial record dropped: 8 of 12 bytes");
    EXPECT_TRUE(modem().quietFor(200ms));
    EXPECT_EQ(log().count(kWarn, "HandleDLAVSync enter, msg type=2"), 1u);
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, pair.dlTimeUs);
    EXPECT_EQ(VTAVSync::mAV.localTimeNs, pair.localTimeNs);
    destroySync(sync);
}

TEST_F(DownlinkRecordTest, EveryWholeRecordOfAReadIsHandledInOrder) {
    auto sync = startSession(EmulatedModem::Options{});
    // A time report, a reset behind it and six bytes of a third record, in one read.
    std::vector<uint8_t> bytes = recordBytes(AV_MSG_DL_TIME, 5, 0x80000000u);
    std::vector<uint8_t> reset = recordBytes(AV_MSG_RESET, 0, 0);
    bytes.insert(bytes.end(), reset.begin(), reset.end());
    bytes.insert(bytes.end(), {2, 0, 0, 0, 7, 0});
    modem().sendBytes(bytes);

    expectDump("30, dump 2 0 0 0. 5 0 0 0.  0 0 0 80. 3 0 0 0.");
    expectLine(kWarn, "HandleDLAVSync enter, msg type=2");
    expectLine(kWarn, "av_msg->integer=5, av_msg->fraction=80000000");
    int64_t first = expectReport();
    expectLine(kWarn, "HandleDLAVSync enter, msg type=3");
    int64_t second = expectReport();
    expectLine(kError, "[AVSYNC] partial record dropped: 6 of 12 bytes");
    EXPECT_GE(second, first);
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, 0) << "the reset came last";
    EXPECT_EQ(VTAVSync::mAV.localTimeNs, second);
    EXPECT_TRUE(modem().quietFor(200ms)) << "two records, two replies";
    destroySync(sync);
}

TEST_F(DownlinkRecordTest, FailedReadIsNotARecordOfTypeZero) {
    EmulatedModem::Options o;
    o.faults = true;
    auto sync = startSession(o);
    modem().failReads(EIO);
    modem().sendRecord(AV_MSG_DL_TIME, 5, 0);
    expectDump("-1, dump 0 0 0 0. 0 0 0 0.  0 0 0 0. 0 0 0 0.");
    LogLine failed = expectLine(kError,
                                "[AVSYNC] read avsync data failed: errno=5, "
                                "Input/output error");
    modem().acceptReads();
    // The record is still there: after the pause the next read takes it.
    expectDump("12, dump 2 0 0 0. 5 0 0 0.  0 0 0 0. 0 0 0 0.");
    LogLine handled = lastLine();
    EXPECT_GE(handled.when - failed.when, 900ms) << "a failing channel is not polled at once";
    expectLine(kWarn, "HandleDLAVSync enter, msg type=2");
    EXPECT_EQ(log().count(kWarn, "HandleDLAVSync enter, msg type=0"), 0u);
    expectReport();
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, 5000000);
    destroySync(sync);
}

// --- A channel that stops working ---

TEST_F(DownlinkRecordTest, HungUpChannelPausesInsteadOfSpinning) {
    auto sync = startSession(EmulatedModem::Options{});
    allowErrors(
            R"(\[AVSYNC\] (channel down: revents=0x[0-9a-f]+|read avsync data: channel closed))");
    long ticksBefore = threadCpuTicks(mThread);
    modem().hangUp();
    std::this_thread::sleep_for(2000ms);
    long ticks = threadCpuTicks(mThread) - ticksBefore;

    size_t downLines = 0;
    for (const LogLine& line : log().lines()) {
        downLines += line.priority == kError && line.message.find("[AVSYNC] ") == 0;
    }
    EXPECT_GE(downLines, 1u);
    EXPECT_LE(downLines, 3u) << "one line a second, not a flood";
    EXPECT_LT(ticks, sysconf(_SC_CLK_TCK) / 10) << "under 100 ms of CPU in two seconds";

    auto start = std::chrono::steady_clock::now();
    sync.clear();  // nothing to kick: the dead channel returns every poll at once
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    expectLine(kWarn, "join exit");
}

TEST_F(DownlinkRecordTest, InterruptedPollGoesStraightOn) {
    struct sigaction action = {};
    action.sa_handler = [](int) {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
    auto sync = startSession(EmulatedModem::Options{});
    allowErrors("poll result fail -1");

    pthread_kill(Pelnora::g_pthreadDownlink, SIGUSR1);
    LogLine interrupted = expectLine(kError, "poll result fail -1");
    modem().sendRecord(AV_MSG_DL_TIME, 2, 0);
    expectLine(kWarn, "HandleDLAVSync enter, msg type=2");
    EXPECT_LT(lastLine().when - interrupted.when, 500ms) << "no pause after a signal";
    expectReport();
    EXPECT_EQ(log().count(kError, "poll result fail -1"), 1u);
    destroySync(sync);
}

// --- A reply that cannot be written ---

// A stop request ends the retries instead (reply_test).
TEST_F(DownlinkRecordTest, FailingReplyHoldsQueries) {
    EmulatedModem::Options o;
    o.faults = true;
    auto sync = startSession(o);
    modem().failWrites(EIO);
    modem().sendRecord(AV_MSG_DL_TIME, 5, 0x80000000u);
    expectLine(kError, "write avInit failed: retry=0, ret=-1, errno=5, Input/output error");
    allowErrors("writeFD fail: fd=[0-9]+, 5, Input/output error");
    allowErrors("write avInit failed: retry=[0-9]+, ret=-1, errno=5, Input/output error");

    auto pending = std::async(std::launch::async, query);
    expectLine(kError, "write avInit failed: retry=1, ret=-1, errno=5, Input/output error");
    EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout) << "the query waits";

    modem().acceptWrites();
    int64_t st = expectReport(2000ms);
    ASSERT_EQ(pending.wait_for(kPrompt), std::future_status::ready);
    long answer = pending.get();
    EXPECT_GE(answer, 5500112 - 60000);
    EXPECT_EQ(VTAVSync::mAV.localTimeNs, st) << "the accepted attempt's time";
    destroySync(sync);
    expectLine(kWarn, "join exit");
}

// --- One object after another ---

TEST_F(DownlinkRecordTest, PairOutlivesTheObjectUntilTheNextOne) {
    startModem(ModemMode::kOrdinary);
    auto sync = createRunningSync();
    modem().sendRecord(AV_MSG_DL_TIME, 100, 0);
    int64_t st = expectReport();
    destroySync(sync);

    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, 100000000);
    EXPECT_EQ(VTAVSync::mAV.localTimeNs, st);
    long first = query();
    std::this_thread::sleep_for(10ms);
    EXPECT_GE(query() - first, 10000) << "still carried forward with no object";

    sync = createRunningSync();
    EXPECT_EQ(peek(Pelnora::g_poll_cnt), 1) << "a new thread registers once";
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, 0);
    EXPECT_EQ(query(), 0);
    modem().sendRecord(AV_MSG_DL_TIME, 200, 0);
    expectReport();
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, 200000000);
    destroySync(sync);
}

}  // namespace
}  // namespace avsync_test
