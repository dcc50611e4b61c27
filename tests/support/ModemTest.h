/*
 * GoogleTest fixture for a conversation with the emulated modem: it owns the modem, the captured
 * log and the library object, and fails a test on any error line it did not expect.
 */
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <utils/StrongPointer.h>

#include <VTAVSync.h>

#include "EmulatedModem.h"
#include "LogCapture.h"

namespace avsync_test {

// The emulated modem is its own part; the tests speak its names unqualified.
using namespace avsync_emulator;
using std::chrono::milliseconds;  // not the platform's milliseconds() of Timers.h
using namespace std::chrono_literals;

constexpr int kInfo = ANDROID_LOG_INFO;
constexpr int kWarn = ANDROID_LOG_WARN;
constexpr int kError = ANDROID_LOG_ERROR;

// How long a test waits for something that should happen at once. Generous: a loaded machine
// may be slow, and a passing test never waits it out.
constexpr milliseconds kPrompt = 3000ms;

class ModemTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    EmulatedModem& startModem(EmulatedModem::Options options);
    EmulatedModem& startModem(ModemMode mode) { return startModem(EmulatedModem::Options{mode}); }
    EmulatedModem& modem() { return *mModem; }
    // Takes the modem away, testbed and all, so that a later startModem() starts afresh.
    void stopModem() { mModem.reset(); }

    // Creates the library object on this thread; returns once the constructor has.
    android::sp<Pelnora::VTAVSync> createSync();
    // Creates it on another thread, for a constructor that is expected to block.
    std::future<android::sp<Pelnora::VTAVSync>> createSyncLater();
    // Creates it and waits for its first report and for the downlink thread to poll.
    android::sp<Pelnora::VTAVSync> createRunningSync();
    // Destroys it, without waiting out an idle poll of the downlink thread.
    void destroySync(android::sp<Pelnora::VTAVSync>& sync);

    // The log as a transcript: each line expected comes after the one expected before it.
    LogLine expectLine(int priority, const std::string& text, milliseconds timeout = kPrompt);
    std::vector<std::string> expectLineMatching(int priority, const std::string& pattern,
                                                milliseconds timeout = kPrompt);
    // The line that the last expectation consumed.
    const LogLine& lastLine() const { return mLast; }
    // The constructor's lines, from the enter line to the first local time report; returns the
    // report's send time.
    int64_t expectStartup(int mode, const char* node);
    // The downlink thread's start lines; returns the thread's id once it polls the channel.
    pid_t expectThreadStart();
    // A local time report: its summary line and its record on the wire, which must agree.
    // Returns its send time.
    int64_t expectReport(milliseconds timeout = kPrompt);
    // Waits until |done| holds, checking every millisecond; false after |timeout|.
    static bool waitUntil(const std::function<bool()>& done, milliseconds timeout = kPrompt);
    // Error lines matching |pattern| may appear without failing the test.
    void allowErrors(const std::string& pattern) { mAllowedErrors.emplace_back(pattern); }

    LogCapture& log() { return LogCapture::instance(); }

  private:
    std::unique_ptr<EmulatedModem> mModem;
    std::vector<std::regex> mAllowedErrors;
    LogLine mLast;
};

// A library global read while a library thread (the downlink thread, or a constructor running
// on another thread) may write it without a lock. The test only looks at the value, so the read
// is kept out of the race detector's view.
template <typename T>
__attribute__((no_sanitize("thread"))) T peek(const T& global) {
    return *static_cast<const volatile T*>(&global);
}

// The library's answer to a timestamp query (a sentinel shows a query that wrote nothing).
long query();
// Time from one captured log line to a later one.
milliseconds between(const LogLine& a, const LogLine& b);

// Names parameterised cases by mode.
std::string modeName(const ::testing::TestParamInfo<ModemMode>& info);

// A record as logged by the local time report's summary line, for comparison with the wire.
struct ReportLine {
    uint64_t st;
    uint32_t integer;
    uint32_t fraction;
};
ReportLine parseReportLine(const std::vector<std::string>& match);
extern const char kReportLinePattern[];

}  // namespace avsync_test
