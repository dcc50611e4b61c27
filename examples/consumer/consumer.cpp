// SPDX-License-Identifier: Apache-2.0
// The smallest consumer of the library: it includes the public header, which needs libutils's
// headers, and links libavsync. With no object created the query answers 0. Built against an
// installed copy through find_package and through pkg-config, and as a soong module.
#include <stdio.h>

#include <VTAVSync.h>

int main() {
    long timestamp = -1;
    Pelnora::VTAVSync::getDLAudioTimeStamp(&timestamp);
    printf("avsync_consumer: timestamp %ld us with no modem time\n", timestamp);
    return timestamp == 0 ? 0 : 1;
}
