// SPDX-License-Identifier: Apache-2.0
/*
 * The steady line as the steady query reads it: two slots and a count of publications.
 * The writer, one at a time, fills the slot that no reader of the current count uses and then
 * advances the count; a reader copies the current slot, reads the clock and checks that the count
 * has not moved, or else copies again. A reader so never waits for the writer and never writes:
 * it repeats its few loads only when a whole new line was published meanwhile.
 * Every word is an atomic, so a copy that a publication overtakes is a stale value, not a race.
 *
 * Each line carries its horizon, from which it holds, and each line published stands at or above
 * the one before, held at its horizon, from its own start on. So whatever line a caller copies,
 * and however long the writer is held up between its clock readings and its stores, no answer is
 * below one returned before it (tests/publication_model_test.cpp checks the orders C++ allows).
 *
 * The protocol is written over its atomics: the library instantiates it with std::atomic, and a
 * model checker with its own atomics, which explore the orders that C++ allows.
 */
#pragma once

#include <stdint.h>

#include <atomic>

#include "SteadyLine.h"

// The library's own: none of it is exported.
#pragma GCC visibility push(hidden)

namespace Pelnora {

// The atomics of the library: what the publication is made of on the device.
struct StdAtomics {
    template <typename T>
    using Atomic = std::atomic<T>;
    using MemoryOrder = std::memory_order;
    static constexpr MemoryOrder kRelaxed = std::memory_order_relaxed;
    static constexpr MemoryOrder kAcquire = std::memory_order_acquire;
    static constexpr MemoryOrder kRelease = std::memory_order_release;
};

// A line's fields as words of their own, each stored and loaded with the order its user asks for.
template <typename Atomics>
struct SteadySlotWords {
    using MemoryOrder = typename Atomics::MemoryOrder;
    template <typename T>
    using Atomic = typename Atomics::template Atomic<T>;

    Atomic<bool> known{false};
    Atomic<int64_t> startNs{0};
    Atomic<int64_t> startModemNs{0};
    Atomic<int64_t> slewNs{0};
    Atomic<double> slewRate{1.0};
    Atomic<int64_t> endModemNs{0};
    Atomic<double> rate{1.0};
    Atomic<int64_t> horizonNs{INT64_MAX};

    void store(const SteadyLine& line, MemoryOrder order) {
        known.store(line.known, order);
        startNs.store(line.startNs, order);
        startModemNs.store(line.startModemNs, order);
        slewNs.store(line.slewNs, order);
        slewRate.store(line.slewRate, order);
        endModemNs.store(line.endModemNs, order);
        rate.store(line.rate, order);
        horizonNs.store(line.horizonNs, order);
    }

    SteadyLine load(MemoryOrder order) const {
        return SteadyLine{known.load(order),  startNs.load(order),  startModemNs.load(order),
                          slewNs.load(order), slewRate.load(order), endModemNs.load(order),
                          rate.load(order),   horizonNs.load(order)};
    }
};

// The slots' words are stored with release and loaded with acquire: a reader that loads any word
// of a new line also sees the count that retired the slot before, and loads the count again after.
// On the devices' processors these are plain stores and loads, or nearly. Each slot and the count
// have cache lines of their own: the writer's other data never shares a line with them, and a
// publication invalidates only the lines it writes.
template <typename Atomics>
class SteadyPublication {
  public:
    // The writer's, one at a time (the caller's lock): |line| replaces the current one. It must
    // stand at or above the current line, held at its horizon, from its start on.
    void publish(const SteadyLine& line) {
        // The writer's own count: nothing to pair with.
        const uint32_t count = mPublications.load(Atomics::kRelaxed);
        // Release: pairs with the copy's acquire loads in read(), so that a reader that loads a
        // word of this line also sees the count stored by the publication before, which retired
        // the slot.
        mSlots[(count + 1) & 1].words.store(line, Atomics::kRelease);
        // Release: pairs with read()'s first acquire load of the count, which so sees this line's
        // words, and with its second, which so sees that the line was overtaken.
        mPublications.store(count + 1, Atomics::kRelease);
    }

    // The writer's, one at a time: the current line as published, or the default (unknown) line.
    SteadyLine current() const {
        // The writer's own words: nothing to pair with.
        const uint32_t count = mPublications.load(Atomics::kRelaxed);
        return mSlots[count & 1].words.load(Atomics::kRelaxed);
    }

    // The writer's, one at a time: publishes the current line again with its horizon moved to
    // |horizonNs|, when that is later and a line is known. The same line held later stands at or
    // above itself everywhere. Returns whether it published.
    bool extend(int64_t horizonNs) {
        SteadyLine line = current();
        if (!line.known || horizonNs <= line.horizonNs) return false;
        line.horizonNs = horizonNs;
        publish(line);
        return true;
    }

    // The reader's: copies the current line, calls |inWindow| with the copy (the clock reading),
    // and returns the copy once no line was published meanwhile, or else copies again. |inWindow|
    // may be called more than once.
    template <typename InWindow>
    SteadyLine read(InWindow&& inWindow) const {
        for (;;) {
            // Acquire: pairs with publish()'s release store of the count: the slot's words of
            // this count are seen.
            const uint32_t count = mPublications.load(Atomics::kAcquire);
            // Acquire: pairs with publish()'s release stores of the words: a word of a later line
            // brings the count that retired this slot into view of the check below.
            const SteadyLine line = mSlots[count & 1].words.load(Atomics::kAcquire);
            inWindow(line);
            // Acquire, as the first load: pairs with publish()'s release store of the count; the
            // acquire loads before it keep it after the copy.
            if (mPublications.load(Atomics::kAcquire) != count) continue;  // overtaken
            return line;
        }
    }

    // Whether the current line is known, with no check against a publication meanwhile: for a
    // glance that only tells one state or the other.
    bool known() const {
        // Acquire: pairs with publish()'s release store of the count.
        const uint32_t count = mPublications.load(Atomics::kAcquire);
        return mSlots[count & 1].words.known.load(Atomics::kRelaxed);
    }

  private:
    struct alignas(64) Slot {
        SteadySlotWords<Atomics> words;
    };
    struct alignas(64) Count {
        typename Atomics::template Atomic<uint32_t> word{0};
        uint32_t load(typename Atomics::MemoryOrder order) const { return word.load(order); }
        void store(uint32_t value, typename Atomics::MemoryOrder order) {
            word.store(value, order);
        }
    };
    Slot mSlots[2];
    Count mPublications;
};

}  // namespace Pelnora

#pragma GCC visibility pop
