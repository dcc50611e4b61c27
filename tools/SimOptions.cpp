// SPDX-License-Identifier: Apache-2.0
#include "SimOptions.h"

#include <errno.h>
#include <getopt.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef AVSYNC_VERSION
#error "AVSYNC_VERSION is set by the build"
#endif

namespace avsync_sim {

namespace {

const std::vector<Choice> kModes = {{"ordinary", static_cast<int>(ModemMode::kOrdinary)},
                                    {"thin", static_cast<int>(ModemMode::kThin)}};
const std::vector<Choice> kLevels = {{"verbose", ANDROID_LOG_VERBOSE}, {"debug", ANDROID_LOG_DEBUG},
                                     {"info", ANDROID_LOG_INFO},       {"warn", ANDROID_LOG_WARN},
                                     {"error", ANDROID_LOG_ERROR},     {"fatal", ANDROID_LOG_FATAL},
                                     {"silent", ANDROID_LOG_SILENT}};
const std::vector<Choice> kMeasures = {
        {"latest", kMeasureLatest}, {"steady", kMeasureSteady}, {"both", kMeasureBoth}};
constexpr double kForever = 1e7;  // s: longer than any session anyone waits for

std::string number(double value) {
    char text[32];
    snprintf(text, sizeof(text), "%g", value);
    return text;
}

bool parseNumber(const char* text, double* out) {
    char* end = nullptr;
    errno = 0;
    const double value = strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !isfinite(value)) return false;
    *out = value;
    return true;
}

// Sets the row's target from |text|; an empty string, or why the value is refused.
std::string apply(const OptionRow& row, const char* text, Options* o) {
    if (!row.choices.empty()) {
        for (const Choice& c : row.choices) {
            if (strcmp(text, c.name) != 0) continue;
            if (auto* mode = std::get_if<ModemMode Options::*>(&row.target)) {
                o->** mode = static_cast<ModemMode>(c.value);
            } else {
                o->*std::get<int Options::*>(row.target) = c.value;
            }
            return "";
        }
        std::string names;
        for (const Choice& c : row.choices)
            names += (names.empty() ? "" : ", ") + std::string(c.name);
        return "one of " + names;
    }
    if (auto* path = std::get_if<std::string Options::*>(&row.target)) {
        if (*text == '\0') return "a file name";
        o->** path = text;
        return "";
    }
    double value = 0;
    if (!parseNumber(text, &value) || value < row.min || value > row.max ||
        (row.whole && value != floor(value))) {
        return std::string(row.whole ? "a whole number" : "a number") + " from " + number(row.min) +
               " to " + number(row.max);
    }
    if (auto* real = std::get_if<double Options::*>(&row.target)) {
        o->** real = value;
    } else {
        o->*std::get<int Options::*>(row.target) = static_cast<int>(value);
    }
    return "";
}

// The help's note of a row's range and default.
std::string rangeAndDefault(const OptionRow& row) {
    const Options defaults;
    std::string note;
    if (!row.choices.empty()) {
        for (const Choice& c : row.choices) note += (note.empty() ? "" : "|") + std::string(c.name);
        for (const Choice& c : row.choices) {
            const bool isDefault =
                    std::holds_alternative<ModemMode Options::*>(row.target)
                            ? static_cast<int>(defaults.*std::get<ModemMode Options::*>(
                                                                 row.target)) == c.value
                            : defaults.*std::get<int Options::*>(row.target) == c.value;
            if (isDefault) note += ", default " + std::string(c.name);
        }
        return note;
    }
    if (std::holds_alternative<double Options::*>(row.target) ||
        std::holds_alternative<int Options::*>(row.target)) {
        note = number(row.min) + " to " + number(row.max);
        if (row.showDefault) {
            const double value =
                    std::holds_alternative<double Options::*>(row.target)
                            ? defaults.*std::get<double Options::*>(row.target)
                            : static_cast<double>(defaults.*std::get<int Options::*>(row.target));
            note += ", default " + number(value);
        }
    }
    return note;
}

// Help text in lines of at most 80 columns, the later ones indented under the first.
std::string wrapped(const std::string& help) {
    constexpr size_t kIndent = 24, kWidth = 80 - kIndent;
    std::string text, line;
    size_t at = 0;
    while (at < help.size()) {
        size_t end = help.find(' ', at);
        if (end == std::string::npos) end = help.size();
        const std::string word = help.substr(at, end - at);
        if (!line.empty() && line.size() + 1 + word.size() > kWidth) {
            text += line + "\n" + std::string(kIndent, ' ');
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        at = end + 1;
    }
    return text + line + "\n";
}

// Values that each pass their own range but not together; an empty string when none.
std::string conflictOf(const Options& o) {
    // The echo's probe goes half an interval after each report: the report's write comes first.
    if (o.jitterUs > 0 && o.jitterUs >= o.intervalMs * 500) {
        return "--jitter of " + number(o.jitterUs) + " us must be shorter than half the " +
               "--interval (" + number(o.intervalMs / 2) + " ms), the echo's probe comes then";
    }
    if (o.stepAtS >= 0 && o.offsetS * 1e6 + o.stepUs < 0) {
        char step[32];
        snprintf(step, sizeof(step), "%.0f", o.stepUs);
        return std::string("--step-us of ") + step + " would put the modem's clock below 0 " +
               "(it starts at --offset " + number(o.offsetS) + " s)";
    }
    return "";
}

}  // namespace

const char* queryName(int query) {
    return query == kSteady ? "steady" : "latest";
}

const std::vector<OptionRow>& optionTable() {
    // clang-format off
    static const std::vector<OptionRow> kTable = {
        {nullptr, nullptr, Action::kHelp, 0, 0, "Modem:"},
        {"mode", "MODE", &Options::mode, 0, 0, "the modem and its channel node", kModes},
        {"thin", nullptr, &Options::mode, 0, 0, "the same as --mode=thin", kModes, "thin"},
        {"duration", "SEC", &Options::durationS, 0.001, kForever,
         "how long the modem sends reports"},
        {"interval", "MS", &Options::intervalMs, 1, 60000,
         "time between downlink time reports; below 1 ms the emulated channel falls behind"},
        {"offset", "SEC", &Options::offsetS, 0, 4e9, "the modem's clock at the start"},
        {"ppm", "PPM", &Options::ppm, -1e5, 1e5, "the modem clock's rate error against the host"},
        {"ready-delay", "SEC", &Options::readyDelayS, 0, 3600, "the modem reports ready this late"},
        {"reset-at", "SEC", &Options::resetAtS, 0, kForever,
         "send a reset this long after the first report", {}, nullptr, false, false},
        {"hangup-at", "SEC", &Options::hangupAtS, 0, kForever,
         "hang up the channel this long after the first report", {}, nullptr, false, false},
        {"refuse-at", "SEC", &Options::refuseAtS, 0, kForever,
         "refuse the library's writes from this time on", {}, nullptr, false, false},
        {"refuse-for", "SEC", &Options::refuseForS, 0, kForever, "... for this long"},
        {"jitter", "US", &Options::jitterUs, 0, 1e6,
         "wait a random 0 to US us between reading the clock and writing each report; less "
         "than half the interval"},
        {"gap-at", "SEC", &Options::gapAtS, 0, kForever,
         "send no report from this long after the first report on", {}, nullptr, false, false},
        {"gap-for", "SEC", &Options::gapForS, 0, kForever, "... for this long"},
        {"step-at", "SEC", &Options::stepAtS, 0, kForever,
         "step the modem's clock at the first report this long after the first one", {},
         nullptr, false, false},
        {"step-us", "US", &Options::stepUs, -4e15, 4e15,
         "... by this much, either way; the clock stays at or above 0"},
        {nullptr, nullptr, Action::kHelp, 0, 0, "Host:"},
        {"threads", "N", &Options::threads, 1, 64, "threads that query the timestamp", {},
         nullptr, true},
        {"rate", "HZ", &Options::rateHz, 1, 1e6, "queries a second on each thread"},
        {"query", "WHICH", &Options::measure, 0, 0,
         "the queries each thread makes: the latest query answers from the newest report, the "
         "steady one from the library's estimate of the modem's clock", kMeasures},
        {"load", "N", &Options::load, 0, 1024,
         "busy threads at normal priority for the whole session", {}, nullptr, true},
        {nullptr, nullptr, Action::kHelp, 0, 0, "Figures:"},
        {"bound", "US", &Options::boundUs, 0, 1e12, "largest timestamp error that passes"},
        {"dump", nullptr, &Options::dump, 0, 1,
         "print the library's health report at the end, before the object goes", {}, "1", true},
        {"csv", "FILE", &Options::csv, 0, 0, "write every query's answer and truth to FILE"},
        {"plot", "FILE", &Options::plot, 0, 0, "plot both queries' errors over time into the PNG FILE"},
        {"log-level", "LEVEL", &Options::logPriority, 0, 0,
         "lowest priority of the library's log shown on stderr", kLevels},
        {"help", nullptr, Action::kHelp, 0, 0, "show this help and exit"},
        {"version", nullptr, Action::kVersion, 0, 0, "show the version and exit"},
    };
    // clang-format on
    return kTable;
}

std::string usageText(const char* name) {
    std::string text = std::string("Usage: ") + name +
                       " [OPTION]...\n"
                       "Plays the modem on emulated devices, runs a call against libavsync and "
                       "reports\nhow far its downlink audio timestamp is from the modem's "
                       "clock.\n";
    for (const OptionRow& row : optionTable()) {
        if (row.name == nullptr) {
            text += std::string("\n") + row.help + "\n";
            continue;
        }
        std::string left = std::string("  --") + row.name + (row.value ? "=" : "") +
                           (row.value ? row.value : "");
        if (left.size() < 24)
            left.resize(24, ' ');
        else
            left += "\n" + std::string(24, ' ');
        const std::string note = row.implied ? "" : rangeAndDefault(row);
        text += left + wrapped(std::string(row.help) + (note.empty() ? "" : " (" + note + ")"));
    }
    text += "\nExit status: 0 when every report was answered, the error stayed within the bound\n"
            "and the steady query never went back, 1 when not, 2 for a usage error, 3 when\n"
            "the session could not run or a file could not be written.\n";
    return text;
}

std::string versionText() {
    return std::string("avsync_sim (libavsync) ") + AVSYNC_VERSION + "\n";
}

Parsed parseOptions(int argc, char** argv, Options* o) {
    const char* name = argv[0];
    const std::vector<OptionRow>& table = optionTable();
    std::vector<struct option> longs;
    for (size_t i = 0; i < table.size(); i++) {
        if (table[i].name == nullptr) continue;
        longs.push_back({table[i].name, table[i].value ? required_argument : no_argument, nullptr,
                         static_cast<int>(256 + i)});
    }
    longs.push_back({nullptr, 0, nullptr, 0});

    int helpCode = 0;
    for (const struct option& l : longs) {
        if (l.name && strcmp(l.name, "help") == 0) helpCode = l.val;
    }

    Parsed p;
    const auto usageError = [&p, name](const std::string& why) {
        p.status = kUsage;
        p.err = std::string(name) + ": " + why + "\nTry '" + name +
                " --help' for more information.\n";
        return p;
    };
    optind = 0;  // a full restart of getopt's scan
    opterr = 0;  // the messages below say more
    int c;
    while ((c = getopt_long(argc, argv, ":h", longs.data(), nullptr)) != -1) {
        if (c == 'h') c = helpCode;
        if (c == '?') return usageError(std::string("unknown option '") + argv[optind - 1] + "'");
        if (c == ':') return usageError(std::string("'") + argv[optind - 1] + "' needs a value");
        const OptionRow& row = table[static_cast<size_t>(c - 256)];
        if (const Action* action = std::get_if<Action>(&row.target)) {
            p.out = *action == Action::kHelp ? usageText(name) : versionText();
            return p;
        }
        const char* text = row.value ? optarg : row.implied;
        const std::string why = apply(row, text, o);
        if (!why.empty()) {
            return usageError("--" + std::string(row.name) + " takes " + why + ", not '" + text +
                              "'");
        }
    }
    if (optind < argc) return usageError(std::string("unexpected argument '") + argv[optind] + "'");
    const std::string clash = conflictOf(*o);
    if (!clash.empty()) return usageError(clash);
    p.run = true;
    return p;
}

}  // namespace avsync_sim
