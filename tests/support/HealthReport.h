// SPDX-License-Identifier: Apache-2.0
// The library's health report as a test reads it: written to a file in memory, and looked up line
// by line, each line matched whole.
#pragma once

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <VTAVSync.h>

#include "ModemTest.h"

namespace avsync_test {

// The health report as text, written to a file in memory.
inline std::string dumpText() {
    const int fd = memfd_create("avsync_dump", 0);
    if (fd < 0) throw std::runtime_error(std::string("memfd_create: ") + strerror(errno));
    Pelnora::VTAVSync::dump(fd);
    std::string text;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) text.append(buf, n);
    close(fd);
    return text;
}

inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The groups of the first line of |text| that matches |pattern| whole, or nothing.
inline std::optional<std::vector<std::string>> lineMatching(const std::string& text,
                                                            const std::string& pattern) {
    const std::regex re(pattern);
    for (const std::string& line : linesOf(text)) {
        std::smatch m;
        if (std::regex_match(line, m, re)) return std::vector<std::string>(m.begin(), m.end());
    }
    return std::nullopt;
}

// Each pattern matches one line of the report, whole.
inline void expectLines(const std::string& text, const std::vector<std::string>& patterns,
                        CallSite site = {}) {
    for (const std::string& pattern : patterns) {
        if (!lineMatching(text, pattern)) {
            ADD_FAILURE_AT(site.file, site.line)
                    << "no line matching \"" << pattern << "\" in the report:\n"
                    << text;
        }
    }
}

// A report's number after |pattern|'s one group, -1 if the line is missing.
inline long long numberIn(const std::string& text, const std::string& pattern) {
    auto m = lineMatching(text, pattern);
    return m ? std::stoll(m->at(1)) : -1;
}

// The number right after |key| in |text|, -1 without |key|.
inline long long numberAfter(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    return at == std::string::npos ? -1 : std::strtoll(text.c_str() + at + key.size(), nullptr, 10);
}

inline std::string escaped(const std::string& s) {
    return std::regex_replace(s, std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)");
}

inline Pelnora::AVSyncParam pairNow() {
    android::Mutex::Autolock lock(Pelnora::g_lockAVsync);
    return Pelnora::VTAVSync::mAV;
}

inline std::string pairLine(const Pelnora::AVSyncParam& pair) {
    return "  pair: dlTimeUs=" + std::to_string(pair.dlTimeUs) +
           " localTimeNs=" + std::to_string(pair.localTimeNs);
}

// The counters' lines of a report, in order: dl_time, reset, other, torn, failed reads,
// dead-channel passes, reply write failures, retries, dropped.
struct Counters {
    long dlTime, reset, other, torn, failedReads, deadPasses, writeFailures, retries, dropped;
};

inline std::vector<std::string> counterLines(const Counters& c) {
    auto n = [](long v) { return std::to_string(v); };
    return {"  reports: dl_time=" + n(c.dlTime) + " reset=" + n(c.reset) + " other=" + n(c.other),
            "  torn records dropped: " + n(c.torn), "  failed reads: " + n(c.failedReads),
            "  dead-channel passes: " + n(c.deadPasses),
            "  reply write failures: " + n(c.writeFailures) + " retries: " + n(c.retries) +
                    " dropped: " + n(c.dropped)};
}

}  // namespace avsync_test
