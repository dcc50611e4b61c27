// SPDX-License-Identifier: Apache-2.0
#include "SimOutput.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

extern char** environ;

namespace avsync_sim {

namespace {

constexpr size_t kPointTypes[] = {7, 5, 9, 13};  // disc, square, triangle, diamond
// Threads often give the same answers: the earlier ones are drawn larger, to show under the later.
// Each query in its own hue, a shade a thread: the latest in oranges, the steady in greens.
constexpr const char* kQueryColours[kQueries][4] = {{"#d06000", "#e09030", "#b04080", "#c0a000"},
                                                    {"#208040", "#40a0a0", "#106050", "#70b020"}};
constexpr double kFloorUs = 0.01;     // the plot's lowest error
constexpr size_t kChunk = 64 * 1024;  // rows a thread gathers before it takes the file's lock

std::string cannotWrite(const std::string& path, const char* why) {
    return "cannot write " + path + ": " + why;
}

}  // namespace

std::string CsvFile::open(const std::string& path) {
    mPath = path;
    mFile = fopen(path.c_str(), "we");
    if (mFile == nullptr) return cannotWrite(path, strerror(errno));
    if (isatty(fileno(mFile))) {
        fclose(mFile);
        mFile = nullptr;
        return cannotWrite(path, "it is a terminal");
    }
    fputs("time_s,thread,latest_us,latest_truth_us,latest_error_us,latest_bracket_us,steady_us,"
          "steady_truth_us,steady_error_us,steady_bracket_us\n",
          mFile);
    return "";
}

void CsvFile::write(const std::string& rows) {
    std::lock_guard<std::mutex> guard(mLock);
    if (mFile) fwrite(rows.data(), 1, rows.size(), mFile);
}

std::string CsvFile::close() {
    std::lock_guard<std::mutex> guard(mLock);
    if (mFile == nullptr) return "";
    const bool ok = fflush(mFile) == 0 && !ferror(mFile);
    const int err = errno;
    const bool closed = fclose(mFile) == 0;
    mFile = nullptr;
    if (!ok || !closed) return cannotWrite(mPath, strerror(ok ? errno : err));
    return "";
}

CsvFile::~CsvFile() {
    if (mFile) fclose(mFile);
}

void QueryRecorder::add(const Answer (&answers)[kQueries], const Schedule* schedule) {
    int64_t startNs = INT64_MAX;
    for (int q = 0; q < kQueries; q++) {
        if (!answers[q].asked) continue;
        addOne(q, answers[q], schedule);
        startNs = std::min(startNs, answers[q].beforeNs);
    }
    if (mCsv == nullptr || startNs == INT64_MAX) return;
    char row[320];
    int len = snprintf(row, sizeof(row), "%.9f,%d", static_cast<double>(startNs - mStartNs) / 1e9,
                       mThread);
    for (const Answer& a : answers) {
        if (!a.asked) {
            len += snprintf(row + len, sizeof(row) - len, ",,,,");
            continue;
        }
        const int64_t widthNs = a.afterNs - a.beforeNs;
        len += snprintf(row + len, sizeof(row) - len, ",%ld,%.3f,", a.answer, a.truthUs);
        if (a.answer != 0 && widthNs <= kBracketNs) {
            len += snprintf(row + len, sizeof(row) - len, "%.3f",
                            static_cast<double>(a.answer) - a.truthUs);
        }
        len += snprintf(row + len, sizeof(row) - len, ",%.3f", static_cast<double>(widthNs) / 1e3);
    }
    mRows.append(row, static_cast<size_t>(std::min<int>(len, sizeof(row) - 1)));
    mRows += '\n';
    if (mRows.size() >= kChunk) flush();
}

void QueryRecorder::addOne(int query, const Answer& a, const Schedule* schedule) {
    QueryFigures& f = figures[query];
    f.queries++;
    if (a.seen.step == BackwardWatch::Step::kBackward) {
        f.backward++;
        f.largestBackwardUs = std::max(f.largestBackwardUs, a.seen.byUs);
    } else if (a.seen.step == BackwardWatch::Step::kExpected) {
        f.expected++;
    }
    if (a.answer == 0) {
        f.zeros++;
        f.rate.forget();
        return;
    }
    if (a.afterNs - a.beforeNs > kBracketNs) {
        f.wide++;
        return;
    }
    const int64_t middleNs = a.beforeNs + (a.afterNs - a.beforeNs) / 2;
    const double error = static_cast<double>(a.answer) - a.truthUs;
    f.signedErrorSumUs += error;
    f.errorUs.add(fabs(error));
    trace[query].add(static_cast<double>(middleNs - mStartNs) / 1e9, fabs(error));
    if (a.seen.quiet) {
        f.rate.add(middleNs, a.answer, a.truthUs, a.seen.epoch);
    } else {
        f.rate.forget();
    }
    if (schedule == nullptr) return;
    f.settle.add(*schedule, middleNs, fabs(error));
    if (middleNs >= schedule->gapStartNs && middleNs < schedule->gapEndNs &&
        middleNs > f.gapEndAtNs) {
        f.gapEndAtNs = middleNs;
        f.gapEndErrorUs = fabs(error);
    }
}

void QueryRecorder::flush() {
    if (mCsv == nullptr || mRows.empty()) return;
    mCsv->write(mRows);
    mRows.clear();
}

std::string plotScript(const PlotInput& in) {
    const Options& o = *in.options;
    char line[512];
    std::string s;
    const auto add = [&s, &line](int len) {
        s.append(line, std::min(static_cast<size_t>(len < 0 ? 0 : len), sizeof(line) - 1));
    };
    s += "set terminal pngcairo size 1200,800 noenhanced\n"
         "set output\n";  // standard output: the file this program opened
    double widthS = 0;
    for (const PlotSeries& t : in.traces) widthS = std::max(widthS, t.trace->binWidthS());
    add(snprintf(line, sizeof(line),
                 "set title \"libavsync timestamp error, latest and steady queries: %s modem, "
                 "reports every %g ms, %+g ppm\\n"
                 "each point: the mean of one thread in %g ms, its bar from the least to the "
                 "most\"\n",
                 o.mode == ModemMode::kThin ? "thin" : "ordinary", o.intervalMs, o.ppm,
                 widthS * 1000));
    add(snprintf(line, sizeof(line),
                 "set xlabel 'session time, s'\n"
                 "set ylabel '|answer - truth|, us (log scale)'\n"
                 "set logscale y\n"
                 "set xrange [0:%g]\n"
                 "set grid\n"
                 "set key below left Left reverse maxcols %d\n",
                 in.sessionS > 0 ? in.sessionS : 1, in.traces.size() <= 4 ? 1 : 3));
    std::string plots;
    for (const PlotSeries& series : in.traces) {
        const size_t t = static_cast<size_t>(series.thread);
        add(snprintf(line, sizeof(line),
                     "%s'-' using 1:2:3:4 with yerrorbars pointtype %zu pointsize %.1f linecolor "
                     "rgb '%s' title '%s query, thread %zu'",
                     plots.empty() ? "plot " : ", \\\n     ", kPointTypes[t % 4],
                     std::max(0.4, 1.0 - 0.2 * static_cast<double>(t)),
                     kQueryColours[series.query][t % 4], queryName(series.query), t + 1));
        plots = "x";
    }
    add(snprintf(line, sizeof(line),
                 "%s%.3f with lines dashtype 2 linewidth 2 linecolor rgb '#2060c0' title 'limit "
                 "p50, %.1f us: the channel one way + the log lines, the closest an answer can "
                 "come', \\\n     %.3f with lines dashtype 3 linewidth 2 linecolor rgb '#2060c0' "
                 "title 'limit p99, %.1f us', \\\n     %.3f with lines linewidth 2 linecolor rgb "
                 "'#c02020' title 'pass bound, %.0f us: a larger error fails the session'\n",
                 plots.empty() ? "plot " : ", \\\n     ", in.limitP50Us, in.limitP50Us,
                 in.limitP99Us, in.limitP99Us, o.boundUs, o.boundUs));
    for (const PlotSeries& series : in.traces) {
        const PlotTrace* t = series.trace;
        const std::vector<PlotTrace::Bin>& bins = t->bins();
        for (size_t i = 0; i < bins.size(); i++) {
            if (bins[i].count == 0) continue;
            // An error of 0 has no place on the log scale: it is drawn at its floor.
            const auto shown = [](double us) { return std::max(us, kFloorUs); };
            add(snprintf(line, sizeof(line), "%.6f %.3f %.3f %.3f\n",
                         (static_cast<double>(i) + 0.5) * t->binWidthS(),
                         shown(bins[i].sum / static_cast<double>(bins[i].count)),
                         shown(bins[i].min), shown(bins[i].max)));
        }
        s += "e\n";
    }
    return s;
}

int runGnuplot(const std::string& script, int outFd, bool quiet, std::string* why) {
    // gnuplot runs without umockdev's preload: it has no business with the emulated devices.
    std::vector<char*> env;
    for (char** e = environ; *e; e++) {
        if (strncmp(*e, "LD_PRELOAD=", 11) != 0) env.push_back(*e);
    }
    env.push_back(nullptr);
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        *why = std::string("pipe: ") + strerror(errno);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    if (outFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("gnuplot"), nullptr};
    pid_t pid;
    const int err = posix_spawnp(&pid, "gnuplot", &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    if (err != 0) {
        close(in[1]);
        *why = std::string("cannot run gnuplot: ") + strerror(err);
        return -1;
    }
    // A gnuplot that stops reading ends the writes with EPIPE (SIGPIPE is ignored by main).
    const char* from = script.data();
    size_t left = script.size();
    while (left > 0) {
        const ssize_t n = write(in[1], from, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        from += n;
        left -= static_cast<size_t>(n);
    }
    close(in[1]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status)) {
        *why = "gnuplot was ended by a signal";
        return -1;
    }
    return WEXITSTATUS(status);
}

std::string PlotFile::open(const std::string& path) {
    mPath = path;
    std::string why;
    if (runGnuplot("set terminal pngcairo\n", -1, true, &why) != 0) {
        return "--plot needs gnuplot with its pngcairo terminal (Debian: gnuplot-nox)" +
               (why.empty() ? std::string() : ": " + why);
    }
    mFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (mFd < 0) return cannotWrite(path, strerror(errno));
    if (isatty(mFd)) {
        ::close(mFd);
        mFd = -1;
        return cannotWrite(path, "it is a terminal, not a file for a PNG");
    }
    return "";
}

std::string PlotFile::draw(const std::string& script) {
    std::string why;
    const int status = runGnuplot(script, mFd, false, &why);
    if (status != 0) return "gnuplot failed to draw " + mPath + (why.empty() ? "" : ": " + why);
    struct stat st;
    if (fstat(mFd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
        return "gnuplot wrote nothing into " + mPath;
    return "";
}

PlotFile::~PlotFile() {
    if (mFd >= 0) ::close(mFd);
}

}  // namespace avsync_sim
