// SPDX-License-Identifier: Apache-2.0
/*
 * The simulator's command line: one table row per option (its name, the field it sets, the range
 * it takes and its help), parsed with getopt_long. Parsing prints nothing itself, so that it can
 * be checked on its own.
 */
#pragma once

#include <string>
#include <variant>
#include <vector>

#include <android/log.h>

#include "EmulatedModem.h"

namespace avsync_sim {

using avsync_emulator::ModemMode;

enum Exit { kPass = 0, kFail = 1, kUsage = 2, kError = 3 };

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
    double stepAtS = -1;  // -1: the modem's clock never steps
    double stepUs = 0;
    int load = 0;                // busy threads at normal priority
    int measure = kMeasureBoth;  // kMeasure* bits
    double boundUs = 20000;
    int dump = 0;      // 1: print the library's health report at the end
    std::string csv;   // empty: none
    std::string plot;  // empty: none
    int logPriority = ANDROID_LOG_ERROR;
};

// What an option does when it is given.
enum class Action { kHelp, kVersion };
struct Choice {
    const char* name;
    int value;
};
using Target = std::variant<Action, double Options::*, int Options::*, std::string Options::*,
                            ModemMode Options::*>;

struct OptionRow {
    const char* name;   // the long option; nullptr for a heading of the help
    const char* value;  // the value's placeholder in the help; nullptr for a flag
    Target target;
    double min, max;                   // the range of a number, ends included
    const char* help;                  // or the heading
    std::vector<Choice> choices = {};  // the names a value may take, if not a number
    const char* implied = nullptr;     // a flag's value, as if given to its target
    bool whole = false;                // the number must be whole
    bool showDefault = true;           // the help shows the default
};

const std::vector<OptionRow>& optionTable();

struct Parsed {
    bool run = false;  // go on with the session; otherwise exit with |status|
    int status = kPass;
    std::string out;  // for stdout (help, version)
    std::string err;  // for stderr (the usage error)
};
// |name| is the program's name in messages.
Parsed parseOptions(int argc, char** argv, Options* options);

std::string usageText(const char* name);
std::string versionText();

}  // namespace avsync_sim
