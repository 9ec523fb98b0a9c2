// tonwick-speaker-service: the user's speaker service itself (see
// service.h). tonwick-speaker runs it, as `--serve --ready-fd N` or
// `--serve` alone for a service started by hand; nothing else does.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/speaker/service.h"
#include "platform/speaker/service_start.h"

int main(int argc, char** argv) {
    int ready_fd = -1;
    const bool serve = argc >= 2 && strcmp(argv[1], speaker::kServeFlag) == 0;
    if (serve && argc == 4 && strcmp(argv[2], speaker::kReadyFdFlag) == 0) {
        char* end = nullptr;
        const long fd = strtol(argv[3], &end, 10);
        if (end == argv[3] || *end != '\0' || fd < 0 || fd > 1024) {
            fprintf(stderr, "tonwick-speaker-service: bad readiness fd: %s\n", argv[3]);
            return 2;
        }
        ready_fd = static_cast<int>(fd);
    } else if (!serve || argc != 2) {
        fprintf(stderr, "usage: tonwick-speaker --serve [--ready-fd N] (started by tonwick)\n");
        return 2;
    }
    return speaker::serve(ready_fd);
}
