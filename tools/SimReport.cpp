// SPDX-License-Identifier: Apache-2.0
#include "SimReport.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>

#include <algorithm>

namespace avsync_sim {

namespace {

using avsync_emulator::samplesAtOrAbove;

constexpr double kColumns[] = {0.50, 0.90, 0.99, 1.0};  // p50, p90, p99, max

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    const int len = vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string line(static_cast<size_t>(len > 0 ? len : 0), '\0');
    vsnprintf(line.data(), line.size() + 1, fmt, again);
    va_end(again);
    return line;
}

std::string cell(double value, int decimals) {
    return isnan(value) ? format(" %10s", "-") : format(" %10.*f", decimals, value);
}

std::string row(const char* label, const Histogram& h) {
    std::string line = format("%-36s", label);
    for (double p : kColumns) line += cell(h.percentile(p), 1);
    return line + format(" %10zu\n", h.count());
}

}  // namespace

void PlotTrace::add(double atS, double absErrorUs) {
    if (atS < 0) atS = 0;
    while (atS >= mWidthS * static_cast<double>(kBins)) {
        // Twice as wide: each pair of bins becomes one.
        for (size_t i = 0; i < kBins / 2; i++) {
            Bin merged = mBins[2 * i];
            const Bin& next = mBins[2 * i + 1];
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
        std::fill(mBins.begin() + kBins / 2, mBins.end(), Bin{});
        mWidthS *= 2;
    }
    Bin& bin = mBins[static_cast<size_t>(atS / mWidthS)];
    if (bin.count == 0) {
        bin.min = bin.max = absErrorUs;
    } else {
        bin.min = std::min(bin.min, absErrorUs);
        bin.max = std::max(bin.max, absErrorUs);
    }
    bin.count++;
    bin.sum += absErrorUs;
}

std::string headerText(const Options& o, const char* node) {
    const bool thin = o.mode == ModemMode::kThin;
    std::string text = format(
            "avsync_sim: %s modem on %s; reports every %g ms for %g s; %d query thread%s at %g/s\n",
            thin ? "thin" : "ordinary", node, o.intervalMs, o.durationS, o.threads,
            o.threads == 1 ? "" : "s", o.rateHz);
    text += format("modem clock: %.6f s at the start, %+g ppm against the host\n", o.offsetS,
                   o.ppm);
    return text;
}

std::string limitText(const char* echoNode, int echoNice, int cpu) {
    return format(
            "limit: echo on %s, same kind of node, nice %d, CPU %d with the downlink "
            "thread\n",
            echoNode, echoNice, cpu);
}

std::string summaryText(const Figures& f) {
    std::string text =
            format("\n%-36s %10s %10s %10s %10s %10s\n", "", "p50", "p90", "p99", "max", "samples");
    text += row("timestamp error |answer - truth|, us", f.errorUs);
    text += row("limit: one way + log lines, us", f.limitUs);
    std::string ratio = format("%-36s", "  error / limit");
    std::string restsOn = format("%-36s", "  samples at or above (error/limit)");
    for (double p : kColumns) {
        const double e = f.errorUs.percentile(p), l = f.limitUs.percentile(p);
        ratio += cell(l > 0 ? e / l : NAN, 2);
        restsOn += format(" %10s", format("%zu/%zu", samplesAtOrAbove(f.errorUs.count(), p),
                                          samplesAtOrAbove(f.limitUs.count(), p))
                                           .c_str());
    }
    text += ratio + "\n" + restsOn + "\n";
    text += row("  one way: report to the echo's read", f.oneWayUs);
    text += row("  log lines before the reply", f.logUs);
    text += row("reply latency, us", f.latencyUs);
    text += row("report to the reply's clock, us", f.handlingUs);
    text += "\n";
    const uint64_t answered = f.errorUs.count();
    const double mean = answered == 0 ? 0.0 : f.signedErrorSumUs / static_cast<double>(answered);
    text += format("%-36s %10.1f us (%s)\n", "mean error (answer - truth)", mean,
                   mean <= 0 ? "the answer lags the modem" : "the answer leads the modem");
    text += format("%-36s %10d\n", "reports sent", f.reports);
    if (f.resets > 0) text += format("%-36s %10d\n", "resets sent", f.resets);
    text += format("%-36s %10d\n", "replies received", f.replies);
    text += format("%-36s %10d\n", "reports lost", f.lost);
    text += format("%-36s %10llu\n", "queries", static_cast<unsigned long long>(f.queries));
    text += format("%-36s %10llu\n", "queries answered 0",
                   static_cast<unsigned long long>(f.zeros));
    text += format("%-36s %10.1f ms\n", "object destroyed in", f.destroyMs);
    if (f.sentBehind)
        text += format("%-36s %10d\n", "reports sent before the last reply", f.sentBehind);
    if (f.unasked) text += format("%-36s %10d\n", "replies to no report", f.unasked);
    if (f.outOfOrder)
        text += format("%-36s %10d\n", "replies timed outside their report", f.outOfOrder);
    if (f.otherRecords) text += format("%-36s %10d\n", "records of another type", f.otherRecords);
    return text;
}

Verdict verdictOf(const Options& o, const Figures& f) {
    std::vector<std::string> faults;
    const int sent = f.reports + f.resets;
    if (f.interrupted) faults.push_back("interrupted");
    if (f.noFirstReport) faults.push_back("no local time report at start-up");
    if (f.modemFailed) faults.push_back("the modem could not send");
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
    if (f.errorUs.count() == 0) faults.push_back("no query was answered with a time");
    const double worst = f.errorUs.count() == 0 ? 0.0 : f.errorUs.max();
    if (worst > o.boundUs) faults.push_back("the error passed the bound");
    if (faults.empty()) {
        return {true, format("PASS: %d of %d reports answered, error at most %.1f us (bound %.0f "
                             "us)",
                             f.replies, sent, worst, o.boundUs)};
    }
    std::string why;
    for (const std::string& fault : faults) why += (why.empty() ? "" : "; ") + fault;
    return {false, "FAIL: " + why +
                           format(" (%d of %d reports answered, error at most %.1f us, bound %.0f "
                                  "us)",
                                  f.replies, sent, worst, o.boundUs)};
}

}  // namespace avsync_sim
