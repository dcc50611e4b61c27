// SPDX-License-Identifier: Apache-2.0
/*
 * The simulator's command line: one table row per option (its name, the field it sets, the range
 * it takes, the option it depends on and its help), parsed by the strict parser of OptionTable.h.
 * Parsing prints nothing itself, so that it can be checked on its own.
 */
#pragma once

#include <string>
#include <vector>

#include <android/log.h>
#include <nlohmann/json_fwd.hpp>

#include "EmulatedModem.h"
#include "ModemContract.h"
#include "OptionTable.h"

namespace avsync_sim {

using avsync_emulator::FractionScale;
using avsync_emulator::ModemMode;
using avsync_tools::kError;
using avsync_tools::kFail;
using avsync_tools::kPass;
using avsync_tools::kUsage;
using avsync_tools::NumberPair;
using avsync_tools::Parsed;

// A wild record among the good reports: its fraction saturated (up to a second ahead), or its
// second field 1000 s ahead, or each in turn (the fraction first).
enum class Wild { kFraction, kSeconds, kBoth };

// The queries a session measures: the latest query answers from the newest report, the steady
// query from the library's estimate of the modem's clock.
enum Query { kLatest = 0, kSteady = 1 };
constexpr int kQueries = 2;
constexpr int kMeasureLatest = 1 << kLatest, kMeasureSteady = 1 << kSteady;
constexpr int kMeasureBoth = kMeasureLatest | kMeasureSteady;
const char* queryName(int query);  // "latest", "steady"

struct Options {
    ModemMode mode = ModemMode::kOrdinary;
    double durationS = 10;  // 500 reports: enough for a p50 that tells the library from its limit
    double intervalMs = 20;
    double offsetS = 100;
    double ppm = 50;
    double readyDelayS = 0;
    int threads = 1;
    double rateHz = 1000;
    double resetAtS = -1;  // -1: never
    double hangupAtS = -1;
    double refuseAtS = -1;
    double refuseForS = 1.5;
    double jitterUs = 0;  // the modem waits a random 0..jitterUs between its clock and its write
    double gapAtS = -1;   // -1: no pause of the reports
    double gapForS = 1;
    // The modem's clock steps by stepUs[i] at stepAtS[i]; none by default.
    std::vector<double> stepAtS, stepUs;
    FractionScale fraction = FractionScale::kNominal;  // how the modem writes a report's fraction
    double resetEveryS = -1;                           // -1: no repeating reset
    // The host holds g_lockAVsync for stallForMs[i] from stallAtS[i]; none by default.
    std::vector<double> stallAtS, stallForMs;
    // The host catches up from lateAtS for lateForS: each report reaches the library late by a
    // share falling linearly from lateMs.first to lateMs.second ms, plus up to 1 ms at random.
    double lateAtS = -1;  // -1: no stretch
    double lateForS = 0.6;
    NumberPair lateMs = {6, 2};
    double wildEveryS = -1;  // -1: no wild record
    Wild wild = Wild::kFraction;
    // Every random choice of the session (the modem's jitter, the late shares) comes from it.
    int seed = 11;
    int load = 0;                // busy threads at normal priority
    int measure = kMeasureBoth;  // kMeasure* bits
    double boundUs = 20000;
    double settleUs = 200;   // a stretch has settled once its error stays within this
    int dump = 0;            // 1: print the library's health report at the end
    double dumpEveryS = -1;  // -1: no health report during the session
    std::string csv;         // empty: none
    std::string plot;        // empty: none
    std::string json;        // empty: none
    int logPriority = ANDROID_LOG_ERROR;
};

using OptionRow = avsync_tools::OptionRow<Options, ModemMode, FractionScale, Wild>;
const std::vector<OptionRow>& optionTable();

// |name| is the program's name in messages.
Parsed parseOptions(int argc, char** argv, Options* options);

std::string usageText(const char* name);
std::string versionText();
// The options a session runs with, by their names on the command line: a choice by its name, a
// flag as true or false, a list as an array, a file not given and a number below its range (an
// event that does not happen) as null. A flag that stands for another option's choice (--thin) is
// that option's.
nlohmann::ordered_json optionsJson(const Options& o);

// The project's version alone, as the build gives it ("unversioned" when it gives none).
const char* projectVersion();

}  // namespace avsync_sim
