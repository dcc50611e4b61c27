// SPDX-License-Identifier: Apache-2.0
// Writes the fuzzers' seed corpora from the worked record examples: seeds DIR makes DIR/record
// (single records for record_fuzzer), DIR/stream (length-prefixed writes for stream_fuzzer) and
// DIR/estimator (report series for estimator_fuzzer).
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <VTAVSync.h>

#include "EstimatorSeries.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes record(int32_t type, uint32_t integer, uint32_t fraction) {
    Pelnora::AVSyncMsg msg{type, integer, fraction};
    const auto* bytes = reinterpret_cast<const uint8_t*>(&msg);
    return Bytes(bytes, bytes + sizeof(msg));
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// One write of the stream format: its length less one, little-endian, then the bytes.
Bytes write(const Bytes& bytes) {
    const size_t len = bytes.size() - 1;
    Bytes out{static_cast<uint8_t>(len & 0xff), static_cast<uint8_t>(len >> 8)};
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

bool save(const std::string& path, const Bytes& bytes) {
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return fclose(file) == 0 && ok;
}

// Report series for the estimator: reports every 20 ms with a query between them, from the
// series' kind on: delays (us) from |delays| in turn, a step of the modem's clock, a gap, a reset,
// and the hostile ones: wild records, a backlog, a catching-up host.
struct SeriesSeed {
    int ppm;
    std::vector<uint32_t> delaysUs;
    int64_t stepUs = 0;    // after 100 reports
    bool gap = false;      // 5 s without reports after 150
    bool reset = false;    // after 200
    bool wild = false;     // a wild record of each kind, after 120 and after 180
    bool backlog = false;  // after 130: 65 reports 2 ms apart, held up and taken 5 us apart
    bool late = false;     // after 160: 30 reports 20 ms apart, late by 6 ms falling to 2 ms
};

Bytes series(const SeriesSeed& seed) {
    using avsync_fuzz::addSeriesStep;
    Bytes out = avsync_fuzz::seriesHeader(int64_t{1000} * 1000000000, seed.ppm);
    for (int k = 0; k < 300; k++) {
        if (k == 100 && seed.stepUs != 0) {
            addSeriesStep(out, 8, 0, 0, uint32_t(int32_t(seed.stepUs / 1000)), 3);  // in ms
        }
        if (k == 150 && seed.gap) addSeriesStep(out, 11, 5, 9);  // a query 5 s later
        if (k == 200 && seed.reset) addSeriesStep(out, 15, 0, 0);
        if ((k == 120 || k == 180) && seed.wild) addSeriesStep(out, 14, 0, 0, k == 180, 1);
        if (k == 130 && seed.backlog) addSeriesStep(out, 13, 0, 0, 63, 2000 | 5u << 16);
        if (k == 160 && seed.late) {
            addSeriesStep(out, 14, 0, 0, 28 | 60u << 8 | 20u << 16 | 250u << 24, 20000 << 1);
        }
        addSeriesStep(out, 0, 13000, 3, seed.delaysUs[k % seed.delaysUs.size()]);  // a report
        addSeriesStep(out, 11, 7000, 3);  // a query 7 ms after it
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/record").c_str(), 0755);
    mkdir((dir + "/stream").c_str(), 0755);
    mkdir((dir + "/estimator").c_str(), 0755);

    // The worked downlink times, a reset, the library's own type and other types.
    const std::vector<Bytes> records = {
            record(Pelnora::AV_MSG_DL_TIME, 0, 0),
            record(Pelnora::AV_MSG_DL_TIME, 0, 4293),
            record(Pelnora::AV_MSG_DL_TIME, 0, 4294),
            record(Pelnora::AV_MSG_DL_TIME, 0, 4294000),
            record(Pelnora::AV_MSG_DL_TIME, 5, 0x80000000u),
            record(Pelnora::AV_MSG_DL_TIME, 3600, 0x40000000u),
            record(Pelnora::AV_MSG_DL_TIME, 5, 0xffffffffu),
            record(Pelnora::AV_MSG_DL_TIME, 6, 0),
            record(Pelnora::AV_MSG_DL_TIME, 0xffffffffu, 0xffffffffu),
            record(Pelnora::AV_MSG_RESET, 0, 0),
            record(Pelnora::AV_MSG_INIT, 123, 1964192751u),
            record(0, 9, 0),
            record(4, 9, 0),
            record(0x02000000, 9, 0),
            record(-1, 9, 0),
    };
    int n = 0;
    bool ok = true;
    for (const Bytes& r : records) ok = save(dir + "/record/" + std::to_string(n++), r) && ok;

    const Bytes time = record(Pelnora::AV_MSG_DL_TIME, 5, 0x80000000u);
    const Bytes reset = record(Pelnora::AV_MSG_RESET, 0, 0);
    Bytes torn(time.begin(), time.begin() + 8);
    Bytes allBytes;
    for (int b = 0; b < 256; b++) allBytes.push_back(static_cast<uint8_t>(b));
    const std::vector<Bytes> streams = {
            write(time),
            write(join({time, reset, {2, 0, 0, 0, 7, 0}})),  // two records and a torn third
            join({write(torn), write(time)}),
            join({write(time), write(record(Pelnora::AV_MSG_DL_TIME, 6, 0)), write(reset)}),
            write(join({record(0, 9, 0), record(7, 9, 0), record(-1, 9, 0)})),
            write(allBytes),
    };
    n = 0;
    for (const Bytes& s : streams) ok = save(dir + "/stream/" + std::to_string(n++), s) && ok;

    const std::vector<uint32_t> steady = {500};
    const std::vector<uint32_t> jitter = {300, 1700, 900, 2300, 450, 1200, 300, 2000, 650, 1500};
    const std::vector<SeriesSeed> seeds = {
            {0, steady},
            {500, jitter},
            {-500, jitter},
            {200, jitter, 150000},    // a step forward beyond 100 ms: a restart
            {200, jitter, -150000},   // back within 1 s: followed by slowing down
            {200, jitter, -1500000},  // back beyond 1 s: a restart
            {200, steady, 50000},     // within 100 ms: followed at once
            {200, steady, -50000},
            {500, steady, 0, true},
            {0, jitter, 0, false, true},
            {-5000, jitter},
            {5000, steady},
            {-20000, jitter},
            {20000, steady},
            {-50000, steady},
            {50000, jitter},
            {0, steady, 0, false, false, true},
            {0, jitter, 0, false, false, false, true},
            {50, jitter, 0, false, false, false, false, true},
    };
    n = 0;
    for (const SeriesSeed& seed : seeds) {
        ok = save(dir + "/estimator/" + std::to_string(n++), series(seed)) && ok;
    }
    // The modem's clock at the largest and the smallest time a record decodes to.
    Bytes top = avsync_fuzz::seriesHeader(0, 0);
    avsync_fuzz::addSeriesStep(top, 10, 1, 0, 0xffffffffu, 0xffffffffu);
    for (int k = 0; k < 20; k++) avsync_fuzz::addSeriesStep(top, 0, 20, 6, 100);
    ok = save(dir + "/estimator/" + std::to_string(n++), top) && ok;
    Bytes zero = avsync_fuzz::seriesHeader(1, 0);
    for (int k = 0; k < 20; k++) avsync_fuzz::addSeriesStep(zero, 0, 20, 6, k % 2 ? 0 : 30000);
    ok = save(dir + "/estimator/" + std::to_string(n++), zero) && ok;
    if (!ok) perror("seeds");
    return ok ? 0 : 1;
}
