// SPDX-License-Identifier: Apache-2.0
#include "LogCapture.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace avsync_emulator {

// Takes over liblog's logger and stores each line with its priority, tag, thread and time, so that
// a test can wait for lines, count them and list errors it did not expect. Logging threads append
// under one mutex and signal a condition variable; searches start at a shared cursor that moves
// past each match. Nothing is captured until start() has run.
constexpr char kTag[] = "AVSync ";

LogCapture& LogCapture::instance() {
    static auto* capture = new LogCapture();  // lives until the process is gone
    return *capture;
}

void LogCapture::start(bool echo) {
    {
        std::lock_guard<std::mutex> guard(mLock);
        mEcho = echo;
    }
    __android_log_set_logger(&LogCapture::logger);
}

void LogCapture::logger(const struct __android_logger_data* data, const char* message) {
    LogCapture& self = instance();
    bool echo;
    {
        std::lock_guard<std::mutex> guard(self.mLock);
        self.mLines.push_back(LogLine{data->priority, data->tag ? data->tag : "", message,
                                      static_cast<pid_t>(syscall(SYS_gettid)),
                                      std::chrono::steady_clock::now()});
        // Kept in step with mLines: one flag per line, at the same index.
        self.mConsumed.push_back(false);
        echo = self.mEcho;
    }
    self.mChanged.notify_all();
    // Echoing waits until the lock is free, so slow output does not hold up searches.
    if (echo) __android_log_stderr_logger(data, message);
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> guard(mLock);
    mLines.clear();
    mConsumed.clear();
    mCursor = 0;
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mLines;
}

size_t LogCapture::count(int priority, const std::string& message) const {
    std::lock_guard<std::mutex> guard(mLock);
    size_t n = 0;
    for (const LogLine& line : mLines) {
        n += line.tag == kTag && line.priority == priority && line.message == message;
    }
    return n;
}

std::optional<LogLine> LogCapture::next(int priority, const std::string& message,
                                        std::chrono::milliseconds timeout) {
    LogLine line;
    // Regex signs in the message are escaped first, so "st (1)" is searched as "st \(1\)" and
    // matches only itself.
    if (!nextMatching(priority,
                      std::regex_replace(message, std::regex(R"([.^$|()\[\]{}*+?\\])"), "\\$&"),
                      timeout, &line)) {
        return std::nullopt;
    }
    return line;
}

std::optional<std::vector<std::string>> LogCapture::nextMatching(int priority,
                                                                 const std::string& pattern,
                                                                 std::chrono::milliseconds timeout,
                                                                 LogLine* found) {
    const std::regex re(pattern);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> guard(mLock);
    size_t scanned = mCursor;
    for (;;) {
        for (; scanned < mLines.size(); scanned++) {
            const LogLine& line = mLines[scanned];
            if (line.tag != kTag || line.priority != priority) continue;
            std::smatch match;
            if (!std::regex_match(line.message, match, re)) continue;
            mConsumed[scanned] = true;
            mCursor = scanned + 1;
            if (found) *found = line;
            return std::vector<std::string>(match.begin(), match.end());
        }
        // The wait gives up the lock, so lines may arrive just as time runs out; they get one more
        // scan before the search fails.
        if (mChanged.wait_until(guard, deadline) == std::cv_status::timeout &&
            scanned == mLines.size()) {
            return std::nullopt;
        }
    }
}

std::vector<LogLine> LogCapture::unexpectedErrors(const std::vector<std::regex>& allowed) const {
    std::lock_guard<std::mutex> guard(mLock);
    std::vector<LogLine> errors;
    for (size_t i = 0; i < mLines.size(); i++) {
        // Lines of any tag are judged here, and an error that a search skipped over is still
        // reported.
        if (mConsumed[i] || mLines[i].priority < ANDROID_LOG_ERROR) continue;
        bool ok = false;
        for (const std::regex& re : allowed) ok = ok || std::regex_match(mLines[i].message, re);
        if (!ok) errors.push_back(mLines[i]);
    }
    return errors;
}

}  // namespace avsync_emulator
