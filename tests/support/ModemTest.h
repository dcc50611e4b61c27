// SPDX-License-Identifier: Apache-2.0
/*
 * GoogleTest fixture for a conversation with the emulated modem: it owns the modem, the captured
 * log and the library object, and fails a test on any error line it did not expect. Whatever a
 * test leaves behind, TearDown brings the modem up and destroys the object without waiting out
 * the downlink thread's idle poll.
 */
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <utils/StrongPointer.h>

#include <VTAVSync.h>

#include "EmulatedModem.h"
#include "LogCapture.h"
#include "ModemContract.h"

namespace avsync_test {

// The emulated modem is its own part; the tests speak its names unqualified.
using namespace avsync_emulator;
using std::chrono::milliseconds;  // not the platform's milliseconds() of Timers.h
using namespace std::chrono_literals;
using ModemOptions = EmulatedModem::Options;

constexpr int kInfo = ANDROID_LOG_INFO;
constexpr int kWarn = ANDROID_LOG_WARN;
constexpr int kError = ANDROID_LOG_ERROR;

// The lines of a reply that the modem refuses (EIO), and of one that finds the channel full.
constexpr char kRefusedLines[] =
        "(writeFD fail: fd=[0-9]+, 5, Input/output error|"
        "write avInit failed: retry=[0-9]+, ret=-1, errno=5, Input/output error)";
constexpr char kFullLines[] =
        "(writeFD fail: fd=[0-9]+, 11, Resource temporarily unavailable|"
        "write avInit failed: retry=[0-9]+, ret=-1, errno=11, Resource temporarily unavailable)";

// The line of a read that the modem fails (EIO): the channel counts as down, and the thread pauses.
constexpr char kReadFailedLine[] = "[AVSYNC] read avsync data failed: errno=5, Input/output error";

// The lines of a channel that is down (hung up or failed), and of a reply dropped when the modem
// hangs up; the group is the channel's poll events.
constexpr char kDeadChannelLines[] =
        R"(\[AVSYNC\] (channel down: revents=0x[0-9a-f]+|read avsync data: channel closed))";
constexpr char kDroppedOnHangUp[] =
        R"(\[AVSYNC\] reply dropped: channel down: revents=0x([0-9a-f]+))";

// The library's warning when the steady clock restarts; the group is how far the modem's time
// moved from the estimate, in microseconds.
constexpr char kSteadyRestartPattern[] =
        R"(\[AVSYNC\] steady clock restarted: modem time moved by (-?[0-9]+) us from the estimate)";

// How long a test waits for something that should happen at once. Generous: a loaded machine
// may be slow, and a passing test never waits it out.
constexpr milliseconds kPrompt = 3000ms;

// Where a helper was called from, so that its failures name the test's line. As a defaulted
// last parameter it takes the caller's file and line.
struct CallSite {
    CallSite(const char* file = __builtin_FILE(), int line = __builtin_LINE())
        : file(file), line(line) {}
    const char* file;
    int line;
};

// Thrown by a helper whose expected log line never came: the test stops there (GoogleTest
// reports the exception), since nothing after it could be checked.
struct MissingLine : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// How a test holds the record path in a reply's retries, with g_lockAVsync held: the modem
// refuses the reply's writes, or stops reading until the channel toward it is full.
enum class ReplyHold { kRefused, kFull };
struct ReplyHoldCase {
    const char* name;
    ReplyHold hold;
};
inline const ReplyHoldCase kReplyHolds[] = {{"Refused", ReplyHold::kRefused},
                                            {"Full", ReplyHold::kFull}};

class ModemTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // --- The modem ---
    EmulatedModem& startModem(const ModemOptions& options);
    EmulatedModem& startModem(ModemMode mode) { return startModem(ModemOptions::of(mode)); }
    EmulatedModem& modem() { return *mModem; }
    // Takes the modem away, testbed and all, so that a later startModem() starts afresh.
    void stopModem() { mModem.reset(); }

    // --- The library object, held by the fixture ---
    // Creates it on this thread; returns once the constructor has.
    Pelnora::VTAVSync& createSync();
    // Creates it on another thread, for a constructor that is expected to block; created()
    // tells whether the constructor has returned within |wait|.
    void createSyncLater();
    bool created(milliseconds wait = 0ms);
    // A running session on the modem already started: the constructor's lines and first report
    // (expectStartup), then the downlink thread polling (expectThreadStart).
    Pelnora::VTAVSync& startSession(CallSite site = {});
    // Starts the modem with |options|, then a running session on it.
    Pelnora::VTAVSync& startSession(const ModemOptions& options, CallSite site = {});
    Pelnora::VTAVSync& sync() { return *mSync; }
    // The downlink thread's id, once expectThreadStart() has seen it start.
    pid_t downlinkThread() const { return mDownlinkThread; }
    // Destroys it, sending the thread records it ignores so that its idle poll ends at once.
    void destroySync();
    // Destroys it with no help, for a destructor that must be prompt by itself; returns how long
    // the destruction took.
    milliseconds destroySyncUnaided();
    // Destroys it on another thread, for a destructor that is expected to block (unaided);
    // destroyed() tells whether it has returned within |wait|.
    void destroySyncLater();
    bool destroyed(milliseconds wait = 0ms);

    // A query on another thread, for one that is expected to wait for the lock.
    std::shared_future<long> queryLater();

    // Starts a session whose downlink thread sits in a reply's retries, after reports that made
    // the steady clock known; the refused writes and the full channel lines are allowed. Fails
    // the test (fatally) if the reply never waits. modem().comeUp() lets the reply go.
    void holdAReply(ReplyHold hold);

    // On a session started with faults: the modem refuses (EIO) the reply to |report|, and goes on
    // refusing it until it hangs up (modem().hangUp()). The lines of the refused attempts, of the
    // reply dropped on the hang-up and of the dead channel after it are allowed. Returns once the
    // first attempt was refused.
    void refuseTheReplyTo(const Pelnora::AVSyncMsg& report, CallSite site = {});
    // After the hang-up: the line of the refused reply dropped on it. Returns its poll events.
    unsigned expectDroppedOnHangUp(CallSite site = {});

    // --- The log as a transcript: each line expected comes after the one expected before ---
    // A missing line fails the test at the caller's line and stops it (MissingLine).
    LogLine expectLine(int priority, const std::string& text, milliseconds timeout = kPrompt,
                       CallSite site = {});
    // The whole match and its groups.
    std::vector<std::string> expectLineMatching(int priority, const std::string& pattern,
                                                milliseconds timeout = kPrompt, CallSite site = {});
    // The line that the last expectation consumed.
    const LogLine& lastLine() const { return mLast; }
    // The constructor's lines, from the enter line (the logged |mode| value) through the open of
    // |node| and the ready line to the first local time report (expectReport); returns the
    // report's send time.
    int64_t expectStartup(int mode, const char* node, CallSite site = {});
    // The downlink thread's start lines; returns the thread's id once it polls the channel.
    pid_t expectThreadStart(CallSite site = {});
    // A local time report: its summary line and its record on the wire, which must agree with
    // each other and with the encoding of the logged send time. Returns the send time.
    int64_t expectReport(milliseconds timeout = kPrompt, CallSite site = {});

    // Waits until |done| holds, checking every millisecond; false after |timeout|.
    static bool waitUntil(const std::function<bool()>& done, milliseconds timeout = kPrompt);
    // Error lines matching |pattern| may appear without failing the test.
    void allowErrors(const std::string& pattern) { mAllowedErrors.emplace_back(pattern); }
    // Captured lines at |priority| that match |pattern| whole.
    size_t countMatching(int priority, const std::string& pattern) const;

    LogCapture& log() { return LogCapture::instance(); }

  private:
    [[noreturn]] void missingLine(const std::string& what, int priority, CallSite site);
    // Waits for |done|, kicking the downlink thread's poll meanwhile.
    void kickUntil(std::future<void>& done);

    std::unique_ptr<EmulatedModem> mModem;
    android::sp<Pelnora::VTAVSync> mSync;
    std::future<android::sp<Pelnora::VTAVSync>> mCreating;
    std::future<void> mDestroying;
    std::vector<std::shared_future<long>> mQueries;
    pid_t mDownlinkThread = 0;
    std::vector<std::regex> mAllowedErrors;
    LogLine mLast;
};

// The library's answer to a timestamp query (a sentinel shows a query that wrote nothing).
long query();
// The same for the steady query.
long steadyQuery();
// Waits until the downlink thread is done with the record it handles: the steady line of a report
// is published under the lock after the reply's log line.
void awaitTheRecordPath();
// True once the thread |tid| sleeps in a poll of the kernel: the downlink thread is then idle, and
// a signal interrupts it.
bool inPoll(pid_t tid);
// Time from one captured log line to a later one.
milliseconds between(const LogLine& a, const LogLine& b);

// Names parameterised cases by mode.
std::string modeName(const ::testing::TestParamInfo<ModemMode>& info);
// Names parameterised cases by their |name| field.
struct CaseName {
    template <typename P>
    std::string operator()(const ::testing::TestParamInfo<P>& info) const {
        return info.param.name;
    }
};

}  // namespace avsync_test
