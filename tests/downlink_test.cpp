// SPDX-License-Identifier: Apache-2.0
// The downlink thread in conversation with the modem: time reports, resets, other records, the
// query, and a channel that misbehaves.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include "HealthReport.h"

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

class DownlinkRecordTest : public ModemTest {
  protected:
    // The dump line of a read, as the thread logs it.
    LogLine expectDump(const std::string& lenAndBytes, CallSite site = {}) {
        return expectLine(kWarn, "[AVSYNC] read avsync data: len=" + lenAndBytes, kPrompt, site);
    }
};

class DownlinkTest : public DownlinkRecordTest, public ::testing::WithParamInterface<ModemMode> {};

TEST_P(DownlinkTest, FullSession) {
    startSession(ModemOptions::of(GetParam()));
    EXPECT_EQ(threadName(downlinkThread()), "downlink_thread");
    EXPECT_EQ(peek(Pelnora::g_poll_cnt), 1);
    EXPECT_EQ(peek(Pelnora::g_poll_fds[0].fd), Pelnora::g_fd_avsync);
    EXPECT_EQ(peek(Pelnora::g_poll_fds[0].events), POLLIN);
    EXPECT_EQ(peek(Pelnora::g_poll_fds[1].fd), 0);
    EXPECT_EQ(peek(Pelnora::g_poll_fds[1].events), 0);
    if (geteuid() == 0) {
        errno = 0;
        EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(downlinkThread())),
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
    EXPECT_GE(answer, 5500112 - kPlaybackDelayUs);
    EXPECT_LT(answer, 5500112 - kPlaybackDelayUs + 1000000) << "carried forward by the local clock";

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

    destroySync();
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

TEST_F(DownlinkRecordTest, OtherTypesAreLoggedAndIgnored) {
    startSession(ModemOptions::ordinary());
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
}

TEST_F(DownlinkRecordTest, TimeThatConvertsToZeroMeansNoneKnown) {
    startSession(ModemOptions::ordinary());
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
    EXPECT_GE(answer, 1000 - kPlaybackDelayUs);
}

// --- Framing: what one read delivers ---

TEST_F(DownlinkRecordTest, ShortReadIsNotARecord) {
    startSession(ModemOptions::ordinary());
    modem().sendRecord(AV_MSG_DL_TIME, 3, 0);
    expectReport();
    const Pelnora::AVSyncParam pair = VTAVSync::mAV;

    // Eight bytes of a time report: handling it would store a time with its fraction missing.
    std::vector<uint8_t> torn = recordBytes(AV_MSG_DL_TIME, 5, 0x80000000u);
    torn.resize(kRecordSize - 4);
    modem().sendBytes(torn);
    expectDump("8, dump 2 0 0 0. 5 0 0 0.  0 0 0 0. 0 0 0 0.");
    expectLine(kError, "[AVSYNC] partial record dropped: 8 of 12 bytes");
    EXPECT_TRUE(modem().quietFor(200ms));
    EXPECT_EQ(log().count(kWarn, "HandleDLAVSync enter, msg type=2"), 1u);
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, pair.dlTimeUs);
    EXPECT_EQ(VTAVSync::mAV.localTimeNs, pair.localTimeNs);

    // Nothing of it is kept: the next record is read whole.
    modem().sendRecord(AV_MSG_DL_TIME, 6, 0);
    expectDump("12, dump 2 0 0 0. 6 0 0 0.  0 0 0 0. 0 0 0 0.");
    expectLine(kWarn, "av_msg->integer=6, av_msg->fraction=0");
    expectReport();
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, 6000000);
}

TEST_F(DownlinkRecordTest, EveryWholeRecordOfAReadIsHandledInOrder) {
    startSession(ModemOptions::ordinary());
    // A time report, a reset behind it and six bytes of a third record, in one read.
    std::vector<uint8_t> bytes = recordBytes(AV_MSG_DL_TIME, 5, 0x80000000u);
    std::vector<uint8_t> reset = recordBytes(AV_MSG_RESET, 0, 0);
    bytes.insert(bytes.end(), reset.begin(), reset.end());
    const std::vector<uint8_t> third = recordBytes(AV_MSG_DL_TIME, 7, 0x40000000u);
    bytes.insert(bytes.end(), third.begin(), third.begin() + 6);
    modem().sendBytes(bytes);

    expectDump("30, dump 2 0 0 0. 5 0 0 0.  0 0 0 80. 3 0 0 0.");
    expectLine(kWarn, "HandleDLAVSync enter, msg type=2");
    expectLine(kWarn, "av_msg->integer=5, av_msg->fraction=80000000");
    int64_t first = expectReport();
    expectLine(kWarn, "HandleDLAVSync enter, msg type=3");
    int64_t second = expectReport();
    EXPECT_GE(second, first);
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, 0) << "the reset came last";
    EXPECT_EQ(VTAVSync::mAV.localTimeNs, second);
    EXPECT_TRUE(modem().quietFor(200ms)) << "two records, two replies";

    // The third record's head was kept: its rest completes it.
    modem().sendBytes(std::vector<uint8_t>(third.begin() + 6, third.end()));
    expectDump("6, dump 0 0 0 0. 0 40 0 0.  0 0 0 0. 0 0 0 0.");
    expectLine(kWarn, "HandleDLAVSync enter, msg type=2");
    expectLine(kWarn, "av_msg->integer=7, av_msg->fraction=40000000");
    const int64_t thirdSt = expectReport();
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, Pelnora::decodeDLTimeUs(7, 0x40000000u));
    EXPECT_EQ(VTAVSync::mAV.localTimeNs, thirdSt);
    EXPECT_EQ(countMatching(kError, R"(\[AVSYNC\] partial record dropped.*)"), 0u);
}

// --- A byte stream: records that reads cut ---

// Time report |n| of a stream: every byte of its fields tells it from its neighbours, so that a
// record read out of step shows.
uint32_t integerOf(uint32_t n) {
    return 1000 + n;
}
uint32_t fractionOf(uint32_t n) {
    return 0x01010101u * (n % 200 + 1);
}

std::vector<uint8_t> numberedReport(uint32_t n) {
    return recordBytes(AV_MSG_DL_TIME, integerOf(n), fractionOf(n));
}

int64_t dlTimeUsOf(uint32_t n) {
    return Pelnora::decodeDLTimeUs(integerOf(n), fractionOf(n));
}

// Its fields as the record path logs them.
std::string fieldsLineOf(uint32_t n) {
    char line[64];
    snprintf(line, sizeof(line), "av_msg->integer=%x, av_msg->fraction=%x", integerOf(n),
             fractionOf(n));
    return line;
}

std::vector<uint8_t> numberedStream(uint32_t records) {
    std::vector<uint8_t> stream;
    for (uint32_t n = 0; n < records; n++) {
        const std::vector<uint8_t> record = numberedReport(n);
        stream.insert(stream.end(), record.begin(), record.end());
    }
    return stream;
}

// The fields lines the record path logged, in order.
std::vector<std::string> loggedFields(LogCapture& log) {
    std::vector<std::string> fields;
    for (const LogLine& line : log.lines()) {
        if (line.message.rfind("av_msg->integer=", 0) == 0) fields.push_back(line.message);
    }
    return fields;
}

// Five thousand reports in one write, fifteen times what one read takes: the channel hands them
// over in reads that end anywhere, and each report is read whole, in order, and answered once.
TEST_F(DownlinkRecordTest, ThousandsOfRecordsInOneWriteAreEachReadWhole) {
    startSession(ModemOptions::ordinary());
    constexpr uint32_t kRecords = 5000;
    const std::vector<uint8_t> stream = numberedStream(kRecords);
    // The write waits for room while the replies are read here.
    std::thread writer([&] { modem().sendBytes(stream); });
    uint32_t replies = 0;
    while (replies < kRecords && modem().nextRecord(kPrompt)) replies++;
    writer.join();
    EXPECT_EQ(replies, kRecords) << "every report answered";
    EXPECT_TRUE(modem().quietFor(200ms)) << "one reply each";
    awaitTheRecordPath();

    const std::vector<std::string> fields = loggedFields(log());
    ASSERT_EQ(fields.size(), kRecords) << "every report handled";
    for (uint32_t n = 0; n < kRecords; n++) {
        ASSERT_EQ(fields[n], fieldsLineOf(n)) << "report " << n << " misread";
    }
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, dlTimeUsOf(kRecords - 1));
    EXPECT_EQ(countMatching(kError, R"(\[AVSYNC\] partial record dropped.*)"), 0u);
    const std::string report = dumpText();
    printf("stream: %zu reads, %lld records completed across reads\n",
           countMatching(kWarn, R"(\[AVSYNC\] read avsync data: len=.*)"),
           numberIn(report, "  records completed across reads: ([0-9]+)"));
}

// How a stream is cut into the modem's writes, each read alone before the next is written: the
// lengths of the writes, repeated, or random lengths of 1 to 40 bytes from |seed|.
struct CutCase {
    const char* name;
    std::vector<size_t> pieces;
    unsigned seed;
};

void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.name;
}

// The lengths of the writes of a |size|-byte stream cut as |c| says. A write shorter than a record
// that begins at a record's start would be read alone, which is no record (ShortReadIsNotARecord):
// it is lengthened by a record.
std::vector<size_t> cutsOf(const CutCase& c, size_t size) {
    std::mt19937 random(c.seed);
    std::vector<size_t> cuts;
    for (size_t at = 0, i = 0; at < size; i++) {
        size_t len = c.seed != 0 ? std::uniform_int_distribution<size_t>(1, 40)(random)
                                 : c.pieces[i % c.pieces.size()];
        if (at % kRecordSize == 0 && len < kRecordSize) len += kRecordSize;
        len = std::min(len, size - at);
        cuts.push_back(len);
        at += len;
    }
    return cuts;
}

// The dump line of a read of |bytes|: its length and first 16 bytes, zeros past its end.
std::string dumpOf(const uint8_t* bytes, size_t len) {
    std::string text = std::to_string(len) + ", dump";
    for (size_t i = 0; i < 16; i++) {
        char byte[8];
        snprintf(byte, sizeof(byte), " %x%s", i < len ? bytes[i] : 0,
                 i == 7       ? ". "
                 : i % 4 == 3 ? "."
                              : "");
        text += byte;
    }
    return text;
}

class CutStreamTest : public DownlinkRecordTest, public ::testing::WithParamInterface<CutCase> {};

// Every read shows its own bytes; every report is handled once its last byte is read, in order,
// with its own fields, and answered; the pair is the last report's after each read.
TEST_P(CutStreamTest, EveryRecordIsReadWholeInOrder) {
    startSession(ModemOptions::ordinary());
    constexpr uint32_t kRecords = 20;
    const std::vector<uint8_t> stream = numberedStream(kRecords);
    uint32_t done = 0;  // reports handled
    uint64_t across = 0;
    size_t at = 0;
    for (size_t len : cutsOf(GetParam(), stream.size())) {
        SCOPED_TRACE("write of " + std::to_string(len) + " bytes at " + std::to_string(at));
        modem().send(stream.data() + at, len);
        expectDump(dumpOf(stream.data() + at, len));
        const uint32_t whole = static_cast<uint32_t>((at + len) / kRecordSize);
        for (; done < whole; done++) {
            across += done * kRecordSize < at;  // its head came in an earlier read
            expectLine(kWarn, "HandleDLAVSync enter, msg type=2");
            expectLine(kWarn, fieldsLineOf(done));
            const int64_t st = expectReport();
            if (done + 1 == whole) {
                const Pelnora::AVSyncParam pair = pairNow();
                EXPECT_EQ(pair.dlTimeUs, dlTimeUsOf(done));
                EXPECT_EQ(pair.localTimeNs, st);
            }
        }
        if (done * kRecordSize < at + len) {
            EXPECT_TRUE(modem().quietFor(20ms)) << "a record's head waits for its rest";
        }
        at += len;
    }
    EXPECT_EQ(done, kRecords);
    EXPECT_EQ(log().count(kWarn, "HandleDLAVSync enter, msg type=2"), kRecords);
    EXPECT_GT(across, 0u);
    const std::string report = dumpText();
    expectLines(report, {"  torn records dropped: 0",
                         "  records completed across reads: " + std::to_string(across)});
}

INSTANTIATE_TEST_SUITE_P(
        Cuts, CutStreamTest,
        ::testing::Values(CutCase{"OneByteIn", {13, 11}, 0}, CutCase{"FiveBytesIn", {17, 7}, 0},
                          CutCase{"ElevenBytesIn", {23, 1}, 0},
                          CutCase{"OneByteMoreEachRead", {13}, 0},
                          CutCase{"ElevenBytesMoreEachRead", {23}, 0},
                          CutCase{"ARecordInTwelveReads", {13, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 0},
                          CutCase{"Random1", {}, 1}, CutCase{"Random2", {}, 2},
                          CutCase{"Random3", {}, 3}),
        CaseName());

// The head of a record belongs to its channel: closed (and opened again by the next object) or
// hung up, the channel takes it along, with a line, and the next channel's first record is read
// whole.
TEST_F(DownlinkRecordTest, HeldHeadGoesWithItsChannel) {
    struct sigaction action = {};
    action.sa_handler = [](int) {};  // no SA_RESTART: the poll returns EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
    startSession(ModemOptions::ordinary());
    const std::vector<uint8_t> stream = numberedStream(2);
    const std::vector<uint8_t> head(stream.begin(), stream.begin() + 17);

    // Closed: the destructor stops the thread, which a signal wakes from its idle poll.
    allowErrors("poll result fail -1");
    modem().sendBytes(head);
    expectLine(kWarn, fieldsLineOf(0));
    expectReport();
    ASSERT_TRUE(waitUntil([&] { return inPoll(downlinkThread()); }));
    destroySyncLater();
    ASSERT_TRUE(waitUntil([] { return !Pelnora::g_bAVSyncDownlinkThreadRunning; }));
    pthread_kill(Pelnora::g_pthreadDownlink, SIGUSR1);
    expectLine(kError, "[AVSYNC] partial record dropped with the channel: 5 of 12 bytes");
    expectLine(kWarn, "[AVSYNC] downlink_thread() exit");
    ASSERT_TRUE(destroyed(kPrompt));
    startSession();
    modem().sendBytes(numberedReport(7));
    expectDump(dumpOf(numberedReport(7).data(), kRecordSize));
    expectLine(kWarn, fieldsLineOf(7));
    expectReport();

    // Hung up: the pass that finds the channel down drops it.
    modem().sendBytes(head);
    expectLine(kWarn, fieldsLineOf(0));
    expectReport();
    allowErrors(kDeadChannelLines);
    modem().hangUp();
    expectLineMatching(kError, kDeadChannelLines);
    expectLine(kError, "[AVSYNC] partial record dropped with the channel: 5 of 12 bytes");
    EXPECT_LT(destroySyncUnaided(), 1500ms);
    stopModem();
    startModem(ModemMode::kOrdinary);
    startSession();
    modem().sendBytes(numberedReport(8));
    expectDump(dumpOf(numberedReport(8).data(), kRecordSize));
    expectLine(kWarn, fieldsLineOf(8));
    expectReport();
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, dlTimeUsOf(8));
    EXPECT_EQ(countMatching(kError, R"(\[AVSYNC\] partial record dropped.*)"), 2u);
}

// A failed read is no record; an interrupted one, or one that finds nothing to read, is tried
// again at once, a failing channel only after a pause.
struct ReadFailureCase {
    const char* name;
    int err;
    bool pause;
};

class FailedReadTest : public DownlinkRecordTest,
                       public ::testing::WithParamInterface<ReadFailureCase> {};

TEST_P(FailedReadTest, IsNotARecordOfTypeZero) {
    const ReadFailureCase& c = GetParam();
    startSession(ModemOptions::ordinary().withFaults());
    modem().failReads(c.err, 1);
    modem().sendRecord(AV_MSG_DL_TIME, 5, 0);
    expectDump("-1, dump 0 0 0 0. 0 0 0 0.  0 0 0 0. 0 0 0 0.");
    LogLine failed =
            expectLine(kError, "[AVSYNC] read avsync data failed: errno=" + std::to_string(c.err) +
                                       ", " + strerror(c.err));
    // The record is still there: the next read takes it.
    LogLine handled = expectDump("12, dump 2 0 0 0. 5 0 0 0.  0 0 0 0. 0 0 0 0.");
    if (c.pause) {
        EXPECT_GE(between(failed, handled), 900ms) << "a failing channel is not polled at once";
    } else {
        EXPECT_LT(between(failed, handled), 500ms) << "an interrupted read is no dead channel";
    }
    expectLine(kWarn, "HandleDLAVSync enter, msg type=2");
    EXPECT_EQ(log().count(kWarn, "HandleDLAVSync enter, msg type=0"), 0u);
    expectReport();
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, 5000000);
    EXPECT_EQ(log().count(kError, failed.message), 1u) << "one failed read";
}

INSTANTIATE_TEST_SUITE_P(Errors, FailedReadTest,
                         ::testing::Values(ReadFailureCase{"EIO", EIO, true},
                                           ReadFailureCase{"EINTR", EINTR, false},
                                           ReadFailureCase{"EAGAIN", EAGAIN, false}),
                         CaseName());

// --- A channel that stops working ---

// The modem hangs up: the thread pauses instead of spinning, the pair still answers, the object
// goes at once, and a new object talks to the restarted modem as on the first day.
TEST_F(DownlinkRecordTest, HungUpChannelPausesAndANewObjectTalksToTheNextModem) {
    startSession(ModemOptions::ordinary());
    modem().sendRecord(AV_MSG_DL_TIME, 10, 0);
    expectReport();
    allowErrors(kDeadChannelLines);
    const long ticksBefore = threadCpuTicks(downlinkThread());
    modem().hangUp();
    expectLineMatching(kError, kDeadChannelLines);
    EXPECT_EQ(query() / 1000000, 9) << "the pair from before the hang-up still answers";
    std::this_thread::sleep_for(2000ms);
    const long ticks = threadCpuTicks(downlinkThread()) - ticksBefore;

    size_t downLines = 0;
    for (const LogLine& line : log().lines()) {
        downLines += line.priority == kError && line.message.find("[AVSYNC] ") == 0;
    }
    EXPECT_LE(downLines, 3u) << "one line a second, not a flood";
    EXPECT_LT(ticks, sysconf(_SC_CLK_TCK) / 10) << "under 100 ms of CPU in two seconds";

    // Nothing to kick: the dead channel returns every poll at once.
    EXPECT_LT(destroySyncUnaided(), 500ms) << "a dead channel joins at once, in its pause too";
    expectLine(kWarn, "join exit");
    EXPECT_EQ(Pelnora::g_fd_avsync, 0);

    stopModem();
    startModem(ModemMode::kOrdinary);
    log().clear();
    startSession();
    EXPECT_EQ(query(), 0) << "a new object starts with no modem time";
    modem().sendRecord(AV_MSG_DL_TIME, 20, 0);
    expectReport();
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, 20000000);
}

// A signal interrupts the poll: the thread logs it and polls again at once, round after round,
// and no record is lost, nor those that wait while a signal lands.
TEST_F(DownlinkRecordTest, SignalsDuringThePollLoseNoRecord) {
    struct sigaction action = {};
    action.sa_handler = [](int) {};  // no SA_RESTART: the poll returns EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
    startSession(ModemOptions::ordinary());
    allowErrors("poll result fail -1");

    constexpr int kRounds = 10;
    for (int round = 1; round <= kRounds; round++) {
        SCOPED_TRACE("signal " + std::to_string(round));
        // A signal before the poll would interrupt nothing.
        ASSERT_TRUE(waitUntil([&] { return inPoll(downlinkThread()); }));
        pthread_kill(Pelnora::g_pthreadDownlink, SIGUSR1);
        LogLine interrupted = expectLine(kError, "poll result fail -1");
        modem().sendRecord(AV_MSG_DL_TIME, static_cast<uint32_t>(round), 0);
        char handled[64];  // the record's fields are logged in hexadecimal
        snprintf(handled, sizeof(handled), "av_msg->integer=%x, av_msg->fraction=0", round);
        expectLine(kWarn, handled);
        EXPECT_LT(between(interrupted, lastLine()), 500ms) << "no pause after a signal";
        expectReport();
    }
    // A signal that lands while records wait: they are all read after the interrupted poll.
    for (uint32_t second = 100; second < 103; second++) {
        modem().sendRecord(AV_MSG_DL_TIME, second, 0);
    }
    pthread_kill(Pelnora::g_pthreadDownlink, SIGUSR1);
    for (int i = 0; i < 3; i++) expectReport();
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, 102000000);
    EXPECT_TRUE(modem().quietFor(200ms));

    EXPECT_EQ(log().count(kWarn, "HandleDLAVSync enter, msg type=2"), kRounds + 3u);
    size_t interruptions = log().count(kError, "poll result fail -1");
    EXPECT_GE(interruptions, static_cast<size_t>(kRounds)) << "one line per interrupted poll";
    EXPECT_LE(interruptions, kRounds + 1u);
}

// A backlog larger than one read: 600 reports queue on the channel while the record path waits
// for the lock, then are read in as few reads as the channel gives. No read may cut a record.
TEST_F(DownlinkRecordTest, BacklogOfRecordsIsReadWhole) {
    startSession(ModemOptions::ordinary());
    constexpr uint32_t kBacklog = 600;  // 7200 bytes: more than the receive buffer holds
    {
        android::Mutex::Autolock hold(Pelnora::g_lockAVsync);
        for (uint32_t second = 1; second <= kBacklog; second++) {
            modem().sendRecord(AV_MSG_DL_TIME, second, 0);
        }
    }
    uint32_t replies = 0;
    while (replies < kBacklog && modem().nextRecord(kPrompt)) replies++;
    EXPECT_EQ(replies, kBacklog) << "every report answered";
    awaitTheRecordPath();
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, kBacklog * 1000000ll) << "the last report read last";
    EXPECT_EQ(log().count(kWarn, "HandleDLAVSync enter, msg type=2"), kBacklog);
    EXPECT_EQ(countMatching(kError, R"(\[AVSYNC\] partial record dropped: .*)"), 0u);
}

// --- A reply that cannot be written ---

// The reply's write is retried under the lock: queries wait, a report that comes meanwhile waits
// too and is answered after it, and the stored reference is the accepted attempt's. (A stop
// request ends the retries instead: reply_test.)
TEST_F(DownlinkRecordTest, FailingRepliesHoldQueriesAndLoseNothing) {
    startSession(ModemOptions::ordinary().withFaults());
    allowErrors("writeFD fail: fd=[0-9]+, 5, Input/output error");
    allowErrors("write avInit failed: retry=[0-9]+, ret=-1, errno=5, Input/output error");

    // Three seconds of failing replies, with a second report behind the first.
    modem().failWrites(EIO);
    const auto failedAt = std::chrono::steady_clock::now();
    modem().sendRecord(AV_MSG_DL_TIME, 5, 0x80000000u);
    expectLine(kError, "write avInit failed: retry=0, ret=-1, errno=5, Input/output error");
    modem().sendRecord(AV_MSG_DL_TIME, 7, 0);
    std::shared_future<long> pending = queryLater();
    expectLine(kError, "write avInit failed: retry=2, ret=-1, errno=5, Input/output error");
    EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout) << "the query waits";

    std::this_thread::sleep_until(failedAt + 3000ms);
    modem().acceptWrites();
    const int64_t first = expectReport(2000ms);
    ASSERT_EQ(pending.wait_for(kPrompt), std::future_status::ready) << "the query resumes";
    const long answer = pending.get();
    EXPECT_GE(answer, 5500112 - kPlaybackDelayUs);
    EXPECT_LT(answer, 7000000 - kPlaybackDelayUs + 1000000);
    expectLine(kWarn, "av_msg->integer=7, av_msg->fraction=0");
    const int64_t second = expectReport();
    EXPECT_GE(second, first);
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, 7000000);
    EXPECT_EQ(VTAVSync::mAV.localTimeNs, second);
    EXPECT_TRUE(modem().quietFor(200ms)) << "two reports, two replies";
    EXPECT_EQ(log().count(kWarn, "HandleDLAVSync enter, msg type=2"), 2u);

    // Failing once more: the attempt that goes through stamps the reference anew.
    modem().failWrites(EIO);
    modem().sendRecord(AV_MSG_DL_TIME, 9, 0);
    expectLine(kError, "write avInit failed: retry=0, ret=-1, errno=5, Input/output error");
    const int64_t failedStamp = peek(VTAVSync::mAV.localTimeNs);
    modem().acceptWrites();
    const int64_t last = expectReport(2000ms);
    EXPECT_GE(last - failedStamp, 900000000) << "sent after the pause";
    EXPECT_EQ(VTAVSync::mAV.localTimeNs, last) << "the accepted attempt's time";
    destroySync();
    expectLine(kWarn, "join exit");
}

// --- One object after another ---

TEST_F(DownlinkRecordTest, PairOutlivesTheObjectUntilTheNextOne) {
    startSession(ModemOptions::ordinary());
    modem().sendRecord(AV_MSG_DL_TIME, 100, 0);
    int64_t st = expectReport();
    destroySync();

    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, 100000000);
    EXPECT_EQ(VTAVSync::mAV.localTimeNs, st);
    long first = query();
    std::this_thread::sleep_for(10ms);
    EXPECT_GE(query() - first, 10000) << "still carried forward with no object";

    startSession();
    EXPECT_EQ(peek(Pelnora::g_poll_cnt), 1) << "a new thread registers once";
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, 0);
    EXPECT_EQ(query(), 0);
    modem().sendRecord(AV_MSG_DL_TIME, 200, 0);
    expectReport();
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, 200000000);
}

}  // namespace
}  // namespace avsync_test
