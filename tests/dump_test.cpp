// SPDX-License-Identifier: Apache-2.0
// The health report: its lines after a scripted session of reports, a reset, a torn record, a
// failed read, a refused reply and a step of the modem's clock; a dropped reply and a dead
// channel; reports from other threads during a busy session; and a record path held in a reply's
// retries, which the report names instead of waiting for it.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "BusyModem.h"
#include "HealthReport.h"
#include "ModemTest.h"

namespace avsync_test {
namespace {

using Pelnora::AV_MSG_DL_TIME;
using Pelnora::AV_MSG_RESET;
using Pelnora::VTAVSync;

constexpr char kReadFailedLine[] = "[AVSYNC] read avsync data failed: errno=5, Input/output error";

// The modem's clock in these sessions: the local one, 100 s ahead.
constexpr int64_t kModemAheadUs = 100 * 1000 * 1000;

class DumpTest : public ModemTest {
  protected:
    void sendTime(int64_t stepUs = 0) {
        sendDLTime(modem(), monotonicNs() / 1000 + kModemAheadUs + stepUs);
    }
    // The report once a line of it matches |pattern|: the record path counts a torn record after
    // its line and outside the lock, so the line can be logged before the count is made.
    std::string dumpShowing(const std::string& pattern) {
        std::string text;
        waitUntil([&] {
            text = dumpText();
            return lineMatching(text, pattern).has_value();
        });
        return text;
    }
};

TEST_F(DumpTest, ShowsTheScriptedSession) {
    startSession(ModemOptions::ordinary().withFaults());
    const std::string fd = std::to_string(Pelnora::g_fd_avsync);
    std::string text = dumpText();
    expectLines(text,
                {"VTAVSync:", R"(  mode: 0 \(ordinary\))", "  device: /dev/ymdl_imsdc fd=" + fd,
                 "  downlink thread: running", "  last report: none", escaped(pairLine(pairNow())),
                 "  steady clock: unknown"});
    expectLines(text, counterLines({0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // Three reports, a record of another type, and a torn one.
    for (int i = 0; i < 3; i++) {
        sendTime();
        expectReport();
    }
    modem().sendRecord(7, 0, 0);
    expectLine(kWarn, "HandleDLAVSync enter, msg type=7");
    std::vector<uint8_t> torn = recordBytes(AV_MSG_DL_TIME, 5, 0);
    torn.resize(kRecordSize - 4);
    modem().sendBytes(torn);
    expectLine(kError, "[AVSYNC] partial record dropped: 8 of 12 bytes");
    text = dumpShowing("  torn records dropped: 1");
    expectLines(text, counterLines({3, 0, 1, 1, 0, 0, 0, 0, 0}));
    expectLines(text,
                {escaped(pairLine(pairNow())), "  steady clock: known",
                 // A report whose reply came more than 1 ms late is not filed: on a loaded host
                 // the second and the third may be.
                 R"(    window: [1-3] samples in [1-3] slots, rate (fitted|kept))",
                 R"(    restarts: 0 \(ahead 0, behind 0\)  slew left: -?[0-9]+\.[0-9]{3} us)",
                 R"(    offset: -?[0-9.]+ us  rate: [+-][0-9.]+ ppm  newest delay: [0-9.]+ us)"});
    const long long age = numberIn(text, R"(  last report: ([0-9]+)(\.[0-9]+)? ms ago)");
    EXPECT_GE(age, 0) << text;
    EXPECT_LT(age, kPrompt.count()) << "the report just handled";

    // A failed read (the channel pauses), then a reply refused once and sent after its pause.
    // The report read after the pause waited a second in the channel, and the refused reply went
    // out a second after its report: neither is fed to the steady clock, which would take the wait
    // for a step of the modem's clock and restart.
    modem().failReads(EIO, 1);
    sendTime();
    expectLine(kError, kReadFailedLine);
    expectReport();
    allowErrors(kRefusedLines);
    modem().failNextWrites(EIO, 1);
    sendTime();
    expectLine(kError, "write avInit failed: retry=0, ret=-1, errno=5, Input/output error");
    expectReport(2000ms);
    text = dumpText();
    expectLines(text, counterLines({5, 0, 1, 1, 1, 1, 1, 1, 0}));
    EXPECT_EQ(countMatching(kWarn, kSteadyRestartPattern), 0u) << "a late report is no step";
    const long long restarts = numberIn(
            text, R"(    restarts: ([0-9]+) \(ahead [0-9]+, behind [0-9]+\)  slew left: .*)");
    EXPECT_EQ(restarts, 0) << text;

    // A reset, two reports, and a step of the modem's clock by a second.
    modem().sendRecord(AV_MSG_RESET, 0, 0);
    expectReport();
    EXPECT_EQ(lineMatching(dumpText(), "  steady clock: unknown").has_value(), true)
            << "a reset forgets the estimate";
    for (int i = 0; i < 2; i++) {
        sendTime();
        expectReport();
    }
    sendTime(1000000);
    expectReport();
    expectLineMatching(kWarn, kSteadyRestartPattern);
    text = dumpText();
    expectLines(text, counterLines({8, 1, 1, 1, 1, 1, 1, 1, 0}));
    expectLines(text, {escaped(pairLine(pairNow())), "  steady clock: known",
                       R"(    window: 1 samples in 1 slots, rate (fitted|kept))",
                       "    restarts: " + std::to_string(restarts + 1) + " \\(ahead " +
                               std::to_string(restarts + 1) +
                               R"(, behind 0\)  slew left: -?[0-9]+\.[0-9]{3} us)"});

    // The object gone: the thread stopped, the counters kept. A new object starts them afresh,
    // on a channel of its own: the records that ended the last thread's poll may still wait in
    // the old one, and the new thread would count them.
    destroySync();
    text = dumpText();
    expectLines(text, {"  downlink thread: stopped"});
    EXPECT_EQ(numberIn(text, "  reports: dl_time=([0-9]+) reset=1 other=[0-9]+"), 8) << text;
    stopModem();
    startSession(ModemOptions::ordinary());
    text = dumpText();
    expectLines(text,
                {"  downlink thread: running", "  last report: none", "  steady clock: unknown",
                 "  device: /dev/ymdl_imsdc fd=" + std::to_string(Pelnora::g_fd_avsync)});
    expectLines(text, counterLines({0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(DumpTest, ShowsTheThinModem) {
    startSession(ModemOptions::thin());
    expectLines(dumpText(),
                {R"(  mode: 1 \(thin\))",
                 "  device: /dev/wwanD0IMSDC fd=" + std::to_string(Pelnora::g_fd_avsync),
                 "  downlink thread: running"});
}

// A health report while the constructor waits for the modem, as a service may ask for one at any
// time: the channel open, no thread yet, nothing counted. The test waits without the log, whose
// lock would order this thread after the constructor's work and hide a race from the detector.
TEST_F(DumpTest, WhileTheConstructorWaitsForTheModem) {
    startModem(ModemOptions::ordinary().notReady());
    createSyncLater();
    ASSERT_TRUE(waitUntil([] { return peek(Pelnora::g_fd_avsync) > 0; })) << "never opened";
    const std::string text = dumpText();
    expectLines(text,
                {R"(  mode: 0 \(ordinary\))",
                 "  device: /dev/ymdl_imsdc fd=" + std::to_string(peek(Pelnora::g_fd_avsync)),
                 "  downlink thread: stopped", "  last report: none", "  steady clock: unknown"});
    expectLines(text, counterLines({0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(created()) << "the modem is not ready";

    // The constructor's first report, and its thread, after the report.
    modem().setModemState(kModemReady);
    ASSERT_TRUE(created(kPrompt));
    expectLines(dumpText(), {"  downlink thread: running"});
}

// A reply refused until the modem hangs up: dropped, and the dead channel's passes counted.
TEST_F(DumpTest, CountsADroppedReplyAndTheDeadChannel) {
    startSession(ModemOptions::ordinary().withFaults());
    refuseTheReplyTo(encodeDLTime(monotonicNs() / 1000 + kModemAheadUs));
    modem().hangUp();
    expectDroppedOnHangUp();
    expectLineMatching(kError, kDeadChannelLines, 2000ms);
    const std::string text = dumpText();
    expectLines(text, {"  reports: dl_time=1 reset=0 other=0", "  steady clock: unknown"});
    const auto failures =
            lineMatching(text, "  reply write failures: ([0-9]+) retries: ([0-9]+) dropped: 1");
    ASSERT_TRUE(failures.has_value()) << text;
    EXPECT_GE(std::stol(failures->at(1)), 1);
    EXPECT_EQ(std::stol(failures->at(2)), std::stol(failures->at(1)) - 1)
            << "every failure but the last was followed by another attempt";
    EXPECT_GE(numberIn(text, "  dead-channel passes: ([0-9]+)"), 1) << text;
    destroySyncLater();
    EXPECT_TRUE(destroyed(1500ms)) << "a dead channel joins at once";
}

// Reports from two threads while the modem reports every millisecond and two threads ask for the
// steady time: every report is whole, its count of reports never goes back, and at the end it
// counts every report answered.
TEST_F(DumpTest, WhileTheSessionIsBusy) {
    startSession(ModemOptions::thin());
    BusyModem busy(modem(), BusyModem::Script{});
    std::atomic<bool> done{false};
    std::atomic<long> dumps{0};
    // No regex on these threads: the standard library's lazy locale cache, which compiling one
    // fills, is a race of its own.
    auto dumper = [&] {
        long long previous = 0;
        while (!done.load()) {
            const std::string text = dumpText();
            const long long reports = numberAfter(text, "\n  reports: dl_time=");
            EXPECT_GE(reports, previous) << text;
            for (const char* line : {"VTAVSync:\n", "\n  downlink thread: running\n",
                                     "\n  steady clock: ", "\n  last report: "}) {
                EXPECT_NE(text.find(line), std::string::npos) << line << " missing in\n" << text;
            }
            previous = reports;
            dumps++;
        }
    };
    auto querier = [&] {
        while (!done.load()) steadyQuery();
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; i++) threads.emplace_back(dumper);
    for (int i = 0; i < 2; i++) threads.emplace_back(querier);
    std::this_thread::sleep_for(1000ms);
    done = true;
    for (std::thread& t : threads) t.join();
    busy.stop();
    ASSERT_EQ(busy.failure(), "");
    EXPECT_GT(dumps.load(), 1);
    EXPECT_GT(busy.answered(), 0);
    const std::string text = dumpText();
    EXPECT_EQ(numberIn(text, "  reports: dl_time=([0-9]+) reset=0 other=0"), busy.answered())
            << text;
    expectLines(text, {"  steady clock: known"});
}

// --- A record path held in a reply's retries ---

class HeldReplyDumpTest : public ModemTest, public ::testing::WithParamInterface<ReplyHoldCase> {};

// The report waits about a second for the lock, then names the busy record path and shows what
// needs no lock; once the reply is out it shows the counters again.
TEST_P(HeldReplyDumpTest, SaysTheRecordPathIsBusy) {
    ASSERT_NO_FATAL_FAILURE(holdAReply(GetParam().hold));
    std::future<std::string> dump = std::async(std::launch::async, dumpText);
    ASSERT_EQ(dump.wait_for(2500ms), std::future_status::ready)
            << "the report waits for the record path";
    const std::string text = dump.get();
    expectLines(text, {"VTAVSync:", "  mode: [01] \\((thin|ordinary)\\)",
                       escaped(std::string("  device: ") + modem().node()) + " fd=[0-9]+",
                       "  downlink thread: running", "  record path busy: counters not shown",
                       "  steady clock: known"});
    EXPECT_FALSE(lineMatching(text, "  reports: .*").has_value()) << text;
    EXPECT_FALSE(lineMatching(text, "  pair: .*").has_value()) << text;

    modem().comeUp();
    ASSERT_TRUE(waitUntil([] {
        return lineMatching(dumpText(), "  reports: dl_time=[0-9]+ reset=0 other=0").has_value();
    })) << "the counters once the reply is out";
}

INSTANTIATE_TEST_SUITE_P(Holds, HeldReplyDumpTest, ::testing::ValuesIn(kReplyHolds), CaseName());

// The steady clock's state that a busy report shows is the line published last: after a reset it
// is unknown while the line before it was known, and after the first report since the reset it is
// known while the line before it was not.
struct BusyStateCase {
    const char* name;
    int reportsAfterTheReset;
    const char* shown;
};

class BusyStateDumpTest : public DumpTest, public ::testing::WithParamInterface<BusyStateCase> {};

TEST_P(BusyStateDumpTest, ShowsTheLinePublishedLast) {
    const BusyStateCase& c = GetParam();
    startSession(ModemOptions::ordinary().withFaults());
    allowErrors(kRefusedLines);
    for (int i = 0; i < 3; i++) {
        sendTime();
        expectReport();
    }
    modem().sendRecord(AV_MSG_RESET, 0, 0);
    expectReport();
    for (int i = 0; i < c.reportsAfterTheReset; i++) {
        sendTime();
        expectReport();
    }
    modem().failWrites(EIO);
    sendTime();
    expectLine(kError, "write avInit failed: retry=0, ret=-1, errno=5, Input/output error");
    std::future<std::string> dump = std::async(std::launch::async, dumpText);
    ASSERT_EQ(dump.wait_for(2500ms), std::future_status::ready)
            << "the report waits for the record path";
    const std::string text = dump.get();
    expectLines(text, {"  record path busy: counters not shown", c.shown});
    modem().comeUp();
    expectReport(2000ms);  // after the pause of the refused attempt
}

INSTANTIATE_TEST_SUITE_P(States, BusyStateDumpTest,
                         ::testing::Values(BusyStateCase{"AfterAReset", 0,
                                                         "  steady clock: unknown"},
                                           BusyStateCase{"AfterTheFirstReportSinceAReset", 1,
                                                         "  steady clock: known"}),
                         CaseName());

// --- The host's descriptor ---

// The report goes to whatever descriptor the host passes: one whose reader went away, one that
// nobody reads, one that is not open. None may end the host, hold it or grow it.
enum class Peer { kPipe, kSocket };

// A connected pair of descriptors of |peer|'s kind: [0] reads, [1] writes.
void openPair(Peer peer, int fds[2]) {
    const int made = peer == Peer::kPipe ? pipe(fds) : socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    if (made != 0) throw std::runtime_error(std::string("pair: ") + strerror(errno));
}

bool sigpipePending() {
    sigset_t set;
    return sigpending(&set) == 0 && sigismember(&set, SIGPIPE) == 1;
}

// Run in a child, so that a SIGPIPE that kills is seen: a report to a reader that went away, with
// SIGPIPE at its default disposition, and, when |pendingBefore|, one already pending (blocked).
// Exits 0 when the signal state after is the state before; 1 when the report's own SIGPIPE was
// left pending, 2 when the one pending before was taken, 3 when the mask changed.
[[noreturn]] void dumpToAGoneReader(Peer peer, bool pendingBefore) {
    signal(SIGPIPE, SIG_DFL);
    int fds[2];
    openPair(peer, fds);
    close(fds[0]);
    sigset_t sigpipe;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    if (pendingBefore) {
        pthread_sigmask(SIG_BLOCK, &sigpipe, nullptr);
        raise(SIGPIPE);
    }
    sigset_t before, after;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    VTAVSync::dump(fds[1]);
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    if (sigismember(&before, SIGPIPE) != sigismember(&after, SIGPIPE)) _exit(3);
    if (sigpipePending() != pendingBefore) _exit(pendingBefore ? 2 : 1);
    _exit(0);
}

struct GoneReaderCase {
    const char* name;
    Peer peer;
    bool pendingBefore;
};

class GoneReaderDumpTest : public ModemTest,
                           public ::testing::WithParamInterface<GoneReaderCase> {};

TEST_P(GoneReaderDumpTest, RaisesNoSignalInTheHost) {
    EXPECT_EXIT(dumpToAGoneReader(GetParam().peer, GetParam().pendingBefore),
                ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
        Readers, GoneReaderDumpTest,
        ::testing::Values(GoneReaderCase{"Pipe", Peer::kPipe, false},
                          GoneReaderCase{"PipeWithSigpipePending", Peer::kPipe, true},
                          GoneReaderCase{"Socket", Peer::kSocket, false},
                          GoneReaderCase{"SocketWithSigpipePending", Peer::kSocket, true}),
        CaseName());

// A reader that never reads: the report gives up after about a second, leaves the descriptor's
// flags as the host set them, and once the reader reads again a report arrives whole.
class FullReaderDumpTest : public ModemTest, public ::testing::WithParamInterface<Peer> {};

TEST_P(FullReaderDumpTest, GivesUpWithinASecond) {
    startSession(ModemOptions::thin());
    int fds[2];
    openPair(GetParam(), fds);
    const int flags = fcntl(fds[1], F_GETFL);
    fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    const std::vector<char> block(4096, 'x');
    size_t filled = 0;
    for (ssize_t n; (n = write(fds[1], block.data(), block.size())) > 0;) filled += n;
    ASSERT_EQ(errno, EAGAIN) << "the writer's end is full";
    fcntl(fds[1], F_SETFL, flags);  // a blocking descriptor, as a host's usually is

    // On a thread of its own, so that a report that waits for ever fails the test instead of
    // holding it: the reader below reads at last.
    const auto start = std::chrono::steady_clock::now();
    std::future<void> dump = std::async(std::launch::async, [fd = fds[1]] { VTAVSync::dump(fd); });
    const bool returned = dump.wait_for(1800ms) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(returned) << "the report waits for a reader that never reads";
    EXPECT_GE(took, 900ms) << "the reader has about a second to make room";

    std::vector<char> buf(65536);
    size_t drained = 0;
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    while (dump.wait_for(1ms) != std::future_status::ready) {
        for (ssize_t n; (n = read(fds[0], buf.data(), buf.size())) > 0;) drained += n;
    }
    for (ssize_t n; (n = read(fds[0], buf.data(), buf.size())) > 0;) drained += n;
    EXPECT_EQ(drained, filled) << "nothing of the report was written";
    EXPECT_EQ(fcntl(fds[1], F_GETFL), flags) << "the host's flags are its own";

    VTAVSync::dump(fds[1]);
    close(fds[1]);
    std::string text;
    for (ssize_t n; (n = read(fds[0], buf.data(), buf.size())) > 0;) text.append(buf.data(), n);
    close(fds[0]);
    EXPECT_EQ(text.rfind("VTAVSync:\n", 0), 0u) << text;
    expectLines(text, {"  downlink thread: running", "  steady clock: unknown"});
}

INSTANTIATE_TEST_SUITE_P(Readers, FullReaderDumpTest, ::testing::Values(Peer::kPipe, Peer::kSocket),
                         [](const ::testing::TestParamInfo<Peer>& info) {
                             return info.param == Peer::kPipe ? "Pipe" : "Socket";
                         });

long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// A descriptor that is not open, given again and again: nothing is written, opened or kept.
TEST_F(DumpTest, KeepsNothingForADescriptorThatIsNotOpen) {
    startSession(ModemOptions::ordinary());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    close(fds[1]);
    const int closed = fds[1];
    VTAVSync::dump(-1);
    VTAVSync::dump(closed);
    const long before = residentBytes();
    for (int i = 0; i < 3000; i++) {
        VTAVSync::dump(-1);
        VTAVSync::dump(closed);
    }
    const long grown = residentBytes() - before;
    EXPECT_LT(grown, 4 << 20) << "resident memory grew by " << grown << " bytes in 6000 reports";
    EXPECT_EQ(fcntl(closed, F_GETFD), -1) << "the report opened nothing in its place";
}

}  // namespace
}  // namespace avsync_test
