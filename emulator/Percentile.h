// SPDX-License-Identifier: Apache-2.0
/*
 * The one percentile of every figure that the simulator and the benchmarks print, and bounded
 * storage for it: a histogram of fixed relative resolution whose size does not grow with the
 * number of samples.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <memory>
#include <vector>

namespace avsync_emulator {

// Nearest rank: the p-th percentile of n samples is the one at rank ceil(p * n) (at least 1) in
// ascending order, so that at least a fraction p of the samples lie at or below it. Rank 0 when
// there are no samples.
size_t percentileRank(size_t count, double fraction);

// How many samples a percentile rests on: those at or above it.
size_t samplesAtOrAbove(size_t count, double fraction);

// The percentile of samples already sorted in ascending order; NaN when there are none.
double percentileOfSorted(const std::vector<double>& sorted, double fraction);

// Samples in microseconds, counted in buckets of whole nanoseconds: exact below 16,384 ns, and
// above that each bucket spans at most 1/8192 of its values (a 400 us sample is kept to within
// 0.03 us). Negative samples count as 0. The maximum, minimum and sum are kept exactly. At most
// 3.4 MB, allocated 64 KB at a time for the octaves that samples fall in.
class Histogram {
  public:
    void add(double us);
    void merge(const Histogram& other);

    size_t count() const { return mCount; }
    double percentile(double fraction) const;  // NaN when empty
    double max() const;                        // NaN when empty
    double min() const;                        // NaN when empty
    double mean() const;                       // NaN when empty

  private:
    static constexpr int kBits = 14;  // buckets of the exact range; half of them per octave above
    static constexpr uint64_t kExact = uint64_t{1} << kBits;
    static constexpr uint64_t kHalf = kExact / 2;
    static constexpr int kOctaves = 64 - kBits;

    uint64_t& bucket(uint64_t ns);
    // The value a bucket stands for: the middle of its span, in nanoseconds.
    static double middleNs(size_t octave, uint64_t index);

    std::unique_ptr<uint64_t[]> mExact;
    std::array<std::unique_ptr<uint64_t[]>, kOctaves> mOctaves;
    size_t mCount = 0;
    uint64_t mMaxNs = 0;
    uint64_t mMinNs = UINT64_MAX;
    double mSumUs = 0;
};

}  // namespace avsync_emulator
