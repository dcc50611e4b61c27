// SPDX-License-Identifier: Apache-2.0
// Writes the fuzzers' seed corpora from the worked record examples: seeds DIR makes DIR/record
// (single records for record_fuzzer) and DIR/stream (length-prefixed writes for stream_fuzzer).
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <VTAVSync.h>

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
    if (!ok) perror("seeds");
    return ok ? 0 : 1;
}
