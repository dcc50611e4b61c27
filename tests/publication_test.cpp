// SPDX-License-Identifier: Apache-2.0
// The steady line's publication under load, with the library's atomics: one writer publishes lines
// as fast as it can while readers copy them, each copy with a clock reading in its window as the
// steady query makes it. No copy may mix two lines, and no reader may see an older line after a
// newer one. Bounded in time, so that it also runs under ThreadSanitizer.
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <NumberedLines.h>
#include <SteadyPublication.h>

namespace avsync_test {
namespace {

using Pelnora::SteadyLine;
using Publication = Pelnora::SteadyPublication<Pelnora::StdAtomics>;

constexpr int kReaders = 3;
constexpr auto kRunTime = std::chrono::milliseconds(200);

struct ReaderResult {
    int64_t reads = 0;
    int64_t lastLine = 0;
    int64_t mixedCopies = 0;  // copies whose words tell two lines
    int64_t backwards = 0;    // lines older than one seen before
    SteadyLine firstBad;
};

void readUntilDone(const Publication& publication, const std::atomic<bool>& done,
                   ReaderResult* result) {
    while (!done.load(std::memory_order_relaxed)) {
        const SteadyLine line = publication.read([](const SteadyLine&) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);  // as long a window as the query's
        });
        result->reads++;
        const int64_t n = lineNumber(line);
        if (n < 0 || n < result->lastLine) {
            (n < 0 ? result->mixedCopies : result->backwards)++;
            if (result->mixedCopies + result->backwards == 1) result->firstBad = line;
            continue;
        }
        result->lastLine = n;
    }
}

TEST(PublicationTest, ReadersNeverSeeTwoLinesMixedNorAnOlderLine) {
    Publication publication;
    std::atomic<bool> done{false};
    std::atomic<int> started{0};
    std::vector<ReaderResult> results(kReaders);
    std::vector<std::thread> readers;
    for (ReaderResult& result : results) {
        readers.emplace_back([&publication, &done, &started, &result] {
            started++;
            readUntilDone(publication, done, &result);
        });
    }
    while (started.load() < kReaders) std::this_thread::yield();

    int64_t published = 0;
    const auto end = std::chrono::steady_clock::now() + kRunTime;
    while (std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < 64; i++) publication.publish(numberedLine(++published));
    }
    done = true;
    for (std::thread& reader : readers) reader.join();

    for (int i = 0; i < kReaders; i++) {
        const ReaderResult& r = results[i];
        SCOPED_TRACE(testing::Message() << "reader " << i << ": " << r.reads << " reads");
        EXPECT_EQ(r.mixedCopies, 0)
                << "first bad copy: start " << r.firstBad.startNs << ", modem start "
                << r.firstBad.startModemNs << ", rate " << r.firstBad.rate;
        EXPECT_EQ(r.backwards, 0);
        EXPECT_LE(r.lastLine, published);
        EXPECT_GT(r.reads, 0);
    }
}

}  // namespace
}  // namespace avsync_test
