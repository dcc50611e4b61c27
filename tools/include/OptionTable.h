// SPDX-License-Identifier: Apache-2.0
/*
 * A strict command line from one table: a row per option (its name, the field it sets, the range
 * it takes, the option it depends on and its help), parsed with getopt_long. A number must be
 * whole text and in range, a dependent option needs its parent, and parsing prints nothing itself,
 * so that it can be checked on its own. Header-only: the example service uses it without the rest
 * of the tools.
 */
#pragma once

#include <errno.h>
#include <getopt.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace avsync_tools {

enum Exit { kPass = 0, kFail = 1, kUsage = 2, kError = 3 };

// What an option does when it is given.
enum class Action { kHelp, kVersion };
struct Choice {
    const char* name;
    int value;
};
// Two numbers given as one value, "FIRST:SECOND", each in the row's range.
struct NumberPair {
    double first, second;
    bool operator==(const NumberPair& o) const { return first == o.first && second == o.second; }
};

// |Enums| are the enumerations a choice may set besides an int. A std::vector<double> field takes
// the option once or more, each value appended in order.
template <typename O, typename... Enums>
struct OptionRow {
    using Target = std::variant<Action, double O::*, int O::*, std::string O::*,
                                std::vector<double> O::*, NumberPair O::*, Enums O::*...>;
    const char* name;   // the long option; nullptr for a heading of the help
    const char* value;  // the value's placeholder in the help; nullptr for a flag
    Target target;
    double min, max;                               // the range of a number, ends included
    const char* help;                              // or the heading
    const char* parent = nullptr;                  // an option that must be given as well
    const std::vector<Choice>* choices = nullptr;  // the names a value may take, if not a number
    const char* implied = nullptr;                 // a flag's value, as if given to its target
    bool whole = false;                            // the number must be whole
    bool showDefault = true;                       // the help shows the default
};

struct Parsed {
    bool run = false;  // go on; otherwise exit with |status|
    int status = kPass;
    std::string out;  // for stdout (help, version)
    std::string err;  // for stderr (the usage error)
};

inline std::string numberText(double value) {
    char text[32];
    snprintf(text, sizeof(text), "%g", value);
    return text;
}

// The whole of |text| as a finite number.
inline bool parseNumber(const char* text, double* out) {
    char* end = nullptr;
    errno = 0;
    const double value = strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !isfinite(value)) return false;
    *out = value;
    return true;
}

// Help text in lines of at most 80 columns, the later ones indented under the first.
inline std::string wrappedHelp(const std::string& help) {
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

template <typename O, typename... Enums>
class CommandLine {
  public:
    using Row = OptionRow<O, Enums...>;
    struct Program {
        std::string intro;    // the help's lines after "Usage:"
        std::string outro;    // the help's last lines (the exit status)
        std::string version;  // the --version text
        // Values that each pass their own range but not together; an empty string when none.
        std::function<std::string(const O&)> conflict;
    };

    CommandLine(const std::vector<Row>& table, Program program)
        : mTable(table), mProgram(std::move(program)) {}

    std::string usage(const char* name) const {
        std::string text = std::string("Usage: ") + name + " [OPTION]...\n" + mProgram.intro;
        for (const Row& row : mTable) {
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
            text += left +
                    wrappedHelp(std::string(row.help) + (note.empty() ? "" : " (" + note + ")"));
        }
        return text + mProgram.outro;
    }

    // argv[0] is the program's name in messages.
    Parsed parse(int argc, char** argv, O* o) const {
        const char* name = argv[0];
        std::vector<struct option> longs;
        int helpCode = 0;
        for (size_t i = 0; i < mTable.size(); i++) {
            const Row& row = mTable[i];
            if (row.name == nullptr) continue;
            const int code = static_cast<int>(256 + i);
            longs.push_back({row.name, row.value ? required_argument : no_argument, nullptr, code});
            const Action* action = std::get_if<Action>(&row.target);
            if (action && *action == Action::kHelp) helpCode = code;
        }
        longs.push_back({nullptr, 0, nullptr, 0});

        Parsed p;
        const auto usageError = [&p, name](const std::string& why) {
            p.status = kUsage;
            p.err = std::string(name) + ": " + why + "\nTry '" + name +
                    " --help' for more information.\n";
            return p;
        };
        std::vector<int> given(mTable.size(), 0);
        optind = 0;  // a full restart of getopt's scan
        opterr = 0;  // the messages below say more
        int c;
        while ((c = getopt_long(argc, argv, ":h", longs.data(), nullptr)) != -1) {
            if (c == 'h' && helpCode != 0) c = helpCode;
            if (c == '?' || c == 'h') {
                return usageError(std::string("unknown option '") + argv[optind - 1] + "'");
            }
            if (c == ':')
                return usageError(std::string("'") + argv[optind - 1] + "' needs a value");
            const size_t index = static_cast<size_t>(c - 256);
            const Row& row = mTable[index];
            if (const Action* action = std::get_if<Action>(&row.target)) {
                p.out = *action == Action::kHelp ? usage(name) : mProgram.version;
                return p;
            }
            const char* text = row.value ? optarg : row.implied;
            const std::string why = apply(row, text, o, given[index] == 0);
            if (!why.empty()) {
                return usageError("--" + std::string(row.name) + " takes " + why + ", not '" +
                                  text + "'");
            }
            given[index]++;
        }
        if (optind < argc) {
            return usageError(std::string("unexpected argument '") + argv[optind] + "'");
        }
        const std::string orphan = orphanOf(given);
        if (!orphan.empty()) return usageError(orphan);
        const std::string clash = mProgram.conflict ? mProgram.conflict(*o) : "";
        if (!clash.empty()) return usageError(clash);
        p.run = true;
        return p;
    }

  private:
    // Sets the row's target from |text|; an empty string, or why the value is refused. |first|:
    // the option's first time, when a list drops its default.
    static std::string apply(const Row& row, const char* text, O* o, bool first) {
        if (row.choices) {
            for (const Choice& c : *row.choices) {
                if (strcmp(text, c.name) != 0) continue;
                std::visit(
                        [o, &c](auto field) {
                            using Field = std::remove_reference_t<decltype(o->*field)>;
                            if constexpr (std::is_enum_v<Field> || std::is_same_v<Field, int>) {
                                o->*field = static_cast<Field>(c.value);
                            }
                        },
                        withoutAction(row.target));
                return "";
            }
            std::string names;
            for (const Choice& c : *row.choices)
                names += (names.empty() ? "" : ", ") + std::string(c.name);
            return "one of " + names;
        }
        if (auto* path = std::get_if<std::string O::*>(&row.target)) {
            if (*text == '\0') return "a file name";
            o->** path = text;
            return "";
        }
        const auto inRange = [&row](const char* number, double* value) {
            return parseNumber(number, value) && *value >= row.min && *value <= row.max &&
                   (!row.whole || *value == floor(*value));
        };
        const std::string range = std::string(row.whole ? "a whole number" : "a number") +
                                  " from " + numberText(row.min) + " to " + numberText(row.max);
        if (auto* pair = std::get_if<NumberPair O::*>(&row.target)) {
            const char* colon = strchr(text, ':');
            NumberPair value{};
            if (colon == nullptr || !inRange(std::string(text, colon).c_str(), &value.first) ||
                !inRange(colon + 1, &value.second)) {
                return "two numbers as FIRST:SECOND, each " + range.substr(2);
            }
            o->** pair = value;
            return "";
        }
        double value = 0;
        if (!inRange(text, &value)) return range;
        if (auto* real = std::get_if<double O::*>(&row.target)) {
            o->** real = value;
        } else if (auto* list = std::get_if<std::vector<double> O::*>(&row.target)) {
            if (first) (o->**list).clear();
            (o->**list).push_back(value);
        } else {
            o->*std::get<int O::*>(row.target) = static_cast<int>(value);
        }
        return "";
    }

    // The target of a row that sets a field.
    using Field = std::variant<double O::*, int O::*, std::string O::*, std::vector<double> O::*,
                               NumberPair O::*, Enums O::*...>;
    static Field withoutAction(const typename Row::Target& target) {
        return std::visit(
                [](auto field) -> Field {
                    if constexpr (std::is_same_v<decltype(field), Action>) {
                        return static_cast<int O::*>(nullptr);
                    } else {
                        return field;
                    }
                },
                target);
    }

    // A given option whose parent was not given; an empty string when none.
    std::string orphanOf(const std::vector<int>& given) const {
        for (size_t i = 0; i < mTable.size(); i++) {
            const char* parent = mTable[i].parent;
            if (given[i] == 0 || parent == nullptr) continue;
            bool parentGiven = false;
            for (size_t k = 0; k < mTable.size(); k++) {
                if (mTable[k].name && strcmp(mTable[k].name, parent) == 0) parentGiven = given[k];
            }
            if (!parentGiven) {
                return "--" + std::string(mTable[i].name) + " needs --" + parent + " as well";
            }
        }
        return "";
    }

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    static NumberPair pairAt(const O& o, NumberPair O::*field) {
        return o.*field;
    }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

    // The help's note of a row's range and default.
    static std::string rangeAndDefault(const Row& row) {
        const O defaults{};
        std::string note;
        if (row.choices) {
            for (const Choice& c : *row.choices) {
                note += (note.empty() ? "" : "|") + std::string(c.name);
            }
            const int value = std::visit(
                    [&defaults](auto field) {
                        // The field of a const object: its constness off, an int is an int.
                        using F = std::remove_cv_t<
                                std::remove_reference_t<decltype(defaults.*field)>>;
                        if constexpr (std::is_enum_v<F> || std::is_same_v<F, int>) {
                            return static_cast<int>(defaults.*field);
                        } else {
                            return -1;
                        }
                    },
                    withoutAction(row.target));
            for (const Choice& c : *row.choices) {
                if (c.value == value) note += ", default " + std::string(c.name);
            }
            return note;
        }
        if (!std::holds_alternative<double O::*>(row.target) &&
            !std::holds_alternative<int O::*>(row.target) &&
            !std::holds_alternative<std::vector<double> O::*>(row.target) &&
            !std::holds_alternative<NumberPair O::*>(row.target)) {
            return note;
        }
        note = numberText(row.min) + " to " + numberText(row.max);
        if (auto* pair = std::get_if<NumberPair O::*>(&row.target)) {
            note = "each " + note;
            if (!row.showDefault) return note;
            // A table without a pair never comes here; for its options GCC still sees a read
            // that might span padding.
            const NumberPair value = pairAt(defaults, *pair);
            return note + ", default " + numberText(value.first) + ":" + numberText(value.second);
        }
        if (!row.showDefault) return note;
        if (auto* real = std::get_if<double O::*>(&row.target)) {
            note += ", default " + numberText(defaults.**real);
        } else if (auto* whole = std::get_if<int O::*>(&row.target)) {
            note += ", default " + numberText(defaults.**whole);
        }
        return note;
    }

    const std::vector<Row>& mTable;
    Program mProgram;
};

}  // namespace avsync_tools
