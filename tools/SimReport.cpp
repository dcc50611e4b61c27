// SPDX-License-Identifier: Apache-2.0
#include "SimReport.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>

namespace avsync_sim {

namespace {

using avsync_emulator::samplesAtOrAbove;

// Plans when a session's events happen, collects what the query threads measured and turns it into
// a text summary, a JSON object and a pass or fail verdict. scheduleOf fixes the event times once
// the first tick is known, and SettleTrace later cuts the session into stretches at those times.
// The threads share BackwardWatch through atomics, while the other collectors take no lock here
// and are joined afterwards by their merge methods. summaryText and summaryJson then read the same
// Figures with the same rounding, and verdictOf judges them against the bound in the options.
constexpr double kColumns[] = {0.50, 0.90, 0.99, 1.0};  // p50, p90, p99, max

// The attribute lets the compiler check each call's arguments against its format string, which a
// plain variadic function would not get. It has to sit on a declaration, so the definition follows
// separately.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // The first vsnprintf only measures the length and uses up args, so the second, which writes
    // the text, needs its own copy of the list.
    va_list again;
    va_copy(again, args);
    const int len = vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    // A negative length, which is how vsnprintf reports an error, becomes an empty string. The
    // size passed below is one more than the string's, because vsnprintf also writes the
    // terminating null, which lands on the string's own terminator.
    std::string line(static_cast<size_t>(len > 0 ? len : 0), '\0');
    vsnprintf(line.data(), line.size() + 1, fmt, again);
    va_end(again);
    return line;
}

// NaN stands for "no figure" throughout the report and prints as "-". Both forms take a space and
// ten characters, so the columns stay aligned with the headings of summaryText.
std::string cell(double value, int decimals) {
    return isnan(value) ? format(" %10s", "-") : format(" %10.*f", decimals, value);
}

std::string row(const char* label, const Histogram& h) {
    std::string line = format("%-40s", label);
    for (double p : kColumns) line += cell(h.percentile(p), 1);
    return line + format(" %10zu\n", h.count());
}

}  // namespace

// Keeps a whole session in a fixed number of bins, whatever its length: when a sample falls past
// the last bin, the bins double in width until it fits. A sample from before time zero counts in
// the first bin.
void PlotTrace::add(double atS, double absErrorUs) {
    if (atS < 0) atS = 0;
    while (atS >= mWidthS * static_cast<double>(kBins)) {
        // Twice as wide: each pair of bins becomes one.
        for (size_t i = 0; i < kBins / 2; i++) {
            // Merging in place is sound because bin i is written only after bins 2i and 2i + 1
            // were read, and later rounds read only higher ones. With bins 0.1 s wide, bins 4 and
            // 5 become bin 2, which at 0.2 s still covers 0.4 to 0.6 s. The pairs cover every bin
            // only while kBins is even.
            Bin merged = mBins[2 * i];
            const Bin& next = mBins[2 * i + 1];
            // An empty bin's min and max are no measurements, so an empty side is left out of the
            // merge instead of being compared.
            if (merged.count == 0) {
                merged = next;
            } else if (next.count > 0) {
                merged.count += next.count;
                merged.min = std::min(merged.min, next.min);
                merged.max = std::max(merged.max, next.max);
                merged.sum += next.sum;
            }
            mBins[i] = merged;
        }
        // The upper half has been folded into the lower one. Left in place, its samples would be
        // counted a second time, at later times than they were taken.
        std::fill(mBins.begin() + kBins / 2, mBins.end(), Bin{});
        mWidthS *= 2;
    }
    Bin& bin = mBins[static_cast<size_t>(atS / mWidthS)];
    // The first sample sets both ends; comparing it with the initial values of an empty bin could
    // leave a minimum that was never measured.
    if (bin.count == 0) {
        bin.min = bin.max = absErrorUs;
    } else {
        bin.min = std::min(bin.min, absErrorUs);
        bin.max = std::max(bin.max, absErrorUs);
    }
    bin.count++;
    bin.sum += absErrorUs;
}

// Turns the options, given in seconds and milliseconds from the first tick, into absolute
// nanoseconds on the clock of firstNs. Gap, resets, steps and wild records are rounded up to a
// tick, while stalls and the late host keep their exact times. The gap is worked out first because
// the reset and the first report move out of it.
Schedule scheduleOf(const Options& o, int64_t firstNs) {
    Schedule s;
    s.firstNs = firstNs;
    // At least 1 ns, since tickFrom divides by the interval and a tiny or zero option would
    // otherwise make it zero.
    s.intervalNs = std::max<int64_t>(1, static_cast<int64_t>(o.intervalMs * 1e6));
    s.endNs = firstNs + static_cast<int64_t>(o.durationS * 1e9);
    // The first tick at or after |fromNs| past the first one, as the modem loop meets it.
    const auto tickFrom = [&s](int64_t fromNs) {
        // Rounds up to a whole number of intervals. With an interval of 10 ms, 25 ms gives k = 3
        // and the tick at 30 ms, and exactly 30 ms gives 3 as well. A tick at or past endNs is
        // kNever, because the session's end is exclusive.
        const int64_t k = (fromNs + s.intervalNs - 1) / s.intervalNs;
        const int64_t tick = s.firstNs + k * s.intervalNs;
        return tick < s.endNs ? tick : Schedule::kNever;
    };
    const auto ns = [](double seconds) { return static_cast<int64_t>(seconds * 1e9); };
    if (o.gapAtS >= 0) {
        const int64_t from = ns(o.gapAtS), to = from + ns(o.gapForS);
        s.gapStartNs = tickFrom(from);
        s.gapEndNs = tickFrom(to);
        // The gap excludes its end, so a first tick at or after it means that no report is held
        // back. With ticks every 10 ms, a gap from 21 ms for 5 ms finds its first tick at 30 ms,
        // past the end at 26 ms, and is dropped.
        if (s.gapStartNs == Schedule::kNever || s.gapStartNs >= s.firstNs + to) {
            s.gapStartNs = s.gapEndNs = Schedule::kNever;  // no tick falls in it
        }
        if (s.gapStartNs != Schedule::kNever && s.gapEndNs == Schedule::kNever) {
            s.gapEndNs = s.endNs;  // the gap lasts to the end
        }
    }
    // An event due on a tick inside the gap is moved to the first tick after it. When the gap
    // lasts to the end that is endNs itself, so the callers still have to check the result against
    // endNs.
    const auto afterGap = [&s](int64_t tick) {
        return tick != Schedule::kNever && s.inGap(tick) ? s.gapEndNs : tick;
    };
    if (o.resetAtS >= 0) s.resetNs = afterGap(tickFrom(ns(o.resetAtS)));
    // Catches a reset that the gap pushed to the very end of the session, where no tick is left to
    // send it.
    if (s.resetNs >= s.endNs) s.resetNs = Schedule::kNever;
    int64_t first = afterGap(s.firstNs);
    // The tick of the reset does not count as the first report, which moves one interval on. With
    // a reset at 0 s and an interval of 10 ms, the reset is at firstNs and the first report 10 ms
    // later.
    if (first == s.resetNs) first += s.intervalNs;
    s.firstReportNs = first < s.endNs ? first : Schedule::kNever;
    for (double at : o.stepAtS) {
        // A step past the end is stored as kNever and not skipped, so that stepNs keeps the
        // positions of stepAtS and settleEvents can number the steps as the options list them.
        // Unlike the reset, a step is not moved out of the gap.
        s.stepNs.push_back(tickFrom(ns(at)));
        // The steps may be given in any order, so the last one is found by comparing times and not
        // by taking the end of the list.
        if (s.stepNs.back() != Schedule::kNever &&
            (s.lastStepNs == Schedule::kNever || s.stepNs.back() > s.lastStepNs)) {
            s.lastStepNs = s.stepNs.back();
        }
    }
    // A stall needs both its time and its length, so the loop ends with the shorter list. A stall
    // at 1.5 s for 250 ms runs from firstNs + 1,500,000,000 to 250,000,000 ns after that.
    for (size_t i = 0; i < o.stallAtS.size() && i < o.stallForMs.size(); i++) {
        const int64_t start = firstNs + ns(o.stallAtS[i]);
        s.stalls.push_back(Schedule::Stall{start, start + ns(o.stallForMs[i] / 1000)});
        const int64_t end = s.stalls.back().endNs;
        if (s.lastStallEndNs == Schedule::kNever || end > s.lastStallEndNs) s.lastStallEndNs = end;
    }
    if (o.lateAtS >= 0) {
        s.lateStartNs = firstNs + ns(o.lateAtS);
        s.lateEndNs = s.lateStartNs + ns(o.lateForS);
        s.lateFromMs = o.lateMs.first;
        s.lateToMs = o.lateMs.second;
    }
    if (o.wildEveryS > 0) {
        s.wildEveryNs = ns(o.wildEveryS);
        // The first wild record comes one full period after the first tick, rounded up to a tick,
        // and not at the start.
        s.wildNs = tickFrom(s.wildEveryNs);
    }
    return s;
}

// How late the host is at this tick, falling or rising in a straight line from lateFromMs to
// lateToMs. Going from 20 to 5 ms, a tick halfway through gives 20 - 15 * 0.5 = 12.5 ms, or
// 12,500,000 ns. The range test also ensures that the length divided by is above zero, since a
// tick can only lie in a range that is not empty.
int64_t Schedule::lateShareNs(int64_t tickNs) const {
    if (!late() || tickNs < lateStartNs || tickNs >= lateEndNs) return 0;
    const double part = static_cast<double>(tickNs - lateStartNs) /
                        static_cast<double>(lateEndNs - lateStartNs);
    return llround((lateFromMs + (lateToMs - lateFromMs) * part) * 1e6);
}

// The moments after which the error has to settle anew, in time order, which SettleTrace needs
// because it ends each stretch where the next event starts.
std::vector<Schedule::Event> Schedule::settleEvents() const {
    std::vector<Event> events = {{firstReportNs, "the first report"}, {resetNs, "the reset"}};
    for (size_t i = 0; i < stepNs.size(); i++) {
        // A step's number is its position in the options, given before the events that never
        // happen are removed. If the first of two steps is past the end, the other is still called
        // "the clock step 2".
        events.push_back({stepNs[i], stepNs.size() == 1
                                             ? std::string("the clock step")
                                             : "the clock step " + std::to_string(i + 1)});
    }
    events.erase(std::remove_if(events.begin(), events.end(),
                                [](const Event& e) { return e.atNs == kNever; }),
                 events.end());
    // Stable, so that events on the same tick keep the order first report, reset, steps, and every
    // thread that builds its stretches from this schedule gets the same list.
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.atNs < b.atNs; });
    return events;
}

// Call this right before the query and hand the mark to after(). It holds the largest answer
// published before the query began, so a smaller answer is a true step back and not just two
// overlapping queries finishing out of order.
BackwardWatch::Mark BackwardWatch::before(int query) const {
    const int epoch = mEpoch.load(std::memory_order_acquire);
    const int settled = mSettled.load(std::memory_order_acquire);
    // While an event is in flight, the answers are held against those from before it.
    return Mark{mLargest[query][slot(settled)].load(std::memory_order_acquire), epoch,
                settled == epoch};
}

// Judges an answer against the mark taken before it. With 5000 in the mark, an answer of 4990 is a
// step back by 10 us: kBackward in quiet times, kExpected if an event was in flight at any point
// of the query.
BackwardWatch::Seen BackwardWatch::after(int query, const Mark& mark, long answer) {
    Seen seen;
    seen.epoch = mark.epoch;
    // The mark alone is not enough, since an event may have been sent while the query ran. Both
    // counters must still stand at the mark's epoch for the answer to count as quiet.
    seen.quiet = mark.settled && mEpoch.load(std::memory_order_acquire) == mark.epoch &&
                 mSettled.load(std::memory_order_acquire) == mark.epoch;
    // An answer of 0 is no time. Compared with the mark it would look like a huge step back.
    if (answer == 0) return seen;
    if (answer < mark.seen) {
        seen.step = seen.quiet ? Step::kBackward : Step::kExpected;
        seen.byUs = static_cast<double>(mark.seen - answer);
    }
    // An answer given around an event may belong to the timeline before or after it. Publishing it
    // could raise the largest value of an epoch too far and make later, correct answers look like
    // steps back.
    if (!seen.quiet) return seen;
    std::atomic<long>& largest = mLargest[query][slot(mark.epoch)];
    long was = largest.load(std::memory_order_relaxed);
    // Raises the shared maximum without a lock. A failed exchange reloads was with the value
    // another thread stored, and the loop ends once that value is at least this answer.
    while (answer > was && !largest.compare_exchange_weak(was, answer, std::memory_order_acq_rel)) {
    }
    return seen;
}

// Call this from the modem thread when it sends an event that may move the clock, and give the
// number returned to eventSettled. Until then before() reports the watch as not settled, and steps
// back count as expected.
int BackwardWatch::eventSent() {
    // Only the modem thread starts epochs: the new one's slot is cleared before it is seen.
    const int epoch = mEpoch.load(std::memory_order_relaxed) + 1;
    for (auto& largest : mLargest) largest[slot(epoch)].store(0, std::memory_order_relaxed);
    // The release pairs with the acquire loads of the query threads: a thread that sees the new
    // epoch also sees its slot cleared. Stored the other way round, a thread could compare with a
    // maximum left from an earlier epoch.
    mEpoch.store(epoch, std::memory_order_release);
    return epoch;
}

// Only ever raises the settled epoch. If it stands at 3, a late call for 2 changes nothing, so
// calls may arrive out of order.
void BackwardWatch::eventSettled(int epoch) {
    int was = mSettled.load(std::memory_order_relaxed);
    while (epoch > was && !mSettled.compare_exchange_weak(was, epoch, std::memory_order_acq_rel)) {
    }
}

// Compares how far the answers and the truth advanced over successive spans of at least kSpanNs,
// and keeps the deviation of the largest size with its sign. Each finished span starts the next
// one, so the spans do not overlap.
void RateWatch::add(int64_t atNs, long answer, double truthUs, int epoch) {
    // The span starts over after an event, whose jump is not a rate, and when the truth has not
    // advanced, which also keeps the divisor below above zero.
    if (!mHas || epoch != mEpoch || truthUs <= mTruthUs) {
        mHas = true;
        mAtNs = atNs, mAnswer = answer, mTruthUs = truthUs, mEpoch = epoch;
        return;
    }
    if (atNs - mAtNs < kSpanNs) return;
    const double truthAdvance = truthUs - mTruthUs;
    // If the truth advances by 100,000 us and the answer by 100,005 us, this is 5 / 100,000 * 1e6
    // = 50 ppm. Positive means that the answers run fast.
    const double ppm = (static_cast<double>(answer - mAnswer) - truthAdvance) / truthAdvance * 1e6;
    if (fabs(ppm) > fabs(mLargestPpm)) mLargestPpm = ppm;
    mSpans++;
    mAtNs = atNs, mAnswer = answer, mTruthUs = truthUs;
}

// Joins only the results. A span that either side has begun but not finished is not carried over,
// since samples of two threads do not form one span.
void RateWatch::merge(const RateWatch& other) {
    if (fabs(other.mLargestPpm) > fabs(mLargestPpm)) mLargestPpm = other.mLargestPpm;
    mSpans += other.mSpans;
}

// Sorts an error into the stretch it falls in: into a time slice, for when the error settled, and
// into the final part, for where it ended up. The stretches are built on the first sample, because
// the schedule is not known before the first tick.
void SettleTrace::add(const Schedule& schedule, int64_t atNs, double absErrorUs) {
    if (mStretches.empty()) {
        const std::vector<Schedule::Event> events = schedule.settleEvents();
        for (size_t i = 0; i < events.size(); i++) {
            const int64_t start = events[i].atNs;
            const int64_t end = i + 1 < events.size() ? events[i + 1].atNs : schedule.endNs;
            // The final part is the last second of a stretch, or its second half when the stretch
            // is shorter than 2 s. A stretch of 1.2 s has a final part of 600 ms.
            const int64_t last = std::min<int64_t>(1000000000, (end - start) / 2);
            mStretches.push_back(Stretch{start, end, end - last, events[i].what,
                                         std::vector<Slice>(kSlices), Histogram()});
        }
    }
    for (Stretch& s : mStretches) {
        if (atNs < s.startNs || atNs >= s.endNs) continue;
        const uint64_t index = static_cast<uint64_t>(atNs - s.startNs) / kSliceNs;
        // The slices cover only the start of a long stretch. A later sample has no slice but still
        // counts in the final part below.
        if (index < kSlices) {
            Slice& slice = s.slices[index];
            slice.count++;
            slice.sum += absErrorUs;
        }
        if (atNs >= s.finalNs) s.final.add(absErrorUs);
        return;
    }
}

// Both sides must come from the same schedule, because stretches are matched by position and not
// by name or time. A side without samples has no stretches yet and takes over the other's whole
// list.
void SettleTrace::merge(const SettleTrace& other) {
    if (mStretches.empty()) {
        for (const Stretch& s : other.mStretches) {
            mStretches.push_back(
                    Stretch{s.startNs, s.endNs, s.finalNs, s.what, s.slices, Histogram()});
            mStretches.back().final.merge(s.final);
        }
        return;
    }
    for (size_t i = 0; i < mStretches.size() && i < other.mStretches.size(); i++) {
        Stretch& to = mStretches[i];
        const Stretch& from = other.mStretches[i];
        for (size_t k = 0; k < kSlices; k++) {
            to.slices[k].count += from.slices[k].count;
            to.slices[k].sum += from.slices[k].sum;
        }
        to.final.merge(from.final);
    }
}

// For each stretch, the settle time is the end of the last slice whose mean error is above the
// bound. With slices of 10 ms, if slice 7 is the last one above, the time is 80 ms; if none is
// above, it is 0. An error that dips below the bound and comes back is therefore not taken as
// settled.
std::vector<SettleTrace::Settled> SettleTrace::settleTimes(double boundUs) const {
    std::vector<Settled> out;
    for (const Stretch& s : mStretches) {
        Settled r{s.what, false, false, 0, s.final.percentile(0.5)};
        int64_t lastAboveEndNs = 0, lastEndNs = 0;
        for (size_t k = 0; k < kSlices; k++) {
            const Slice& slice = s.slices[k];
            // A slice without samples says nothing about the error, and its mean would be a
            // division by zero.
            if (slice.count == 0) continue;
            lastEndNs = static_cast<int64_t>(k + 1) * kSliceNs;
            if (slice.sum / static_cast<double>(slice.count) > boundUs) lastAboveEndNs = lastEndNs;
        }
        r.any = lastEndNs > 0 && s.final.count() > 0;
        r.ms = static_cast<double>(lastAboveEndNs) / 1e6;
        // Within the bound before the final part, and still there in it.
        r.settled = r.any && lastAboveEndNs < lastEndNs &&
                    s.startNs + lastAboveEndNs <= s.finalNs && r.finalP50Us <= boundUs;
        out.push_back(r);
    }
    return out;
}

// The number after the first "restarts: " in the health report, or -1 when the label or the number
// is missing. The summaries show a negative count as "-" or null, so that "unknown" is not
// mistaken for 0.
long restartsInReport(const std::string& report) {
    const size_t at = report.find("restarts: ");
    if (at == std::string::npos) return -1;
    char* end = nullptr;
    const char* digits = report.c_str() + at + strlen("restarts: ");
    const long n = strtol(digits, &end, 10);
    return end == digits ? -1 : n;
}

double rateInReport(const std::string& report) {
    const size_t at = report.find("rate: ");
    if (at == std::string::npos) return NAN;
    char* end = nullptr;
    const char* digits = report.c_str() + at + strlen("rate: ");
    const double ppm = strtod(digits, &end);
    // The unit has to follow directly, so "rate: -1.25 ppm" gives -1.25, while a number followed
    // by anything else gives NaN and not a figure in the wrong unit.
    return end == digits || strncmp(end, " ppm", 4) != 0 ? NAN : ppm;
}

// Adds another set of figures for the same query to this one. The signed sum and the error
// histogram have to be merged together, since the mean error is the one divided by the other's
// count.
void QueryFigures::merge(const QueryFigures& o) {
    errorUs.merge(o.errorUs);
    signedErrorSumUs += o.signedErrorSumUs;
    queries += o.queries;
    zeros += o.zeros;
    wide += o.wide;
    backward += o.backward;
    expected += o.expected;
    largestBackwardUs = std::max(largestBackwardUs, o.largestBackwardUs);
    rate.merge(o.rate);
    // Only one error is kept for the gap's end, the one taken latest in time, whichever thread saw
    // it. INT64_MIN marks a thread that has none, so it loses to any real time.
    if (o.gapEndAtNs > gapEndAtNs) {
        gapEndAtNs = o.gapEndAtNs;
        gapEndErrorUs = o.gapEndErrorUs;
    }
    settle.merge(o.settle);
    afterStallUs.merge(o.afterStallUs);
    afterStepUs.merge(o.afterStepUs);
    afterLastStallUs.merge(o.afterLastStallUs);
    afterLateUs.merge(o.afterLateUs);
    afterLateAheadUs = std::max(afterLateAheadUs, o.afterLateAheadUs);
    largestAheadUs = std::max(largestAheadUs, o.largestAheadUs);
}

// Describes the session from its options alone, before there are any results. Optional features
// get a line only when they are switched on, with a negative start time or a zero period meaning
// off.
std::string headerText(const Options& o, const char* node) {
    const bool thin = o.mode == ModemMode::kThin;
    std::string text = format(
            "avsync_sim: %s modem on %s; reports every %g ms for %g s; %d query thread%s at %g/s\n",
            thin ? "thin" : "ordinary", node, o.intervalMs, o.durationS, o.threads,
            o.threads == 1 ? "" : "s", o.rateHz);
    text += format("modem clock: %.6f s at the start, %+g ppm against the host\n", o.offsetS,
                   o.ppm);
    std::string queries;
    for (int q = 0; q < kQueries; q++) {
        // measure is a bit mask with one bit a query: a value of 3 selects queries 0 and 1, and
        // their names are joined by " and ".
        if ((o.measure >> q) & 1)
            queries += (queries.empty() ? "" : " and ") + std::string(queryName(q));
    }
    text += "queries: " + queries + "; truth at the middle of a bracket of two clock reads, " +
            format("left out when wider than %.0f us\n", static_cast<double>(kBracketNs) / 1000);
    if (o.jitterUs > 0) {
        text += format("modem jitter: a random 0 to %g us between the clock and each report\n",
                       o.jitterUs);
    }
    if (o.gapAtS >= 0) {
        text += format("gap: no report from %g s after the first one, for %g s\n", o.gapAtS,
                       o.gapForS);
    }
    for (size_t i = 0; i < o.stepAtS.size() && i < o.stepUs.size(); i++) {
        text += format("clock step: %+.0f us at %g s after the first report\n", o.stepUs[i],
                       o.stepAtS[i]);
    }
    if (o.fraction == FractionScale::kPerMicrosecond) {
        text += "report fraction: 4294 units per us, as the latest query reads it\n";
    } else {
        text += "report fraction: the nominal unit, 2^-32 s\n";
    }
    if (o.resetEveryS > 0)
        text += format("resets: every %g s after the first report\n", o.resetEveryS);
    for (size_t i = 0; i < o.stallAtS.size() && i < o.stallForMs.size(); i++) {
        text +=
                format("stall: the host holds g_lockAVsync for %g ms at %g s after the first "
                       "report\n",
                       o.stallForMs[i], o.stallAtS[i]);
    }
    if (o.lateAtS >= 0) {
        text +=
                format("late host: from %g s after the first report for %g s, each report late by "
                       "%g ms falling to %g ms, plus 0 to 1 ms\n",
                       o.lateAtS, o.lateForS, o.lateMs.first, o.lateMs.second);
    }
    if (o.wildEveryS > 0) {
        // Indexed by the numeric value of o.wild, so the texts must stay in the order of that
        // enum, and a new kind needs its own entry here.
        const char* kinds[] = {"its fraction 0xFFFFFFFF", "its second field 1000 s ahead",
                               "its fraction 0xFFFFFFFF and its second field 1000 s ahead in turn"};
        text += format("wild records: one every %g s after its report, %s\n", o.wildEveryS,
                       kinds[static_cast<int>(o.wild)]);
    }
    text += format("seed: %d\n", o.seed);
    if (o.dumpEveryS > 0) {
        text += format("health report: every %g s into a pipe the host drains\n", o.dumpEveryS);
    }
    if (o.load > 0) {
        text += format("host load: %d busy thread%s at normal priority\n", o.load,
                       o.load == 1 ? "" : "s");
    }
    return text;
}

std::string limitText(const char* echoNode, int echoNice, int cpu) {
    return format(
            "limit: echo on %s, same kind of node, nice %d, CPU %d with the downlink "
            "thread\n",
            echoNode, echoNice, cpu);
}

namespace {

// A row of the side-by-side block: one cell a query, "-" for one not measured.
template <typename Cell>
std::string pair(const Figures& f, const char* label, Cell cell) {
    // The cell function is called only for a measured query. The string it returns is a temporary
    // that lives until the end of the whole statement, so its c_str() is still valid while format
    // runs.
    std::string line = format("%-40s", label);
    for (int q = 0; q < kQueries; q++) {
        line += format(" %10s", f.measured(q) ? cell(f.query[q]).c_str() : "-");
    }
    return line + "\n";
}

std::string count(uint64_t n) {
    return format("%llu", static_cast<unsigned long long>(n));
}

std::string sideBySide(const Figures& f) {
    // The headings are written as latest, then steady, while pair() fills the cells in ascending
    // query number, so the two constants must keep that order for a figure to stand under its own
    // name.
    std::string text = format("\n%-40s %10s %10s\n", "", queryName(kLatest), queryName(kSteady));
    text += pair(f, "mean error (answer - truth), us", [](const QueryFigures& q) {
        return q.errorUs.count() == 0
                       ? std::string("-")
                       : format("%.1f",
                                q.signedErrorSumUs / static_cast<double>(q.errorUs.count()));
    });
    text += pair(f, "backward steps seen by any thread",
                 [](const QueryFigures& q) { return count(q.backward); });
    // The rows print "-" where there is nothing to measure, so that a figure of 0 always means a
    // measured 0. Rows about stalls, steps, a gap or a late host appear only when the session had
    // them.
    text += pair(f, "  largest backward step, us", [](const QueryFigures& q) {
        return q.backward == 0 ? std::string("-") : format("%.0f", q.largestBackwardUs);
    });
    text += pair(f, "  expected at a reset/restart",
                 [](const QueryFigures& q) { return count(q.expected); });
    text += pair(f, "largest rate deviation over 100 ms, ppm", [](const QueryFigures& q) {
        return q.rate.spans() == 0 ? std::string("-") : format("%+.1f", q.rate.largestPpm());
    });
    if (f.stalls) {
        text += pair(f, "p99 error, the second after a stall, us", [](const QueryFigures& q) {
            return q.afterStallUs.count() == 0 ? std::string("-")
                                               : format("%.1f", q.afterStallUs.percentile(0.99));
        });
    }
    text += pair(f, "largest ahead (answer - truth), us", [](const QueryFigures& q) {
        return q.errorUs.count() == 0 ? std::string("-") : format("%+.1f", q.largestAheadUs);
    });
    if (f.stalls) {
        text += pair(f, "max error from 1 s after the last stall", [](const QueryFigures& q) {
            return q.afterLastStallUs.count() == 0 ? std::string("-")
                                                   : format("%.1f", q.afterLastStallUs.max());
        });
    }
    if (f.late) {
        text += pair(f, "max error from 5 s after the late host", [](const QueryFigures& q) {
            return q.afterLateUs.count() == 0 ? std::string("-")
                                              : format("%.1f", q.afterLateUs.max());
        });
        text += pair(f, "  largest ahead there, us", [](const QueryFigures& q) {
            return q.afterLateUs.count() == 0 ? std::string("-")
                                              : format("%+.1f", q.afterLateAheadUs);
        });
    }
    if (f.steps) {
        text += pair(f, "max error from 1 s after the last step", [](const QueryFigures& q) {
            return q.afterStepUs.count() == 0 ? std::string("-")
                                              : format("%.1f", q.afterStepUs.max());
        });
    }
    if (f.gap) {
        text += pair(f, "error at the gap's end, us", [](const QueryFigures& q) {
            return q.gapEndAtNs == INT64_MIN ? std::string("-") : format("%.1f", q.gapEndErrorUs);
        });
    }
    // The settle times, one row an event, as both queries saw it.
    const int first = f.measured(kLatest) ? kLatest : kSteady;
    // The row labels come from the first measured query. The cells then look up the same position
    // in each query's own list, which matches because the stretches come from one schedule.
    const std::vector<SettleTrace::Settled> events = f.query[first].settle.settleTimes(f.settleUs);
    for (size_t e = 0; e < events.size(); e++) {
        const std::string label = format("settle after %s, ms", events[e].what.c_str());
        text += pair(f, label.c_str(), [e, &f](const QueryFigures& q) {
            const std::vector<SettleTrace::Settled> times = q.settle.settleTimes(f.settleUs);
            // A query that had no samples may have a shorter list than the labels, hence the check
            // of the index before its use. "-" means no samples to judge, and "never" means
            // samples that did not settle.
            if (e >= times.size() || !times[e].any) return std::string("-");
            return times[e].settled ? format("%.0f", times[e].ms) : std::string("never");
        });
    }
    text += pair(f, "queries", [](const QueryFigures& q) { return count(q.queries); });
    text += pair(f, "queries answered 0", [](const QueryFigures& q) { return count(q.zeros); });
    const std::string wide =
            format("left out: bracket over %.0f us", static_cast<double>(kBracketNs) / 1000);
    text += pair(f, wide.c_str(), [](const QueryFigures& q) { return count(q.wide); });
    return text;
}

}  // namespace

// The tables for a person to read. summaryJson gives the same figures under fixed keys, so a row
// added or changed here usually needs its counterpart there.
std::string summaryText(const Figures& f) {
    std::string text =
            format("\n%-40s %10s %10s %10s %10s %10s\n", "", "p50", "p90", "p99", "max", "samples");
    for (int q = 0; q < kQueries; q++) {
        if (!f.measured(q)) continue;
        const std::string label = format("%s query error |answer - truth|, us", queryName(q));
        text += row(label.c_str(), f.query[q].errorUs);
    }
    text += row("limit: one way + log lines, us", f.limitUs);
    for (int q = 0; q < kQueries; q++) {
        if (!f.measured(q)) continue;
        const Histogram& errorUs = f.query[q].errorUs;
        std::string ratio = format("%-40s", format("  %s error / limit", queryName(q)).c_str());
        std::string restsOn =
                format("%-40s", format("  samples at or above (%s/limit)", queryName(q)).c_str());
        for (double p : kColumns) {
            const double e = errorUs.percentile(p), l = f.limitUs.percentile(p);
            // Compares the two distributions at the same percentile, not sample by sample: an
            // error p99 of 300 us against a limit p99 of 200 us gives 1.50. Without a limit above
            // zero, NaN included, the ratio is NaN and prints as "-".
            ratio += cell(l > 0 ? e / l : NAN, 2);
            // Shows how many samples of the error and of the limit each ratio rests on, so that a
            // ratio resting on a handful of outliers can be told from a solid one.
            restsOn += format(" %10s", format("%zu/%zu", samplesAtOrAbove(errorUs.count(), p),
                                              samplesAtOrAbove(f.limitUs.count(), p))
                                               .c_str());
        }
        text += ratio + "\n" + restsOn + "\n";
    }
    text += row("  one way: report to the echo's read", f.oneWayUs);
    text += row("  log lines before the reply", f.logUs);
    // The steady query answers from the fastest reports: their one way is its limit.
    const double fastest = f.oneWayUs.min();
    text += format("%-40s%s\n", "fastest one way: the steady limit, us", cell(fastest, 1).c_str());
    if (f.measured(kSteady)) {
        // The median is used here because the fastest one way is a single smallest value and has
        // no percentiles to compare with.
        const double ratio = fastest > 0 ? f.query[kSteady].errorUs.percentile(0.5) / fastest : NAN;
        text += format("%-40s%s\n", "  steady p50 / fastest one way", cell(ratio, 2).c_str());
    }
    if (f.stallMs.count() > 0) {
        text += format("%-40s %10zu, the longest %.1f ms\n", "lock held by the host (stalls)",
                       f.stallMs.count(), f.stallMs.max());
    }
    text += row("reply latency, us", f.latencyUs);
    text += row("report to the reply's clock, us", f.handlingUs);
    text += sideBySide(f);
    text += "\n";
    text += format("%-40s %10d\n", "reports sent", f.reports);
    if (f.resets > 0) text += format("%-40s %10d\n", "resets sent", f.resets);
    text += format("%-40s %10d\n", "replies received", f.replies);
    if (f.late) text += format("%-40s %10d\n", "reports late (host catching up)", f.lateReports);
    if (f.wilds > 0) text += format("%-40s %10d\n", "wild records sent", f.wilds);
    text += format(
            "%-40s %10s\n", "steady clock restarts (health report)",
            f.steadyRestarts < 0 ? "-" : count(static_cast<uint64_t>(f.steadyRestarts)).c_str());
    text += format("%-40s %10s\n", "steady clock rate (health report), ppm",
                   std::isnan(f.steadyRatePpm) ? "-" : format("%+.3f", f.steadyRatePpm).c_str());
    if (f.dumping) {
        text += format("%-40s %10d\n", "health reports written", f.dumps);
        text += format("%-40s %10.1f ms\n", "  the slowest", f.slowestDumpMs);
    }
    text += format("%-40s %10d\n", "reports lost", f.lost);
    text += format("%-40s %10.1f ms\n", "object destroyed in", f.destroyMs);
    // This and the three counts after it are printed only when they are not zero, as each is a
    // sign of trouble and a normal session shows none of them.
    if (f.sentBehind)
        text += format("%-40s %10d\n", "reports sent before the last reply", f.sentBehind);
    if (f.unasked) text += format("%-40s %10d\n", "replies to no report", f.unasked);
    if (f.outOfOrder)
        text += format("%-40s %10d\n", "replies timed outside their report", f.outOfOrder);
    if (f.otherRecords) text += format("%-40s %10d\n", "records of another type", f.otherRecords);
    return text;
}

namespace {

using Json = nlohmann::ordered_json;

// A figure as the text shows it: |value| to |decimals| places, null for the text's "-".
Json shown(double value, int decimals) {
    if (isnan(value)) return nullptr;
    // Rounds by printing and reading back, so the JSON holds exactly the figure of the text:
    // 12.345 to one decimal is 12.3 in both. NaN has no form in JSON and becomes null above.
    return strtod(format("%.*f", decimals, value).c_str(), nullptr);
}

// Must match kColumns in length and order, since both are read with the same index.
const char* const kColumnNames[] = {"p50", "p90", "p99", "max"};

// A row of the table: "<name>_p50_<unit>" to "<name>_max_<unit>" and "<name>_samples".
void spread(Json* out, const std::string& name, const Histogram& h) {
    for (size_t c = 0; c < std::size(kColumns); c++) {
        (*out)[name + "_" + kColumnNames[c] + "_us"] = shown(h.percentile(kColumns[c]), 1);
    }
    (*out)[name + "_samples"] = h.count();
}

}  // namespace

// Builds the keys in the order they are written, which ordered_json keeps. A query that was not
// measured has no keys of its own, while a figure that a measured query lacks is present as null,
// so a reader can tell the two apart.
Json summaryJson(const Figures& f) {
    Json out = Json::object();
    for (int q = 0; q < kQueries; q++) {
        if (f.measured(q)) spread(&out, queryName(q), f.query[q].errorUs);
    }
    spread(&out, "limit", f.limitUs);
    for (int q = 0; q < kQueries; q++) {
        if (!f.measured(q)) continue;
        const Histogram& errorUs = f.query[q].errorUs;
        for (size_t c = 0; c < std::size(kColumns); c++) {
            const double e = errorUs.percentile(kColumns[c]), l = f.limitUs.percentile(kColumns[c]);
            out[std::string(queryName(q)) + "_over_limit_" + kColumnNames[c]] =
                    shown(l > 0 ? e / l : NAN, 2);
        }
        for (size_t c = 0; c < std::size(kColumns); c++) {
            out[std::string(queryName(q)) + "_samples_at_or_above_" + kColumnNames[c]] =
                    samplesAtOrAbove(errorUs.count(), kColumns[c]);
        }
    }
    // Outside the loop over the queries, because the limit's counts do not depend on a query and
    // are written once, even though the text repeats them in each query's row.
    for (size_t c = 0; c < std::size(kColumns); c++) {
        out[std::string("limit_samples_at_or_above_") + kColumnNames[c]] =
                samplesAtOrAbove(f.limitUs.count(), kColumns[c]);
    }
    spread(&out, "one_way", f.oneWayUs);
    spread(&out, "log_lines", f.logUs);
    const double fastest = f.oneWayUs.min();
    out["fastest_one_way_us"] = shown(fastest, 1);
    if (f.measured(kSteady)) {
        out["steady_p50_over_fastest_one_way"] =
                shown(fastest > 0 ? f.query[kSteady].errorUs.percentile(0.5) / fastest : NAN, 2);
    }
    out["stalls"] = f.stallMs.count();
    // A default Json is null, which is used here and below for a figure without samples.
    out["longest_stall_ms"] = f.stallMs.count() > 0 ? shown(f.stallMs.max(), 1) : Json();
    spread(&out, "reply_latency", f.latencyUs);
    spread(&out, "report_to_reply_clock", f.handlingUs);

    // The side-by-side block, a key for each query's cell.
    const int first = f.measured(kLatest) ? kLatest : kSteady;
    const std::vector<SettleTrace::Settled> events = f.query[first].settle.settleTimes(f.settleUs);
    for (int q = 0; q < kQueries; q++) {
        if (!f.measured(q)) continue;
        const QueryFigures& g = f.query[q];
        const std::string name = queryName(q);
        out[name + "_mean_error_us"] =
                g.errorUs.count() == 0
                        ? Json()
                        : shown(g.signedErrorSumUs / static_cast<double>(g.errorUs.count()), 1);
        out[name + "_backward_steps"] = g.backward;
        out[name + "_largest_backward_step_us"] =
                g.backward == 0 ? Json() : shown(g.largestBackwardUs, 0);
        out[name + "_expected_backward_steps"] = g.expected;
        out[name + "_largest_rate_deviation_ppm"] =
                g.rate.spans() == 0 ? Json() : shown(g.rate.largestPpm(), 1);
        out[name + "_after_stall_p99_us"] = f.stalls && g.afterStallUs.count() > 0
                                                    ? shown(g.afterStallUs.percentile(0.99), 1)
                                                    : Json();
        out[name + "_largest_ahead_us"] =
                g.errorUs.count() > 0 ? shown(g.largestAheadUs, 1) : Json();
        out[name + "_after_last_stall_max_us"] = f.stalls && g.afterLastStallUs.count() > 0
                                                         ? shown(g.afterLastStallUs.max(), 1)
                                                         : Json();
        out[name + "_after_late_max_us"] =
                f.late && g.afterLateUs.count() > 0 ? shown(g.afterLateUs.max(), 1) : Json();
        out[name + "_after_late_largest_ahead_us"] =
                f.late && g.afterLateUs.count() > 0 ? shown(g.afterLateAheadUs, 1) : Json();
        out[name + "_after_last_step_max_us"] =
                f.steps && g.afterStepUs.count() > 0 ? shown(g.afterStepUs.max(), 1) : Json();
        out[name + "_gap_end_error_us"] =
                f.gap && g.gapEndAtNs != INT64_MIN ? shown(g.gapEndErrorUs, 1) : Json();
        // One entry an event of the text's rows: "settled_ms" null when it never settled or had
        // no samples ("never" and "-" in the text).
        const std::vector<SettleTrace::Settled> times = g.settle.settleTimes(f.settleUs);
        // Created as an array so that a session without events gives an empty list and not null.
        Json settle = Json::array();
        for (size_t e = 0; e < events.size(); e++) {
            // A null pointer stands for a query with fewer stretches than the first one. any is
            // tested before each use of t, so the pointer is never followed when it is null.
            const SettleTrace::Settled* t = e < times.size() ? &times[e] : nullptr;
            const bool any = t != nullptr && t->any;
            settle.push_back({{"after", events[e].what},
                              {"samples", any},
                              {"settled", any && t->settled},
                              {"settled_ms", any && t->settled ? shown(t->ms, 0) : Json()}});
        }
        out[name + "_settle"] = settle;
        out[name + "_queries"] = g.queries;
        out[name + "_queries_answered_0"] = g.zeros;
        out[name + "_left_out_wide_bracket"] = g.wide;
    }
    out["wide_bracket_over_us"] = shown(static_cast<double>(kBracketNs) / 1000, 0);

    out["reports_sent"] = f.reports;
    out["resets_sent"] = f.resets;
    out["replies_received"] = f.replies;
    out["steady_clock_restarts"] = f.steadyRestarts < 0 ? Json() : Json(f.steadyRestarts);
    out["steady_clock_rate_ppm"] = shown(f.steadyRatePpm, 3);
    out["late_reports"] = f.lateReports;
    out["wild_records_sent"] = f.wilds;
    out["seed"] = f.seed;
    out["health_reports_written"] = f.dumping ? Json(f.dumps) : Json();
    out["slowest_health_report_ms"] = f.dumping ? shown(f.slowestDumpMs, 1) : Json();
    out["reports_lost"] = f.lost;
    out["object_destroyed_ms"] = shown(f.destroyMs, 1);
    out["reports_sent_before_the_last_reply"] = f.sentBehind;
    out["replies_to_no_report"] = f.unasked;
    out["replies_timed_outside_their_report"] = f.outOfOrder;
    out["records_of_another_type"] = f.otherRecords;
    out["echo_nice"] = f.echoNice;
    return out;
}

Json sessionJson(const Options& o, const Figures& f) {
    // Worked out once, so that "pass" and "verdict" come from the same judgement.
    const Verdict verdict = verdictOf(o, f);
    // The format's version: raised when a key is renamed or removed or changes its meaning or
    // unit (tools/avsync_sim.schema.json describes each).
    return Json{{"format_version", kJsonFormatVersion},
                {"version", projectVersion()},
                {"options", optionsJson(o)},
                {"summary", summaryJson(f)},
                {"pass", verdict.pass},
                {"verdict", verdict.line}};
}

// Collects every fault instead of stopping at the first, so the FAIL line names all of them. The
// session passes only if the list stays empty; an interrupted one therefore fails even when all
// its errors are within the bound.
Verdict verdictOf(const Options& o, const Figures& f) {
    std::vector<std::string> faults;
    // Resets are answered like reports, so both count as expected replies.
    const int sent = f.reports + f.resets;
    if (f.interrupted) faults.push_back("interrupted");
    if (f.noFirstReport) faults.push_back("no local time report at start-up");
    if (f.modemFailed) faults.push_back("the modem could not send");
    // Either sign is enough: a report counted as lost, or fewer replies than messages sent.
    if (f.lost > 0 || f.replies < sent) {
        std::string why = "not every report was answered";
        // A backlog on the emulated channel tears records: say so, with what the channel took.
        if (f.sentBehind > 0) {
            why +=
                    format(" (%d reports went out before the last was answered: the channel took "
                           "up to %.0f us a reply against an interval of %g ms)",
                           f.sentBehind, f.latencyUs.max(), o.intervalMs);
        }
        faults.push_back(why);
    }
    if (f.unasked || f.outOfOrder || f.otherRecords) faults.push_back("the replies do not match");
    double worst = 0;
    bool over = false;
    for (int q = 0; q < kQueries; q++) {
        if (!f.measured(q)) continue;
        const QueryFigures& figures = f.query[q];
        // A measured query without a single error sample is a fault of its own. Otherwise a
        // session that measured nothing would pass with a largest error of 0.
        if (figures.errorUs.count() == 0) {
            faults.push_back(format("no %s query was answered with a time", queryName(q)));
            continue;
        }
        worst = std::max(worst, figures.errorUs.max());
        // An error exactly at the bound still passes. The flag is shared by the queries, so the
        // fault is named once even if both are over, and worst holds the larger of them.
        over = over || figures.errorUs.max() > o.boundUs;
    }
    if (over) faults.push_back("the error passed the bound");
    // The steady clock promises never to go back between resets and restarts.
    if (f.measured(kSteady) && f.query[kSteady].backward > 0) {
        faults.push_back(format("the steady query went back %llu times, by up to %.0f us",
                                static_cast<unsigned long long>(f.query[kSteady].backward),
                                f.query[kSteady].largestBackwardUs));
    }
    if (faults.empty()) {
        return {true, format("PASS: %d of %d reports answered, error at most %.1f us (bound %.0f "
                             "us)",
                             f.replies, sent, worst, o.boundUs)};
    }
    std::string why;
    // Two faults read "interrupted; the error passed the bound", with the counts and the largest
    // error after them in the same form as in the PASS line.
    for (const std::string& fault : faults) why += (why.empty() ? "" : "; ") + fault;
    return {false, "FAIL: " + why +
                           format(" (%d of %d reports answered, error at most %.1f us, bound %.0f "
                                  "us)",
                                  f.replies, sent, worst, o.boundUs)};
}

}  // namespace avsync_sim
