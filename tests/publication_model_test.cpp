// SPDX-License-Identifier: Apache-2.0
// The steady line's publication through a model checker (Relacy): the protocol's own code,
// instantiated with the checker's atomics, run by a writer and two readers through the
// interleavings and the weak-memory outcomes that C++ allows, not only those of this machine.
//
// The model's clock is an atomic that only the writer moves: to 2n when it reads line n's send
// time (line n starts there), to 2n + 1 once line n is published, each with release; a reader
// loads it with acquire in the copy's window, as the steady query reads its clock, so that a
// reading that shows a time also shows what the writer did before it. Every copy a reader keeps
// must be one line, no older than the one it kept before, started at or before its clock reading
// (the clock was read after the copy), and not overtaken by a whole publication before that reading
// (the clock was read before the check): a reading of 2n + 3 or later follows line n + 1's
// publication.
//
// Line n's report arrives at 2n - 1, as the clock reads when the writer marks it, before it moves
// the clock to the line's start; the line's publication settles it. One more report arrives after
// the last line and brings none. A reader that keeps line n with a reading of 2n + 2 read its clock
// after the next report's arrival was marked: it must have that arrival (2n + 1), or it would
// answer as line n, unbounded, where line n + 1 may stand lower; only the report that brings no
// line may be settled by then. Any arrival a reader has is that of its line (not yet settled) or of
// the next report: never an older one, nor a later one, which would have come with a newer line.
#include <stdint.h>

#include <iostream>

#include <gtest/gtest.h>

#include <NumberedLines.h>
#include <SteadyPublication.h>

// Last: its macros rewrite what follows for a program under its test. This file's own code is
// the test's, so the allocation macros are taken back; its atomics are named as rl's.
#include <relacy/relacy.hpp>
#undef new
#undef delete
#undef malloc
#undef calloc
#undef realloc
#undef free

namespace avsync_test {
namespace {

using Pelnora::SteadyLine;

// rl::atomic with std::atomic's calls: each access is a point where the checker may switch
// threads, and each load may return any value that the memory order lets it see.
template <typename T>
class ModelAtomic {
  public:
    ModelAtomic(T value) : mWord(value) {}  // NOLINT: initialised as std::atomic is
    T load(rl::memory_order order) const { return mWord.load(order, $); }
    void store(T value, rl::memory_order order) { mWord.store(value, order, $); }

  private:
    rl::atomic<T> mWord;
};

struct ModelAtomics {
    template <typename T>
    using Atomic = ModelAtomic<T>;
    using MemoryOrder = rl::memory_order;
    static constexpr MemoryOrder kRelaxed = rl::mo_relaxed;
    static constexpr MemoryOrder kAcquire = rl::mo_acquire;
    static constexpr MemoryOrder kRelease = rl::mo_release;
};

constexpr int64_t kLines = 3;  // enough for a slot to be filled twice while a copy is made
constexpr int kReads = 2;      // per reader
constexpr unsigned kReaders = 2;

struct PublicationModel : rl::test_suite<PublicationModel, 1 + kReaders> {
    Pelnora::SteadyPublication<ModelAtomics> publication;
    ModelAtomic<int64_t> clock{1};  // line 0, the default, is published at 1

    void thread(unsigned index) {
        if (index == 0) {
            write();
        } else {
            readAndCheck();
        }
    }

    void write() {
        for (int64_t n = 1; n <= kLines; n++) {
            publication.arrive(2 * n - 1);       // the report's arrival, at the clock's reading
            clock.store(2 * n, rl::mo_release);  // the reply's send time: the line's start
            publication.publish(numberedLine(n));
            clock.store(2 * n + 1, rl::mo_release);
        }
        publication.arrive(2 * kLines + 1);  // a report whose reply goes out late
        clock.store(2 * kLines + 2, rl::mo_release);
        publication.settle();
    }

    void readAndCheck() {
        int64_t kept = 0;
        for (int i = 0; i < kReads; i++) {
            int64_t now = 0;
            int64_t pendingSinceNs = -1;
            const SteadyLine line = publication.read(
                    [this, &now](const SteadyLine&) { now = clock.load(rl::mo_acquire); },
                    &pendingSinceNs);
            const int64_t n = lineNumber(line);
            RL_ASSERT(n >= 0);               // one line, not two mixed
            RL_ASSERT(n >= kept);            // never an older line
            RL_ASSERT(line.startNs <= now);  // the clock read after the copy
            RL_ASSERT(now <= 2 * n + 2);     // the clock read before the check
            // The arrival of its line or of the next, or none.
            RL_ASSERT(pendingSinceNs == 0 || pendingSinceNs == 2 * n - 1 ||
                      pendingSinceNs == 2 * n + 1);
            // A reading after the line's publication no longer has the line's own arrival.
            RL_ASSERT(now < 2 * n + 1 || pendingSinceNs != 2 * n - 1);
            // A reading after the next report's arrival has that arrival, unless it was given up.
            RL_ASSERT(now < 2 * n + 2 || pendingSinceNs == 2 * n + 1 || n == kLines);
            kept = n;
        }
    }
};

// Random schedules and random choices among the values each load may return: each fault that the
// checks guard against shows within the first hundred iterations.
constexpr rl::iteration_t kIterations = 50000;

TEST(PublicationModelTest, NoScheduleNorMemoryOrderOutcomeBreaksTheProtocol) {
    rl::test_params params;
    params.search_type = rl::sched_random;
    params.iteration_count = kIterations;
    // The checker writes a failure's history here; its own buffers are no use outside it.
    params.output_stream = &std::cout;
    params.progress_stream = &std::cout;
    EXPECT_TRUE(rl::simulate<PublicationModel>(params))
            << "the checker found a failure: its history is above";
}

}  // namespace
}  // namespace avsync_test
