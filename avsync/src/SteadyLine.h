// SPDX-License-Identifier: Apache-2.0
/*
 * The steady clock's line: what the estimator makes, the library publishes and the steady query
 * evaluates. Its type, its evaluation and the cover a reader applies while a report is on its
 * way, in one place for the writer and every reader.
 */
#pragma once

#include <stdint.h>

// The library's own: none of it is exported.
#pragma GCC visibility push(hidden)

namespace Pelnora {

// The modem's downlink time, in ns, as a function of the local monotonic time, in ns: a slew piece
// from startNs for slewNs, then the estimated rate for ever. Neither slope is negative (the slew's
// is 0 in a hold), and the second piece starts at the first's end value, so the line never goes
// backwards.
struct SteadyLine {
    bool known = false;        // false: no modem time is known, the query answers 0
    int64_t startNs = 0;       // local time at which the line starts
    int64_t startModemNs = 0;  // modem time at startNs
    int64_t slewNs = 0;        // length of the slew piece, ns of local time
    double slewRate = 1.0;     // modem ns per local ns on the slew piece
    int64_t endModemNs = 0;    // modem time at startNs + slewNs
    double rate = 1.0;         // modem ns per local ns after the slew
    double floorRate = 0.0;    // the slowest rate the next line may run at: see steadyModemNs
};

// The modem ns that |dt| local ns carry at |rate|: dt itself exactly, and the small part by which
// the rate differs from 1 in double, which keeps every ns however long the line has run. Never
// decreases with dt, for any rate within 1 of 1.
inline int64_t steadyAdvanceNs(int64_t dt, double rate) {
    return dt + static_cast<int64_t>(static_cast<double>(dt) * (rate - 1.0));
}

// The same, rounded down: never more than the exact advance, which a line's own truncation never
// falls below by 1 ns or more.
inline int64_t steadyAdvanceDownNs(int64_t dt, double rate) {
    const double part = static_cast<double>(dt) * (rate - 1.0);
    const int64_t whole = static_cast<int64_t>(part);
    return dt + (static_cast<double>(whole) > part ? whole - 1 : whole);
}

// The line's modem time at |nowNs|. A time before the line's start reads as its start; the line
// is held after 2^61 ns (73 years), which keeps every sum within 64 bits.
inline int64_t steadyModemNs(const SteadyLine& line, int64_t nowNs) {
    constexpr int64_t kLongest = int64_t{1} << 61;
    int64_t dt = nowNs > line.startNs ? nowNs - line.startNs : 0;
    if (dt > kLongest || dt < 0) dt = kLongest;  // dt < 0: the difference overflowed
    if (dt < line.slewNs) return line.startModemNs + steadyAdvanceNs(dt, line.slewRate);
    return line.endModemNs + steadyAdvanceNs(dt - line.slewNs, line.rate);
}

// A caller that holds a line while the report that replaces it is on its way answers as the
// line for kPendingNs after the report's arrival, then at most at the line's floorRate (see
// steadyModemNs with pendingSinceNs). The query loads the line, reads the clock, loads the
// report's arrival and checks that no line was published meanwhile; the arrival is stored
// before the reply's send time is read, and cleared only after the new line is published. So
// a caller that answers from the previous line either read its clock before the arrival, when
// the previous line stands no higher than the new line's start, or saw the arrival: it then
// answers as the previous line up to kPendingNs after it, which the new line covers over its
// first kPendingNs (makeLine), and from there at the floor rate, which the new line never runs
// below. A new line so covers the previous one for kPendingNs, not longer: a hold starts at
// most 1 ms above where the previous line stands.
constexpr int64_t kPendingNs = 1000 * 1000;

// The line's modem time at |nowNs| for a caller that holds it while the report that will replace it
// is on its way, since |pendingSinceNs| (0: none is). From kPendingNs after the report's arrival,
// the answer runs at the line's floorRate, the slowest the coming line may run: kSlowestRate, or 0
// (a hold) while late reports are being weighed or a step back is followed. The coming line stands
// no lower than this one over its first kPendingNs and runs at least that fast, so it never answers
// less than what was answered meanwhile, however long the reply takes.
inline int64_t steadyModemNs(const SteadyLine& line, int64_t nowNs, int64_t pendingSinceNs) {
    const int64_t modemNs = steadyModemNs(line, nowNs);
    const int64_t anchorNs = pendingSinceNs + kPendingNs;
    if (pendingSinceNs == 0 || nowNs <= anchorNs) return modemNs;
    const int64_t slowestNs =
            steadyModemNs(line, anchorNs) + steadyAdvanceDownNs(nowNs - anchorNs, line.floorRate);
    return slowestNs < modemNs ? slowestNs : modemNs;
}

// The steady timestamp at |nowNs| in microseconds: the modem's time less the playback delay, as
// the latest query answers, or 0 while no modem time is known.
inline int64_t steadyTimestampUs(const SteadyLine& line, int64_t nowNs, int64_t playbackDelayUs,
                                 int64_t pendingSinceNs = 0) {
    if (!line.known) return 0;
    const int64_t modemNs = steadyModemNs(line, nowNs, pendingSinceNs);
    const int64_t modemUs = modemNs / 1000 - (modemNs % 1000 < 0 ? 1 : 0);  // floor
    return modemUs - playbackDelayUs;
}

}  // namespace Pelnora

#pragma GCC visibility pop
