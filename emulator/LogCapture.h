// SPDX-License-Identifier: Apache-2.0
/*
 * The library's log, captured through liblog's own logger hook, read like a transcript: each
 * expectation consumes the first matching line after the last one consumed.
 */
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <android/log.h>

namespace avsync_emulator {

struct LogLine {
    int priority;
    std::string tag;
    std::string message;
    pid_t tid;
    std::chrono::steady_clock::time_point when;
};

class LogCapture {
  public:
    static LogCapture& instance();

    // Installs the capturing logger; lines are also echoed to stderr when |echo| is set.
    void start(bool echo = false);
    void clear();

    std::vector<LogLine> lines() const;
    // Lines with this tag, priority and exact text.
    size_t count(int priority, const std::string& message) const;

    // Waits up to |timeout| for a line after the cursor with this priority and exact text (or,
    // for the regex form, matching whole); consumes it and returns it.
    std::optional<LogLine> next(int priority, const std::string& message,
                                std::chrono::milliseconds timeout);
    // The regex form returns the whole match and its groups.
    std::optional<std::vector<std::string>> nextMatching(int priority, const std::string& pattern,
                                                         std::chrono::milliseconds timeout,
                                                         LogLine* line = nullptr);
    // Error lines never consumed and not matching any of |allowed|.
    std::vector<LogLine> unexpectedErrors(const std::vector<std::regex>& allowed) const;

  private:
    static void logger(const struct __android_logger_data* data, const char* message);

    mutable std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<LogLine> mLines;
    std::vector<bool> mConsumed;
    size_t mCursor = 0;
    bool mEcho = false;
};

}  // namespace avsync_emulator
