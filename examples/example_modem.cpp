// SPDX-License-Identifier: Apache-2.0
/*
 * Plays an ordinary modem for a program that uses the library, such as the example service: the
 * program runs as a child on the emulated devices, and the modem sends it a downlink time report
 * every 20 ms until it closes the channel or exits, reading each reply. Passes (exit 0) when the
 * program exited 0 after its first local time report and every report but the one in flight at
 * its end was answered.
 *
 * Usage (under umockdev-wrapper, whose preload and devices the child inherits):
 *   umockdev-wrapper example_modem PROGRAM [ARGS...]
 */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <optional>

#include "EmulatedModem.h"

namespace {

using avsync_emulator::EmulatedModem;
using avsync_emulator::ModemMode;
using std::chrono::milliseconds;

constexpr int kIntervalMs = 20;
constexpr uint32_t kModemStartS = 100;  // the modem's downlink clock at the start
constexpr uint32_t kFractionPerUs = 4294;

pid_t start(char** argv) {
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv);
        fprintf(stderr, "example_modem: cannot run %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    return pid;
}

// The child's exit status once it has ended, or -1 while it runs.
int ended(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run(EmulatedModem& modem, char** argv) {
    const pid_t pid = start(argv);
    if (pid < 0) {
        perror("example_modem: fork");
        return 1;
    }
    // The program's constructor ends with its first local time report. Until the program has
    // opened the channel, the modem's end reads nothing but a hang-up.
    std::optional<Pelnora::AVSyncMsg> first;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!first && ended(pid) < 0 && std::chrono::steady_clock::now() < deadline) {
        first = modem.nextRecord(milliseconds(100));
        if (!first) usleep(50000);
    }
    if (!first || first->type != Pelnora::AV_MSG_INIT) {
        fprintf(stderr, "example_modem: no first local time report\n");
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return 1;
    }
    int sent = 0, answered = 0, status = -1;
    const auto begin = std::chrono::steady_clock::now();
    bool closed = false;  // the program closed the channel: what it sends now goes unanswered
    while ((status = ended(pid)) < 0) {
        if (closed) {
            usleep(kIntervalMs * 1000);
            continue;
        }
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - begin)
                                .count();
        modem.sendRecord(Pelnora::AV_MSG_DL_TIME, kModemStartS + us / 1000000,
                         static_cast<uint32_t>(us % 1000000) * kFractionPerUs);
        sent++;
        auto reply = modem.nextRecord(milliseconds(1000));
        if (reply && reply->type == Pelnora::AV_MSG_INIT) answered++;
        closed = !reply && modem.channelClosed();
        usleep(kIntervalMs * 1000);
    }
    printf("example_modem: %d reports sent, %d answered; the program exited with %d\n", sent,
           answered, status);
    if (status != 0 || sent == 0 || answered < sent - 1) {
        fprintf(stderr, "example_modem: FAIL\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: umockdev-wrapper %s PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    try {
        EmulatedModem modem(ModemMode::kOrdinary);
        return run(modem, argv + 1);
    } catch (const std::exception& e) {
        fprintf(stderr, "example_modem: %s\n", e.what());
        return 1;
    }
}
