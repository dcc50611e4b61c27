// SPDX-License-Identifier: Apache-2.0
// The main of every benchmark binary: "--smoke" and the benchmark library's own arguments, the
// allocation counter's check, then the binary's runBenchmarks (Results.h).
#include <stdio.h>
#include <string.h>

#include <exception>

#include <benchmark/benchmark.h>

#include "AllocCounter.h"
#include "Results.h"

int main(int argc, char** argv) {
    const bool smoke = avsync_bench::takeSmokeFlag(&argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    if (!avsync_bench::countingWorks()) {
        printf("the allocation counter sees no allocations: malloc is not interposed\n");
        return 1;
    }
    const char* slash = strrchr(argv[0], '/');
    const char* name = slash != nullptr ? slash + 1 : argv[0];
    int status;
    try {
        status = avsync_bench::runBenchmarks(smoke);
    } catch (const std::exception& e) {
        fprintf(stdout, "%s: %s\n", name, e.what());
        status = 1;
    }
    benchmark::Shutdown();
    return status;
}
