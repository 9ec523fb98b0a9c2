// The least a cold start through a sound server can take: a bare libpulse
// client, linked as the speaker service is, that connects to the user's
// server and opens a stream as PulseOut opens its first one (the default
// sink's rate, float mono, started corked), and nothing else.
//
//   pulse_floor
//
// Prints three times on CLOCK_MONOTONIC, in nanoseconds, on one line: main
// entered (so that whoever execs it can tell the exec and the linking of
// libpulse apart), the context ready, and the stream ready. Exit status 1,
// and a line on stderr, when the server does not answer or takes no stream.
#include <pulse/pulseaudio.h>
#include <stdio.h>

#include <cstdint>

#include "platform/posix/clock.h"

namespace {

struct Run {
    pa_mainloop* loop = nullptr;
    pa_stream* stream = nullptr;
    int64_t main_ns = 0;
    int64_t ready_ns = 0;
    int64_t stream_ns = 0;
    const char* failed = nullptr;
};

void finish(Run* run, const char* failed) {
    run->failed = failed;
    pa_mainloop_quit(run->loop, failed == nullptr ? 0 : 1);
}

void on_stream_state(pa_stream* s, void* user) {
    auto* run = static_cast<Run*>(user);
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_READY) {
        run->stream_ns = posix::monotonic_ns();
        finish(run, nullptr);
    } else if (!PA_STREAM_IS_GOOD(state)) {
        finish(run, "the server took no stream");
    }
}

void on_sink_info(pa_context* c, const pa_sink_info* info, int eol, void* user) {
    auto* run = static_cast<Run*>(user);
    if (info == nullptr && eol == 0) {
        return;
    }
    if (run->stream != nullptr) {
        return;  // the end of the list, after the sink
    }
    pa_sample_spec sample;
    sample.format = PA_SAMPLE_FLOAT32NE;
    sample.rate = info != nullptr ? info->sample_spec.rate : 48000;
    sample.channels = 1;
    run->stream = pa_stream_new(c, "floor", &sample, nullptr);
    if (run->stream == nullptr) {
        finish(run, "no stream could be made");
        return;
    }
    // The held buffer, which PulseOut's first stream asks of PulseAudio (no
    // program is connected yet): 2 s, half a second a request.
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = 2 * sample.rate * sizeof(float);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = sample.rate / 2 * sizeof(float);
    attr.fragsize = static_cast<uint32_t>(-1);
    pa_stream_set_state_callback(run->stream, on_stream_state, run);
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    if (pa_stream_connect_playback(run->stream, nullptr, &attr, flags, nullptr, nullptr) < 0) {
        finish(run, "the stream could not be connected");
    }
}

void on_context_state(pa_context* c, void* user) {
    auto* run = static_cast<Run*>(user);
    const pa_context_state_t state = pa_context_get_state(c);
    if (state == PA_CONTEXT_READY) {
        run->ready_ns = posix::monotonic_ns();
        pa_operation* op = pa_context_get_sink_info_by_name(c, "@DEFAULT_SINK@", on_sink_info, run);
        if (op != nullptr) {
            pa_operation_unref(op);
        }
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
        finish(run, "the server did not answer");
    }
}

}  // namespace

int main() {
    Run run;
    run.main_ns = posix::monotonic_ns();
    run.loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(run.loop), "floor");
    pa_context_set_state_callback(context, on_context_state, &run);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        fprintf(stderr, "pulse_floor: %s\n", pa_strerror(pa_context_errno(context)));
        return 1;
    }
    int result = 1;
    pa_mainloop_run(run.loop, &result);
    if (run.failed != nullptr) {
        fprintf(stderr, "pulse_floor: %s\n", run.failed);
        return 1;
    }
    printf("%lld %lld %lld\n", static_cast<long long>(run.main_ns),
           static_cast<long long>(run.ready_ns), static_cast<long long>(run.stream_ns));
    // Process exit lets the connection go: nothing here waits for the server.
    return 0;
}
