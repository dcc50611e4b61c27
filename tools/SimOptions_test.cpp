// SPDX-License-Identifier: Apache-2.0
// The simulator's command line against its table: every value lands in its field, every refusal
// names the option and what it takes, the help shows every option, and the JSON holds each one.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "SimOptions.h"

namespace avsync_sim {
namespace {

// Drives the command line in process and checks what it yields: the Options it fills, the Parsed
// verdict with its texts, and the JSON written back from the options. Each test goes through
// parse, which puts the program's name in front and builds a null-terminated argv as main would
// get it, leaving that last null out of the count. |args| is a copy because argv needs writable
// strings, and it must be complete before the loop: a later insertion could move the strings that
// argv points to. The tables of cases parse each case into a fresh Options, so no value carries
// over.
Parsed parse(std::vector<std::string> args, Options* o) {
    args.insert(args.begin(), "avsync_sim");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return parseOptions(static_cast<int>(args.size()), argv.data(), o);
}

// Pins the defaults, so that a change to one of these in Options shows up here.
TEST(SimOptionsTest, NoArgumentsRunTheDefaultSession) {
    Options o;
    const Parsed p = parse({}, &o);
    EXPECT_TRUE(p.run);
    // Joined, so that one check covers both texts: an ordinary run has nothing to print.
    EXPECT_EQ(p.out + p.err, "");
    EXPECT_EQ(o.mode, ModemMode::kOrdinary);
    EXPECT_EQ(o.durationS, 10);
    EXPECT_EQ(o.intervalMs, 20);
    EXPECT_EQ(o.logPriority, ANDROID_LOG_ERROR);
    EXPECT_EQ(o.measure, kMeasureBoth);
    EXPECT_EQ(o.load, 0);
    EXPECT_EQ(o.jitterUs, 0);
    // A negative time stands for an event that never happens. The clock's steps and the stalls
    // have no such value and use an empty list instead.
    EXPECT_LT(o.gapAtS, 0);
    EXPECT_TRUE(o.stepAtS.empty());
    EXPECT_TRUE(o.stallAtS.empty());
    EXPECT_EQ(o.fraction, FractionScale::kNominal);
    EXPECT_EQ(o.settleUs, 200);
    EXPECT_LT(o.resetEveryS, 0);
    EXPECT_LT(o.dumpEveryS, 0);
    EXPECT_EQ(o.dump, 0);
    EXPECT_LT(o.lateAtS, 0);
    EXPECT_LT(o.wildEveryS, 0);
    EXPECT_EQ(o.seed, 11) << "the jitter's sequence of every earlier run";
}

// Covers both spellings, --name=value and --name value, and values at the very ends of their
// ranges, such as --threads=64 and --ppm=-100000, which have to be taken.
TEST(SimOptionsTest, EachValueLandsInItsField) {
    struct {
        std::vector<std::string> args;
        // A plain function pointer can hold these lambdas because none of them captures anything;
        // a check that captured a variable would not convert to it.
        bool (*check)(const Options&);
    } cases[] = {
            {{"--mode=thin"}, [](const Options& o) { return o.mode == ModemMode::kThin; }},
            {{"--thin"}, [](const Options& o) { return o.mode == ModemMode::kThin; }},
            {{"--thin", "--mode", "ordinary"},
             [](const Options& o) { return o.mode == ModemMode::kOrdinary; }},
            {{"--duration=36000"}, [](const Options& o) { return o.durationS == 36000; }},
            {{"--interval", "1"}, [](const Options& o) { return o.intervalMs == 1; }},
            {{"--offset=0"}, [](const Options& o) { return o.offsetS == 0; }},
            {{"--ppm=-100000"}, [](const Options& o) { return o.ppm == -100000; }},
            {{"--ready-delay=2.5"}, [](const Options& o) { return o.readyDelayS == 2.5; }},
            {{"--reset-at=1"}, [](const Options& o) { return o.resetAtS == 1; }},
            {{"--hangup-at=0"}, [](const Options& o) { return o.hangupAtS == 0; }},
            {{"--refuse-at=1", "--refuse-for=0.5"},
             [](const Options& o) { return o.refuseAtS == 1 && o.refuseForS == 0.5; }},
            {{"--ppm=500"}, [](const Options& o) { return o.ppm == 500; }},
            {{"--ppm=-500"}, [](const Options& o) { return o.ppm == -500; }},
            {{"--jitter=2000"}, [](const Options& o) { return o.jitterUs == 2000; }},
            {{"--jitter=9999"}, [](const Options& o) { return o.jitterUs == 9999; }},
            {{"--gap-at=3", "--gap-for=5"},
             [](const Options& o) { return o.gapAtS == 3 && o.gapForS == 5; }},
            {{"--step-at=2", "--step-us=-50000"},
             [](const Options& o) {
                 // The whole list is compared, so a value appended twice would fail as well.
                 return o.stepAtS == std::vector<double>{2} &&
                        o.stepUs == std::vector<double>{-50000};
             }},
            {{"--step-at=2", "--step-us=-100000000"},  // to exactly 0 from the default 100 s
             [](const Options& o) { return o.stepUs == std::vector<double>{-1e8}; }},
            {{"--step-at=2", "--step-us=-10000", "--step-at=1", "--step-us=50000"},  // in pairs
             [](const Options& o) {
                 // The lists keep the order of the command line, 2 before 1. They are not sorted
                 // by time on the way in; conflictOf sorts indexes of its own for its check.
                 return o.stepAtS == std::vector<double>{2, 1} &&
                        o.stepUs == std::vector<double>{-10000, 50000};
             }},
            {{"--step-at=1", "--step-at=2", "--step-us=-60000000", "--step-us=-40000000"},
             [](const Options& o) {
                 // Both times may come before both amounts, as the matching goes by position. The
                 // two steps add up to -100 s, which brings the default clock to exactly 0 and is
                 // still allowed.
                 return o.stepUs == std::vector<double>{-6e7, -4e7};
             }},
            {{"--stall-at=3", "--stall-for=150"},
             [](const Options& o) {
                 // The units differ within the pair: the start is in seconds, the length in
                 // milliseconds.
                 return o.stallAtS == std::vector<double>{3} &&
                        o.stallForMs == std::vector<double>{150};
             }},
            {{"--stall-at=3", "--stall-for=150", "--stall-at=5.5", "--stall-for=2000"},
             [](const Options& o) {
                 // A second pair adds to the lists. With an option of a single value the last one
                 // given wins instead, as with --thin followed by --mode ordinary.
                 return o.stallForMs == std::vector<double>{150, 2000};
             }},
            {{"--late-at=3"},
             [](const Options& o) {
                 // The start alone turns the stretch on; its length and shares keep their defaults
                 // of 0.6 s and 6:2.
                 return o.lateAtS == 3 && o.lateForS == 0.6 && o.lateMs == NumberPair{6, 2};
             }},
            {{"--late-at=3", "--late-for=2", "--late-ms=0:12.5"},
             [](const Options& o) {
                 // A share may be 0 and may have a fraction.
                 return o.lateForS == 2 && o.lateMs == NumberPair{0, 12.5};
             }},
            {{"--late-at=0", "--late-ms", "2:6"},  // a share that grows
             [](const Options& o) {
                 // The row's range applies to each number by itself, and nothing asks the first to
                 // be the larger. The start of 0 is a real time here, unlike the default of -1.
                 return o.lateAtS == 0 && o.lateMs == NumberPair{2, 6};
             }},
            {{"--wild-every=0.4"},
             [](const Options& o) { return o.wildEveryS == 0.4 && o.wild == Wild::kFraction; }},
            {{"--wild-every=1", "--wild=seconds"},
             [](const Options& o) { return o.wild == Wild::kSeconds; }},
            {{"--wild-every=1", "--wild", "both"},
             [](const Options& o) { return o.wild == Wild::kBoth; }},
            {{"--seed=0"}, [](const Options& o) { return o.seed == 0; }},
            {{"--seed=1e9"}, [](const Options& o) { return o.seed == 1000000000; }},
            {{"--fraction=per-us"},
             [](const Options& o) { return o.fraction == FractionScale::kPerMicrosecond; }},
            {{"--fraction", "nominal"},
             [](const Options& o) { return o.fraction == FractionScale::kNominal; }},
            {{"--settle-us=1000"}, [](const Options& o) { return o.settleUs == 1000; }},
            {{"--reset-every=3"}, [](const Options& o) { return o.resetEveryS == 3; }},
            {{"--dump-every=1"}, [](const Options& o) { return o.dumpEveryS == 1; }},
            {{"--threads=64"}, [](const Options& o) { return o.threads == 64; }},
            {{"--load=15"}, [](const Options& o) { return o.load == 15; }},
            {{"--query=latest"}, [](const Options& o) { return o.measure == kMeasureLatest; }},
            {{"--query", "steady"}, [](const Options& o) { return o.measure == kMeasureSteady; }},
            {{"--query=steady", "--query=both"},
             [](const Options& o) { return o.measure == kMeasureBoth; }},
            {{"--dump"}, [](const Options& o) { return o.dump == 1; }},
            {{"--rate=1e6"}, [](const Options& o) { return o.rateHz == 1e6; }},
            {{"--bound=0"}, [](const Options& o) { return o.boundUs == 0; }},
            {{"--csv=a b.csv"}, [](const Options& o) { return o.csv == "a b.csv"; }},
            {{"--plot", "it's.png"}, [](const Options& o) { return o.plot == "it's.png"; }},
            {{"--json=s.json"}, [](const Options& o) { return o.json == "s.json"; }},
            {{"--log-level=warn"},
             [](const Options& o) { return o.logPriority == ANDROID_LOG_WARN; }},
            {{"--log-level=silent"},
             [](const Options& o) { return o.logPriority == ANDROID_LOG_SILENT; }},
    };
    // Each case starts from the defaults, which some checks rely on: the one for --late-at=3 also
    // reads the length and the shares.
    for (const auto& c : cases) {
        Options o;
        const Parsed p = parse(c.args, &o);
        // EXPECT and not ASSERT, so that one failing case does not hide those after it.
        EXPECT_TRUE(p.run) << c.args[0] << ": " << p.err;
        EXPECT_TRUE(c.check(o)) << c.args[0];
    }
}

// Goes from single values out of range to values that are refused only together. The jitter's
// limit, for one, moves with the interval: half of 1 ms is 500 us, so --jitter=500 is refused
// there, though the default 20 ms would take it.
TEST(SimOptionsTest, RefusedValuesNameTheOptionAndWhatItTakes) {
    struct {
        std::vector<std::string> args;
        // Only a part of the message, so the words around it can change without breaking the case.
        const char* says;
    } cases[] = {
            {{"--interval=0.1"}, "--interval takes a number from 1 to 60000, not '0.1'"},
            {{"--interval=60001"}, "--interval takes a number from 1 to 60000"},
            {{"--duration=0"}, "--duration takes a number from 0.001 to 1e+07"},
            {{"--duration=1e9"}, "--duration takes a number from 0.001 to 1e+07"},
            {{"--duration=abc"}, "--duration takes a number"},
            {{"--duration=nan"}, "--duration takes a number"},
            {{"--duration=3s"}, "--duration takes a number"},
            {{"--threads=1.5"}, "--threads takes a whole number from 1 to 64"},
            {{"--threads=65"}, "--threads takes a whole number from 1 to 64"},
            {{"--rate=0"}, "--rate takes a number from 1 to 1e+06"},
            {{"--ppm=1e6"}, "--ppm takes a number from -100000 to 100000"},
            {{"--mode=fast"}, "--mode takes one of ordinary, thin, not 'fast'"},
            {{"--query=all"}, "--query takes one of latest, steady, both, not 'all'"},
            {{"--load=1.5"}, "--load takes a whole number from 0 to 1024"},
            {{"--load=-1"}, "--load takes a whole number from 0 to 1024"},
            {{"--jitter=-1"}, "--jitter takes a number from 0 to 1e+06"},
            {{"--jitter=10000"},
             "--jitter of 10000 us must be shorter than half the --interval (10 ms)"},
            {{"--interval=1", "--jitter=500"}, "--jitter of 500 us must be shorter"},
            {{"--gap-for=-1"}, "--gap-for takes a number from 0"},
            {{"--step-at=1", "--step-us=-100000001"},
             "--step-us of -100000001 would put the modem's clock below 0"},
            // Steps add up, in the order of time.
            {{"--step-at=2", "--step-us=-60000000", "--step-at=1", "--step-us=-50000000"},
             "--step-us of -60000000 would put the modem's clock below 0"},
            // A dependent option needs its parent; pairs go together.
            {{"--step-us=5"}, "--step-us needs --step-at as well"},
            {{"--gap-for=1"}, "--gap-for needs --gap-at as well"},
            {{"--refuse-for=1"}, "--refuse-for needs --refuse-at as well"},
            {{"--stall-for=150"}, "--stall-for needs --stall-at as well"},
            {{"--step-at=1"}, "--step-at and --step-us go in pairs, matched in order: 1 and 0"},
            {{"--step-at=1", "--step-us=5", "--step-at=2"},
             "--step-at and --step-us go in pairs, matched in order: 2 and 1"},
            {{"--stall-at=3"}, "--stall-at and --stall-for go in pairs, matched in order: 1 and 0"},
            {{"--stall-at=3", "--stall-for=-1"}, "--stall-for takes a number from 0"},
            {{"--fraction=micro"}, "--fraction takes one of nominal, per-us, not 'micro'"},
            {{"--late-for=1"}, "--late-for needs --late-at as well"},
            {{"--late-ms=6:2"}, "--late-ms needs --late-at as well"},
            {{"--late-at=3", "--late-ms=6"},
             "--late-ms takes two numbers as FIRST:SECOND, each number from 0 to 60000, not '6'"},
            {{"--late-at=3", "--late-ms=6:"}, "--late-ms takes two numbers as FIRST:SECOND"},
            {{"--late-at=3", "--late-ms=:2"}, "--late-ms takes two numbers as FIRST:SECOND"},
            {{"--late-at=3", "--late-ms=6:2:1"}, "--late-ms takes two numbers as FIRST:SECOND"},
            {{"--late-at=3", "--late-ms=-1:2"}, "--late-ms takes two numbers as FIRST:SECOND"},
            {{"--late-at=3", "--late-ms=6:60001"}, "--late-ms takes two numbers as FIRST:SECOND"},
            {{"--late-at=3", "--late-for=0"}, "--late-for takes a number from 0.001"},
            {{"--late-at=-1"}, "--late-at takes a number from 0"},
            {{"--wild=seconds"}, "--wild needs --wild-every as well"},
            {{"--wild-every=1", "--wild=huge"},
             "--wild takes one of fraction, seconds, both, not 'huge'"},
            {{"--wild-every=0"}, "--wild-every takes a number from 0.001"},
            {{"--seed=-1"}, "--seed takes a whole number from 0 to 1e+09"},
            {{"--seed=1.5"}, "--seed takes a whole number from 0 to 1e+09"},
            {{"--reset-every=0"}, "--reset-every takes a number from 0.001"},
            {{"--dump-every=0"}, "--dump-every takes a number from 0.001"},
            {{"--settle-us=-1"}, "--settle-us takes a number from 0"},
            {{"--csv=a.csv", "--plot=./a.csv"}, "--csv and --plot name the same file"},
            {{"--csv=a.csv", "--json=./a.csv"}, "--csv and --json name the same file"},
            {{"--json=a.json", "--plot=a.json"}, "--plot and --json name the same file"},
            {{"-x"}, "unknown option '-x'"},
            {{"--log-level=loud"}, "--log-level takes one of verbose, debug"},
            {{"--csv="}, "--csv takes a file name"},
            {{"--plot="}, "--plot takes a file name"},
            {{"--json="}, "--json takes a file name"},
            {{"--calibration=50"}, "unknown option '--calibration=50'"},
            {{"--duration"}, "'--duration' needs a value"},
            {{"extra"}, "unexpected argument 'extra'"},
    };
    for (const auto& c : cases) {
        Options o;
        const Parsed p = parse(c.args, &o);
        EXPECT_FALSE(p.run) << c.args[0];
        // A usage error has an exit status of its own, apart from that of a session whose figures
        // did not pass.
        EXPECT_EQ(p.status, kUsage) << c.args[0];
        EXPECT_NE(p.err.find(c.says), std::string::npos) << c.args[0] << ": " << p.err;
        // Whatever was refused, the message also has to point to the help.
        EXPECT_NE(p.err.find("--help"), std::string::npos) << c.args[0];
        // The message belongs in |err| alone; |out| is for text that was asked for, such as the
        // help or the version.
        EXPECT_EQ(p.out, "");
    }
}

// Two outputs into one file would leave one of them: the paths are compared as files, whether
// they exist yet or not.
TEST(SimOptionsTest, OneFileIsNeverTwoOutputs) {
    // A writable array, because mkdtemp puts the name it made in place of the X's.
    char folder[] = "/tmp/sim_options_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    // Has to exist for "sub/../a.csv" to resolve: realpath fails on a path through a missing
    // folder, and fileOf would then compare the paths as typed.
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    // b.csv exists, so fileOf knows it by its inode, while a.csv is not made here and is known by
    // its folder and name. The cases need both ways.
    FILE* existing = fopen((dir + "/b.csv").c_str(), "w");
    ASSERT_NE(existing, nullptr);
    fclose(existing);
    // A link with another name and extension, so that only following it can tell that the two are
    // one file.
    ASSERT_EQ(symlink((dir + "/b.csv").c_str(), (dir + "/link.png").c_str()), 0);
    // The field names fit the first pair of outputs only; the loop below also gives the same two
    // paths to --csv and --json and to --plot and --json.
    struct {
        std::string csv, plot;
        bool same;
    } cases[] = {
            {dir + "/a.csv", dir + "/a.csv", true},
            {dir + "/a.csv", dir + "/./a.csv", true},
            {dir + "/a.csv", dir + "/sub/../a.csv", true},
            {dir + "/b.csv", dir + "/link.png", true},  // one file under two names
            {dir + "/b.csv", dir + "/sub/../b.csv", true},
            {dir + "/a.csv", dir + "/a.png", false},
            {dir + "/a.csv", dir + "/sub/a.csv", false},
            {dir + "/b.csv", dir + "/a.csv", false},
    };
    // Each pair of the outputs that take a file.
    const std::pair<std::string, std::string> outputs[] = {
            {"--csv", "--plot"}, {"--csv", "--json"}, {"--plot", "--json"}};
    // Runs each pair of paths through each pair of options, since conflictOf must compare every
    // two outputs and not just --csv with --plot.
    for (const auto& c : cases) {
        for (const auto& [first, second] : outputs) {
            Options o;
            const Parsed p = parse({first, c.csv, second, c.plot}, &o);
            // Checks both directions, so refusing too much fails as well: sub/a.csv shares its
            // name with a.csv but is another file.
            EXPECT_EQ(p.run, !c.same)
                    << first << " " << c.csv << " " << second << " " << c.plot << ": " << p.err;
            // A command line that lets the session run carries kPass.
            EXPECT_EQ(p.status, c.same ? kUsage : kPass) << first << " " << second;
        }
    }
    // rmdir removes only empty folders, so the link, the file and |sub| have to go before the
    // folder that holds them.
    unlink((dir + "/link.png").c_str());
    unlink((dir + "/b.csv").c_str());
    rmdir((dir + "/sub").c_str());
    rmdir(folder);
}

// The options in the JSON, as the session ran with them: a key for each option that sets a field
// of its own, by its name.
TEST(SimOptionsTest, OptionsJsonHoldsWhatTheSessionRunsWith) {
    using Json = nlohmann::ordered_json;
    // The values are compared as JSON: a field holding the double 10 equals the integer 10 written
    // here, and a braced list such as {-5, 7} becomes an array.
    struct {
        std::vector<std::string> args;
        const char* key;
        Json value;
    } cases[] = {
            {{}, "mode", "ordinary"},
            {{"--thin"}, "mode", "thin"},
            {{}, "duration", 10},
            {{"--interval=2.5"}, "interval", 2.5},
            {{"--threads=4"}, "threads", 4},
            {{"--fraction=per-us"}, "fraction", "per-us"},
            {{"--query=steady"}, "query", "steady"},
            {{"--log-level=warn"}, "log-level", "warn"},
            {{}, "dump", false},
            {{"--dump"}, "dump", true},
            {{}, "reset-at", nullptr},  // not given: no reset
            {{"--reset-at=0"}, "reset-at", 0},
            {{}, "dump-every", nullptr},
            {{"--gap-at=1"}, "gap-for", 1},
            {{}, "step-at", Json::array()},
            {{"--step-at=2", "--step-us=-5", "--step-at=1", "--step-us=7"}, "step-us", {-5, 7}},
            {{}, "csv", nullptr},
            {{}, "late-at", nullptr},
            {{"--late-at=3", "--late-ms=5:1"}, "late-ms", {5, 1}},
            {{}, "late-ms", {6, 2}},
            {{}, "wild-every", nullptr},
            {{"--wild-every=1", "--wild=seconds"}, "wild", "seconds"},
            {{}, "seed", 11},
            {{"--seed=8"}, "seed", 8},
            {{"--json=it's \"a\".json"}, "json", "it's \"a\".json"},
    };
    for (const auto& c : cases) {
        Options o;
        const Parsed p = parse(c.args, &o);
        // ASSERT, since the JSON of a refused command line would prove nothing. The message does
        // not use args[0], which the cases without arguments do not have.
        ASSERT_TRUE(p.run) << p.err;
        const Json json = optionsJson(o);
        // Has to come before the lookup: |json| is const, and operator[] on a const object needs
        // the key to be there. It also tells a missing key from one whose value is null.
        ASSERT_TRUE(json.contains(c.key)) << c.key;
        EXPECT_EQ(json[c.key], c.value) << c.key;
        // Goes to text and back, which shows that the quotes in a file name and the fraction of
        // 2.5 survive the writing.
        EXPECT_EQ(Json::parse(json.dump()), json);
    }
    // The defaults are enough here, as a field's key is written whatever its value, with null for
    // what is off.
    const Json json = optionsJson(Options());
    for (const OptionRow& row : optionTable()) {
        // Leaves out the same rows as optionsJson does: the headings, the help and the version.
        if (row.name == nullptr || std::holds_alternative<avsync_tools::Action>(row.target)) {
            continue;
        }
        // strcmp gives 0 only for "thin", so that row must have no key and each other row must
        // have one. --thin sets the field that "mode" already reports.
        EXPECT_EQ(json.contains(row.name), strcmp(row.name, "thin") != 0) << row.name;
    }
}

TEST(SimOptionsTest, HelpShowsEveryOptionWithinEightyColumns) {
    // -h has no row in the table, so the loop over the rows below would not notice if it stopped
    // working.
    for (const char* flag : {"--help", "-h"}) {
        Options o;
        const Parsed p = parse({flag, "--duration=2"}, &o);
        EXPECT_FALSE(p.run);
        // Asking for the help is a success although no session runs, which is why |run| and
        // |status| are checked apart.
        EXPECT_EQ(p.status, kPass);
        EXPECT_EQ(o.durationS, 10) << "nothing after the help is taken";
        for (const OptionRow& row : optionTable()) {
            if (row.name) {
                EXPECT_NE(p.out.find(std::string("--") + row.name), std::string::npos) << row.name;
            }
        }
        // Samples of the note in an option's help, in its different forms: a plain range, a pair
        // of numbers, a list of choices and a whole number.
        EXPECT_NE(p.out.find("1 to 60000, default 20"), std::string::npos) << p.out;
        EXPECT_NE(p.out.find("(each 0 to 60000, default 6:2)"), std::string::npos) << p.out;
        EXPECT_NE(p.out.find("(fraction|seconds|both, default fraction)"), std::string::npos)
                << p.out;
        EXPECT_NE(p.out.find("(0 to 1e+09, default 11)"), std::string::npos) << p.out;
        // Walks the text line by line. |end - start| is a line's length without its newline, so 80
        // characters pass and 81 fail.
        size_t start = 0;
        for (size_t end; (end = p.out.find('\n', start)) != std::string::npos; start = end + 1) {
            EXPECT_LE(end - start, 80u) << p.out.substr(start, end - start);
        }
    }
}

// Each option of choices names its default among them, an int option's as an enum's.
TEST(SimOptionsTest, HelpNamesTheDefaultOfEveryChoice) {
    Options o;
    const Parsed p = parse({"--help"}, &o);
    std::string help;  // the help with its wrapped lines joined
    // A note too long for its line goes on after an indent, so a search in p.out itself could miss
    // it. Each newline becomes one space together with the spaces after it: "silent," at the end
    // of one line and "default error)" on the next read "silent, default error)".
    for (size_t i = 0; i < p.out.size(); i++) {
        if (p.out[i] != '\n') {
            help += p.out[i];
            continue;
        }
        while (i + 1 < p.out.size() && p.out[i + 1] == ' ') i++;
        // The loop above stops on the last space of the indent, and the step of the for then moves
        // on to the text.
        help += ' ';
    }
    // Both kinds of field are here: the mode and the fraction are enums, the query and the log
    // level plain ints. The names stand in the order of the choice lists, so reordering a list
    // changes these notes.
    for (const char* note :
         {"(ordinary|thin, default ordinary)", "(nominal|per-us, default nominal)",
          "(latest|steady|both, default both)",
          "(verbose|debug|info|warn|error|fatal|silent, default error)"}) {
        EXPECT_NE(help.find(note), std::string::npos) << note << " in\n" << p.out;
    }
}

TEST(SimOptionsTest, VersionNamesTheProject) {
    Options o;
    const Parsed p = parse({"--version"}, &o);
    EXPECT_FALSE(p.run);
    EXPECT_EQ(p.status, kPass);
    // The parser has to hand the text over unchanged, its newline included.
    EXPECT_EQ(p.out, versionText());
    // rfind from position 0 can match only at the very start, so this tests how the text begins
    // without searching the rest.
    EXPECT_EQ(p.out.rfind("avsync_sim (libavsync) ", 0), 0u) << p.out;
    // A text longer than the prefix and the newline alone must have something between them, so the
    // check holds for any version the build gives.
    EXPECT_GT(p.out.size(), strlen("avsync_sim (libavsync) \n")) << "a version, or 'unversioned'";
}

}  // namespace
}  // namespace avsync_sim
