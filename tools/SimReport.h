// SPDX-License-Identifier: Apache-2.0
/*
 * The simulator's report, built from the session's samples: the figures of every query, reply and
 * probe in bounded storage, the summary and its verdict. Nothing here touches a device, so all of
 * it can be checked on its own.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "Percentile.h"
#include "SimOptions.h"

namespace avsync_sim {

using avsync_emulator::Histogram;

// One query thread's |answer - truth| over the session, in at most kBins bins of time: a bin is
// as wide as it must be for the session's length so far, so a session of hours takes no more
// room than one of seconds.
class PlotTrace {
  public:
    static constexpr size_t kBins = 2000;
    struct Bin {
        uint64_t count = 0;
        double min = 0, max = 0, sum = 0;
    };

    void add(double atS, double absErrorUs);
    double binWidthS() const { return mWidthS; }
    const std::vector<Bin>& bins() const { return mBins; }

  private:
    double mWidthS = 0.001;
    std::vector<Bin> mBins = std::vector<Bin>(kBins);
};

// What the summary is made of.
struct Figures {
    // The queries: |answer - truth| of those answered with a time, and all of them.
    Histogram errorUs;
    double signedErrorSumUs = 0;
    uint64_t queries = 0;
    uint64_t zeros = 0;  // answered 0: no modem time known

    // The echo's probes: the limit of each, and its two parts.
    Histogram limitUs;   // modem's clock reading to the echo's clock reading for its reply
    Histogram oneWayUs;  // modem's clock reading to the echo's read returning
    Histogram logUs;     // the log lines between the read and the reply's clock reading
    int echoNice = 0;

    // The library's replies.
    Histogram latencyUs;   // report sent to the reply read
    Histogram handlingUs;  // report sent to the clock reading that the reply carries
    int reports = 0, resets = 0, replies = 0, lost = 0;
    int unasked = 0;     // replies with no report waiting
    int outOfOrder = 0;  // replies timed outside their report and their arrival
    int otherRecords = 0;
    int sentBehind = 0;  // reports sent while the one before was still unanswered

    double destroyMs = 0;
    bool noFirstReport = false;
    bool modemFailed = false;
    bool interrupted = false;
};

// The lines before the session, and the line once the limit's echo runs.
std::string headerText(const Options& o, const char* node);
std::string limitText(const char* echoNode, int echoNice, int cpu);
// The table and counts after it.
std::string summaryText(const Figures& f);

struct Verdict {
    bool pass;
    std::string line;  // "PASS: ..." or "FAIL: reasons (...)"
};
Verdict verdictOf(const Options& o, const Figures& f);

}  // namespace avsync_sim
