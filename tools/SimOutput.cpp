// SPDX-License-Identifier: Apache-2.0
#include "SimOutput.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "ModemContract.h"

// Gathers the answers of avsync queries into running figures, CSV rows and plot traces, and writes
// them out as text files, a summary on standard output and a PNG drawn by gnuplot. QueryRecorder
// files each answer under its figures and its trace, buffers its row as text, and hands large
// chunks to a CsvFile whose lock the recording threads can share. plotScript turns finished traces
// into one gnuplot script, which PlotFile::draw pipes through a child process into a file opened
// earlier. Failures come back as a message, with the empty string for success, and the first error
// is kept where several could follow.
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

// Opens |path| for text into |*file|, not a terminal; an empty string, or why not.
std::string openText(const std::string& path, FILE** file) {
    *file = fopen(path.c_str(), "we");
    // The "e" in the mode sets close-on-exec, so a gnuplot started later doesn't inherit the
    // stream.
    if (*file == nullptr) return cannotWrite(path, strerror(errno));
    if (isatty(fileno(*file))) {
        fclose(*file);
        *file = nullptr;
        return cannotWrite(path, "it is a terminal");
    }
    return "";
}

// Flushes and closes |*file|, after a write that failed with |err| (0: none did): the first error
// is the one named.
std::string closeText(const std::string& path, FILE** file, int err) {
    // Buffered text can fail as late as the flush or the close, so both are checked. An |err|
    // already set wins: a write that failed with ENOSPC is still reported as that if the close
    // then fails with EIO.
    if (fflush(*file) != 0 && err == 0) err = errno;
    if (fclose(*file) != 0 && err == 0) err = errno;
    *file = nullptr;
    return err == 0 ? "" : cannotWrite(path, strerror(err));
}

}  // namespace

// Takes no lock, unlike write and close, so it must finish before other threads use the object.
std::string CsvFile::open(const std::string& path) {
    mPath = path;
    const std::string why = openText(path, &mFile);
    if (!why.empty()) return why;
    // The header stays in the stream's buffer: a failure shows at the first write or the close.
    fputs("time_s,thread,latest_us,latest_truth_us,latest_error_us,latest_bracket_us,steady_us,"
          "steady_truth_us,steady_error_us,steady_bracket_us\n",
          mFile);
    return "";
}

// Appends a block of whole rows under the lock, so blocks from different threads don't mix within
// a line. The first failure is kept in mErrno and later rows are dropped; the caller hears of it
// from close. Without an open file it does nothing.
void CsvFile::write(const std::string& rows) {
    std::lock_guard<std::mutex> guard(mLock);
    if (mFile == nullptr || mErrno != 0) return;
    // errno is the failed write's own, on this thread.
    if (fwrite(rows.data(), 1, rows.size(), mFile) != rows.size()) mErrno = errno ? errno : EIO;
}

// Reports the first error of all the writes, or one from the final flush. closeText nulls mFile,
// so a second call returns the empty string and the destructor has nothing left to close.
std::string CsvFile::close() {
    std::lock_guard<std::mutex> guard(mLock);
    if (mFile == nullptr) return "";
    return closeText(mPath, &mFile, mErrno);
}

// Only releases the stream: an error here is lost, so call close to learn whether the rows reached
// the file.
CsvFile::~CsvFile() {
    if (mFile) fclose(mFile);
}

std::string JsonFile::open(const std::string& path) {
    mPath = path;
    return openText(path, &mFile);
}

// Writes the whole text and closes the file, so it works once for each open. With no file open it
// returns the empty string, which counts as success.
std::string JsonFile::write(const std::string& text) {
    if (mFile == nullptr) return "";
    int err = 0;
    if (fwrite(text.data(), 1, text.size(), mFile) != text.size()) err = errno ? errno : EIO;
    return closeText(mPath, &mFile, err);
}

JsonFile::~JsonFile() {
    if (mFile) fclose(mFile);
}

// Takes one round of answers, one slot for each query. The figures are updated even without a CSV
// file; a row is added only if there is one and at least one query was asked.
void QueryRecorder::add(const Answer (&answers)[kQueries], const Schedule* schedule) {
    // INT64_MAX stands for "nothing asked". Otherwise this becomes the earliest start in the
    // round, which is the row's time: 1,500,000,000 ns after mStartNs prints as 1.500000000.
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
            // Four empty fields keep the later columns in line with the header.
            len += snprintf(row + len, sizeof(row) - len, ",,,,");
            continue;
        }
        const int64_t widthNs = a.afterNs - a.beforeNs;
        len += snprintf(row + len, sizeof(row) - len, ",%ld,%.3f,", a.answer, a.truthUs);
        // The error field stays empty for a zero answer or too wide a bracket, the same answers
        // that addOne keeps out of the error figures. The answer, truth and width are still
        // written. An answer of 1000250 against a truth of 1000100.5 gives 149.500.
        if (a.answer != 0 && widthNs <= kBracketNs) {
            len += snprintf(row + len, sizeof(row) - len, "%.3f",
                            static_cast<double>(a.answer) - a.truthUs);
        }
        len += snprintf(row + len, sizeof(row) - len, ",%.3f", static_cast<double>(widthNs) / 1e3);
    }
    mRows.append(row, static_cast<size_t>(std::min<int>(len, sizeof(row) - 1)));
    mRows += '\n';
    // Smaller remainders stay in mRows, so flush must also be called after the last round.
    if (mRows.size() >= kChunk) flush();
}

// Sorts one answer into the figures of its query. Backward steps are counted before any filter, so
// they include zero and wide answers; the error figures see only answers that pass both.
void QueryRecorder::addOne(int query, const Answer& a, const Schedule* schedule) {
    QueryFigures& f = figures[query];
    f.queries++;
    if (a.seen.step == BackwardWatch::Step::kBackward) {
        f.backward++;
        f.largestBackwardUs = std::max(f.largestBackwardUs, a.seen.byUs);
    } else if (a.seen.step == BackwardWatch::Step::kExpected) {
        f.expected++;
    }
    // Zero is counted as no answer, not as an error the size of the truth. It also makes the rate
    // forget its state, so that no rate is measured across the gap.
    if (a.answer == 0) {
        f.zeros++;
        f.rate.forget();
        return;
    }
    // The truth can't be matched closely to an answer whose call took this long. Unlike a zero, it
    // leaves the rate's state as it was.
    if (a.afterNs - a.beforeNs > kBracketNs) {
        f.wide++;
        return;
    }
    // The answer is placed halfway through its call. Adding half the width to the start avoids
    // summing two large times.
    const int64_t middleNs = a.beforeNs + (a.afterNs - a.beforeNs) / 2;
    const double error = static_cast<double>(a.answer) - a.truthUs;
    // The signed sum keeps the direction, so errors of +30 and -30 cancel here while both enter
    // errorUs as 30.
    f.signedErrorSumUs += error;
    f.errorUs.add(fabs(error));
    f.largestAheadUs = std::max(f.largestAheadUs, error);
    trace[query].add(static_cast<double>(middleNs - mStartNs) / 1e9, fabs(error));
    if (a.seen.quiet) {
        f.rate.add(middleNs, a.answer, a.truthUs, a.seen.epoch);
    } else {
        f.rate.forget();
    }
    if (schedule == nullptr) return;
    f.settle.add(*schedule, middleNs, fabs(error));
    constexpr int64_t kAfterNs = 1000 * 1000 * 1000;
    // Takes answers from a stall's end up to, but not including, one second later. The break
    // counts an answer once even if it falls in the windows of two stalls.
    for (const Schedule::Stall& stall : schedule->stalls) {
        if (middleNs >= stall.endNs && middleNs - stall.endNs < kAfterNs) {
            f.afterStallUs.add(fabs(error));
            break;
        }
    }
    const int64_t lastStallEndNs = schedule->lastStallEndNs;
    // kNever is ruled out before the subtraction, which would mean nothing with it. If the last
    // stall ends at 10 s, an answer at 10.4 s goes to afterStallUs and one at 11 s or later goes
    // here.
    if (lastStallEndNs != Schedule::kNever && middleNs - lastStallEndNs >= kAfterNs) {
        f.afterLastStallUs.add(fabs(error));
    }
    if (schedule->late() && middleNs - schedule->lateEndNs >= kAfterLateNs) {
        f.afterLateUs.add(fabs(error));
        f.afterLateAheadUs = std::max(f.afterLateAheadUs, error);
    }
    const int64_t lastStepNs = schedule->lastStepNs;
    if (lastStepNs != Schedule::kNever && middleNs - lastStepNs >= kAfterNs) {
        f.afterStepUs.add(fabs(error));
    }
    // Keeps the error of the latest answer inside the gap, comparing times so that it doesn't
    // depend on the order of calls. The gap's end itself is outside.
    if (middleNs >= schedule->gapStartNs && middleNs < schedule->gapEndNs &&
        middleNs > f.gapEndAtNs) {
        f.gapEndAtNs = middleNs;
        f.gapEndErrorUs = fabs(error);
    }
}

// Takes the file's lock once for the whole batch. The rows are cleared whether or not the write
// worked, since CsvFile remembers the failure.
void QueryRecorder::flush() {
    if (mCsv == nullptr || mRows.empty()) return;
    mCsv->write(mRows);
    mRows.clear();
}

// Builds the script in two passes over in.traces: first a plot clause for each series, then its
// data. gnuplot reads the '-' blocks in the order of the clauses, so both loops must visit the
// series in the same order.
std::string plotScript(const PlotInput& in) {
    const Options& o = *in.options;
    char line[1024];
    std::string s;
    const auto add = [&s, &line](int len) {
        // snprintf returns the length it wanted, which can exceed the buffer, or a negative value
        // on failure. The clamp appends at most the 1023 characters that line can hold, or
        // nothing.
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
    // A session length of zero would give an empty x range, so 1 is used instead.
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
        // The columns are x, mean, least and most. Sizes shrink from 1.0 for thread 0 to 0.4 for
        // thread 3 and stay there; shapes and colours repeat after four threads, so thread 4 looks
        // like thread 0 but smaller.
        add(snprintf(line, sizeof(line),
                     "%s'-' using 1:2:3:4 with yerrorbars pointtype %zu pointsize %.1f linecolor "
                     "rgb '%s' title '%s query, thread %zu'",
                     plots.empty() ? "plot " : ", \\\n     ", kPointTypes[t % 4],
                     std::max(0.4, 1.0 - 0.2 * static_cast<double>(t)),
                     kQueryColours[series.query][t % 4], queryName(series.query), t + 1));
        // Only marks that the plot command has begun, so that the next clause starts with a comma
        // and a continued line.
        plots = "x";
    }
    // Each query's limit: the latest answers from one report, which came one way and waited
    // for the log lines; the steady one from the fastest reports, so its limit is the fastest.
    add(snprintf(line, sizeof(line),
                 "%s%.3f with lines dashtype 2 linewidth 2 linecolor rgb '#2060c0' title 'latest "
                 "limit p50, %.1f us: one way + the log lines, the closest an answer from one "
                 "report can come', \\\n     %.3f with lines dashtype 3 linewidth 2 linecolor "
                 "rgb '#2060c0' title 'latest limit p99, %.1f us', \\\n     %.3f with lines "
                 "dashtype 2 linewidth 2 linecolor rgb '#208040' title 'steady limit, %.1f us: "
                 "the fastest one way, the closest an answer from the fastest reports can come', "
                 "\\\n     %.3f with lines linewidth 2 linecolor rgb '#c02020' title 'pass bound, "
                 "%.0f us: a larger error fails the session'\n",
                 plots.empty() ? "plot " : ", \\\n     ", in.limitP50Us, in.limitP50Us,
                 in.limitP99Us, in.limitP99Us, std::max(in.fastestOneWayUs, kFloorUs),
                 in.fastestOneWayUs, o.boundUs, o.boundUs));
    for (const PlotSeries& series : in.traces) {
        const PlotTrace* t = series.trace;
        const std::vector<PlotTrace::Bin>& bins = t->bins();
        for (size_t i = 0; i < bins.size(); i++) {
            // Empty bins are skipped, which also avoids dividing by zero. The others are drawn at
            // their middle: bin 3 of width 0.5 s lands at 1.75 s.
            if (bins[i].count == 0) continue;
            // An error of 0 has no place on the log scale: it is drawn at its floor.
            const auto shown = [](double us) { return std::max(us, kFloorUs); };
            add(snprintf(line, sizeof(line), "%.6f %.3f %.3f %.3f\n",
                         (static_cast<double>(i) + 0.5) * t->binWidthS(),
                         shown(bins[i].sum / static_cast<double>(bins[i].count)),
                         shown(bins[i].min), shown(bins[i].max)));
        }
        // Ends this series' block, and is written even if the series had no points, so that the
        // next block still meets its own clause.
        s += "e\n";
    }
    return s;
}

namespace {

// The PNG signature, and the IEND chunk that ends every PNG (its length, type and CRC).
constexpr char kPngHead[] = "\x89PNG\r\n\x1a\n";
constexpr char kPngTail[] = "\0\0\0\0IEND\xae\x42\x60\x82";
// The sizes leave out the closing NUL. They must be passed along with the arrays, because the tail
// begins with zero bytes and would read as an empty C string.
constexpr size_t kPngHeadSize = sizeof(kPngHead) - 1, kPngTailSize = sizeof(kPngTail) - 1;

// Feeds |script| to gnuplot's |in| and copies its |out| into |outFd| as both go, so that neither
// waits on the other; closes both.
void exchange(const std::string& script, int in, int out, int outFd, GnuplotRun* run) {
    // A blocking write of a long script could wait on gnuplot while gnuplot waits for its own
    // output to be read. Non-blocking, it sends what fits and returns to poll.
    fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK);
    size_t sent = 0;
    bool feeding = true;
    std::string head, tail;
    char buf[65536];
    for (;;) {
        // Closing the pipe gives gnuplot its end of input, without which it would wait for more
        // commands. An empty script closes it on the first pass.
        if (feeding && sent == script.size()) {
            close(in);
            feeding = false;
        }
        struct pollfd fds[2] = {{out, POLLIN, 0}, {in, POLLOUT, 0}};
        if (poll(fds, feeding ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (feeding && fds[1].revents != 0) {
            const ssize_t n = write(in, script.data() + sent, script.size() - sent);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                close(in);  // gnuplot stopped reading: its status tells why
                feeding = false;
            }
        }
        if (fds[0].revents == 0) continue;
        const ssize_t n = read(out, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const size_t len = static_cast<size_t>(n);
        run->outBytes += len;
        // A read can return fewer bytes than the signature, so the head is collected over as many
        // reads as it takes.
        if (head.size() < kPngHeadSize) head.append(buf, std::min(len, kPngHeadSize - head.size()));
        // Keeps the last 12 bytes seen, however the reads split them. With 12 held and 5 new, the
        // first 5 of 17 are dropped; with 3 held and 4 new, all 7 stay.
        tail = (tail + std::string(buf, len))
                       .substr(std::max(tail.size() + len, kPngTailSize) - kPngTailSize);
        // After a failed write the loop still drains gnuplot's output, so that it can finish and
        // not block on a full pipe. Only the first error is kept.
        if (run->outErrno == 0 && !avsync_emulator::writeAll(outFd, buf, len)) {
            run->outErrno = errno;
        }
    }
    if (feeding) close(in);
    close(out);
    run->png = head == std::string(kPngHead, kPngHeadSize) &&
               tail == std::string(kPngTail, kPngTailSize);
}

// The first error from flushing standard output, kept for the whole process so that outFailure can
// report it at the end.
int firstOutErrno = 0;

}  // namespace

// Runs gnuplot once with |script| as its input and waits for it to end. With |outFd| at 0 or
// above, its output is copied there and checked as a PNG; with a negative one it goes to
// /dev/null. |quiet| hides its error messages. If it can't start or is ended by a signal, why is
// set and status keeps its initial value.
GnuplotRun runGnuplot(const std::string& script, int outFd, bool quiet) {
    GnuplotRun run;
    // gnuplot runs without umockdev's preload: it has no business with the emulated devices.
    std::vector<char*> env;
    for (char** e = environ; *e; e++) {
        if (strncmp(*e, "LD_PRELOAD=", 11) != 0) env.push_back(*e);
    }
    env.push_back(nullptr);
    int in[2], out[2] = {-1, -1};
    // Close-on-exec keeps the parent's pipe ends out of gnuplot. If it inherited the write end of
    // its own input, it would never see the end of the script. The copies made by dup2 stay open
    // in it.
    if (pipe2(in, O_CLOEXEC) != 0 || (outFd >= 0 && pipe2(out, O_CLOEXEC) != 0)) {
        run.why = std::string("pipe: ") + strerror(errno);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    if (outFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("gnuplot"), nullptr};
    pid_t pid;
    // posix_spawnp returns the error number, so strerror below takes err and not errno.
    const int err = posix_spawnp(&pid, "gnuplot", &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies. The parent must drop these so that reading gnuplot's output
    // reaches its end, and so that writing to a gnuplot that has quit fails.
    close(in[0]);
    if (out[1] >= 0) close(out[1]);
    if (err != 0) {
        close(in[1]);
        if (out[0] >= 0) close(out[0]);
        run.why = std::string("cannot run gnuplot: ") + strerror(err);
        return run;
    }
    if (outFd >= 0) {
        exchange(script, in[1], out[0], outFd, &run);
    } else {
        // A gnuplot that stops reading ends the writes with EPIPE (SIGPIPE is ignored by main).
        avsync_emulator::writeAll(in[1], script.data(), script.size());
        close(in[1]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status)) {
        run.why = "gnuplot was ended by a signal";
        return run;
    }
    run.status = WEXITSTATUS(status);
    return run;
}

// Tries gnuplot with a one-line script before opening the file, since O_TRUNC would empty an
// existing plot even if no new one could be drawn.
std::string PlotFile::open(const std::string& path) {
    mPath = path;
    const GnuplotRun probe = runGnuplot("set terminal pngcairo\n", -1, true);
    if (probe.status != 0) {
        return "--plot needs gnuplot with its pngcairo terminal (Debian: gnuplot-nox)" +
               (probe.why.empty() ? std::string() : ": " + probe.why);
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

// Uses up the descriptor from a successful open, so it can run once for each open. A write error
// is reported ahead of gnuplot's status, and the checks for empty or incomplete output come last,
// as gnuplot can exit with 0 and still leave no whole image.
std::string PlotFile::draw(const std::string& script) {
    const GnuplotRun run = runGnuplot(script, mFd, false);
    int err = run.outErrno;
    if (::close(mFd) != 0 && err == 0) err = errno;
    mFd = -1;
    if (err != 0) return cannotWrite(mPath, strerror(err));
    if (run.status != 0) {
        return "gnuplot failed to draw " + mPath + (run.why.empty() ? "" : ": " + run.why);
    }
    if (run.outBytes == 0) return "gnuplot wrote nothing into " + mPath;
    if (!run.png) return "gnuplot wrote no whole PNG into " + mPath;
    return "";
}

// Must be called before anything is written to stdout, as setvbuf requires. A terminal keeps its
// usual buffering. With 1 MiB held back, write errors show up in flushOut, where errno is still
// theirs.
void bufferOut() {
    // Larger than any summary: the stream writes only when flushed.
    if (!isatty(STDOUT_FILENO)) setvbuf(stdout, nullptr, _IOFBF, 1 << 20);
}

void flushOut() {
    if (fflush(stdout) != 0 && firstOutErrno == 0) firstOutErrno = errno;
}

std::string outFailure() {
    flushOut();
    // The stream's error flag also catches a write that failed outside flushOut. Its errno is gone
    // by now, so EIO stands in for it.
    if (firstOutErrno == 0 && ferror(stdout)) firstOutErrno = EIO;
    return firstOutErrno == 0 ? ""
                              : std::string("cannot write the summary to standard output: ") +
                                        strerror(firstOutErrno);
}

// Closes the descriptor if draw never ran; the file stays behind, empty.
PlotFile::~PlotFile() {
    if (mFd >= 0) ::close(mFd);
}

}  // namespace avsync_sim
