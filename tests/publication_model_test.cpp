// SPDX-License-Identifier: Apache-2.0
// The steady line's publication through a model checker (Relacy): the protocol's own code,
// instantiated with the checker's atomics, run by a writer and two readers through the
// interleavings and the weak-memory outcomes that C++ allows, not only those of this machine.
//
// The model's clock is a counter that each reading advances, a step of its own: the checker may
// stop the writer between any reading and what it does with it. The writer handles reports as the
// downlink thread does: the arrival's reading, the reply's reading (the new line's start), the new
// line's publication, then a reading and the line's extension. The first report's line is a hold
// (a step back followed), the next ones run again. The readers answer as the steady query does,
// and hand their answers over to each other. No answer may be below one returned before it, the
// reader's own or one handed over, and each answer is a published line's at the reader's reading.
//
// The publication before horizons, with the arrival of the report on its way stored after the
// arrival's reading, is kept as a variant that the checker must reject: a reader between that
// reading and its store answers the old line in full, a reader after it holds the old line lower.
#include <stdint.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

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
using Pelnora::steadyModemNs;

// rl::atomic with std::atomic's calls: each access is a point where the checker may switch
// threads, and each load may return any value that the memory order lets it see.
template <typename T>
class ModelAtomic {
  public:
    ModelAtomic(T value) : mWord(value) {}  // NOLINT: initialised as std::atomic is
    T load(rl::memory_order order) const { return mWord.load(order, $); }
    void store(T value, rl::memory_order order) { mWord.store(value, order, $); }
    T fetchAdd(T value, rl::memory_order order) { return mWord.fetch_add(value, order, $); }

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

enum class Protocol { kHorizon, kPendingArrival };

constexpr int kReports = 3;
constexpr int kReads = 3;  // per reader
constexpr unsigned kReaders = 2;
constexpr int64_t kHorizon = 4;  // clock readings a line runs before it holds, unless extended
constexpr int64_t kPending = 1;  // the earlier protocol's cover after a report's arrival
constexpr int64_t kFirstTick = 10;

// A line at |startNs| from |modemNs| at |rate| (1: running, 0: a hold), held from |horizonNs|.
SteadyLine lineAt(int64_t startNs, int64_t modemNs, double rate, int64_t horizonNs) {
    return SteadyLine{true, startNs, modemNs, 0, rate, modemNs, rate, horizonNs};
}

bool sameLine(const SteadyLine& a, const SteadyLine& b) {
    return a.known == b.known && a.startNs == b.startNs && a.startModemNs == b.startModemNs &&
           a.slewNs == b.slewNs && a.slewRate == b.slewRate && a.endModemNs == b.endModemNs &&
           a.rate == b.rate && a.horizonNs == b.horizonNs;
}

template <Protocol kProtocol>
struct PublicationModel : rl::test_suite<PublicationModel<kProtocol>, 1 + kReaders> {
    Pelnora::SteadyPublication<ModelAtomics> publication;
    ModelAtomic<int64_t> clock{kFirstTick};
    ModelAtomic<int64_t> pendingSince{0};  // the earlier protocol's arrival on its way, 0: none
    ModelAtomic<int64_t> handedOver{0};    // the newest answer a reader handed to the others
    // Every line published, in order: the writer adds one before it publishes it. The checker
    // runs its threads by turns, so the readers may look them up.
    SteadyLine published[1 + 2 * kReports];
    int publications = 0;

    void before() {
        publications = 0;
        publishLine(lineAt(kFirstTick, 1000, 1.0,
                           kProtocol == Protocol::kHorizon ? kFirstTick + kHorizon : INT64_MAX));
    }

    void thread(unsigned index) {
        if (index == 0) {
            write();
        } else {
            readAndCheck();
        }
    }

    int64_t readClock() { return clock.fetchAdd(1, rl::mo_seq_cst) + 1; }

    void publishLine(const SteadyLine& line) {
        published[publications++] = line;
        publication.publish(line);
    }

    // The next line from |startNs| at |rate|, at or above |previous| held at its horizon.
    static SteadyLine plan(const SteadyLine& previous, int64_t startNs, double rate) {
        const int64_t horizonNs = std::max(startNs + kHorizon, previous.horizonNs);
        SteadyLine line =
                lineAt(startNs, Pelnora::steadyCourseNs(previous, startNs), rate, horizonNs);
        const int64_t untilNs = std::max(startNs, previous.horizonNs);
        const int64_t gap =
                std::max(steadyModemNs(previous, startNs) - steadyModemNs(line, startNs),
                         steadyModemNs(previous, untilNs) - steadyModemNs(line, untilNs));
        if (gap > 0) line.startModemNs = line.endModemNs = line.startModemNs + gap;
        return line;
    }

    // The earlier plan: the line covers the previous one over kPending from its start, and a
    // reader that holds the previous one meanwhile holds it from kPending after the arrival.
    static SteadyLine planPending(const SteadyLine& previous, int64_t startNs, double rate) {
        SteadyLine line = lineAt(startNs, steadyModemNs(previous, startNs), rate, INT64_MAX);
        const int64_t gap = steadyModemNs(previous, startNs + kPending) -
                            steadyModemNs(line, startNs + kPending);
        if (gap > 0) line.startModemNs = line.endModemNs = line.startModemNs + gap;
        return line;
    }

    void write() {
        SteadyLine current = published[0];
        for (int n = 1; n <= kReports; n++) {
            const double rate = n == 1 ? 0.0 : 1.0;  // a hold first, then running again
            const int64_t arrivalNs = readClock();
            if (kProtocol == Protocol::kPendingArrival) {
                pendingSince.store(arrivalNs, rl::mo_release);
                current = planPending(current, readClock(), rate);
                publishLine(current);
                pendingSince.store(0, rl::mo_release);
                continue;
            }
            current = plan(current, readClock(), rate);
            publishLine(current);
            const int64_t nowNs = readClock();
            if (current.horizonNs - nowNs < kHorizon / 2) {
                current.horizonNs = nowNs + kHorizon;
                published[publications++] = current;
                RL_ASSERT(publication.extend(current.horizonNs));
            }
        }
    }

    // The steady query's answer, and the line it came from.
    int64_t answer(SteadyLine* from) {
        int64_t nowNs = 0;
        int64_t sinceNs = 0;
        *from = publication.read([this, &nowNs, &sinceNs](const SteadyLine&) {
            nowNs = readClock();
            if (kProtocol == Protocol::kPendingArrival) {
                sinceNs = pendingSince.load(rl::mo_acquire);
            }
        });
        const int64_t full = steadyModemNs(*from, nowNs);
        if (sinceNs == 0 || nowNs <= sinceNs + kPending) return full;
        return std::min(full, steadyModemNs(*from, sinceNs + kPending));  // held meanwhile
    }

    void readAndCheck() {
        int64_t own = 0;
        for (int i = 0; i < kReads; i++) {
            const int64_t handed = handedOver.load(rl::mo_acquire);
            SteadyLine line;
            const int64_t answerNs = answer(&line);
            bool whole = false;
            for (int k = 0; k < publications; k++) whole = whole || sameLine(line, published[k]);
            RL_ASSERT(whole);               // a published line, not two mixed
            RL_ASSERT(answerNs >= own);     // never below the reader's own answer before
            RL_ASSERT(answerNs >= handed);  // nor below one handed over
            own = answerNs;
            handedOver.store(answerNs, rl::mo_release);
        }
    }
};

// Random schedules and random choices among the values each load may return: the earlier
// protocol's failure shows within the first few thousand iterations.
constexpr rl::iteration_t kIterations = 50000;

template <Protocol kProtocol>
bool simulate(std::ostream* output) {
    rl::test_params params;
    params.search_type = rl::sched_random;
    params.iteration_count = kIterations;
    // The checker writes a failure's history here; its own buffers are no use outside it.
    params.output_stream = output;
    params.progress_stream = output;
    return rl::simulate<PublicationModel<kProtocol>>(params);
}

TEST(PublicationModelTest, NoScheduleNorMemoryOrderOutcomeSendsTheAnswerBack) {
    EXPECT_TRUE(simulate<Protocol::kHorizon>(&std::cout))
            << "the checker found a failure: its history is above";
}

// The model is able to catch the fault: the writer stopped between the arrival's reading and
// its store.
// its store. The checker's history goes to a file: a string stream would allocate inside it.
TEST(PublicationModelTest, ThePendingArrivalProtocolIsRejected) {
    const std::string path = testing::TempDir() + "pending_arrival_history.txt";
    bool passed;
    {
        std::ofstream history(path);
        passed = simulate<Protocol::kPendingArrival>(&history);
    }
    std::ifstream history(path);
    const std::string text{std::istreambuf_iterator<char>(history),
                           std::istreambuf_iterator<char>()};
    std::remove(path.c_str());
    EXPECT_FALSE(passed) << "the checker found no failure of the protocol with the pending arrival";
    // An answer below an earlier one, not a mixed copy.
    EXPECT_NE(text.find("answerNs >= "), std::string::npos) << text;
}

}  // namespace
}  // namespace avsync_test
