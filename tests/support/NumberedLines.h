// SPDX-License-Identifier: Apache-2.0
/*
 * Steady lines whose every word tells the number of its publication, for the tests of the
 * publication: a copy whose words tell two numbers mixes two lines. Line 0 is the default line,
 * which the publication holds before its first publication. Line n starts at local time 2n.
 */
#pragma once

#include <stdint.h>

#include <SteadyLine.h>

namespace avsync_test {

inline Pelnora::SteadyLine numberedLine(int64_t n) {
    const double d = static_cast<double>(n);
    return Pelnora::SteadyLine{n != 0,  2 * n, n,       n,
                               1.0 + d, n,     1.0 + d, n == 0 ? INT64_MAX : 3 * n};
}

// The number that every word of |line| tells, or -1 when they do not agree.
inline int64_t lineNumber(const Pelnora::SteadyLine& line) {
    const int64_t n = line.startModemNs;
    const double d = static_cast<double>(n);
    const bool agree = line.known == (n != 0) && line.startNs == 2 * n && line.slewNs == n &&
                       line.slewRate == 1.0 + d && line.endModemNs == n && line.rate == 1.0 + d &&
                       line.horizonNs == (n == 0 ? INT64_MAX : 3 * n);
    return agree ? n : -1;
}

}  // namespace avsync_test
