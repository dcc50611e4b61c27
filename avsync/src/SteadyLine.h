// SPDX-License-Identifier: Apache-2.0
/*
 * The steady clock's line: what the estimator makes, the library publishes and the steady query
 * evaluates. Its type and its evaluation, in one place for the writer and every reader.
 */
#pragma once

#include <stdint.h>

// The library's own: none of it is exported.
#pragma GCC visibility push(hidden)

namespace Pelnora {

// The modem's downlink time, in ns, as a function of the local monotonic time, in ns: a slew piece
// from startNs for slewNs, then the estimated rate, up to horizonNs, from which the line holds.
// Neither slope is negative (the slew's is 0 in a hold), and the second piece starts at the
// first's end value, so the line never goes backwards. The horizon is fixed when the line is
// published: a caller that holds the line while the downlink thread is held up answers no more
// than the line's value at its horizon, which every later line stands at or above.
struct SteadyLine {
    bool known = false;             // false: no modem time is known, the query answers 0
    int64_t startNs = 0;            // local time at which the line starts
    int64_t startModemNs = 0;       // modem time at startNs
    int64_t slewNs = 0;             // length of the slew piece, ns of local time
    double slewRate = 1.0;          // modem ns per local ns on the slew piece
    int64_t endModemNs = 0;         // modem time at startNs + slewNs
    double rate = 1.0;              // modem ns per local ns after the slew
    int64_t horizonNs = INT64_MAX;  // local time from which the line holds
};

// The modem ns that |dt| local ns carry at |rate|: dt itself exactly, and the small part by which
// the rate differs from 1 in double, which keeps every ns however long the line has run. Never
// decreases with dt, for any rate within 1 of 1.
inline int64_t steadyAdvanceNs(int64_t dt, double rate) {
    return dt + static_cast<int64_t>(static_cast<double>(dt) * (rate - 1.0));
}

// The line's course at |nowNs|, as if it never held. A time before the line's start reads as its
// start; the course is held after 2^61 ns (73 years), which keeps every sum within 64 bits.
inline int64_t steadyCourseNs(const SteadyLine& line, int64_t nowNs) {
    constexpr int64_t kLongest = int64_t{1} << 61;
    int64_t dt = nowNs > line.startNs ? nowNs - line.startNs : 0;
    if (dt > kLongest || dt < 0) dt = kLongest;  // dt < 0: the difference overflowed
    if (dt < line.slewNs) return line.startModemNs + steadyAdvanceNs(dt, line.slewRate);
    return line.endModemNs + steadyAdvanceNs(dt - line.slewNs, line.rate);
}

// The line's modem time at |nowNs|, as a caller answers it: held from the line's horizon on.
inline int64_t steadyModemNs(const SteadyLine& line, int64_t nowNs) {
    return steadyCourseNs(line, nowNs < line.horizonNs ? nowNs : line.horizonNs);
}

// When a known line that no report replaced is due to be published again with a later horizon:
// once |extendNs| have passed since its start, and less than that is left to its horizon.
inline int64_t steadyExtensionDueNs(const SteadyLine& line, int64_t extendNs) {
    const int64_t fromHorizonNs = line.horizonNs - extendNs;
    const int64_t fromStartNs = line.startNs + extendNs;
    return fromHorizonNs > fromStartNs ? fromHorizonNs : fromStartNs;
}

// The steady timestamp at |nowNs| in microseconds: the modem's time less the playback delay, as
// the latest query answers, or 0 while no modem time is known.
inline int64_t steadyTimestampUs(const SteadyLine& line, int64_t nowNs, int64_t playbackDelayUs) {
    if (!line.known) return 0;
    const int64_t modemNs = steadyModemNs(line, nowNs);
    const int64_t modemUs = modemNs / 1000 - (modemNs % 1000 < 0 ? 1 : 0);  // floor
    return modemUs - playbackDelayUs;
}

}  // namespace Pelnora

#pragma GCC visibility pop
