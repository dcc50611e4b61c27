// SPDX-License-Identifier: Apache-2.0
// The modem simulator: plays the modem on the emulated devices, runs a call against the real
// libavsync.so and reports how far the library's downlink audio timestamp is from the modem's own
// clock. The simulator's output goes to stdout; the library's log goes to stderr as liblog writes
// it.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <android/log.h>
#include <nlohmann/json.hpp>

#include "EmulatedModem.h"
#include "SimOptions.h"
#include "SimOutput.h"
#include "SimReport.h"
#include "SimSession.h"

namespace {

using namespace avsync_sim;

// The emulated devices need umockdev's preload: run again under its wrapper.
int reexecUnderWrapper(int argc, char** argv) {
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (len <= 0) {
        perror("readlink /proc/self/exe");
        return kError;
    }
    self[len] = '\0';
    std::vector<char*> args{const_cast<char*>("umockdev-wrapper"), self};
    args.insert(args.end(), argv + 1, argv + argc + 1);
    execvp(args[0], args.data());
    fprintf(stderr, "%s: cannot run umockdev-wrapper: %s\n", argv[0], strerror(errno));
    return kError;
}

bool complain(const std::string& why) {
    if (!why.empty()) fprintf(stderr, "avsync_sim: %s\n", why.c_str());
    return why.empty();
}

int simulate(const Options& o) {
    // Every destination is checked before the session, not after it.
    CsvFile csv;
    PlotFile plot;
    JsonFile json;
    if (!o.csv.empty() && !complain(csv.open(o.csv))) return kError;
    if (!o.plot.empty() && !complain(plot.open(o.plot))) return kError;
    if (!o.json.empty() && !complain(json.open(o.json))) return kError;

    avsync_emulator::EmulatedModem::Options mo;
    mo.mode = o.mode;
    mo.ready = o.readyDelayS == 0;
    mo.faults = o.refuseAtS >= 0;  // the library's writes pass a switch only when refused
    avsync_emulator::EmulatedModem modem(mo);
    Session session(o, modem, &csv);
    Figures f;
    session.run(&f);

    fputs(summaryText(f).c_str(), stdout);
    bool written = true;
    if (csv.isOpen()) {
        written = complain(csv.close()) && written;
        if (written) printf("wrote %s\n", o.csv.c_str());
    }
    if (plot.isOpen()) {
        PlotInput in{&o,
                     {},
                     session.lengthS(),
                     f.limitUs.percentile(0.50),
                     f.limitUs.percentile(0.99),
                     f.oneWayUs.min()};
        int thread = 0;
        for (const auto& r : session.recorders()) {
            for (int q = 0; q < kQueries; q++) {
                if ((o.measure >> q) & 1) in.traces.push_back(PlotSeries{&r->trace[q], q, thread});
            }
            thread++;
        }
        const bool drawn = complain(plot.draw(plotScript(in)));
        if (drawn) printf("wrote %s\n", o.plot.c_str());
        written = drawn && written;
    }
    if (json.isOpen()) {
        const bool jsonWritten = complain(json.write(sessionJson(o, f).dump(2) + "\n"));
        if (jsonWritten) printf("wrote %s\n", o.json.c_str());
        written = jsonWritten && written;
    }
    const Verdict verdict = verdictOf(o, f);
    printf("\n%s\n", verdict.line.c_str());
    written = complain(outFailure()) && written;
    if (!written) return kError;
    return verdict.pass ? kPass : kFail;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    const Parsed parsed = parseOptions(argc, argv, &o);
    if (!parsed.run) {
        fputs(parsed.out.c_str(), stdout);
        fputs(parsed.err.c_str(), stderr);
        return parsed.status;
    }
    const char* preload = getenv("LD_PRELOAD");
    if (preload == nullptr || strstr(preload, "umockdev-preload") == nullptr) {
        return reexecUnderWrapper(argc, argv);
    }
    __android_log_set_minimum_priority(o.logPriority);
    bufferOut();

    struct sigaction stop = {};
    stop.sa_handler = [](int) { gInterrupted = true; };
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a gnuplot that dies early is reported, not fatal

    try {
        return simulate(o);
    } catch (const std::exception& e) {
        fprintf(stderr, "avsync_sim: %s\n", e.what());
        return kError;
    }
}
