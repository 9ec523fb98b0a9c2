// speaker-drive: a stand-in for tonwick in the speaker tests. It brings up
// the ports as tonwick does (connecting to the user's speaker service and
// starting it when none runs) and then runs set tone and stop tone, the very
// code tonwick uses, as its arguments say:
//
//   speaker-drive [set HZ | stop | in PORT | sleep MS | hold | die]...
//
//   set HZ    set tone: sounds HZ, or retunes the tone that sounds
//   stop      stop tone
//   in PORT   reads the port (hex) and prints its value in hex
//   sleep MS  waits
//   hold      waits until standard input ends, still connected
//   die       ends at once by SIGKILL, as a killed tonwick would
//
// It prints "ready" once the ports are up. On a failure to bring them up,
// or when the last change could not reach the speaker, it prints the cause
// as tonwick does and exits 1.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/ports.h"
#include "platform/ports_backend.h"
#include "platform/tone_generator.h"

int main(int argc, char** argv) {
    char why[512];
    if (!platform::ports_open(why, sizeof why)) {
        fprintf(stderr, "speaker-drive: %s\n", why);
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    for (int i = 1; i < argc; ++i) {
        const char* op = argv[i];
        const char* arg = i + 1 < argc ? argv[i + 1] : nullptr;
        if (strcmp(op, "set") == 0 && arg != nullptr) {
            platform::set_tone(static_cast<uint16_t>(atoi(arg)));
            ++i;
        } else if (strcmp(op, "stop") == 0) {
            platform::stop_tone();
        } else if (strcmp(op, "in") == 0 && arg != nullptr) {
            const uint8_t value =
                platform::port_in(static_cast<uint16_t>(strtol(arg, nullptr, 16)));
            printf("%02X\n", value);
            fflush(stdout);
            ++i;
        } else if (strcmp(op, "sleep") == 0 && arg != nullptr) {
            usleep(static_cast<useconds_t>(atoi(arg)) * 1000);
            ++i;
        } else if (strcmp(op, "hold") == 0) {
            char buffer[64];
            while (read(0, buffer, sizeof buffer) > 0) {
            }
        } else if (strcmp(op, "die") == 0) {
            raise(SIGKILL);
        } else {
            fprintf(stderr, "speaker-drive: unknown step %s\n", op);
            return 2;
        }
    }
    if (!platform::ports_close(why, sizeof why)) {
        fprintf(stderr, "speaker-drive: %s\n", why);
        return 1;
    }
    return 0;
}
