#include "platform/speaker/pulse_out.h"

#include <errno.h>
#include <pulse/pulseaudio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "platform/pc_speaker/pc_hardware.h"
#include "platform/posix/clock.h"

namespace speaker {

namespace {

// Reconnecting: the first try after this, then twice as long each time, up
// to the longest.
constexpr uint32_t kFirstRetryMs = 100;
constexpr uint32_t kLongestRetryMs = 1000;
// Frames rendered at a time into the stream: a short first chunk, which
// leaves at once, then longer ones, since each chunk is a block of memory
// the server hands back, and wakes the output as it does; not so long that
// a port write waits behind one for long on a slow machine. While the tone
// is held and the queue is long, what the server asks for is rendered whole
// and leaves in one turn of the loop, in chunks as long as a block of
// libpulse's memory pool takes (64 KiB): the server wakes for each chunk,
// and for each turn.
constexpr size_t kFirstChunkFrames = 512;
constexpr size_t kChunkFrames = 4096;
constexpr size_t kHeldChunkFrames = 15360;
// PipeWire's graph runs in periods of a power of two frames: no shorter
// than its pulse server lets a stream ask (256 at 48 kHz), no longer than
// its own limit, and by default no longer than 2048.
constexpr int64_t kShortestPeriod = 256;
constexpr int64_t kLongestPeriod = 8192;
constexpr int64_t kUsualLongestPeriod = 2048;
// The period a held stream asks PipeWire's graph for outright while it has
// the server to itself: the graph's own limit by default, beyond which the
// graph would take the limit anyway. In frames at the graph's rate, which
// is the sink's, and so the stream's.
constexpr int64_t kForcedPeriod = 8192;
constexpr char kForcedPeriodText[] = "8192";
// How long the service may wait between calls of tend(): there is nothing
// to tend, the output's own thread looks after the server.
constexpr int64_t kTendMs = 1000;
// A held refill goes whole only while a timing report says that the audio
// ahead lasts a while: a report is asked for when the latest is older than
// this, since one carried forward drifts from the sink's clock.
constexpr int64_t kReportAgeUs = 10000000;

int64_t frames_of_us(int64_t us, uint32_t rate) {
    return us * static_cast<int64_t>(rate) / 1000000;
}

int64_t us_of_frames(int64_t frames, uint32_t rate) {
    return frames * 1000000 / static_cast<int64_t>(rate);
}

pa_buffer_attr attr_of(const PulseOut::Buffer& buffer) {
    pa_buffer_attr a;
    a.maxlength = static_cast<uint32_t>(-1);
    a.tlength = static_cast<uint32_t>(buffer.tlength * sizeof(float));
    a.prebuf = static_cast<uint32_t>(-1);
    a.minreq = static_cast<uint32_t>(buffer.minreq * sizeof(float));
    a.fragsize = static_cast<uint32_t>(-1);
    return a;
}

void unref(pa_operation* op) {
    if (op != nullptr) {
        pa_operation_unref(op);
    }
}

}  // namespace

PulseOut::Buffer PulseOut::held_buffer(bool pipewire, uint32_t rate) {
    const int64_t second = rate;
    if (pipewire) {
        // PipeWire's pulse server runs the stream's graph in periods of half
        // of what tlength leaves beside two minreqs. Two seconds queued, and
        // a period of the graph's usual longest: a longer one is beyond what
        // the graph allows a buffer by default, so it would gain nothing, and
        // it would leave a write unsure of how much audio the graph has
        // pulled. (Alone on the server, the stream asks for the graph's
        // longest period outright: update_force().) A request for less
        // than 2048 frames would halve the period, as the graph rounds it
        // down to a power of two.
        const int64_t period = kUsualLongestPeriod * second / 48000;
        return Buffer{2 * second, second - period};
    }
    // PulseAudio keeps half a second in the sink and asks for half a
    // second at a time.
    return Buffer{2 * second, second / 2};
}

PulseOut::Buffer PulseOut::interactive_buffer(bool pipewire, uint32_t rate) {
    const int64_t second = rate;
    if (pipewire) {
        // The shortest period PipeWire's pulse server allows: a write lands
        // a period or two after it arrives.
        return Buffer{second / 50, second / 200};
    }
    // PulseAudio rewinds its sink for a write, so the buffer need only keep
    // the sound free of dropouts.
    return Buffer{second / 25, second / 100};
}

PulseOut::PulseOut() {
    scratch_.resize(std::max({kChunkFrames, kFirstChunkFrames, kHeldChunkFrames}));
    pending_.reserve(decltype(writes_)::capacity());
}

PulseOut::~PulseOut() {
    close();
}

bool PulseOut::open(std::string* why) {
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    loop_ = pa_threaded_mainloop_new();
    if (wake_fd_ < 0 || loop_ == nullptr) {
        *why = std::string("no sound server: ") + (wake_fd_ < 0 ? strerror(errno) : "no mainloop");
        close();
        return false;
    }
    first_.start();
    closing_ = false;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    wake_event_ = api->io_new(
        api, wake_fd_, PA_IO_EVENT_INPUT,
        [](pa_mainloop_api* a, pa_io_event* e, int fd, pa_io_event_flags_t f, void* self) {
            PulseOut::on_wake(a, e, fd, static_cast<int>(f), self);
        },
        this);
    pa_threaded_mainloop_set_name(loop_, "speaker-pulse");
    // The loop's thread first, since a new thread takes a while to get
    // going: the connection is set up meanwhile, under the loop's lock.
    if (pa_threaded_mainloop_start(loop_) < 0) {
        *why = "no sound server: the mainloop thread did not start";
        close();
        return false;
    }
    pa_threaded_mainloop_lock(loop_);
    connect();
    pa_threaded_mainloop_unlock(loop_);
    // The renderer's snapshots, which only a stream needs, are made while
    // the server answers the connection, and handed to the loop under its
    // lock; a stream that could have started before they were starts now.
    if (!snapshots_) {
        std::unique_ptr<Snapshot[]> snapshots(new Snapshot[kSnapshots]);
        pa_threaded_mainloop_lock(loop_);
        snapshots_ = std::move(snapshots);
        if (stream_waits_) {
            stream_waits_ = false;
            start_stream(waiting_rate_);
        }
        pa_threaded_mainloop_unlock(loop_);
    }
    // The first attempt ends once the server has the stream's request.
    if (first_.wait(why)) {
        return true;
    }
    close();
    return false;
}

void PulseOut::close() {
    if (loop_ != nullptr) {
        pa_threaded_mainloop_lock(loop_);
        closing_ = true;
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
        if (retry_event_ != nullptr) {
            api->time_free(retry_event_);
            retry_event_ = nullptr;
        }
        if (wake_event_ != nullptr) {
            api->io_free(wake_event_);
            wake_event_ = nullptr;
        }
        // Disconnecting only sends the request: nothing waits for the
        // server, so a server that no longer answers cannot hold this up.
        drop_connection();
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }
    if (wake_fd_ >= 0) {
        ::close(wake_fd_);
        wake_fd_ = -1;
    }
    streaming_.store(false, std::memory_order_release);
}

bool PulseOut::close_within(int ms) {
    (void)ms;  // closing never waits for the server
    close();
    return true;
}

bool PulseOut::write(uint16_t port, uint8_t value) {
    const bool taken = writes_.push(PortWrite{port, value, posix::monotonic_ns()});
    // Wakes the output's thread; when the ring is full it has fallen behind
    // and this is the nudge it needs.
    const uint64_t one = 1;
    if (wake_fd_ >= 0 && ::write(wake_fd_, &one, sizeof one) < 0) {
        // EAGAIN: the counter is full of wakes already.
    }
    return taken;
}

int64_t PulseOut::tend(int64_t now_ms) {
    (void)now_ms;
    return kTendMs;
}

Playing PulseOut::playing(int64_t now_ms) const {
    (void)now_ms;
    return streaming() || connecting_.load(std::memory_order_acquire) ? Playing::kSoundCard
                                                                      : Playing::kNothing;
}

bool PulseOut::pause_if_idle() {
    if (loop_ == nullptr) {
        return true;
    }
    pa_threaded_mainloop_lock(loop_);
    bool quiet = false;
    if (!writes_.empty() || !pending_.empty() || !ahead_.rendered().idle()) {
        quiet = false;
    } else if (stream_ == nullptr || !streaming() || corked_) {
        quiet = true;
    } else {
        // The last sound has played once the server's playback has passed
        // the frame the renderer settled at; each look asks the server
        // afresh, and the next look decides on its answer.
        Position at{0, 0};
        if (idle_from_ >= 0 && position(&at) && at.play >= idle_from_) {
            cork(true);
            quiet = true;
        } else {
            ask_timing();
        }
    }
    pa_threaded_mainloop_unlock(loop_);
    return quiet;
}

void PulseOut::set_interactive(bool interactive) {
    if (loop_ == nullptr) {
        interactive_ = interactive;
        return;
    }
    pa_threaded_mainloop_lock(loop_);
    if (interactive != interactive_) {
        interactive_ = interactive;
        follow_mode();
    }
    pa_threaded_mainloop_unlock(loop_);
}

// Gives the stream the buffer of the mode it is in now. A stream that is
// still coming up takes it once it is up: it was asked for with the buffer
// of the mode it was started in.
void PulseOut::follow_mode() {
    if (stream_ == nullptr || !streaming()) {
        return;
    }
    const Buffer next = buffer_for(interactive_);
    if (next.tlength == buffer_.tlength && next.minreq == buffer_.minreq) {
        return;
    }
    // Someone at the keys: the graph's longest period is given back before
    // the short buffer is asked for.
    update_force();
    consumed_ = buffer_;
    if (!pipewire_ && interactive_ && !corked_) {
        // Up to the held buffer's worth is queued: it is taken back to the
        // short buffer's, rendered anew from a snapshot, sample for sample
        // the audio it replaces, before the server is given the short
        // buffer, while its sink can still rewind the long one's worth.
        buffer_ = next;
        handover_ = true;
        ask_timing();
    } else {
        // PipeWire's graph takes the short buffer first: until it has, it
        // asks for the long one's worth again (on_buffer_set takes the
        // queue back then).
        set_buffer(next);
    }
}

PulseOut::Figures PulseOut::figures() {
    if (loop_ == nullptr) {
        return figures_;
    }
    pa_threaded_mainloop_lock(loop_);
    Figures f = figures_;
    Position at{0, 0};
    if (position(&at)) {
        f.queued_us = us_of_frames(written_ - at.play, rate());
    }
    f.corked = corked_;
    f.pipewire = pipewire_;
    ask_timing();
    pa_threaded_mainloop_unlock(loop_);
    return f;
}

// ---- the connection ----------------------------------------------------------

void PulseOut::connect() {
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tonwick");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "tonwick");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, "audio-card");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Tonwick", props);
    pa_proplist_free(props);
    if (context_ == nullptr) {
        lost("cannot make a context");
        return;
    }
    pa_context_set_state_callback(context_, &PulseOut::on_context_state, this);
    // Never start a server: the user's session owns that.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        lost(pa_strerror(pa_context_errno(context_)));
    }
}

void PulseOut::on_context_state(pa_context* c, void* self) {
    auto* out = static_cast<PulseOut*>(self);
    switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY: {
            out->first_.answered();
            // The server's name and the default sink's rate, both asked for
            // at once: the sink by the name that stands for the default one,
            // rather than by the name the server's answer gives, saves a
            // round trip. The stream starts when both have answered.
            out->server_known_ = false;
            out->sink_known_ = false;
            out->sink_rate_ = 0;
            unref(pa_context_get_server_info(c, &PulseOut::on_server_info, self));
            unref(pa_context_get_sink_info_by_name(c, "@DEFAULT_SINK@", &PulseOut::on_sink_info,
                                                   self));
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            out->lost(pa_strerror(pa_context_errno(c)));
            break;
        default:
            break;
    }
}

void PulseOut::on_server_info(pa_context* c, const pa_server_info* info, void* self) {
    auto* out = static_cast<PulseOut*>(self);
    if (info == nullptr) {
        out->lost(pa_strerror(pa_context_errno(c)));
        return;
    }
    out->pipewire_ =
        info->server_name != nullptr && strstr(info->server_name, "PipeWire") != nullptr;
    out->sink_ = info->default_sink_name != nullptr ? info->default_sink_name : "";
    out->server_known_ = true;
    out->start_when_known();
}

void PulseOut::on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* self) {
    auto* out = static_cast<PulseOut*>(self);
    // The sink's own rate, so that the server never resamples the tone. No
    // default sink (or one that went away meanwhile): the server places the
    // stream, if it can, at the rate the output had.
    if (info != nullptr) {
        out->sink_rate_ = info->sample_spec.rate;
    }
    out->sink_known_ = true;
    out->start_when_known();
    (void)eol;
}

void PulseOut::start_when_known() {
    if (server_known_ && sink_known_) {
        start_stream(sink_rate_ != 0 ? sink_rate_ : rate());
    }
}

void PulseOut::start_stream(uint32_t rate) {
    if (stream_ != nullptr || context_ == nullptr) {
        return;
    }
    if (!snapshots_) {
        // open() is still making them, and starts the stream once it has.
        stream_waits_ = true;
        waiting_rate_ = rate;
        return;
    }
    if (rate != synth_rate_) {
        rebuild_synth(rate);
    }
    rate_.store(rate, std::memory_order_release);
    pa_sample_spec sample;
    sample.format = PA_SAMPLE_FLOAT32NE;
    sample.rate = rate;
    sample.channels = 1;
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_NAME, "PC speaker");
    // A generated tone that the user sets and keeps, like an instrument: not
    // an event sound (kept short, routed to the system sounds' volume) and
    // not music or video (which phone calls cork or duck).
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, "audio-card");
    stream_ = pa_stream_new_with_proplist(context_, "PC speaker", &sample, nullptr, props);
    pa_proplist_free(props);
    if (stream_ == nullptr) {
        lost(pa_strerror(pa_context_errno(context_)));
        return;
    }
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    fill_event_ = api->time_new(api, nullptr, &PulseOut::on_fill, this);
    fill_end_ = 0;
    pa_stream_set_state_callback(stream_, &PulseOut::on_stream_state, this);
    pa_stream_set_write_callback(stream_, &PulseOut::on_stream_write, this);
    pa_stream_set_underflow_callback(stream_, &PulseOut::on_underflow, this);

    // A new stream counts from frame 0, with the renderer where it was.
    ahead_.settle();
    written_ = 0;
    applied_at_ = 0;
    whole_fill_ = false;
    snapshot_count_ = 0;
    snapshot_next_ = 0;
    next_snapshot_ = 0;
    idle_from_ = ahead_.rendered().idle() ? 0 : -1;
    buffer_ = buffer_for(interactive_);
    consumed_ = buffer_;
    handover_ = false;
    timing_asked_ = false;
    last_request_ns_ = -1;
    figures_.first_frame = -1;
    // A new stream asks for no period of its own until it knows that it is
    // alone on the server.
    others_ = -1;
    lists_ = 0;
    recount_ = false;
    forced_ = false;
    force_asked_ = false;
    unforcing_ = false;
    unforced_ns_ = -1;
    const pa_buffer_attr attr = attr_of(buffer_);
    // No timing of libpulse's own making: the output asks for a report
    // whenever it needs to know where playback stands (see position()).
    int flags = PA_STREAM_ADJUST_LATENCY;
    corked_ = ahead_.rendered().idle() && writes_.empty();
    started_ = !corked_;
    if (corked_) {
        flags |= PA_STREAM_START_CORKED;
    }
    if (pa_stream_connect_playback(stream_, nullptr, &attr, static_cast<pa_stream_flags_t>(flags),
                                   nullptr, nullptr) < 0) {
        lost(pa_strerror(pa_context_errno(context_)));
        return;
    }
    // The server has answered and has the stream's request: open() is done.
    // The server takes a moment more to place the stream on its sink (a
    // PipeWire session manager links it: over ten milliseconds), which
    // nobody need wait for: port writes meanwhile go to the renderer, and
    // the stream starts with what they left it. Should the stream fail
    // after all, the output tries again, as for a server that goes away.
    connecting_ = true;
    first_.succeed();
}

void PulseOut::on_stream_state(pa_stream* s, void* self) {
    auto* out = static_cast<PulseOut*>(self);
    switch (pa_stream_get_state(s)) {
        case PA_STREAM_READY:
            out->streaming_.store(true, std::memory_order_release);
            out->connecting_ = false;
            out->retry_ms_ = 0;
            ++out->figures_.connections;
            out->take_writes();
            // Writes taken while the stream came up have set the renderer
            // sounding: a stream that was to start corked starts now.
            if (!out->started_ && !out->ahead_.rendered().idle()) {
                out->cork(false);
            }
            out->follow_mode();
            out->watch_streams();
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            out->lost(pa_strerror(pa_context_errno(pa_stream_get_context(s))));
            break;
        default:
            break;
    }
}

void PulseOut::lost(const char* why) {
    if (closing_) {
        return;
    }
    streaming_.store(false, std::memory_order_release);
    connecting_ = false;
    if (first_.fail(why)) {
        return;  // open() reports it and closes
    }
    // The context and stream are let go on the next turn of the loop, not
    // inside their own callbacks.
    schedule_retry();
}

void PulseOut::schedule_retry() {
    if (retry_event_ != nullptr) {
        return;
    }
    retry_ms_ = retry_ms_ == 0 ? kFirstRetryMs : std::min(retry_ms_ * 2, kLongestRetryMs);
    timeval at;
    pa_gettimeofday(&at);
    pa_timeval_add(&at, static_cast<pa_usec_t>(retry_ms_) * 1000);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    retry_event_ = api->time_new(api, &at, &PulseOut::on_retry, this);
}

void PulseOut::on_retry(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* self) {
    auto* out = static_cast<PulseOut*>(self);
    api->time_free(e);
    out->retry_event_ = nullptr;
    out->drop_connection();
    out->take_writes();  // into the model: nothing plays until the stream is back
    out->connect();
}

void PulseOut::drop_connection() {
    if (fill_event_ != nullptr) {
        pa_threaded_mainloop_get_api(loop_)->time_free(fill_event_);
        fill_event_ = nullptr;
    }
    if (stream_ != nullptr) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
            pa_stream_disconnect(stream_);
        }
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    if (context_ != nullptr) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    // Writes that waited for a report the server will never send: the
    // model takes them, and the sound follows when a stream is back.
    for (const PortWrite& p : pending_) {
        ahead_.synth().out(p.port, p.value);
    }
    if (!pending_.empty()) {
        idle_from_ = -1;
        out2_.store(ahead_.rendered().model().out2(), std::memory_order_release);
    }
    pending_.clear();
    timing_asked_ = false;
    handover_ = false;
    corked_ = false;
    streaming_.store(false, std::memory_order_release);
}

void PulseOut::rebuild_synth(uint32_t rate) {
    // The model's state, set again through its ports on a renderer at the
    // new rate: the same count and port 61h, the tone restarted.
    using namespace pc_speaker;
    const SpeakerModel& model = ahead_.synth().model();
    Synth fresh(rate);
    const uint32_t divisor = model.divisor();
    if (divisor != 0) {
        const uint32_t count = divisor & 0xFFFF;  // 65536 is written as 0
        fresh.out(kPortTimerControl, kCounter2SquareWave);
        fresh.out(kPortCounter2, static_cast<uint8_t>(count & 0xFF));
        fresh.out(kPortCounter2, static_cast<uint8_t>((count >> 8) & 0xFF));
    }
    fresh.out(kPortSystemControl, model.system_control());
    ahead_.reset(fresh);
    synth_rate_ = rate;
}

// ---- the sound -----------------------------------------------------------------

void PulseOut::on_wake(pa_mainloop_api*, pa_io_event*, int fd, int, void* self) {
    uint64_t count;
    while (read(fd, &count, sizeof count) > 0) {
    }
    static_cast<PulseOut*>(self)->take_writes();
}

void PulseOut::on_stream_write(pa_stream* s, size_t bytes, void* self) {
    auto* out = static_cast<PulseOut*>(self);
    out->last_request_ns_ = posix::monotonic_ns();
    // Audio that runs out soon (the server has just taken the held buffer
    // in place of the short one, or the stream has just started) is fed a
    // chunk a turn, so that its first audio leaves at once, before the whole
    // is rendered. Soon: by the latest timing report, carried forward (one
    // from before the stream played says nothing of where it stands now),
    // or by the request, which is for what the queue lacks of the buffer's
    // length (a server may ask for less at a time).
    const int64_t asked = static_cast<int64_t>(bytes / sizeof(float));
    const pa_timing_info* t = pa_stream_get_timing_info(s);
    const bool moving = t != nullptr && t->playing != 0;
    Position at{0, 0};
    out->whole_fill_ = moving && out->position(&at) &&
                       out->written_ - at.play >= static_cast<int64_t>(out->rate()) / 4 &&
                       out->buffer_.tlength - asked >= out->buffer_.tlength / 4;
    out->render_to_stream(out->written_ + asked, -1);
    if (!out->interactive_ && (!moving || out->report_age_us() > kReportAgeUs)) {
        out->ask_timing();  // for the next refill
    }
    out->force_asked_ = false;
    out->update_force();
}

void PulseOut::on_underflow(pa_stream*, void* self) {
    ++static_cast<PulseOut*>(self)->figures_.underflows;
}

// Takes the port writes from the ring. With no stream the model takes them
// at once. A stream that has never played is at its very start, so they
// apply there; otherwise they wait for the server to say where its playback
// stands. Writes that wait stay out of the ring's way only up to its size:
// beyond that the ring fills and the caller is held back.
void PulseOut::take_writes() {
    PortWrite w;
    while (pending_.size() < decltype(writes_)::capacity() && writes_.pop(&w)) {
        pending_.push_back(w);
    }
    if (pending_.empty()) {
        return;
    }
    if (stream_ == nullptr || !streaming()) {
        for (const PortWrite& p : pending_) {
            ahead_.synth().out(p.port, p.value);
        }
        pending_.clear();
        out2_.store(ahead_.rendered().model().out2(), std::memory_order_release);
        idle_from_ = -1;
        return;
    }
    if (!started_) {
        cork(false);
        rewrite(true);
        return;
    }
    if (corked_) {
        cork(false);
    }
    ask_timing();
}

void PulseOut::ask_timing() {
    if (timing_asked_ || stream_ == nullptr) {
        return;
    }
    pa_operation* op = pa_stream_update_timing_info(stream_, &PulseOut::on_timing, this);
    if (op != nullptr) {
        timing_asked_ = true;
        pa_operation_unref(op);
    }
}

void PulseOut::on_timing(pa_stream* s, int success, void* self) {
    auto* out = static_cast<PulseOut*>(self);
    if (s != out->stream_) {
        return;
    }
    out->timing_asked_ = false;
    (void)success;  // without a report, position() says so, and writes go to the end
    out->serve();
    out->update_force();
}

// What waited for a timing report: port writes, and a handover to the short
// buffer.
void PulseOut::serve() {
    if (stream_ == nullptr || !streaming()) {
        return;
    }
    if (handover_ || !pending_.empty()) {
        rewrite(false);
    }
    if (handover_ && !pipewire_) {
        set_buffer(buffer_);  // PulseAudio: the queue is short already
    }
    if (handover_ && pipewire_) {
        consumed_ = buffer_;  // the graph has run at the short period since
    }
    handover_ = false;
}

// Applies pending_ a margin after the server's playback position,
// overwriting the audio queued from there, and takes the queue back to the
// present buffer's length. `fresh`: the stream has not played yet.
void PulseOut::rewrite(bool fresh) {
    const uint32_t rate = this->rate();
    Position at{written_, written_};
    const bool known = fresh || position(&at);
    if (fresh) {
        at = Position{0, 0};
    }
    int64_t target = written_;
    if (known) {
        if (pipewire_) {
            target = at.read + unpulled_from() + frames_of_us(kPipeWireMarginUs, rate);
        } else {
            // A stream just uncorked, or never played, has nothing in the
            // sink: its audio plays from the read position on. A playing
            // one: the sink rewinds to take what follows the playback
            // position.
            target = (resumed_ ? at.read : at.play) +
                     frames_of_us(interactive_ ? kMarginUs : kHeldMarginUs, rate);
        }
    }
    resumed_ = false;
    // Never before writes already applied: the snapshots before them do not
    // hold them.
    target = std::max(target, applied_at_);
    const int64_t old_end = written_;
    int64_t end = old_end;
    bool seek = false;
    if (target < written_) {
        int64_t from = target;
        if (restore_before(target, &from)) {
            target = std::max(target, from);
            skip_to(target);
            seek = true;
            // The rewrite is kept short, a tenth of a second or twice what
            // the sink holds, and the server asks for the rest at once: the
            // rest of a long one would follow its first chunk while the sink
            // plays. After a change to the short buffer the long one's
            // worth is not kept either.
            const int64_t stretch = std::max<int64_t>(rate / 10, 2 * (at.read - at.play));
            end = std::min(old_end, target + std::min(buffer_.tlength, stretch));
        } else {
            target = written_;
        }
    } else {
        target = written_;
    }
    if (!pending_.empty()) {
        settle();
    }
    for (const PortWrite& p : pending_) {
        ahead_.synth().out(p.port, p.value);
    }
    if (!pending_.empty()) {
        // The snapshots before this point lack these writes: a later
        // rewrite starts from here at the earliest.
        applied_at_ = target;
        keep_snapshot(written_, ahead_.synth());
        idle_from_ = -1;
        out2_.store(ahead_.rendered().model().out2(), std::memory_order_release);
        const int64_t arrived = pending_.front().at_ns;
        // From write() to the device: the time taken so far, the audio
        // ahead of the writes, and on PipeWire the wait for the graph's
        // next pull, which takes the period that holds the read index.
        const int64_t reach = (posix::monotonic_ns() - arrived) / 1000 +
                              (known ? us_of_frames(target - at.play, rate) : 0) +
                              (pipewire_ ? next_pull_us() : 0);
        figures_.reach_us = reach;
        figures_.max_reach_us = std::max(figures_.max_reach_us, reach);
        figures_.write_ns = arrived;
        figures_.applied_frame = target;
        figures_.play_frame = known ? at.play : -1;
        if (figures_.first_frame < 0) {
            figures_.first_frame = target;
        }
        pending_.clear();
    }
    if (seek) {
        ++figures_.rewrites;
        render_to_stream(end, target);
    }
}

// Renders up to `end` and writes it, a chunk at a time, one chunk a turn of
// the loop: libpulse sends what is written only once the loop turns, and
// the first chunk of a rewrite must reach the server before its first frame
// plays. A long stretch (a held buffer's worth) would otherwise keep it back
// for as long as the whole takes to render, and on a slow machine let a
// short buffer run dry meanwhile. The later chunks follow a turn apart; the
// server holds far more than it plays meanwhile.
void PulseOut::render_to_stream(int64_t end, int64_t seek_to) {
    const bool filling = written_ < fill_end_;
    fill_end_ = seek_to >= 0 ? end : std::max(fill_end_, end);
    render_chunk(seek_to, seek_to >= 0 || !filling ? kFirstChunkFrames : kChunkFrames);
    if (seek_to >= 0 && stream_ != nullptr) {
        // What the server has asked for and not had yet is still owed: it
        // counts a rewrite's bytes against its request, as libpulse does,
        // and asks again only once it has had the rest.
        const size_t owed = pa_stream_writable_size(stream_);
        if (owed != static_cast<size_t>(-1)) {
            fill_end_ = std::max(fill_end_, written_ + static_cast<int64_t>(owed / sizeof(float)));
        }
    }
}

void PulseOut::render_chunk(int64_t seek_to, size_t most) {
    if (stream_ == nullptr) {
        return;
    }
    // Held, a refill of a queue that is still long goes whole; a rewrite's
    // first chunk still goes alone.
    const bool whole = whole_fill_ && !interactive_ && seek_to < 0;
    const size_t step = whole ? kHeldChunkFrames : most;
    do {
        if (written_ >= fill_end_) {
            break;
        }
        const size_t frames = static_cast<size_t>(
            std::min<int64_t>(fill_end_ - written_, static_cast<int64_t>(step)));
        // A rewrite's first chunk is placed just ahead of the playback: it
        // does not wait for the renderer to run ahead.
        render(scratch_.data(), frames, seek_to >= 0);
        pa_stream_write(stream_, scratch_.data(), frames * sizeof(float), nullptr,
                        seek_to >= 0 ? seek_to * static_cast<int64_t>(sizeof(float)) : 0,
                        seek_to >= 0 ? PA_SEEK_ABSOLUTE : PA_SEEK_RELATIVE);
    } while (whole);
    if (written_ < fill_end_ && fill_event_ != nullptr) {
        // A timer due at once runs after the loop's deferred work, which is
        // where libpulse sends.
        timeval now;
        pa_gettimeofday(&now);
        pa_threaded_mainloop_get_api(loop_)->time_restart(fill_event_, &now);
    }
}

void PulseOut::on_fill(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* self) {
    api->time_restart(e, nullptr);
    static_cast<PulseOut*>(self)->render_chunk(-1, kChunkFrames);
}

// The renderer runs ahead of what is written, taking its snapshots as it
// passes their frames; `now`, for audio that must leave at once, it renders
// just these frames.
void PulseOut::render(float* out, size_t frames, bool now) {
    const int64_t from = written_;
    auto piece = [this, from](const Synth& synth, size_t at) {
        const int64_t frame = from + static_cast<int64_t>(at);
        if (frame >= next_snapshot_) {
            keep_snapshot(frame, synth);
        }
        return static_cast<size_t>(next_snapshot_ - frame);
    };
    if (now) {
        ahead_.render_now(out, frames, piece);
    } else {
        ahead_.render(out, frames, piece);
    }
    written_ += static_cast<int64_t>(frames);
    note_idle();
    out2_.store(ahead_.rendered().model().out2(), std::memory_order_release);
}

// The renderer's output is zero from the end of what it has rendered, at
// the latest.
void PulseOut::note_idle() {
    if (idle_from_ < 0 && ahead_.rendered().idle()) {
        idle_from_ = written_ + static_cast<int64_t>(ahead_.ahead());
    }
}

void PulseOut::keep_snapshot(int64_t frame, const Synth& synth) {
    Snapshot& s = snapshots_[snapshot_next_];
    s.frame = frame;
    s.synth = synth;
    snapshot_next_ = (snapshot_next_ + 1) % kSnapshots;
    snapshot_count_ = std::min(snapshot_count_ + 1, kSnapshots);
    next_snapshot_ = frame + std::max<int64_t>(1, rate() / kSnapshotsPerSecond);
}

// Brings the renderer back to written_, for port writes to apply there. The
// snapshots it took ahead of that lack them, and go.
void PulseOut::settle() {
    ahead_.settle();
    while (snapshot_count_ > 0) {
        const size_t newest = (snapshot_next_ + kSnapshots - 1) % kSnapshots;
        if (snapshots_[newest].frame <= written_) {
            break;
        }
        snapshot_next_ = newest;
        --snapshot_count_;
        next_snapshot_ = snapshots_[newest].frame;
    }
}

// Puts the renderer back to the latest snapshot at or before `frame`, or to
// the oldest one there is when all lie after it (`*at` says which frame);
// the snapshots after it are let go, since the audio after it changes.
bool PulseOut::restore_before(int64_t frame, int64_t* at) {
    if (snapshot_count_ == 0) {
        return false;
    }
    size_t chosen = kSnapshots;
    size_t kept = 0;
    for (size_t i = 0; i < snapshot_count_; ++i) {
        const size_t index = (snapshot_next_ + kSnapshots - 1 - i) % kSnapshots;
        chosen = index;
        kept = snapshot_count_ - i;
        if (snapshots_[index].frame <= frame) {
            break;
        }
    }
    const Snapshot& s = snapshots_[chosen];
    ahead_.reset(s.synth);
    written_ = s.frame;
    *at = s.frame;
    // The chosen snapshot is taken again as rendering passes its frame.
    snapshot_next_ = chosen;
    snapshot_count_ = kept - 1;
    next_snapshot_ = s.frame;
    idle_from_ = ahead_.rendered().idle() ? written_ : -1;
    return true;
}

// Renders up to `frame` and throws the samples away: they are queued already.
// Nothing is rendered ahead of it, since port writes are to apply there.
void PulseOut::skip_to(int64_t frame) {
    while (written_ < frame) {
        if (written_ >= next_snapshot_) {
            keep_snapshot(written_, ahead_.synth());
        }
        const size_t n = static_cast<size_t>(
            std::min({frame - written_, next_snapshot_ - written_, int64_t{kChunkFrames}}));
        ahead_.synth().render(scratch_.data(), n);
        written_ += static_cast<int64_t>(n);
        note_idle();
    }
}

// How old the latest timing report is; very old when there is none.
int64_t PulseOut::report_age_us() const {
    const pa_timing_info* t = stream_ != nullptr ? pa_stream_get_timing_info(stream_) : nullptr;
    if (t == nullptr) {
        return INT64_MAX;
    }
    return static_cast<int64_t>(pa_timeval_age(&t->timestamp));
}

// Where the server's playback stands, from its latest timing report: the
// read index is what the server has taken from the stream, the sink's
// latency what of that it has yet to play. The time since the report moves
// both on only while the report says the stream plays: a stream that waits
// for its sink to start has not moved, however long it waits.
bool PulseOut::position(Position* at) const {
    if (stream_ == nullptr) {
        return false;
    }
    const pa_timing_info* t = pa_stream_get_timing_info(stream_);
    if (t == nullptr || t->read_index_corrupt) {
        return false;
    }
    const uint32_t rate = this->rate();
    int64_t read = t->read_index / static_cast<int64_t>(sizeof(float));
    if (t->playing && !corked_) {
        read += frames_of_us(static_cast<int64_t>(pa_timeval_age(&t->timestamp)), rate);
    }
    read = std::clamp<int64_t>(read, 0, written_);
    const int64_t latency = corked_ ? 0 : frames_of_us(static_cast<int64_t>(t->sink_usec), rate);
    at->read = read;
    at->play = std::max<int64_t>(0, read - latency);
    return true;
}

// PipeWire's graph period for the stream's buffer, and for the one before
// while the graph may still run at it: a power of two frames, at least half
// of what the buffer leaves beside two minreqs.
int64_t PulseOut::graph_period() const {
    const int64_t scale = rate();
    auto period_of = [scale](const Buffer& b) {
        const int64_t asked = (b.tlength - 2 * b.minreq) / 2;
        int64_t period = kShortestPeriod;
        while (period * scale / 48000 < asked && period < kLongestPeriod) {
            period *= 2;
        }
        return period * scale / 48000;
    };
    const int64_t period = std::max(period_of(buffer_), period_of(consumed_));
    return forced_period() ? std::max(period, kForcedPeriod) : period;
}

// Whether PipeWire's graph may run at the forced period: from the request
// on, and after the request is taken back until the server has said so and
// a forced period has passed since, as the graph's cycle under way, and
// the audio it pulled, may still be one.
bool PulseOut::forced_period() const {
    if (forced_ || unforcing_) {
        return true;
    }
    if (unforced_ns_ < 0) {
        return false;
    }
    const int64_t period_ns = kForcedPeriod * 1000000000 / static_cast<int64_t>(rate());
    return posix::monotonic_ns() - unforced_ns_ < period_ns;
}

// ---- PipeWire's longest period -------------------------------------------------

// Watches the server's playback and recording streams, to know whether this
// one is alone there.
void PulseOut::watch_streams() {
    if (!pipewire_ || context_ == nullptr) {
        return;
    }
    if (watched_ != context_) {
        watched_ = context_;
        pa_context_set_subscribe_callback(
            context_,
            [](pa_context* c, pa_subscription_event_type_t t, uint32_t index, void* self) {
                PulseOut::on_stream_event(c, static_cast<int>(t), index, self);
            },
            this);
        unref(pa_context_subscribe(
            context_,
            static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT),
            nullptr, nullptr));
    }
    count_streams();
}

void PulseOut::on_stream_event(pa_context* c, int type, uint32_t, void* self) {
    auto* out = static_cast<PulseOut*>(self);
    if (c != out->context_) {
        return;
    }
    // A stream that comes or goes; a change to one (ours too: a cork, a
    // new buffer) leaves the count as it was.
    const int kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        out->count_streams();
    }
}

// Counts the other streams from the server's lists of playback and recording
// streams; a change meanwhile counts again once this count is done.
void PulseOut::count_streams() {
    if (context_ == nullptr || stream_ == nullptr) {
        return;
    }
    if (lists_ > 0) {
        recount_ = true;
        return;
    }
    counted_ = 0;
    lists_ = 2;
    pa_operation* inputs = pa_context_get_sink_input_info_list(
        context_,
        [](pa_context* c, const pa_sink_input_info* info, int eol, void* self) {
            auto* out = static_cast<PulseOut*>(self);
            if (eol == 0 && info != nullptr) {
                if (out->stream_ == nullptr || info->index != pa_stream_get_index(out->stream_)) {
                    ++out->counted_;
                }
                return;
            }
            if (eol < 0) {
                ++out->counted_;  // not known: as though there were another
            }
            out->counted(c);
        },
        this);
    pa_operation* outputs = pa_context_get_source_output_info_list(
        context_,
        [](pa_context* c, const pa_source_output_info* info, int eol, void* self) {
            auto* out = static_cast<PulseOut*>(self);
            if (eol == 0 && info != nullptr) {
                ++out->counted_;
                return;
            }
            if (eol < 0) {
                ++out->counted_;
            }
            out->counted(c);
        },
        this);
    if (inputs == nullptr || outputs == nullptr) {
        // Not asked: the stream asks for nothing until a later count.
        lists_ = 0;
        recount_ = false;
        others_ = -1;
        update_force();
    }
    unref(inputs);
    unref(outputs);
}

void PulseOut::counted(pa_context* c) {
    if (c != context_ || lists_ == 0 || --lists_ > 0) {
        return;
    }
    if (recount_) {
        recount_ = false;
        count_streams();
        return;
    }
    others_ = counted_;
    update_force();
}

// Asks PipeWire's graph for its longest period while the tone is held and the
// stream is alone on the server, and takes the request back otherwise. The
// request waits for the server to have taken the held buffer and for two
// forced periods of audio to be queued: the graph's first long cycle pulls
// a whole period at once, and finding less it would play silence for all
// of it.
void PulseOut::update_force() {
    if (!pipewire_ || stream_ == nullptr || !streaming()) {
        return;
    }
    const bool settled =
        consumed_.tlength == buffer_.tlength && consumed_.minreq == buffer_.minreq && !handover_;
    const bool want = !interactive_ && others_ == 0 && settled;
    if (want == forced_) {
        return;
    }
    if (want) {
        Position at{0, 0};
        if (!position(&at) || written_ - at.read < 2 * kForcedPeriod) {
            // Asked once a refill: a timing report, and the next refill,
            // look again.
            if (!force_asked_) {
                force_asked_ = true;
                ask_timing();
            }
            return;
        }
    }
    forced_ = want;
    unforcing_ = !want;
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, "node.force-quantum", want ? kForcedPeriodText : "0");
    unref(pa_stream_proplist_update(stream_, PA_UPDATE_REPLACE, props, &PulseOut::on_force_set,
                                    this));
    pa_proplist_free(props);
}

void PulseOut::on_force_set(pa_stream* s, int, void* self) {
    auto* out = static_cast<PulseOut*>(self);
    if (s != out->stream_ || out->forced_ || !out->unforcing_) {
        return;
    }
    out->unforcing_ = false;
    out->unforced_ns_ = posix::monotonic_ns();
}

// How far past the server's read index PipeWire's graph may have pulled by
// the time rewritten audio reaches the server. The graph pulls a period at a
// time, and the read index is where the latest pull ended. In general the
// next pull may come before the audio does, so the audio must start a
// period on. But while interactive the server asks for audio after every
// pull, so the time of its latest request tells when the next pull comes:
// when that is at least half a period away, the audio reaches the server
// first, and the next pull takes it. A write then lands between half a
// period and a period and a half after it arrives.
int64_t PulseOut::unpulled_from() const {
    const int64_t period = graph_period();
    // Settled: the graph runs at the buffer's period, not at one before it
    // nor at a forced one, which it may still be giving up.
    const bool settled = consumed_.tlength == buffer_.tlength &&
                         consumed_.minreq == buffer_.minreq && !forced_period();
    if (interactive_ && settled && last_request_ns_ >= 0) {
        const int64_t period_ns = period * 1000000000 / static_cast<int64_t>(rate());
        const int64_t since = posix::monotonic_ns() - last_request_ns_;
        if (since >= 0 && since < period_ns / 2) {
            return 0;
        }
    }
    return period;
}

// How long until PipeWire's graph pulls again: known from the server's
// latest request while it asks after every pull, else half a period.
int64_t PulseOut::next_pull_us() const {
    const int64_t period_us = us_of_frames(graph_period(), rate());
    if (interactive_ && last_request_ns_ >= 0) {
        const int64_t since = (posix::monotonic_ns() - last_request_ns_) / 1000;
        if (since >= 0 && since < period_us) {
            return period_us - since;
        }
    }
    return period_us / 2;
}

PulseOut::Buffer PulseOut::buffer_for(bool interactive) const {
    return interactive ? interactive_buffer(pipewire_, rate()) : held_buffer(pipewire_, rate());
}

void PulseOut::set_buffer(const Buffer& buffer) {
    buffer_ = buffer;
    const pa_buffer_attr attr = attr_of(buffer);
    unref(pa_stream_set_buffer_attr(stream_, &attr, &PulseOut::on_buffer_set, this));
}

void PulseOut::on_buffer_set(pa_stream* s, int, void* self) {
    auto* out = static_cast<PulseOut*>(self);
    if (s != out->stream_) {
        return;
    }
    if (out->pipewire_ && out->interactive_ && !out->corked_ && out->streaming()) {
        // The graph takes the short buffer now: the queue, up to the long
        // one's worth, is taken back to the short one's.
        out->handover_ = true;
        out->ask_timing();
    } else {
        out->consumed_ = out->buffer_;
        out->update_force();
    }
}

void PulseOut::cork(bool corked) {
    if (stream_ == nullptr || corked == corked_) {
        return;
    }
    corked_ = corked;
    if (!corked && started_) {
        resumed_ = true;
    }
    started_ = started_ || !corked;
    unref(pa_stream_cork(stream_, corked ? 1 : 0, nullptr, nullptr));
}

}  // namespace speaker
