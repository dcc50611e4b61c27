// SPDX-License-Identifier: Apache-2.0
/*
 * The session's files: the CSV of every query, streamed as the queries happen, the PNG plot
 * drawn by gnuplot at the end and the JSON of the summary. Every destination, and gnuplot itself,
 * is checked before the session starts. A path is never part of gnuplot's script: gnuplot writes
 * the PNG to its standard output, which is the file this program opened.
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
    // Flushes and closes; an empty string, or why the file is not whole (with the errno of the
    // first write, flush or close that failed).
    std::string close();
    ~CsvFile();

  private:
    std::mutex mLock;
    FILE* mFile = nullptr;
    std::string mPath;
    int mErrno = 0;  // of the first write that failed; the rows after it are not written
};

// The summary as JSON, written whole once the session is over.
class JsonFile {
  public:
    // An empty string, or why |path| cannot be written.
    std::string open(const std::string& path);
    bool isOpen() const { return mFile != nullptr; }
    // Writes |text| and closes; an empty string, or why the file is not whole (with the errno of
    // the write, flush or close that failed).
    std::string write(const std::string& text);
    ~JsonFile();

  private:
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
    double fastestOneWayUs;  // the steady query's limit
};
// The script and its data, for gnuplot's standard input; it names no file.
std::string plotScript(const PlotInput& in);

class PlotFile {
  public:
    // Opens |path| for the PNG and checks that gnuplot can draw one; an empty string, or why not.
    std::string open(const std::string& path);
    bool isOpen() const { return mFd >= 0; }
    // Runs gnuplot on |script|, its output copied into the file, and closes the file; an empty
    // string, or why the PNG is not whole.
    std::string draw(const std::string& script);
    ~PlotFile();

  private:
    int mFd = -1;
    std::string mPath;
};

// A run of gnuplot: its exit status, and what its output came to.
struct GnuplotRun {
    int status = -1;  // -1 when it could not run or was ended by a signal, with |why|
    std::string why;
    int outErrno = 0;  // of the first write of its output that failed
    size_t outBytes = 0;
    bool png = false;  // the output begins with the PNG signature and ends with its last chunk
};
// Runs gnuplot without umockdev's preload, |script| on its standard input; its standard output
// is copied into |outFd| (-1: it goes to /dev/null), each write checked.
GnuplotRun runGnuplot(const std::string& script, int outFd, bool quiet);

// Standard output, where the summary goes, is written only where it is flushed, so that a write
// that fails is seen with its own errno. Call once before any output.
void bufferOut();
void flushOut();
// An empty string, or why the summary could not be written.
std::string outFailure();

}  // namespace avsync_sim
