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
    fputs("time_s,thread,answer_us,truth_us,error_us\n", mFile);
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

void QueryRecorder::add(int64_t atNs, long answer, double truthUs) {
    queries++;
    const double atS = static_cast<double>(atNs - mStartNs) / 1e9;
    double error = 0;
    if (answer == 0) {
        zeros++;
    } else {
        error = static_cast<double>(answer) - truthUs;
        signedErrorSumUs += error;
        errorUs.add(fabs(error));
        trace.add(atS, fabs(error));
    }
    if (mCsv == nullptr) return;
    char row[128];
    int len = snprintf(row, sizeof(row), "%.9f,%d,%ld,%.3f,", atS, mThread, answer, truthUs);
    if (answer != 0) len += snprintf(row + len, sizeof(row) - len, "%.3f", error);
    mRows.append(row, static_cast<size_t>(len));
    mRows += '\n';
    if (mRows.size() >= kChunk) flush();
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
    for (const PlotTrace* t : in.traces) widthS = std::max(widthS, t->binWidthS());
    add(snprintf(line, sizeof(line),
                 "set title \"libavsync timestamp error: %s modem, reports every %g ms, %+g ppm\\n"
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
    for (size_t t = 0; t < in.traces.size(); t++) {
        add(snprintf(
                line, sizeof(line),
                "%s'-' using 1:2:3:4 with yerrorbars pointtype %zu pointsize %.1f linecolor %zu "
                "title 'query thread %zu'",
                plots.empty() ? "plot " : ", \\\n     ", kPointTypes[t % 4],
                std::max(0.4, 1.0 - 0.2 * static_cast<double>(t)), t + 1, t + 1));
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
    for (const PlotTrace* t : in.traces) {
        const std::vector<PlotTrace::Bin>& bins = t->bins();
        for (size_t i = 0; i < bins.size(); i++) {
            if (bins[i].count == 0) continue;
            add(snprintf(line, sizeof(line), "%.6f %.3f %.3f %.3f\n",
                         (static_cast<double>(i) + 0.5) * t->binWidthS(),
                         bins[i].sum / static_cast<double>(bins[i].count), bins[i].min,
                         bins[i].max));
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
