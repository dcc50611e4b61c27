// SPDX-License-Identifier: Apache-2.0
/*
 * The session's files: the CSV of every query, streamed as the queries happen, and the PNG plot
 * drawn by gnuplot at the end. Both destinations, and gnuplot itself, are checked before the
 * session starts. A path is never part of gnuplot's script: gnuplot writes the PNG to its
 * standard output, which is the file this program opened.
 */
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

#include "Percentile.h"
#include "SimOptions.h"
#include "SimReport.h"

namespace avsync_sim {

// Rows of "time_s,thread," and, for each query, "<query>_us,<query>_truth_us,<query>_error_us,
// <query>_bracket_us", from several threads in whole chunks. A query not measured leaves its
// cells empty; an answer of 0 or one with too wide a bracket leaves its error empty.
class CsvFile {
  public:
    // An empty string, or why |path| cannot be written.
    std::string open(const std::string& path);
    bool isOpen() const { return mFile != nullptr; }
    void write(const std::string& rows);
    // Flushes and closes; an empty string, or why the file is not whole.
    std::string close();
    ~CsvFile();

  private:
    std::mutex mLock;
    FILE* mFile = nullptr;
    std::string mPath;
};

// One query as a thread made it: its answer, the clock reads right before and after it, the
// truth at their middle, and what the backward watch saw.
struct Answer {
    bool asked = false;
    long answer = 0;
    int64_t beforeNs = 0, afterNs = 0;
    double truthUs = 0;
    BackwardWatch::Seen seen;
};

// One query thread's share of the report: its figures and its rows of the CSV.
class QueryRecorder {
  public:
    QueryRecorder(int thread, int64_t startNs, CsvFile* csv)
        : mThread(thread), mStartNs(startNs), mCsv(csv && csv->isOpen() ? csv : nullptr) {}
    // One round of queries. |schedule| is null until the first tick is known (no report has
    // gone out before).
    void add(const Answer (&answers)[kQueries], const Schedule* schedule);
    // The rows not yet written.
    void flush();

    QueryFigures figures[kQueries];
    PlotTrace trace[kQueries];

  private:
    void addOne(int query, const Answer& a, const Schedule* schedule);

    int mThread;
    int64_t mStartNs;
    CsvFile* mCsv;
    std::string mRows;
};

struct PlotSeries {
    const PlotTrace* trace;
    int query;   // kLatest or kSteady
    int thread;  // from 0
};
struct PlotInput {
    const Options* options;
    std::vector<PlotSeries> traces;  // one a query a thread
    double sessionS;                 // the length of the time axis
    double limitP50Us, limitP99Us;
};
// The script and its data, for gnuplot's standard input; it names no file.
std::string plotScript(const PlotInput& in);

class PlotFile {
  public:
    // Opens |path| for the PNG and checks that gnuplot can draw one; an empty string, or why not.
    std::string open(const std::string& path);
    bool isOpen() const { return mFd >= 0; }
    // Runs gnuplot on |script| with the file as its output; an empty string, or why it failed.
    std::string draw(const std::string& script);
    ~PlotFile();

  private:
    int mFd = -1;
    std::string mPath;
};

// Runs gnuplot without umockdev's preload, |script| on its standard input and |outFd| as its
// standard output (-1: /dev/null); its exit status, or -1 with |why| set when it cannot run.
int runGnuplot(const std::string& script, int outFd, bool quiet, std::string* why);

}  // namespace avsync_sim
