// The modem simulator: plays the modem on the emulated devices, runs a call against the real
// libavsync.so and reports how far the library's downlink audio timestamp is from the modem's own
// clock. The simulator's output goes to stdout; the library's log goes to stderr as liblog writes
// it.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <math.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <android/log.h>

#include <VTAVSync.h>

#include "EmulatedModem.h"
#include "HostEcho.h"
#include "SimModel.h"

namespace avsync_sim {
namespace {

using avsync_emulator::EmulatedModem;
using avsync_emulator::ModemMode;
using Pelnora::AVSyncMsg;
using Pelnora::VTAVSync;

constexpr char kEchoNode[] = "/dev/avsync_echo";
constexpr char kEchoTag[] = "AVSync echo";
constexpr int64_t kPlaybackDelayUs = 60000;  // the library answers the modem's time less this
constexpr int kCalibrationWarmup = 10;

enum Exit { kPass = 0, kFail = 1, kUsage = 2, kError = 3 };

std::atomic<bool> gInterrupted{false};

int64_t nowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleepUntil(int64_t ns) {
    struct timespec ts = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// --- Options ---

struct Options {
    ModemMode mode = ModemMode::kOrdinary;
    double durationS = 3;
    double intervalMs = 20;
    double offsetS = 100;
    double ppm = 50;
    double readyDelayS = 0;
    int threads = 1;
    double rateHz = 1000;
    double resetAtS = -1;
    double hangupAtS = -1;
    double refuseAtS = -1;
    double refuseForS = 1.5;
    double boundUs = 20000;
    int calibrationRounds = 50;
    std::string csv;
    std::string plot;
    int logPriority = ANDROID_LOG_ERROR;
};

void usage(FILE* out, const char* name) {
    fprintf(out,
            "Usage: %s [OPTION]...\n"
            "Plays the modem on emulated devices, runs a call against libavsync and reports how\n"
            "far its downlink audio timestamp is from the modem's clock.\n"
            "\n"
            "Modem:\n"
            "  --mode=ordinary|thin   the modem and its channel node (default ordinary)\n"
            "  --thin                 the same as --mode=thin\n"
            "  --duration=SEC         how long the modem sends reports (default 3)\n"
            "  --interval=MS          time between downlink time reports (default 20)\n"
            "  --offset=SEC           the modem's clock at the start of the session (default 100)\n"
            "  --ppm=PPM              the modem clock's rate error against the host (default 50)\n"
            "  --ready-delay=SEC      the modem reports ready this late (default 0)\n"
            "  --reset-at=SEC         send a reset this long after the first report\n"
            "  --hangup-at=SEC        hang up the channel this long after the first report\n"
            "  --refuse-at=SEC        refuse the library's writes from this time on\n"
            "  --refuse-for=SEC       ... for this long (default 1.5)\n"
            "\n"
            "Host:\n"
            "  --threads=N            threads that query the timestamp (default 1)\n"
            "  --rate=HZ              queries a second on each thread (default 1000)\n"
            "\n"
            "Figures:\n"
            "  --calibration=N        round trips of the channel calibration (default 50)\n"
            "  --bound=US             largest timestamp error that passes (default 20000)\n"
            "  --csv=FILE             write every query to FILE\n"
            "  --plot=FILE            plot the error over time into the PNG FILE (gnuplot)\n"
            "  --log-level=LEVEL      lowest priority of the library's log shown on stderr:\n"
            "                         verbose, debug, info, warn, error (default), fatal, silent\n"
            "  -h, --help             show this help and exit\n"
            "\n"
            "Exit status: 0 when every report was answered and the error stayed within the\n"
            "bound, 1 when not, 2 for a usage error, 3 when the session could not run or a\n"
            "file could not be written.\n",
            name);
}

bool parseNumber(const char* text, double min, double* out) {
    char* end = nullptr;
    errno = 0;
    double value = strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !isfinite(value) || value < min) return false;
    *out = value;
    return true;
}

bool parseLogLevel(const char* text, int* out) {
    static const struct {
        const char* name;
        int priority;
    } kLevels[] = {{"verbose", ANDROID_LOG_VERBOSE}, {"debug", ANDROID_LOG_DEBUG},
                   {"info", ANDROID_LOG_INFO},       {"warn", ANDROID_LOG_WARN},
                   {"error", ANDROID_LOG_ERROR},     {"fatal", ANDROID_LOG_FATAL},
                   {"silent", ANDROID_LOG_SILENT}};
    for (const auto& level : kLevels) {
        if (strcmp(text, level.name) == 0) {
            *out = level.priority;
            return true;
        }
    }
    return false;
}

// Returns -1 to go on, else the exit status.
int parseOptions(int argc, char** argv, Options* o) {
    enum {
        kMode = 256,
        kThin,
        kDuration,
        kInterval,
        kOffset,
        kPpm,
        kReadyDelay,
        kResetAt,
        kHangupAt,
        kRefuseAt,
        kRefuseFor,
        kThreads,
        kRate,
        kCalibration,
        kBound,
        kCsv,
        kPlot,
        kLogLevel,
    };
    static const struct option kLong[] = {
            {"mode", required_argument, nullptr, kMode},
            {"thin", no_argument, nullptr, kThin},
            {"duration", required_argument, nullptr, kDuration},
            {"interval", required_argument, nullptr, kInterval},
            {"offset", required_argument, nullptr, kOffset},
            {"ppm", required_argument, nullptr, kPpm},
            {"ready-delay", required_argument, nullptr, kReadyDelay},
            {"reset-at", required_argument, nullptr, kResetAt},
            {"hangup-at", required_argument, nullptr, kHangupAt},
            {"refuse-at", required_argument, nullptr, kRefuseAt},
            {"refuse-for", required_argument, nullptr, kRefuseFor},
            {"threads", required_argument, nullptr, kThreads},
            {"rate", required_argument, nullptr, kRate},
            {"calibration", required_argument, nullptr, kCalibration},
            {"bound", required_argument, nullptr, kBound},
            {"csv", required_argument, nullptr, kCsv},
            {"plot", required_argument, nullptr, kPlot},
            {"log-level", required_argument, nullptr, kLogLevel},
            {"help", no_argument, nullptr, 'h'},
            {nullptr, 0, nullptr, 0},
    };
    const char* name = argv[0];
    int c;
    while ((c = getopt_long(argc, argv, "h", kLong, nullptr)) != -1) {
        double value = 0;
        bool ok = true;
        switch (c) {
            case 'h':
                usage(stdout, name);
                return kPass;
            case kMode:
                ok = strcmp(optarg, "ordinary") == 0 || strcmp(optarg, "thin") == 0;
                o->mode = strcmp(optarg, "thin") == 0 ? ModemMode::kThin : ModemMode::kOrdinary;
                break;
            case kThin:
                o->mode = ModemMode::kThin;
                break;
            case kDuration:
                ok = parseNumber(optarg, 0.001, &o->durationS);
                break;
            case kInterval:
                ok = parseNumber(optarg, 0.1, &o->intervalMs);
                break;
            case kOffset:
                ok = parseNumber(optarg, 0, &o->offsetS) && o->offsetS < 4e9;
                break;
            case kPpm:
                ok = parseNumber(optarg, -1e5, &o->ppm) && o->ppm <= 1e5;
                break;
            case kReadyDelay:
                ok = parseNumber(optarg, 0, &o->readyDelayS);
                break;
            case kResetAt:
                ok = parseNumber(optarg, 0, &o->resetAtS);
                break;
            case kHangupAt:
                ok = parseNumber(optarg, 0, &o->hangupAtS);
                break;
            case kRefuseAt:
                ok = parseNumber(optarg, 0, &o->refuseAtS);
                break;
            case kRefuseFor:
                ok = parseNumber(optarg, 0, &o->refuseForS);
                break;
            case kThreads:
                ok = parseNumber(optarg, 1, &value) && value <= 64 && value == floor(value);
                o->threads = static_cast<int>(value);
                break;
            case kRate:
                ok = parseNumber(optarg, 1, &o->rateHz) && o->rateHz <= 1e6;
                break;
            case kCalibration:
                ok = parseNumber(optarg, 1, &value) && value <= 100000 && value == floor(value);
                o->calibrationRounds = static_cast<int>(value);
                break;
            case kBound:
                ok = parseNumber(optarg, 0, &o->boundUs);
                break;
            case kCsv:
                o->csv = optarg;
                break;
            case kPlot:
                o->plot = optarg;
                break;
            case kLogLevel:
                ok = parseLogLevel(optarg, &o->logPriority);
                break;
            default:
                fprintf(stderr, "Try '%s --help' for more information.\n", name);
                return kUsage;
        }
        if (!ok) {
            fprintf(stderr,
                    "%s: invalid value '%s' for --%s\nTry '%s --help' for more information.\n",
                    name, optarg, kLong[c - kMode].name, name);
            return kUsage;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "%s: unexpected argument '%s'\nTry '%s --help' for more information.\n",
                name, argv[optind], name);
        return kUsage;
    }
    return -1;
}

// The emulated devices need umockdev's preload: run again under its wrapper.
int reexecUnderWrapper(int argc, char** argv) {
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (len <= 0) {
        perror("readlink /proc/self/exe");
        return kError;
    }
    self[len] = '\0';
    std::vector<char*> args{const_cast<char*>("umockdev-wrapper"), self};
    args.insert(args.end(), argv + 1, argv + argc + 1);
    execvp(args[0], args.data());
    fprintf(stderr, "%s: cannot run umockdev-wrapper: %s\n", argv[0], strerror(errno));
    return kError;
}

// --- Calibration ---

// The lines that the library writes for a downlink time report before it reads the clock for its
// reply, written the same way.
void logLikeTheLibrary(const uint8_t* record) {
    uint8_t b[16] = {};
    memcpy(b, record, sizeof(AVSyncMsg));
    AVSyncMsg msg;
    memcpy(&msg, record, sizeof(msg));
    __android_log_print(ANDROID_LOG_WARN, kEchoTag,
                        "[AVSYNC] read avsync data: len=%d, dump %x %x %x %x. %x %x %x %x.  %x %x "
                        "%x %x. %x %x %x %x.",
                        static_cast<int>(sizeof(msg)), b[0], b[1], b[2], b[3], b[4], b[5], b[6],
                        b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    __android_log_print(ANDROID_LOG_WARN, kEchoTag, "HandleDLAVSync enter, msg type=%d", msg.type);
    __android_log_print(ANDROID_LOG_WARN, kEchoTag, "av_msg->integer=%x, av_msg->fraction=%x",
                        msg.integer, msg.fraction);
}

bool writeRecord(int fd, const AVSyncMsg& msg) {
    return write(fd, &msg, sizeof(msg)) == static_cast<ssize_t>(sizeof(msg));
}

bool readRecord(int fd, int timeoutMs) {
    uint8_t buf[sizeof(AVSyncMsg)];
    size_t got = 0;
    while (got < sizeof(buf)) {
        struct pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        ssize_t n = read(fd, buf + got, sizeof(buf) - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

struct Calibration {
    int rounds = 0;
    double oneWayUs = 0;  // half the round trip, the echo's own work taken out
    double logUs = 0;     // the log lines before the reply
    double limitUs = 0;   // the best error a reply can give
};

// Round trips over a second node of the channel's kind, answered by a bare echo on the host side
// that writes the library's log lines before it replies. Paced like the session's reports, so
// that each round, like each report, wakes a reader that has slept as long (up to 50 ms).
Calibration calibrate(EmulatedModem& modem, int rounds, int64_t paceNs) {
    modem.addNode(kEchoNode, true);  // with the channel's handler, if it has one
    std::atomic<int64_t> logNs{0};
    avsync_emulator::HostEcho echo(kEchoNode, [&logNs](const uint8_t* record) {
        const int64_t start = nowNs();
        logLikeTheLibrary(record);
        logNs = nowNs() - start;
    });
    const int fd = modem.fdOf(kEchoNode);
    std::vector<double> limits, oneWays, logs;
    int64_t next = nowNs();
    for (int i = 0; i < rounds + kCalibrationWarmup && !gInterrupted; i++) {
        sleepUntil(next);
        next += paceNs;
        const int64_t sent = nowNs();
        if (!writeRecord(fd, encodeDLTime(i)) || !readRecord(fd, 3000)) {
            throw std::runtime_error("the calibration echo did not answer");
        }
        const double rttNs = static_cast<double>(nowNs() - sent);
        const double logRoundNs = static_cast<double>(logNs.load());
        if (i < kCalibrationWarmup) continue;
        // round trip = 2 x one-way + log lines: the limit is one way plus the log lines.
        limits.push_back((rttNs + logRoundNs) / 2000.0);
        oneWays.push_back((rttNs - logRoundNs) / 2000.0);
        logs.push_back(logRoundNs / 1000.0);
    }
    Calibration c;
    c.rounds = static_cast<int>(limits.size());
    c.limitUs = spreadOf(limits).p50;
    c.oneWayUs = spreadOf(oneWays).p50;
    c.logUs = spreadOf(logs).p50;
    return c;
}

// --- The session ---

struct Sent {
    int64_t atNs;
    int32_t type;
};

struct Query {
    int64_t atNs;
    long answer;
};

struct Counters {
    std::atomic<int> reports{0};
    std::atomic<int> resets{0};
    std::atomic<int> replies{0};
    std::atomic<int> queries{0};
};

class Session {
  public:
    Session(const Options& o, EmulatedModem& modem) : mO(o), mModem(modem) {}

    int run();

  private:
    void sendRecord(int32_t type);
    void modemLoop();
    void replyLoop();
    void queryLoop(int thread);
    void progress(bool last);
    bool writeCsv() const;
    bool writePlot(double limitUs) const;
    int summarise();

    const Options& mO;
    EmulatedModem& mModem;
    ModemClock mClock;
    Calibration mCal;
    int64_t mStartNs = 0;
    Counters mCount;

    std::mutex mLock;  // guards mPending
    std::deque<Sent> mPending;
    std::atomic<bool> mModemDone{false};
    std::atomic<bool> mModemFailed{false};
    std::atomic<bool> mHungUp{false};
    std::atomic<bool> mStopReplies{false};
    std::atomic<bool> mStopQueries{false};

    // Written by the reply thread, read once it has been joined.
    std::vector<double> mLatencyUs;
    std::vector<double> mHandlingUs;
    int mUnasked = 0;     // replies with no report waiting
    int mOutOfOrder = 0;  // replies whose time is not between their report and their arrival
    int mNotReplies = 0;  // records of another type from the library

    std::vector<std::vector<Query>> mQueries;
    double mDestroyMs = 0;
};

void Session::sendRecord(int32_t type) {
    AVSyncMsg msg{type, 0, 0};
    {
        std::lock_guard<std::mutex> guard(mLock);
        const int64_t at = nowNs();
        if (type == Pelnora::AV_MSG_DL_TIME) {
            msg = encodeDLTime(static_cast<int64_t>(floor(mClock.atUs(at))));
        }
        mPending.push_back(Sent{at, type});
    }
    mModem.sendRecord(msg.type, msg.integer, msg.fraction);
    (type == Pelnora::AV_MSG_DL_TIME ? mCount.reports : mCount.resets)++;
}

void Session::modemLoop() {
    const int64_t first = nowNs();
    const int64_t intervalNs = static_cast<int64_t>(mO.intervalMs * 1e6);
    const auto at = [first](double s) { return s < 0 ? INT64_MAX : first + int64_t(s * 1e9); };
    const int64_t end = at(mO.durationS), resetAt = at(mO.resetAtS), hangupAt = at(mO.hangupAtS);
    const int64_t refuseAt = at(mO.refuseAtS);
    const int64_t refuseEnd =
            mO.refuseAtS < 0 ? INT64_MAX : refuseAt + int64_t(mO.refuseForS * 1e9);
    bool reset = false, refusing = false;
    for (int64_t next = first; next < end && !gInterrupted; next += intervalNs) {
        sleepUntil(next);
        if (mHungUp) continue;  // the host goes on querying until the end
        if (next >= hangupAt) {
            mModem.hangUp();
            mHungUp = true;
            continue;
        }
        if (!refusing && next >= refuseAt && next < refuseEnd) {
            mModem.failWrites(EIO);
            refusing = true;
        } else if (refusing && next >= refuseEnd) {
            mModem.acceptWrites();
            refusing = false;
        }
        if (!reset && next >= resetAt) {
            sendRecord(Pelnora::AV_MSG_RESET);
            reset = true;
            continue;
        }
        sendRecord(Pelnora::AV_MSG_DL_TIME);
    }
    if (refusing) mModem.acceptWrites();
    mModemDone = true;
}

void Session::replyLoop() {
    while (!mStopReplies && !mHungUp) {
        std::optional<AVSyncMsg> record = mModem.nextRecord(avsync_emulator::milliseconds(50));
        if (!record) continue;
        const int64_t arrived = nowNs();
        if (record->type != Pelnora::AV_MSG_INIT) {
            mNotReplies++;
            continue;
        }
        Sent sent;
        {
            std::lock_guard<std::mutex> guard(mLock);
            if (mPending.empty()) {
                mUnasked++;
                continue;
            }
            sent = mPending.front();
            mPending.pop_front();
        }
        mCount.replies++;
        bool exact = false;
        const int64_t stamp = decodeLocalTimeNs(record->integer, record->fraction, &exact);
        if (exact && (stamp < sent.atNs || stamp > arrived)) mOutOfOrder++;
        if (sent.type != Pelnora::AV_MSG_DL_TIME) continue;
        mLatencyUs.push_back(static_cast<double>(arrived - sent.atNs) / 1000.0);
        if (exact) mHandlingUs.push_back(static_cast<double>(stamp - sent.atNs) / 1000.0);
    }
}

void Session::queryLoop(int thread) {
    std::vector<Query>& out = mQueries[thread];
    const int64_t periodNs = static_cast<int64_t>(1e9 / mO.rateHz);
    int64_t next = nowNs();
    while (!mStopQueries) {
        sleepUntil(next);
        long answer = 0;
        VTAVSync::getDLAudioTimeStamp(&answer);
        const int64_t at = nowNs();
        out.push_back(Query{at, answer});
        mCount.queries++;
        next += periodNs;
        if (next < at - periodNs) next = at;  // a query that waited does not start a burst
    }
}

void Session::progress(bool last) {
    if (!isatty(STDOUT_FILENO)) return;
    if (last) {
        printf("\r\033[K");
    } else {
        printf("\relapsed %.1f s  reports %d  replies %d  queries %d\033[K",
               static_cast<double>(nowNs() - mStartNs) / 1e9, mCount.reports.load(),
               mCount.replies.load(), mCount.queries.load());
    }
    fflush(stdout);
}

int Session::run() {
    const bool thin = mO.mode == ModemMode::kThin;
    printf("avsync_sim: %s modem on %s; reports every %g ms for %g s; %d query thread%s at %g/s\n",
           thin ? "thin" : "ordinary", mModem.node(), mO.intervalMs, mO.durationS, mO.threads,
           mO.threads == 1 ? "" : "s", mO.rateHz);
    printf("modem clock: %.6f s at the start, %+g ppm against the host\n", mO.offsetS, mO.ppm);
    fflush(stdout);

    const int64_t paceNs = static_cast<int64_t>(std::min(mO.intervalMs, 50.0) * 1e6);
    mCal = calibrate(mModem, mO.calibrationRounds, paceNs);
    if (gInterrupted) return kFail;
    printf("calibration: %d round trips over %s: one way %.1f us, log lines %.1f us, limit %.1f "
           "us\n",
           mCal.rounds, kEchoNode, mCal.oneWayUs, mCal.logUs, mCal.limitUs);
    fflush(stdout);

    mStartNs = nowNs();
    mClock = ModemClock{mStartNs, static_cast<int64_t>(llround(mO.offsetS * 1e6)), mO.ppm};
    mQueries.resize(static_cast<size_t>(mO.threads));
    for (auto& q : mQueries) q.reserve(static_cast<size_t>(mO.rateHz * (mO.durationS + 2)));
    std::vector<std::thread> queriers;
    for (int i = 0; i < mO.threads; i++) queriers.emplace_back([this, i] { queryLoop(i); });

    // The constructor returns once the modem is ready: it looks once a second.
    auto created =
            std::async(std::launch::async, [] { return android::sp<VTAVSync>(new VTAVSync()); });
    const int64_t readyAt = mStartNs + static_cast<int64_t>(mO.readyDelayS * 1e9);
    bool ready = mO.readyDelayS == 0;
    while (created.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (!ready && nowNs() >= readyAt) {
            if (thin) {
                mModem.setThinState("state=6\n");
            } else {
                mModem.setModemState(avsync_emulator::kModemReady);
            }
            ready = true;
        }
        progress(false);
    }
    android::sp<VTAVSync> sync = created.get();
    int status = kPass;
    if (!mModem.nextRecord(std::chrono::milliseconds(3000))) {
        fprintf(stderr, "avsync_sim: the library sent no local time report at start-up\n");
        status = kFail;
    }

    std::thread replies([this] { replyLoop(); });
    std::thread modem([this] {
        try {
            modemLoop();
        } catch (const std::exception& e) {
            fprintf(stderr, "avsync_sim: the modem stopped: %s\n", e.what());
            mModemFailed = true;
            mModemDone = true;
        }
    });
    while (!mModemDone) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        progress(false);
    }
    modem.join();
    // The last replies: a reply held back by refused writes comes within a second of the end.
    const int64_t graceEnd = nowNs() + 2000000000;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(mLock);
            if (mPending.empty() || mHungUp) break;
        }
        if (nowNs() > graceEnd || gInterrupted) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    mStopQueries = true;
    for (auto& t : queriers) t.join();
    mStopReplies = true;
    replies.join();
    progress(true);

    // The thread sees its run flag when a poll returns: records that it ignores wake it, so the
    // object goes without waiting out the idle poll.
    const int64_t destroyStart = nowNs();
    auto destroyed = std::async(std::launch::async, [&sync] { sync.clear(); });
    while (destroyed.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        if (!mHungUp) mModem.sendRecord(0, 0, 0);
    }
    mDestroyMs = static_cast<double>(nowNs() - destroyStart) / 1e6;

    const int figures = summarise();
    return status != kPass ? status : figures;
}

int Session::summarise() {
    std::vector<double> errors;
    double signedSum = 0;
    size_t zeros = 0, total = 0;
    for (const auto& thread : mQueries) {
        for (const Query& q : thread) {
            total++;
            if (q.answer == 0) {
                zeros++;
                continue;
            }
            const double error = static_cast<double>(q.answer) -
                                 (mClock.atUs(q.atNs) - static_cast<double>(kPlaybackDelayUs));
            signedSum += error;
            errors.push_back(fabs(error));
        }
    }
    const Spread e = spreadOf(errors);
    const Spread lat = spreadOf(mLatencyUs);
    const Spread handling = spreadOf(mHandlingUs);
    const int sent = mCount.reports + mCount.resets;
    int lost;
    {
        std::lock_guard<std::mutex> guard(mLock);
        lost = static_cast<int>(mPending.size());
    }

    const double limit = mCal.limitUs;
    const auto ratio = [limit](double v) { return limit > 0 ? v / limit : 0.0; };
    printf("\n%-34s %10s %10s %10s %10s\n", "", "p50", "p90", "p99", "max");
    printf("%-34s %10.1f %10.1f %10.1f %10.1f\n", "timestamp error |answer - truth|, us", e.p50,
           e.p90, e.p99, e.max);
    printf("%-34s %10.2f %10s %10.2f\n", "  as a ratio to the limit", ratio(e.p50), "",
           ratio(e.p99));
    printf("%-34s %10.1f %10s %10.1f\n", "reply latency, us", lat.p50, "", lat.p99);
    printf("%-34s %10.1f %10s %10.1f\n", "report to the reply's clock, us", handling.p50, "",
           handling.p99);
    printf("\n");
    printf("%-34s %10.1f us (%s)\n", "mean error (answer - truth)",
           errors.empty() ? 0.0 : signedSum / static_cast<double>(errors.size()),
           signedSum <= 0 ? "the answer lags the modem" : "the answer leads the modem");
    printf("%-34s %10.1f us\n", "limit (one way + log lines)", limit);
    printf("%-34s %10d\n", "reports sent", mCount.reports.load());
    if (mCount.resets > 0) printf("%-34s %10d\n", "resets sent", mCount.resets.load());
    printf("%-34s %10d\n", "replies received", mCount.replies.load());
    printf("%-34s %10d\n", "reports lost", lost);
    printf("%-34s %10zu\n", "queries", total);
    printf("%-34s %10zu\n", "queries answered 0", zeros);
    printf("%-34s %10.1f ms\n", "object destroyed in", mDestroyMs);
    if (mUnasked) printf("%-34s %10d\n", "replies to no report", mUnasked);
    if (mOutOfOrder) printf("%-34s %10d\n", "replies timed outside their report", mOutOfOrder);
    if (mNotReplies) printf("%-34s %10d\n", "records of another type", mNotReplies);

    bool written = true;
    if (!mO.csv.empty()) written = writeCsv() && written;
    if (!mO.plot.empty()) written = writePlot(limit) && written;

    std::vector<std::string> faults;
    if (gInterrupted) faults.push_back("interrupted");
    if (mModemFailed) faults.push_back("the modem could not send");
    if (lost > 0 || mCount.replies < sent) faults.push_back("not every report was answered");
    if (mUnasked || mOutOfOrder || mNotReplies) faults.push_back("the replies do not match");
    if (errors.empty()) faults.push_back("no query was answered with a time");
    if (e.max > mO.boundUs) faults.push_back("the error passed the bound");
    printf("\n");
    if (faults.empty()) {
        printf("PASS: %d of %d reports answered, error at most %.1f us (bound %.0f us)\n",
               mCount.replies.load(), sent, e.max, mO.boundUs);
    } else {
        std::string why;
        for (const std::string& f : faults) why += (why.empty() ? "" : "; ") + f;
        printf("FAIL: %s (%d of %d reports answered, error at most %.1f us, bound %.0f us)\n",
               why.c_str(), mCount.replies.load(), sent, e.max, mO.boundUs);
    }
    if (!written) return kError;
    return faults.empty() ? kPass : kFail;
}

bool Session::writeCsv() const {
    FILE* f = fopen(mO.csv.c_str(), "w");
    if (f == nullptr) {
        fprintf(stderr, "avsync_sim: cannot write %s: %s\n", mO.csv.c_str(), strerror(errno));
        return false;
    }
    fprintf(f, "time_s,thread,answer_us,truth_us,error_us\n");
    for (size_t t = 0; t < mQueries.size(); t++) {
        for (const Query& q : mQueries[t]) {
            const double truth = mClock.atUs(q.atNs) - static_cast<double>(kPlaybackDelayUs);
            fprintf(f, "%.9f,%zu,%ld,%.3f,", static_cast<double>(q.atNs - mStartNs) / 1e9, t,
                    q.answer, truth);
            if (q.answer != 0) fprintf(f, "%.3f", static_cast<double>(q.answer) - truth);
            fprintf(f, "\n");
        }
    }
    const bool ok = fflush(f) == 0 && !ferror(f);
    if (fclose(f) != 0 || !ok) {
        fprintf(stderr, "avsync_sim: cannot write %s\n", mO.csv.c_str());
        return false;
    }
    printf("wrote %s\n", mO.csv.c_str());
    return true;
}

bool Session::writePlot(double limitUs) const {
    // Points are fed inline; gnuplot runs without umockdev's preload.
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        unsetenv("LD_PRELOAD");
        dup2(in[0], STDIN_FILENO);
        execlp("gnuplot", "gnuplot", static_cast<char*>(nullptr));
        fprintf(stderr, "avsync_sim: cannot run gnuplot: %s\n", strerror(errno));
        _exit(127);
    }
    close(in[0]);
    FILE* g = fdopen(in[1], "w");
    fprintf(g,
            "set terminal pngcairo size 1200,600\n"
            "set output '%s'\n"
            "set title 'libavsync timestamp error (%s modem, %g ms reports, %+g ppm)'\n"
            "set xlabel 'session time, s'\n"
            "set ylabel 'answer - truth, us'\n"
            "set grid\n"
            "set key bottom right\n"
            "plot '-' using 1:2 with points pointtype 7 pointsize 0.3 title 'query', "
            "%g with lines linewidth 2 title 'limit (-%.1f us)'\n",
            mO.plot.c_str(), mO.mode == ModemMode::kThin ? "thin" : "ordinary", mO.intervalMs,
            mO.ppm, -limitUs, limitUs);
    for (const auto& thread : mQueries) {
        for (const Query& q : thread) {
            if (q.answer == 0) continue;
            const double truth = mClock.atUs(q.atNs) - static_cast<double>(kPlaybackDelayUs);
            fprintf(g, "%.6f %.3f\n", static_cast<double>(q.atNs - mStartNs) / 1e9,
                    static_cast<double>(q.answer) - truth);
        }
    }
    fprintf(g, "e\n");
    fclose(g);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
        fprintf(stderr, "avsync_sim: gnuplot failed to write %s\n", mO.plot.c_str());
        return false;
    }
    printf("wrote %s\n", mO.plot.c_str());
    return true;
}

}  // namespace
}  // namespace avsync_sim

int main(int argc, char** argv) {
    using namespace avsync_sim;
    Options o;
    const int parsed = parseOptions(argc, argv, &o);
    if (parsed >= 0) return parsed;

    const char* preload = getenv("LD_PRELOAD");
    if (preload == nullptr || strstr(preload, "umockdev-preload") == nullptr) {
        return reexecUnderWrapper(argc, argv);
    }
    __android_log_set_minimum_priority(o.logPriority);

    struct sigaction stop = {};
    stop.sa_handler = [](int) { gInterrupted = true; };
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);

    try {
        EmulatedModem::Options mo;
        mo.mode = o.mode;
        mo.ready = o.readyDelayS == 0;
        mo.faults = o.refuseAtS >= 0;  // the library's writes pass a switch only when refused
        EmulatedModem modem(mo);
        Session session(o, modem);
        return session.run();
    } catch (const std::exception& e) {
        fprintf(stderr, "avsync_sim: %s\n", e.what());
        return kError;
    }
}
