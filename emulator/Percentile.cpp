// SPDX-License-Identifier: Apache-2.0
#include "Percentile.h"

#include <math.h>

#include <algorithm>

namespace avsync_emulator {

// Computes nearest-rank percentiles, from a sorted vector or from a histogram that counts samples
// in buckets. percentileRank supplies the rank to both: for 10 samples, 0.95 gives ceil(9.5), rank
// 10. Histogram::add turns a sample into whole nanoseconds and finds its counter through bucket;
// percentile walks the counters in ascending order until the rank is reached, and middleNs undoes
// the bucket mapping. Bucket arrays are allocated on first use, so a null array means no samples
// there.
size_t percentileRank(size_t count, double fraction) {
    if (count == 0) return 0;
    const double rank = ceil(fraction * static_cast<double>(count));
    if (rank < 1) return 1;
    return rank >= static_cast<double>(count) ? count : static_cast<size_t>(rank);
}

size_t samplesAtOrAbove(size_t count, double fraction) {
    // Rank 5 of 10 leaves ranks 5 to 10, which is 6 samples.
    return count == 0 ? 0 : count - percentileRank(count, fraction) + 1;
}

double percentileOfSorted(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return NAN;
    return sorted[percentileRank(sorted.size(), fraction) - 1];
}

uint64_t& Histogram::bucket(uint64_t ns) {
    if (ns < kExact) {
        if (!mExact) mExact = std::make_unique<uint64_t[]>(kExact);
        return mExact[ns];
    }
    // 20,000 ns has top 14, so shift 1 and octave 0; 20,000 >> 1 is 10,000, and less kHalf that is
    // index 1808.
    const int top = 63 - __builtin_clzll(ns);  // at least kBits
    const int shift = top - (kBits - 1);       // keeps kBits significant bits: 1 + kBits - 1
    const size_t octave = static_cast<size_t>(top - kBits);
    if (!mOctaves[octave]) mOctaves[octave] = std::make_unique<uint64_t[]>(kHalf);
    return mOctaves[octave][(ns >> shift) - kHalf];
}

double Histogram::middleNs(size_t octave, uint64_t index) {
    const int shift = static_cast<int>(octave) + 1;
    // Adds back the kHalf that bucket subtracted: octave 0, index 1808 spans 20,000 to 20,001 ns,
    // middle 20,000.5.
    const uint64_t low = (kHalf + index) << shift;
    return static_cast<double>(low) + static_cast<double>((uint64_t{1} << shift) - 1) / 2;
}

void Histogram::add(double us) {
    const double ns = us > 0 ? us * 1000.0 : 0.0;  // NaN counts as 0 too
    // The cap keeps llround's result within a signed 64-bit integer.
    const uint64_t value = ns >= 9.2e18 ? UINT64_MAX >> 1 : static_cast<uint64_t>(llround(ns));
    bucket(value)++;
    mCount++;
    mMaxNs = std::max(mMaxNs, value);
    mMinNs = std::min(mMinNs, value);
    mSumUs += static_cast<double>(value) / 1000.0;
}

void Histogram::merge(const Histogram& other) {
    if (other.mExact) {
        if (!mExact) mExact = std::make_unique<uint64_t[]>(kExact);
        for (uint64_t i = 0; i < kExact; i++) mExact[i] += other.mExact[i];
    }
    for (size_t o = 0; o < mOctaves.size(); o++) {
        if (!other.mOctaves[o]) continue;
        if (!mOctaves[o]) mOctaves[o] = std::make_unique<uint64_t[]>(kHalf);
        for (uint64_t i = 0; i < kHalf; i++) mOctaves[o][i] += other.mOctaves[o][i];
    }
    mCount += other.mCount;
    mMaxNs = std::max(mMaxNs, other.mMaxNs);
    // An empty |other| has mMinNs at UINT64_MAX and so leaves the minimum alone.
    mMinNs = std::min(mMinNs, other.mMinNs);
    mSumUs += other.mSumUs;
}

double Histogram::percentile(double fraction) const {
    const size_t rank = percentileRank(mCount, fraction);
    if (rank == 0) return NAN;
    // The top rank is the maximum itself, which is kept exactly, unlike a bucket's middle.
    if (rank == mCount) return max();
    uint64_t seen = 0;
    if (mExact) {
        for (uint64_t i = 0; i < kExact; i++) {
            seen += mExact[i];
            if (seen >= rank) return static_cast<double>(i) / 1000.0;
        }
    }
    for (size_t o = 0; o < mOctaves.size(); o++) {
        if (!mOctaves[o]) continue;
        for (uint64_t i = 0; i < kHalf; i++) {
            seen += mOctaves[o][i];
            if (seen >= rank) {
                // The middle of the bucket, but never outside the samples' own range.
                const double ns = std::clamp(middleNs(o, i), static_cast<double>(mMinNs),
                                             static_cast<double>(mMaxNs));
                // With two samples of 20 us and fraction 0.5, the middle 20,000.5 is clamped to
                // 20,000, giving 20 us.
                return ns / 1000.0;
            }
        }
    }
    return max();
}

double Histogram::max() const {
    return mCount == 0 ? NAN : static_cast<double>(mMaxNs) / 1000.0;
}

double Histogram::min() const {
    return mCount == 0 ? NAN : static_cast<double>(mMinNs) / 1000.0;
}

double Histogram::mean() const {
    return mCount == 0 ? NAN : mSumUs / static_cast<double>(mCount);
}

}  // namespace avsync_emulator
