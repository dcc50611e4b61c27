// SPDX-License-Identifier: Apache-2.0
// Load: 100,000 downlink time reports, each sent once the previous one is answered, while eight
// host threads query as fast as they can. Every report gets exactly one reply, every answer lies
// within what the pair stored at that time allows, and nothing deadlocks.
#include <algorithm>
#include <atomic>
#include <regex>
#include <vector>

#include <utils/Timers.h>

#include "ModemTest.h"

namespace avsync_test {
namespace {

using Pelnora::AV_MSG_DL_TIME;
using Pelnora::AVSyncMsg;
using Pelnora::VTAVSync;

constexpr int kReports = 100000;
constexpr int kQueryThreads = 8;

int64_t now() {
    return systemTime(SYSTEM_TIME_MONOTONIC);
}

bool notBefore(const AVSyncMsg& a, const AVSyncMsg& b) {
    return a.integer > b.integer || (a.integer == b.integer && a.fraction >= b.fraction);
}

using LoadTest = ModemTest;

TEST_F(LoadTest, HundredThousandReportsUnderEightQueryingThreads) {
    startSession(ModemOptions::ordinary());

    // Report k carries k whole seconds, and sentAt[k] is taken before report k is sent, so the
    // library's reference for it is not earlier. An answer comes from one of the reports handled
    // around the query, carried forward by no more than the time since that report was sent,
    // which on a loaded host can be more than a second.
    std::vector<std::atomic<int64_t>> sentAt(kReports + 1);
    std::atomic<int> answered{0};  // reports whose reply has been read
    std::atomic<int> sent{0};      // reports written
    std::atomic<bool> done{false};
    std::atomic<long> queries{0};
    std::atomic<long> badAnswers{0};

    auto querier = [&] {
        long n = 0;
        while (!done.load(std::memory_order_relaxed)) {
            const int low = answered.load();
            long answer;
            VTAVSync::getDLAudioTimeStamp(&answer);
            const int64_t after = now();
            const int high = sent.load();
            n++;
            if (low == 0 && answer == 0) continue;
            bool good = false;
            for (int k = std::max(low, 1); k <= high && !good; k++) {
                const int64_t elapsedUs = answer + kPlaybackDelayUs - k * 1000000ll;
                good = elapsedUs >= 0 && elapsedUs <= (after - sentAt[k].load()) / 1000;
            }
            if (!good && badAnswers++ == 0) {
                ADD_FAILURE() << "answer " << answer << " with reports " << low << " to " << high
                              << " handled";
            }
        }
        queries += n;
    };

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < kQueryThreads; i++) threads.emplace_back(querier);

    const std::vector<std::regex> allowed{std::regex("g_fd_avsync =[0-9]+")};
    int replies = 0;
    for (int k = 1; k <= kReports; k++) {
        sentAt[k] = now();
        sent = k;
        modem().sendRecord(AV_MSG_DL_TIME, static_cast<uint32_t>(k), 0);
        std::optional<AVSyncMsg> reply = modem().nextRecord(kPrompt);
        const int64_t received = now();
        if (!reply) {
            ADD_FAILURE() << "no reply to report " << k;
            break;
        }
        replies++;
        // The reply carries a send time between the report and its reading here.
        if (reply->type != Pelnora::AV_MSG_INIT ||
            !notBefore(*reply, Pelnora::encodeLocalTime(sentAt[k])) ||
            !notBefore(Pelnora::encodeLocalTime(received), *reply)) {
            ADD_FAILURE() << "reply to report " << k << " is not its own";
            break;
        }
        answered = k;
        if (k % 1000 == 0) {  // keep the captured log small; it must hold no error line
            for (const LogLine& line : log().unexpectedErrors(allowed)) {
                ADD_FAILURE() << "unexpected error line: " << line.message;
            }
            log().clear();
        }
    }
    EXPECT_TRUE(modem().quietFor(200ms)) << "a reply without a report";
    done = true;
    for (std::thread& t : threads) t.join();
    const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_EQ(replies, kReports);
    EXPECT_EQ(badAnswers.load(), 0);
    EXPECT_EQ(VTAVSync::mAV.dlTimeUs, static_cast<int64_t>(kReports) * 1000000);
    EXPECT_GT(queries.load(), 0);
    printf("load: %d reports answered in %.1f s (%.0f per second), %ld queries by %d threads\n",
           replies, seconds, replies / seconds, queries.load(), kQueryThreads);
    RecordProperty("reports", replies);
    RecordProperty("seconds", std::to_string(seconds));
    RecordProperty("queries", std::to_string(queries.load()));
}

}  // namespace
}  // namespace avsync_test
