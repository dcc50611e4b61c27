// SPDX-License-Identifier: Apache-2.0
// The health report: its lines after a scripted session of reports, a reset, a torn record, a
// failed read, a refused reply and a step of the modem's clock; a dropped reply and a dead
// channel; reports from other threads during a busy session; a record path held in a reply's
// retries, which the report names instead of waiting for it; and the host's descriptor of every
// kind, a terminal nobody reads first. The binary's own poll() plays a second writer on a pipe.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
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
    expectLines(
            text,
            {"VTAVSync:", escaped("  version: " AVSYNC_PROJECT_VERSION),
             R"(  time: [0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} \(monotonic [0-9]+\.[0-9]{6} s\))",
             R"(  mode: 0 \(ordinary\))", "  device: /dev/ymdl_imsdc fd=" + fd,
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

// The report written to |fd| on a thread of its own, so that one that waits for ever fails the
// test instead of holding it. The future gives the call's own time, from its start: the thread's
// creation and a wait for a core before the call (seconds under ThreadSanitizer on two busy cores)
// are the host's, not the report's.
std::future<std::chrono::steady_clock::duration> dumpLater(int fd) {
    return std::async(std::launch::async, [fd] {
        const auto start = std::chrono::steady_clock::now();
        VTAVSync::dump(fd);
        return std::chrono::steady_clock::now() - start;
    });
}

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

    // The reader below reads at last, so that a report that waits for ever ends the test.
    auto dump = dumpLater(fds[1]);
    const bool returned = dump.wait_for(1800ms) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the report waits for a reader that never reads";

    std::vector<char> buf(65536);
    size_t drained = 0;
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    while (dump.wait_for(1ms) != std::future_status::ready) {
        for (ssize_t n; (n = read(fds[0], buf.data(), buf.size())) > 0;) drained += n;
    }
    for (ssize_t n; (n = read(fds[0], buf.data(), buf.size())) > 0;) drained += n;
    EXPECT_GE(dump.get(), 900ms) << "the reader has about a second to make room";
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

// --- Every kind of descriptor ---

// A pseudo-terminal: the host writes to its slave, the test reads what arrived at its master. A
// terminal's line discipline ends each line of the report with "\r\n".
class Terminal {
  public:
    // With |controlling|, the slave becomes the controlling terminal of a session leader.
    explicit Terminal(bool controlling = false) {
        mMaster = posix_openpt(O_RDWR | O_NOCTTY);
        if (mMaster < 0 || grantpt(mMaster) != 0 || unlockpt(mMaster) != 0) {
            throw std::runtime_error(std::string("pty: ") + strerror(errno));
        }
        mSlave = open(ptsname(mMaster), O_RDWR | (controlling ? 0 : O_NOCTTY));
        if (mSlave < 0) throw std::runtime_error(std::string("pts: ") + strerror(errno));
        fcntl(mMaster, F_SETFL, fcntl(mMaster, F_GETFL) | O_NONBLOCK);
    }
    ~Terminal() {
        closeMaster();
        close(mSlave);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    int slave() const { return mSlave; }
    void closeMaster() {
        if (mMaster >= 0) close(mMaster);
        mMaster = -1;
    }
    // What has arrived so far, its line ends as the report's.
    std::string drain() {
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = read(mMaster, buf, sizeof(buf))) > 0;) text.append(buf, n);
        return std::regex_replace(text, std::regex("\r\n"), "\n");
    }

  private:
    int mMaster = -1;
    int mSlave = -1;
};

// How many of the process's descriptors are open on |fd|'s file: the report's own descriptor for
// it, left open, would be one more. Others that the session's threads open meanwhile are not.
int descriptorsOn(int fd) {
    struct stat host;
    if (fstat(fd, &host) != 0) return -1;
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        for (struct dirent* entry; (entry = readdir(dir)) != nullptr;) {
            struct stat st;
            const int n = atoi(entry->d_name);
            if (entry->d_name[0] != '.' && fstat(n, &st) == 0 && st.st_dev == host.st_dev &&
                st.st_ino == host.st_ino) {
                count++;
            }
        }
        closedir(dir);
    }
    return count;
}

// What can be read of |fd| now, its flags left alone (the host's descriptor may be the read end).
std::string readAvailable(int fd) {
    std::string text;
    char buf[4096];
    for (struct pollfd slot = {fd, POLLIN, 0}; poll(&slot, 1, 0) == 1 && (slot.revents & POLLIN);) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        text.append(buf, n);
    }
    return text;
}

// The signals that a report could raise in the host, if any is pending.
bool writeSignalPending() {
    sigset_t set;
    if (sigpending(&set) != 0) return true;
    return sigismember(&set, SIGPIPE) == 1 || sigismember(&set, SIGTTOU) == 1 ||
           sigismember(&set, SIGXFSZ) == 1;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        count++;
    }
    return count;
}

// A report ends within a second of waiting for the reader; the scheduler of a loaded host may add
// a little to the poll's wake-up.
constexpr auto kLongestReport = 1100ms;

// A terminal nobody reads, as a stopped shell's: it says it has room, and a write sleeps in it
// until its reader reads. 300 reports, 30 at a time: the first fill it, and each returns within
// its second, leaving the terminal's flags, the host's descriptors and its signals as they were.
TEST_F(DumpTest, ToATerminalNobodyReads) {
    startSession(ModemOptions::thin());
    Terminal tty;
    const int flags = fcntl(tty.slave(), F_GETFL);
    const int descriptors = descriptorsOn(tty.slave());
    std::atomic<int> returned{0};
    std::atomic<long long> longestUs{0};
    std::future<void> reports = std::async(std::launch::async, [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 30; t++) {
            threads.emplace_back([&] {
                for (int i = 0; i < 10; i++) {
                    const auto start = std::chrono::steady_clock::now();
                    VTAVSync::dump(tty.slave());
                    const long long took = std::chrono::duration_cast<std::chrono::microseconds>(
                                                   std::chrono::steady_clock::now() - start)
                                                   .count();
                    for (long long l = longestUs;
                         took > l && !longestUs.compare_exchange_weak(l, took);) {
                    }
                    returned++;
                }
            });
        }
        for (std::thread& t : threads) t.join();
    });
    // Ten rounds of a second each at most, and room for a loaded host. Then the terminal is read,
    // so that reports that sleep in it end the test instead of holding it.
    EXPECT_EQ(reports.wait_for(30s), std::future_status::ready)
            << returned.load() << " of 300 reports returned, the others wait for the terminal";
    std::string text = tty.drain();
    while (reports.wait_for(10ms) != std::future_status::ready) text += tty.drain();
    text += tty.drain();
    EXPECT_LE(std::chrono::microseconds(longestUs.load()), kLongestReport);
    EXPECT_EQ(fcntl(tty.slave(), F_GETFL), flags) << "the terminal's flags are the host's";
    EXPECT_EQ(descriptorsOn(tty.slave()), descriptors) << "a descriptor was left open";
    EXPECT_FALSE(writeSignalPending());
    EXPECT_EQ(text.rfind("VTAVSync:\n", 0), 0u) << text.substr(0, 200);
    EXPECT_GE(occurrences(text, "VTAVSync:\n"), 20u) << "whole reports until the terminal filled";

    // Read again, the terminal takes a report whole.
    VTAVSync::dump(tty.slave());
    text = tty.drain();
    EXPECT_EQ(text.rfind("VTAVSync:\n", 0), 0u) << text;
    expectLines(text, {"  downlink thread: running", "  steady clock: unknown"});
    EXPECT_EQ(text.back(), '\n') << text;
}

// Run in a child, with a session of its own on a new terminal set to TOSTOP: a report from a
// background job of that session, which such a terminal stops at its write (SIGTTOU). Exits 0 when
// the job ran on with no signal pending and the report arrived whole; 1 when the job was stopped,
// 2 when the report did not arrive, 3 when the job's signal was left pending, 4 when it never
// ended, 5 when the session could not be made.
[[noreturn]] void dumpFromABackgroundJob() {
    if (setsid() < 0) _exit(5);
    Terminal tty(true);
    struct termios modes;
    if (tcgetattr(tty.slave(), &modes) != 0) _exit(5);
    modes.c_lflag |= TOSTOP;
    if (tcsetattr(tty.slave(), TCSANOW, &modes) != 0) _exit(5);
    signal(SIGTTOU, SIG_DFL);
    const pid_t job = fork();
    if (job == 0) {
        setpgid(0, 0);  // a job in the background: the terminal's foreground is the leader's
        VTAVSync::dump(tty.slave());
        _exit(writeSignalPending() ? 3 : 0);
    }
    setpgid(job, job);
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 500 && ended == 0; i++) {
        ended = waitpid(job, &status, WNOHANG | WUNTRACED);
        if (ended == 0) usleep(10000);
    }
    if (ended != job) {
        kill(job, SIGKILL);
        _exit(4);
    }
    if (WIFSTOPPED(status)) {
        kill(job, SIGKILL);
        _exit(1);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 4);
    }
    const std::string text = tty.drain();
    _exit(text.rfind("VTAVSync:\n", 0) == 0 && text.back() == '\n' ? 0 : 2);
}

// The test binary's poll(), which the dynamic linker binds for the library's calls ahead of libc's
// (and of umockdev's preload): every poll goes on as it came, except on the pipe armed with
// armPipe(). There, with kFillAfterPoll, once poll found room a second writer fills the pipe before
// poll returns, as another thread of the host may between the report's poll and its write; with
// kSayRoom, poll says there is room in the full pipe, as a terminal near its limit does. The polls
// on it are counted. Its open() is below.
enum class PollFault { kFillAfterPoll, kSayRoom };
std::atomic<bool> gRefuseOwnOpen{false};
std::atomic<ino_t> gArmedPipe{0};
std::atomic<PollFault> gPollFault{PollFault::kFillAfterPoll};
std::atomic<int> gFiller{-1};
std::atomic<long> gArmedPolls{0};

// The function that an interposer of the binary stands in front of, looked up once. Through an
// atomic rather than a guarded static: the first call may come from a sanitizer's own work, which
// then takes the first look-up for a race with the calls after it, and reports it from inside
// open() again.
template <typename Fn>
Fn nextOf(std::atomic<Fn>& slot, const char* name) {
    Fn fn = slot.load(std::memory_order_acquire);
    if (fn == nullptr) {
        fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        slot.store(fn, std::memory_order_release);
    }
    return fn;
}

// Arms |pipeFd|'s pipe with |fault|; |filler| is a non-blocking descriptor that writes to it.
void armPipe(int pipeFd, int filler, PollFault fault) {
    struct stat st;
    ASSERT_EQ(fstat(pipeFd, &st), 0);
    gFiller = filler;
    gPollFault = fault;
    gArmedPolls = 0;
    gArmedPipe = st.st_ino;
}

void fillThePipeWith(int fd) {
    const std::vector<char> block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, block.data(), 1) > 0) {  // the rest of the last page
    }
}

}  // namespace
}  // namespace avsync_test

extern "C" int poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
    using PollFn = int (*)(struct pollfd*, nfds_t, int);
    static std::atomic<PollFn> slot{nullptr};
    const PollFn next = avsync_test::nextOf(slot, "poll");
    using avsync_test::PollFault;
    const ino_t armed = avsync_test::gArmedPipe;
    struct stat st;
    if (armed == 0 || count != 1 || fstat(fds[0].fd, &st) != 0 || st.st_ino != armed) {
        return next(fds, count, timeoutMs);
    }
    avsync_test::gArmedPolls++;
    if (avsync_test::gPollFault == PollFault::kSayRoom) {
        fds[0].revents = POLLOUT;
        return 1;
    }
    const int ready = next(fds, count, timeoutMs);
    if (ready == 1 && (fds[0].revents & POLLOUT)) {
        avsync_test::fillThePipeWith(avsync_test::gFiller);
    }
    return ready;
}

// The test binary's open(), bound for the library's calls as poll() is: while gRefuseOwnOpen is
// set, a descriptor's path under /proc/self/fd is refused, as a policy that lets a process write
// to a descriptor passed to it but not open the file again does.
extern "C" int open(const char* path, int flags, ...) {
    using OpenFn = int (*)(const char*, int, ...);
    static std::atomic<OpenFn> slot{nullptr};
    const OpenFn next = avsync_test::nextOf(slot, "open");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    const char kOwn[] = "/proc/self/fd/";
    if (avsync_test::gRefuseOwnOpen && strncmp(path, kOwn, sizeof(kOwn) - 1) == 0) {
        errno = EACCES;
        return -1;
    }
    return next(path, flags, mode);
}

namespace avsync_test {
namespace {

// A pipe that another writer fills between the report's poll and its write, and a full one whose
// poll says it has room: the report must not then wait in its write for the reader, nor try the
// write again at once for its whole second.
struct PollFaultCase {
    const char* name;
    PollFault fault;
};

class PollFaultDumpTest : public ModemTest, public ::testing::WithParamInterface<PollFaultCase> {};

TEST_P(PollFaultDumpTest, NeitherWaitsInTheWriteNorSpins) {
    startSession(ModemOptions::thin());
    int fds[2];
    openPair(Peer::kPipe, fds);
    const int filler =
            open(("/proc/self/fd/" + std::to_string(fds[1])).c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(filler, 0) << strerror(errno);
    if (GetParam().fault == PollFault::kSayRoom) fillThePipeWith(filler);
    armPipe(fds[1], filler, GetParam().fault);
    auto dump = dumpLater(fds[1]);
    const bool returned = dump.wait_for(2 * kLongestReport) == std::future_status::ready;
    gArmedPipe = 0;
    // The pipe read, so that a report held in its write ends the test instead of holding it.
    std::string text;
    while (dump.wait_for(1ms) != std::future_status::ready) text += readAvailable(fds[0]);
    text += readAvailable(fds[0]);
    EXPECT_TRUE(returned) << "the report waits in its write for the reader";
    EXPECT_LE(dump.get(), kLongestReport);
    EXPECT_EQ(text.find("VTAVSync:"), std::string::npos) << "the report went in after all";
    // A pause between attempts: a hundred in the second, where at once would be many thousands.
    EXPECT_LE(gArmedPolls.load(), 200) << "the report polls without a pause";
    for (int fd : {fds[0], fds[1], filler}) close(fd);
}

INSTANTIATE_TEST_SUITE_P(
        Faults, PollFaultDumpTest,
        ::testing::Values(PollFaultCase{"FilledAfterThePoll", PollFault::kFillAfterPoll},
                          PollFaultCase{"FullButSaysItHasRoom", PollFault::kSayRoom}),
        CaseName());

// Reports from a process of their own (a death test's child): one where no object was made, and
// ones whose write a terminal or a file answers with a signal that would stop or end the host.
class HostDumpTest : public ModemTest {};

// Run in a process of its own, where no object has read the mode property yet: the report says so
// instead of showing a mode. Exits 0 when it does, 1 when it does not.
[[noreturn]] void dumpBeforeAnyObject() {
    const std::string text = dumpText();
    const bool said = lineMatching(text, "  mode: not read yet").has_value() &&
                      lineMatching(text, "  device: none fd=0").has_value() &&
                      !lineMatching(text, "  mode: [0-9].*").has_value();
    if (!said) fprintf(stderr, "%s", text.c_str());
    _exit(said ? 0 : 1);
}

TEST_F(HostDumpTest, BeforeAnyObjectReadTheMode) {
    EXPECT_EXIT(dumpBeforeAnyObject(), ::testing::ExitedWithCode(0), "");
}

TEST_F(HostDumpTest, FromABackgroundJobOfATerminal) {
    EXPECT_EXIT(dumpFromABackgroundJob(), ::testing::ExitedWithCode(0), "");
}

// Run in a child: a report to a file at the process's size limit, which a write past it signals
// (SIGXFSZ, by default the end of the process). Exits 0 when the child runs on with no signal
// pending and the file kept within the limit, 1 when the signal was left pending, 2 when the file
// grew past the limit.
[[noreturn]] void dumpToAFileAtTheSizeLimit() {
    signal(SIGXFSZ, SIG_DFL);
    const int fd = memfd_create("avsync_limited", 0);
    const struct rlimit limit = {100, 100};
    if (fd < 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(5);
    VTAVSync::dump(fd);
    if (writeSignalPending()) _exit(1);
    struct stat st;
    _exit(fstat(fd, &st) == 0 && st.st_size <= 100 ? 0 : 2);
}

TEST_F(HostDumpTest, ToAFileAtTheSizeLimit) {
    EXPECT_EXIT(dumpToAFileAtTheSizeLimit(), ::testing::ExitedWithCode(0), "");
}

// Every other kind of descriptor a host may pass: what the report writes to it (the whole report,
// or nothing where nothing can be written), the host unharmed. None of them has a reader to wait
// for: each report returns well within the second it may wait.
constexpr auto kPromptReport = 500ms;

std::string fileText(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = pread(fd, buf, sizeof(buf), text.size())) > 0;) text.append(buf, n);
    return text;
}

// The host's descriptor of one kind, and what arrived through it once the report returned.
struct Host {
    int fd = -1;
    std::function<std::string()> arrived;
    std::vector<int> close;
    std::shared_ptr<Terminal> tty;
};

struct KindCase {
    const char* name;
    Host (*open)();
    bool whole;              // else nothing arrives
    bool refuseOwn = false;  // the report may not open a descriptor of its own for the file
};

// A pipe or socket pair, the host given its writing end (made non-blocking with |nonBlocking|) or
// its reading end; what arrived is what can be read at the reading end.
enum class End { kWriting, kWritingNonBlocking, kReading };

Host pairHost(Peer peer, End end) {
    int fds[2];
    openPair(peer, fds);
    if (end == End::kWritingNonBlocking)
        fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    return {end == End::kReading ? fds[0] : fds[1],
            [r = fds[0]] { return readAvailable(r); },
            {fds[0], fds[1]},
            nullptr};
}

// A file the host writes at its own offset, or appends to after a line of its own: the report
// follows what is there, and the host's offset follows the report.
Host fileHost(bool append) {
    const int fd = memfd_create("avsync_host", 0);
    if (fd < 0) throw std::runtime_error(std::string("memfd_create: ") + strerror(errno));
    const std::string hostLine = "the host's line\n";
    if (write(fd, hostLine.data(), hostLine.size()) != static_cast<ssize_t>(hostLine.size())) {
        throw std::runtime_error("the host's line");
    }
    if (append) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_APPEND);
        lseek(fd, 0, SEEK_SET);
    }
    return {fd,
            [fd, hostLine] {
                const std::string text = fileText(fd);
                if (lseek(fd, 0, SEEK_CUR) != static_cast<off_t>(text.size())) {
                    return std::string("the host's offset is not after the report");
                }
                return text.rfind(hostLine, 0) == 0 ? text.substr(hostLine.size())
                                                    : "the host's line was overwritten: " + text;
            },
            {fd},
            nullptr};
}

const KindCase kKinds[] = {
        {"Pipe", [] { return pairHost(Peer::kPipe, End::kWriting); }, true},
        {"PipeTheHostMadeNonBlocking",
         [] { return pairHost(Peer::kPipe, End::kWritingNonBlocking); }, true},
        {"Socket", [] { return pairHost(Peer::kSocket, End::kWriting); }, true},
        {"File", [] { return fileHost(false); }, true},
        {"FileForAppending", [] { return fileHost(true); }, true},
        {"Terminal",
         [] {
             auto tty = std::make_shared<Terminal>();
             return Host{tty->slave(), [tty] { return tty->drain(); }, {}, tty};
         },
         true},
        {"DevNull",
         [] {
             const int fd = open("/dev/null", O_WRONLY);
             return Host{fd, [] { return std::string(); }, {fd}, nullptr};
         },
         false},
        {"PipeWhoseReaderLeft",
         [] {
             int fds[2];
             openPair(Peer::kPipe, fds);
             close(fds[0]);
             return Host{fds[1], [] { return std::string(); }, {fds[1]}, nullptr};
         },
         false},
        {"ReadEndOfAPipe", [] { return pairHost(Peer::kPipe, End::kReading); }, false},
        {"TerminalHungUp",  // its writes fail with EIO
         [] {
             auto tty = std::make_shared<Terminal>();
             tty->closeMaster();
             return Host{tty->slave(), [] { return std::string(); }, {}, tty};
         },
         false},
        // Where the report may not open its own descriptor: a pipe still takes it once poll found
        // room; a terminal, which would hold a write of the host's descriptor, gets nothing.
        {"PipeWhereTheReportsOwnOpenIsRefused", [] { return pairHost(Peer::kPipe, End::kWriting); },
         true, true},
        {"TerminalWhereTheReportsOwnOpenIsRefused",
         [] {
             auto tty = std::make_shared<Terminal>();
             return Host{tty->slave(), [tty] { return tty->drain(); }, {}, tty};
         },
         false, true},
        {"PathOnly",
         [] {
             const int file = memfd_create("avsync_path", 0);
             const int fd = open(("/proc/self/fd/" + std::to_string(file)).c_str(), O_PATH);
             return Host{fd, [file] { return fileText(file); }, {fd, file}, nullptr};
         },
         false},
};

class DescriptorDumpTest : public ModemTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(DescriptorDumpTest, WritesTheReportOrNothing) {
    startSession(ModemOptions::thin());
    Host host = GetParam().open();
    ASSERT_GE(host.fd, 0) << strerror(errno);
    const int flags = fcntl(host.fd, F_GETFL);
    const int descriptors = descriptorsOn(host.fd);
    gRefuseOwnOpen = GetParam().refuseOwn;
    auto dump = dumpLater(host.fd);
    const bool returned = dump.wait_for(2 * kLongestReport) == std::future_status::ready;
    gRefuseOwnOpen = false;
    const std::string text = host.arrived();
    const auto took = dump.get();
    EXPECT_TRUE(returned) << "the report waits for the reader";
    EXPECT_LE(took, kPromptReport);
    EXPECT_EQ(fcntl(host.fd, F_GETFL), flags) << "the host's flags are its own";
    EXPECT_EQ(descriptorsOn(host.fd), descriptors) << "a descriptor was left open";
    EXPECT_FALSE(writeSignalPending());
    if (GetParam().whole) {
        EXPECT_EQ(text.rfind("VTAVSync:\n", 0), 0u) << text;
        EXPECT_EQ(lineMatching(text, "  downlink thread: running").has_value(), true) << text;
        const std::string last = "  steady clock: unknown\n";
        EXPECT_TRUE(text.size() >= last.size() &&
                    text.compare(text.size() - last.size(), last.size(), last) == 0)
                << text;
    } else {
        EXPECT_EQ(text, "");
    }
    for (int fd : host.close) close(fd);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DescriptorDumpTest, ::testing::ValuesIn(kKinds), CaseName());

}  // namespace
}  // namespace avsync_test
