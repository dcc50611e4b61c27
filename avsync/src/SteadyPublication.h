// SPDX-License-Identifier: Apache-2.0
/*
 * The steady line as the steady query reads it: two slots and a count of publications.
 * The downlink thread, the one writer, fills the slot that no reader of the current count uses and
 * then advances the count; a reader copies the current slot, reads the clock and checks that the
 * count has not moved, or else copies again. A reader so never waits for the writer: it repeats
 * its few loads only when a whole new line was published meanwhile, at most once per report.
 * Every word is an atomic, so a copy that a publication overtakes is a stale value, not a race.
 *
 * Beside the line, the arrival of the report whose line is on its way (0: none is): a reader that
 * holds the current line while a new one is coming answers no more than the new line will (see
 * steadyModemNs with pendingSinceNs), and it must see the arrival whenever its clock reading shows
 * that the writer went on from it.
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
    Atomic<double> floorRate{0.0};

    void store(const SteadyLine& line, MemoryOrder order) {
        known.store(line.known, order);
        startNs.store(line.startNs, order);
        startModemNs.store(line.startModemNs, order);
        slewNs.store(line.slewNs, order);
        slewRate.store(line.slewRate, order);
        endModemNs.store(line.endModemNs, order);
        rate.store(line.rate, order);
        floorRate.store(line.floorRate, order);
    }

    SteadyLine load(MemoryOrder order) const {
        return SteadyLine{known.load(order),  startNs.load(order),  startModemNs.load(order),
                          slewNs.load(order), slewRate.load(order), endModemNs.load(order),
                          rate.load(order),   floorRate.load(order)};
    }
};

// The slots' words are stored with release and loaded with acquire: a reader that loads any word
// of a new line also sees the count that retired the slot before, and loads the count again after.
// On the devices' processors these are plain stores and loads, or nearly.
template <typename Atomics>
class SteadyPublication {
  public:
    // The writer's, one thread at a time, as publish() and settle(): a report arrived at
    // |arrivalNs| (a clock reading, never 0), before the time that its line starts from is read.
    // The line's publication settles it; settle() does for a report that brings no line.
    void arrive(int64_t arrivalNs) {
        // Release: pairs with read()'s acquire load of the arrival, so that a reader that sees it
        // also sees the count of the line published before, and so never applies it to an older
        // line than that.
        mPendingSinceNs.store(arrivalNs, Atomics::kRelease);
    }

    // The writer's: one thread at a time. Settles the arrival: this line is the one on its way.
    void publish(const SteadyLine& line) {
        // The writer's own count: nothing to pair with.
        const uint32_t count = mPublications.load(Atomics::kRelaxed);
        // Release: pairs with the copy's acquire loads in read(), so that a reader that loads a
        // word of this line also sees the count stored by the publication before, which retired
        // the slot.
        mSlots[(count + 1) & 1].store(line, Atomics::kRelease);
        // Release: pairs with read()'s first acquire load of the count, which so sees this line's
        // words, and with its second, which so sees that the line was overtaken.
        mPublications.store(count + 1, Atomics::kRelease);
        // Release, after the count: pairs with read()'s acquire load of the arrival, so that a
        // reader that no longer sees the arrival sees this line's count, and copies again.
        mPendingSinceNs.store(0, Atomics::kRelease);
    }

    // The writer's, for an arrived report that brings no line (its reply dropped or late, or the
    // clock stopped): none is on its way.
    void settle() {
        // Release: pairs with read()'s acquire load of the arrival, as publish()'s clear does, so
        // that a reader that sees this clear also sees every line published before it.
        mPendingSinceNs.store(0, Atomics::kRelease);
    }

    // The reader's: copies the current line, calls |inWindow| with the copy (the clock reading,
    // and any load that must be of the same moment), loads the arrival, and returns the copy once
    // no line was published meanwhile, or else copies again; the arrival of that copy's window
    // goes to |pendingSinceNs|, if given. |inWindow| may be called more than once.
    template <typename InWindow>
    SteadyLine read(InWindow&& inWindow, int64_t* pendingSinceNs = nullptr) const {
        for (;;) {
            // Acquire: pairs with publish()'s release store of the count: the slot's words of
            // this count are seen.
            const uint32_t count = mPublications.load(Atomics::kAcquire);
            // Acquire: pairs with publish()'s release stores of the words: a word of a later line
            // brings the count that retired this slot into view of the check below.
            const SteadyLine line = mSlots[count & 1].load(Atomics::kAcquire);
            inWindow(line);
            // Acquire, after the clock reading: pairs with the release stores of arrive(), of
            // publish() and of settle(). A clock reading that shows the writer went on from an
            // arrival brings the arrival into view, so this load sees it, or a clear that follows
            // it, and with that clear the count of any line published meanwhile, which the check
            // below then sees.
            const int64_t arrivalNs = mPendingSinceNs.load(Atomics::kAcquire);
            // Acquire, as the first load: pairs with publish()'s release store of the count. What
            // it must see comes through the loads before it: a word of a later line, or a clock
            // reading after a publication, or a cleared arrival, brings that publication's count
            // into view here.
            if (mPublications.load(Atomics::kAcquire) != count) continue;  // overtaken
            if (pendingSinceNs != nullptr) *pendingSinceNs = arrivalNs;
            return line;
        }
    }

    // Whether the current line is known, with no check against a publication meanwhile: for a
    // glance that only tells one state or the other.
    bool known() const {
        // Acquire: pairs with publish()'s release store of the count.
        const uint32_t count = mPublications.load(Atomics::kAcquire);
        return mSlots[count & 1].known.load(Atomics::kRelaxed);
    }

  private:
    SteadySlotWords<Atomics> mSlots[2];
    typename Atomics::template Atomic<uint32_t> mPublications{0};
    typename Atomics::template Atomic<int64_t> mPendingSinceNs{0};
};

}  // namespace Pelnora

#pragma GCC visibility pop
