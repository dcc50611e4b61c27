// SPDX-License-Identifier: Apache-2.0
#include "SimOptions.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include <nlohmann/json.hpp>

#ifndef AVSYNC_VERSION
#error "AVSYNC_VERSION is set by the build"
#endif

namespace avsync_sim {

namespace {

using avsync_tools::numberText;

// Turns the simulator's command line into an Options, and an Options back into JSON, with one
// table behind both and the help. parseOptions and usageText share the object that commandLine
// builds on first use from optionTable, the help's texts and conflictOf, which judges what a
// single row cannot: values against each other. optionsJson walks the same table through its
// member pointers, so a new row appears in the JSON without further code as long as the visitor
// handles its field's type. The table's rows point to the choice lists defined here, so the lists
// must live as long as the table.
const std::vector<avsync_tools::Choice> kModes = {
        {"ordinary", static_cast<int>(ModemMode::kOrdinary)},
        {"thin", static_cast<int>(ModemMode::kThin)}};
// Their order is the one in which the help and a refusal list them. The values are Android's own
// priorities, so logPriority holds one without any mapping.
const std::vector<avsync_tools::Choice> kLevels = {
        {"verbose", ANDROID_LOG_VERBOSE}, {"debug", ANDROID_LOG_DEBUG},
        {"info", ANDROID_LOG_INFO},       {"warn", ANDROID_LOG_WARN},
        {"error", ANDROID_LOG_ERROR},     {"fatal", ANDROID_LOG_FATAL},
        {"silent", ANDROID_LOG_SILENT}};
// Bits, not positions: latest is 1, steady 2, and both is 3, the two together.
const std::vector<avsync_tools::Choice> kMeasures = {
        {"latest", kMeasureLatest}, {"steady", kMeasureSteady}, {"both", kMeasureBoth}};
const std::vector<avsync_tools::Choice> kFractions = {
        {"nominal", static_cast<int>(FractionScale::kNominal)},
        {"per-us", static_cast<int>(FractionScale::kPerMicrosecond)}};
const std::vector<avsync_tools::Choice> kWilds = {{"fraction", static_cast<int>(Wild::kFraction)},
                                                  {"seconds", static_cast<int>(Wild::kSeconds)},
                                                  {"both", static_cast<int>(Wild::kBoth)}};
// About 115 days. It is the upper limit of the duration and of the rows that place an event in the
// session; messages print it as 1e+07.
constexpr double kForever = 1e7;  // s: longer than any session anyone waits for

// The file |path| names, by its device and inode when it exists and by its resolved folder and
// name when it is still to be made, so that "./a.csv" and "a.csv" are one file.
std::string fileOf(const std::string& path) {
    // stat follows symbolic links, so a link and the file it points to give the same device and
    // inode.
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        // Inode numbers repeat across file systems, hence the device. The words "inode" and "path"
        // keep the two kinds of answer from matching each other.
        return "inode " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    // The slash stays with the folder, so "/a.csv" gives "/" and not an empty name. Without a
    // slash rfind gives npos, and npos + 1 wraps to 0, so the last line takes the whole path as
    // the name.
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    char resolved[PATH_MAX];
    // A folder that does not exist cannot be resolved; the path is then compared as typed.
    if (realpath(folder.c_str(), resolved) == nullptr) return "path " + path;
    return "path " + std::string(resolved) + "/" + path.substr(slash + 1);
}

// A pair of options given once or more each, matched in order.
std::string unpaired(const char* at, size_t ats, const char* of, size_t ofs) {
    // Equal counts pass, none on either side included. Two --step-at with one --step-us end in "2
    // and 1 given".
    if (ats == ofs) return "";
    return "--" + std::string(at) + " and --" + of +
           " go in pairs, matched in order: " + std::to_string(ats) + " and " +
           std::to_string(ofs) + " given";
}

// Values that each pass their own range but not together; an empty string when none.
std::string conflictOf(const Options& o) {
    // The echo's probe goes half an interval after each report: the report's write comes first.
    if (o.jitterUs > 0 && o.jitterUs >= o.intervalMs * 500) {
        // Half an interval in microseconds is intervalMs * 500: at the default 20 ms, a jitter of
        // 9999 us passes and 10000 us is refused. The message gives the same half in milliseconds,
        // 10.
        return "--jitter of " + numberText(o.jitterUs) + " us must be shorter than half the " +
               "--interval (" + numberText(o.intervalMs / 2) + " ms), the echo's probe comes then";
    }
    // Checked before the steps are followed, because the loop below reads stepUs at indexes made
    // from stepAtS: a shorter stepUs would be read past its end.
    std::string why = unpaired("step-at", o.stepAtS.size(), "step-us", o.stepUs.size());
    if (why.empty())
        why = unpaired("stall-at", o.stallAtS.size(), "stall-for", o.stallForMs.size());
    if (!why.empty()) return why;
    // The clock after each step, in the order of time, stays at or above 0.
    std::vector<size_t> order(o.stepAtS.size());
    // Indexes are sorted in place of the values, so each time keeps its own amount and the lists
    // stay in the order given.
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    // Stable, so steps given for the same time add up in the order of the command line.
    std::stable_sort(order.begin(), order.end(),
                     [&o](size_t a, size_t b) { return o.stepAtS[a] < o.stepAtS[b]; });
    // The time that passes between steps is left out. Even --ppm=-100000 leaves the clock running
    // forward at 0.9 of the host's rate, so its real value at a step is no lower than this sum.
    double clockUs = o.offsetS * 1e6;
    for (size_t i : order) {
        // From the default 100 s (1e8 us), -5e7 at 1 s and -6e7 at 2 s give 5e7 and then -1e7, so
        // the second step is the one refused. A sum of exactly 0 passes.
        clockUs += o.stepUs[i];
        if (clockUs >= 0) continue;
        char step[32];
        // Written without an exponent, so that -100000001 shows all its digits. The largest step,
        // 4e15, has 16 digits and fits the buffer with its sign.
        snprintf(step, sizeof(step), "%.0f", o.stepUs[i]);
        return std::string("--step-us of ") + step + " would put the modem's clock below 0 " +
               "(it starts at --offset " + numberText(o.offsetS) + " s)";
    }
    // Each output in a file of its own.
    const std::pair<const char*, const std::string*> outputs[] = {
            {"csv", &o.csv}, {"plot", &o.plot}, {"json", &o.json}};
    // Starting |b| after |a| compares each pair once. The message follows the order of this array,
    // so --plot is named before --json even when typed after it.
    for (size_t a = 0; a < std::size(outputs); a++) {
        for (size_t b = a + 1; b < std::size(outputs); b++) {
            const std::string &first = *outputs[a].second, &second = *outputs[b].second;
            // An empty name is an output not asked for; two of those are no conflict.
            if (first.empty() || second.empty() || fileOf(first) != fileOf(second)) continue;
            return "--" + std::string(outputs[a].first) + " and --" + outputs[b].first +
                   " name the same file (" + first + ", " + second + ")";
        }
    }
    return "";
}

// Builds the parser on the first call and keeps it, so parsing and help work from the same rows.
// conflictOf goes in as the last argument, and a text from it ends as a usage error.
const avsync_tools::CommandLine<Options, ModemMode, FractionScale, Wild>& commandLine() {
    static const avsync_tools::CommandLine<Options, ModemMode, FractionScale, Wild> kLine(
            optionTable(),
            {"Plays the modem on emulated devices, runs a call against libavsync and reports\n"
             "how far its downlink audio timestamp is from the modem's clock.\n",
             "\nExit status: 0 when every report was answered, the error stayed within the bound\n"
             "and the steady query never went back, 1 when not, 2 for a usage error, 3 when\n"
             "the session could not run or an output could not be written.\n",
             versionText(), conflictOf});
    return kLine;
}

}  // namespace

// |query| is a Query index, not a kMeasure bit: kMeasureLatest is 1 and would come out as
// "steady". A value other than kSteady gives "latest".
const char* queryName(int query) {
    return query == kSteady ? "steady" : "latest";
}

// Row order matters beyond the help: optionsJson names a field after the first row that sets it,
// so "mode" has to stand before "thin", which sets the same field. Rows without a name are the
// help's headings. An event that is off by default has a default below its row's minimum, such as
// -1 for --reset-at with a minimum of 0; a default inside the range would make optionsJson report
// the event as asked for. The name after a row's help is the option it depends on, as --gap-for on
// --gap-at.
const std::vector<OptionRow>& optionTable() {
    using avsync_tools::Action;
    // clang-format off
    static const std::vector<OptionRow> kTable = {
        {nullptr, nullptr, Action::kHelp, 0, 0, "Modem:"},
        {"mode", "MODE", &Options::mode, 0, 0, "the modem and its channel node", nullptr, &kModes},
        {"thin", nullptr, &Options::mode, 0, 0, "the same as --mode=thin", nullptr, &kModes, "thin"},
        {"duration", "SEC", &Options::durationS, 0.001, kForever,
         "how long the modem sends reports"},
        {"interval", "MS", &Options::intervalMs, 1, 60000,
         "time between downlink time reports; below 1 ms the emulated channel falls behind"},
        {"offset", "SEC", &Options::offsetS, 0, 4e9, "the modem's clock at the start"},
        {"ppm", "PPM", &Options::ppm, -1e5, 1e5, "the modem clock's rate error against the host"},
        {"fraction", "SCALE", &Options::fraction, 0, 0,
         "how the modem writes a report's fraction of a second: in the nominal unit of 2^-32 s, "
         "or at 4294 units per us, which the latest query reads back exactly", nullptr,
         &kFractions},
        {"ready-delay", "SEC", &Options::readyDelayS, 0, 3600, "the modem reports ready this late"},
        {"reset-at", "SEC", &Options::resetAtS, 0, kForever,
         "send a reset this long after the first report", nullptr, nullptr, nullptr, false, false},
        {"reset-every", "SEC", &Options::resetEveryS, 0.001, kForever,
         "send a reset every SEC seconds after the first report", nullptr, nullptr, nullptr, false,
         false},
        {"hangup-at", "SEC", &Options::hangupAtS, 0, kForever,
         "hang up the channel this long after the first report", nullptr, nullptr, nullptr, false,
         false},
        {"refuse-at", "SEC", &Options::refuseAtS, 0, kForever,
         "refuse the library's writes from this time on", nullptr, nullptr, nullptr, false, false},
        {"refuse-for", "SEC", &Options::refuseForS, 0, kForever, "... for this long", "refuse-at"},
        {"jitter", "US", &Options::jitterUs, 0, 1e6,
         "wait a random 0 to US us between reading the clock and writing each report; less "
         "than half the interval"},
        {"gap-at", "SEC", &Options::gapAtS, 0, kForever,
         "send no report from this long after the first report on", nullptr, nullptr, nullptr, false,
         false},
        {"gap-for", "SEC", &Options::gapForS, 0, kForever, "... for this long", "gap-at"},
        {"wild-every", "SEC", &Options::wildEveryS, 0.001, kForever,
         "send a wild record after the report every SEC seconds after the first report", nullptr,
         nullptr, nullptr, false, false},
        {"wild", "KIND", &Options::wild, 0, 0,
         "the wild record: the report's with its fraction 0xFFFFFFFF, or its second field 1000 s "
         "ahead, or each in turn", "wild-every", &kWilds},
        {"seed", "N", &Options::seed, 0, 1e9,
         "the seed of every random choice (jitter, late shares): the same seed, the same inputs",
         nullptr, nullptr, nullptr, true},
        {"step-at", "SEC", &Options::stepAtS, 0, kForever,
         "step the modem's clock at the first report this long after the first one; again for "
         "each --step-at", nullptr, nullptr, nullptr, false, false},
        {"step-us", "US", &Options::stepUs, -4e15, 4e15,
         "... by this much, either way, one for each --step-at in order; the clock stays at or "
         "above 0", "step-at", nullptr, nullptr, false, false},
        {nullptr, nullptr, Action::kHelp, 0, 0, "Host:"},
        {"threads", "N", &Options::threads, 1, 64, "threads that query the timestamp", nullptr, nullptr,
         nullptr, true},
        {"rate", "HZ", &Options::rateHz, 1, 1e6, "queries a second on each thread"},
        {"query", "WHICH", &Options::measure, 0, 0,
         "the queries each thread makes: the latest query answers from the newest report, the "
         "steady one from the library's estimate of the modem's clock", nullptr, &kMeasures},
        {"load", "N", &Options::load, 0, 1024,
         "busy threads at normal priority for the whole session", nullptr, nullptr, nullptr, true},
        {"stall-at", "SEC", &Options::stallAtS, 0, kForever,
         "hold g_lockAVsync from the host this long after the first report, as a downlink "
         "thread that does not run; again for each --stall-at", nullptr, nullptr, nullptr, false,
         false},
        {"stall-for", "MS", &Options::stallForMs, 0, 3.6e6,
         "... for this long, one for each --stall-at in order (the latest query waits meanwhile)",
         "stall-at", nullptr, nullptr, false, false},
        {"late-at", "SEC", &Options::lateAtS, 0, kForever,
         "the host catches up from this long after the first report on: each report reaches the "
         "library late, its modem time as the modem read it", nullptr, nullptr, nullptr, false,
         false},
        {"late-for", "SEC", &Options::lateForS, 0.001, kForever, "... for this long", "late-at"},
        {"late-ms", "FROM:TO", &Options::lateMs, 0, 60000,
         "... each report late by a share falling linearly from FROM to TO ms over the stretch, "
         "plus 0 to 1 ms at random", "late-at"},
        {"dump-every", "SEC", &Options::dumpEveryS, 0.001, kForever,
         "write the library's health report into a pipe that the host drains, every SEC seconds",
         nullptr, nullptr, nullptr, false, false},
        {nullptr, nullptr, Action::kHelp, 0, 0, "Figures:"},
        {"bound", "US", &Options::boundUs, 0, 1e12, "largest timestamp error that passes"},
        {"settle-us", "US", &Options::settleUs, 0, 1e12,
         "a stretch has settled once the mean error of its 10 ms slices stays within this"},
        {"dump", nullptr, &Options::dump, 0, 1,
         "print the library's health report at the end, before the object goes", nullptr, nullptr,
         "1", true},
        {"csv", "FILE", &Options::csv, 0, 0, "write every query's answer and truth to FILE"},
        {"plot", "FILE", &Options::plot, 0, 0, "plot both queries' errors over time into the PNG FILE"},
        {"json", "FILE", &Options::json, 0, 0,
         "write the summary's figures, the options and the version as JSON to FILE"},
        {"log-level", "LEVEL", &Options::logPriority, 0, 0,
         "lowest priority of the library's log shown on stderr", nullptr, &kLevels},
        {"help", nullptr, Action::kHelp, 0, 0, "show this help and exit"},
        {"version", nullptr, Action::kVersion, 0, 0, "show the version and exit"},
    };
    // clang-format on
    return kTable;
}

std::string usageText(const char* name) {
    return commandLine().usage(name);
}

// Ends with a newline because --version hands this text over as it is. commandLine calls it while
// building its static object, so it must not call commandLine back.
std::string versionText() {
    return std::string("avsync_sim (libavsync) ") + projectVersion() + "\n";
}

nlohmann::ordered_json optionsJson(const Options& o) {
    using Json = nlohmann::ordered_json;
    using avsync_tools::Action;
    // ordered_json keeps its keys as they are added, so the output follows the table's order.
    Json out = Json::object();
    std::vector<OptionRow::Target> shown;
    for (const OptionRow& row : optionTable()) {
        // Headings, help and version carry an Action and have no field to read.
        if (row.name == nullptr || std::holds_alternative<Action>(row.target)) continue;
        // Two targets are equal when they point to the same member: --thin is passed over here, as
        // --mode has already written that field.
        if (std::find(shown.begin(), shown.end(), row.target) != shown.end()) continue;
        shown.push_back(row.target);
        out[row.name] = std::visit(
                [&o, &row](auto field) -> Json {
                    using Field = decltype(field);
                    // The visitor is compiled for each type a target can hold, Action included,
                    // though the loop skips those rows. Without this branch o.*field would not
                    // compile for an Action.
                    if constexpr (std::is_same_v<Field, Action>) {
                        return nullptr;
                    } else {
                        const auto& value = o.*field;
                        using Value = std::remove_cv_t<std::remove_reference_t<decltype(value)>>;
                        if constexpr (std::is_same_v<Value, std::string>) {
                            return value.empty() ? Json() : Json(value);
                        } else if constexpr (std::is_same_v<Value, std::vector<double>>) {
                            // A list never given is an empty array, not null.
                            return value;
                        } else if constexpr (std::is_same_v<Value, NumberPair>) {
                            return Json::array({value.first, value.second});
                        } else if constexpr (std::is_same_v<Value, double>) {
                            // The default -1 of --reset-at is below its minimum of 0 and becomes
                            // null; a given 0 is in range and stays 0.
                            return value < row.min ? Json() : Json(value);
                        } else {
                            // Enums and plain ints share this branch, the cast making both
                            // comparable with a choice's value. A value that matches no choice
                            // goes on to the lines below.
                            if (row.choices) {
                                for (const avsync_tools::Choice& c : *row.choices) {
                                    if (c.value == static_cast<int>(value)) return c.name;
                                }
                            }
                            // A row that names no value is a flag: --dump, stored as 1, is written
                            // as true, while --threads=4 stays the number 4.
                            if (row.value == nullptr) return static_cast<int>(value) != 0;
                            return static_cast<int>(value);
                        }
                    }
                },
                row.target);
    }
    return out;
}

const char* projectVersion() {
    return AVSYNC_VERSION;
}

// A refusal comes back in Parsed, as a status and a message. With a fresh Options, an option not
// given keeps its default.
Parsed parseOptions(int argc, char** argv, Options* o) {
    return commandLine().parse(argc, argv, o);
}

}  // namespace avsync_sim
