// Brings the library up against the emulated modem and shows what it logs and writes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include <VTAVSync.h>

#include "EmulatedModem.h"

int main(int argc, char** argv) {
    const char* preload = getenv("LD_PRELOAD");
    if (preload == nullptr || strstr(preload, "umockdev-preload") == nullptr) {
        // The emulated devices need umockdev's preload: run again under its wrapper.
        char self[4096];
        ssize_t len = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (len <= 0) return 1;
        self[len] = '\0';
        argv[0] = self;
        std::vector<char*> args{const_cast<char*>("umockdev-wrapper")};
        args.insert(args.end(), argv, argv + argc + 1);
        execvp(args[0], args.data());
        perror("umockdev-wrapper");
        return 1;
    }
    avsync_test::EmulatedModem modem(avsync_test::ModemMode::kOrdinary);
    android::sp<Pelnora::VTAVSync> sync = new Pelnora::VTAVSync();
    auto record = modem.nextRecord();
    if (!record) {
        fprintf(stderr, "no local time report arrived\n");
        return 1;
    }
    printf("modem received: type=%d integer=%u fraction=%u\n", record->type, record->integer,
           record->fraction);
    sync.clear();
    return 0;
}
