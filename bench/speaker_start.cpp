// How long a process takes from exec to a synth ready to render: the time
// the speaker's sound engine adds to the service's start, without audio.
//
//   speaker_start [runs]
//
// Runs itself `runs` times (default 50). Each child is timed from just
// before its exec to the moment it has constructed a Synth and rendered one
// block of 256 frames of a tone, both on CLOCK_MONOTONIC. Prints the least
// and the median, in milliseconds.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/pc_speaker/pc_hardware.h"
#include "platform/posix/clock.h"
#include "platform/speaker/render/synth.h"

namespace {

// The child: a synth, a tone, one block; then the time, on stdout.
int child() {
    using namespace pc_speaker;
    speaker::Synth synth(48000);
    synth.out(kPortTimerControl, kCounter2SquareWave);
    synth.out(kPortCounter2, 79);
    synth.out(kPortCounter2, 0);
    synth.out(kPortSystemControl, kSpeakerBits);
    float block[256];
    synth.render(block, 256);
    const int64_t ready = posix::monotonic_ns();
    printf("%lld %g\n", static_cast<long long>(ready), static_cast<double>(block[255]));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--child") == 0) {
        return child();
    }
    const int runs = argc > 1 ? atoi(argv[1]) : 50;
    if (runs < 1) {
        fprintf(stderr, "usage: speaker_start [runs]\n");
        return 2;
    }
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        int out[2];
        if (pipe(out) != 0) {
            perror("pipe");
            return 1;
        }
        const int64_t start = posix::monotonic_ns();
        const pid_t pid = fork();
        if (pid < 0) {
            perror("fork");
            return 1;
        }
        if (pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            execl("/proc/self/exe", argv[0], "--child", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        char text[64] = {};
        const ssize_t got = read(out[0], text, sizeof text - 1);
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        if (got <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "speaker_start: the child failed\n");
            return 1;
        }
        ms.push_back(static_cast<double>(atoll(text) - start) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    printf(
        "exec to a synth ready to render (one block of 256 frames), %d runs: least %.2f ms, "
        "median %.2f ms\n",
        runs, ms.front(), ms[ms.size() / 2]);
    return 0;
}
