// SPDX-License-Identifier: Apache-2.0
// Prints an estimator fuzzer input step by step, as the fuzzer feeds it: each step's local time
// (ms), the report's modem time against the modem's true clock, what the
// report did to the estimate, and how far the answer then stands ahead of the true clock (+) or
// behind it. Lines are extended as the fuzzer's downlink thread does.
// Usage: estimator_series_print FILE [FROM_MS [TO_MS]]
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "DLClockEstimator.h"

#include "EstimatorSeries.h"

using avsync_fuzz::SeriesStep;
using avsync_fuzz::StepKind;
using Pelnora::DLClockEstimator;
using Pelnora::steadyModemNs;

namespace {

// Keeps the line reaching past the current step: once local time reaches the due time worked out
// from the line and kExtendNs, the line is extended to kHorizonNs beyond now. An unknown line is
// left alone. main calls this before acting on each step, so the "before" figure of a report
// already includes the extension.
void extendIfDue(DLClockEstimator& estimator, int64_t nowNs) {
    const Pelnora::SteadyLine& line = estimator.line();
    if (line.known && nowNs >= Pelnora::steadyExtensionDueNs(line, DLClockEstimator::kExtendNs)) {
        estimator.extendLine(nowNs + DLClockEstimator::kHorizonNs);
    }
}

void printAhead(const DLClockEstimator& estimator, const SeriesStep& step) {
    const Pelnora::SteadyLine& line = estimator.line();
    if (!line.known) {
        printf(" unknown");
        return;
    }
    printf(" ahead %+.1f us%s", double(steadyModemNs(line, step.localNs) - step.truthNs) / 1e3,
           step.held ? " (held)" : "");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s FILE [FROM_MS [TO_MS]]\n", argv[0]);
        return 2;
    }
    FILE* file = fopen(argv[1], "rb");
    if (file == nullptr) {
        perror(argv[1]);
        return 1;
    }
    std::vector<uint8_t> data;
    // c is an int so that a 0xff byte stays distinct from EOF.
    for (int c; (c = fgetc(file)) != EOF;) data.push_back(uint8_t(c));
    fclose(file);
    // Without a bound the default lies beyond any step's time. atof gives 0 for text that is not a
    // number.
    const double fromMs = argc > 2 ? atof(argv[2]) : -1e300;
    const double toMs = argc > 3 ? atof(argv[3]) : 1e300;
    // Bytes 6 and 7 form a signed little-endian value: 0x0c, 0xfe gives -500 as the argument of
    // seriesPpm. Shorter input just prints no rate.
    if (data.size() >= 8) {
        printf("rate %lld ppm\n",
               (long long)avsync_fuzz::seriesPpm(int16_t(data[6] | data[7] << 8)));
    }

    DLClockEstimator estimator;
    const std::vector<SeriesStep> steps = avsync_fuzz::decodeSeries(data.data(), data.size());
    for (const SeriesStep& step : steps) {
        const double atMs = double(step.localNs) / 1e6;
        // The window limits printing alone: steps outside it still drive the estimator, so its
        // state at FROM_MS is that of the whole series.
        const bool shown = atMs >= fromMs && atMs <= toMs;
        extendIfDue(estimator, step.localNs);
        if (shown) printf("%12.3f ms truth %.3f us", atMs, double(step.truthNs) / 1e3);
        switch (step.kind) {
            case StepKind::kReport: {
                if (shown) {
                    printf(" before");
                    printAhead(estimator, step);
                }
                const auto update = estimator.addSample(step.modemUs, step.localNs);
                if (!shown) break;
                const DLClockEstimator::Status status = estimator.status();
                // The true time is cut to whole microseconds before the difference: a report of
                // 1200 us at 1000900 ns shows +200 us.
                printf(" | report %lld us (%+lld us)%s%s: update %d events %x step %lld ns,"
                       " %d samples, %s %.1f ppm, slew left %lld ns, after",
                       (long long)step.modemUs, (long long)(step.modemUs - step.truthNs / 1000),
                       step.wild ? " wild" : "",
                       step.steppedBackNs > 0 ? " (the clock stepped back)" : "", int(update),
                       estimator.lastEvents(), (long long)estimator.lastStepNs(), status.samples,
                       status.fitted ? "fitted" : "kept", status.ratePpm,
                       (long long)status.slewLeftNs);
                printAhead(estimator, step);
                break;
            }
            case StepKind::kQuery:
                if (shown) {
                    printf(" query");
                    printAhead(estimator, step);
                }
                break;
            case StepKind::kReset:
                estimator.reset();
                if (shown) printf(" reset");
                break;
        }
        if (shown) printf("\n");
    }
    return 0;
}
