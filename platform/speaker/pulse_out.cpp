#include "platform/speaker/pulse_out.h"

#include <errno.h>
#include <pulse/pulseaudio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "platform/pc_speaker/pc_hardware.h"

namespace speaker {

namespace {

// open() gives the server this long to take the stream.
constexpr auto kOpenTimeout = std::chrono::seconds(5);
// Reconnecting: the first try after this, then twice as long each time, up
// to the longest.
constexpr uint32_t kFirstRetryMs = 100;
constexpr uint32_t kLongestRetryMs = 1000;
// Frames rendered at a time into the stream.
constexpr size_t kChunkFrames = 4096;
// PipeWire's largest quantum, in frames at 48 kHz.
constexpr int64_t kQuantumLimit = 8192;

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t frames_of_us(int64_t us, uint32_t rate) {
    return us * static_cast<int64_t>(rate) / 1000000;
}

int64_t us_of_frames(int64_t frames, uint32_t rate) {
    return frames * 1000000 / static_cast<int64_t>(rate);
}

pa_buffer_attr attr_of(const PulseOut::Buffer& buffer, uint32_t rate) {
    pa_buffer_attr a;
    a.maxlength = static_cast<uint32_t>(-1);
    a.tlength = static_cast<uint32_t>(frames_of_us(buffer.tlength_ms * 1000, rate)) * 4;
    a.prebuf = static_cast<uint32_t>(-1);
    a.minreq = static_cast<uint32_t>(frames_of_us(buffer.minreq_ms * 1000, rate)) * 4;
    a.fragsize = static_cast<uint32_t>(-1);
    return a;
}

void unref(pa_operation* op) {
    if (op != nullptr) {
        pa_operation_unref(op);
    }
}

}  // namespace

constexpr PulseOut::Buffer PulseOut::kHeld;
constexpr PulseOut::Buffer PulseOut::kInteractivePulse;
constexpr PulseOut::Buffer PulseOut::kInteractivePipeWire;

PulseOut::PulseOut() : snapshots_(new Snapshot[kSnapshots]) {
    scratch_.resize(kChunkFrames);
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
    attempt_ = Attempt::kPending;
    closing_ = false;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    wake_event_ = api->io_new(
        api, wake_fd_, PA_IO_EVENT_INPUT,
        [](pa_mainloop_api* a, pa_io_event* e, int fd, pa_io_event_flags_t f, void* self) {
            PulseOut::on_wake(a, e, fd, static_cast<int>(f), self);
        },
        this);
    pa_threaded_mainloop_set_name(loop_, "speaker-pulse");
    connect();  // the loop does not run yet: nothing else touches it
    if (pa_threaded_mainloop_start(loop_) < 0) {
        *why = "no sound server: the mainloop thread did not start";
        close();
        return false;
    }
    std::unique_lock<std::mutex> hold(attempt_mutex_);
    attempt_done_.wait_for(hold, kOpenTimeout, [this] { return attempt_ != Attempt::kPending; });
    if (attempt_ == Attempt::kUp) {
        return true;
    }
    *why = "no sound server: " +
           (attempt_ == Attempt::kPending ? std::string("it did not answer") : attempt_why_);
    hold.unlock();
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
    playing_.store(false, std::memory_order_release);
}

bool PulseOut::write(uint16_t port, uint8_t value) {
    const bool taken = writes_.push(PortWrite{port, value, monotonic_ns()});
    // Wakes the output's thread; when the ring is full it has fallen behind
    // and this is the nudge it needs.
    const uint64_t one = 1;
    if (wake_fd_ >= 0 && ::write(wake_fd_, &one, sizeof one) < 0) {
        // EAGAIN: the counter is full of wakes already.
    }
    return taken;
}

bool PulseOut::pause_if_idle() {
    if (loop_ == nullptr) {
        return true;
    }
    pa_threaded_mainloop_lock(loop_);
    bool quiet = false;
    if (!writes_.empty() || !synth_.idle()) {
        quiet = false;
    } else if (stream_ == nullptr || !playing_.load(std::memory_order_relaxed) || corked_) {
        quiet = true;
    } else {
        int64_t play = 0;
        if (idle_from_ >= 0 && play_frame(&play) && play >= idle_from_) {
            cork(true);
            quiet = true;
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
        if (stream_ != nullptr && playing_.load(std::memory_order_relaxed)) {
            // Going interactive, up to the held buffer's worth is queued:
            // it is taken back to the short buffer's, rendered anew from a
            // snapshot, sample for sample the audio it replaces. PulseAudio
            // first, while its sink can still rewind the long buffer's
            // worth. PipeWire's server once it has taken the short buffer,
            // or it asks for the long one's worth again.
            if (interactive && !corked_ && !pipewire_) {
                pending_.clear();
                rewrite(kHeld, false);
            }
            set_buffer(interactive ? interactive_buffer() : kHeld);
        }
    }
    pa_threaded_mainloop_unlock(loop_);
}

PulseOut::Figures PulseOut::figures() const {
    if (loop_ == nullptr) {
        return figures_;
    }
    pa_threaded_mainloop_lock(loop_);
    Figures f = figures_;
    int64_t play = 0;
    if (play_frame(&play)) {
        f.queued_us = us_of_frames(written_ - play, rate());
    }
    f.corked = corked_;
    f.pipewire = pipewire_;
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
        case PA_CONTEXT_READY:
            unref(pa_context_get_server_info(c, &PulseOut::on_server_info, self));
            break;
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
    if (out->sink_.empty()) {
        out->start_stream(out->rate());  // the server places it, if it can
        return;
    }
    // The sink's own rate, so that the server never resamples the tone.
    unref(pa_context_get_sink_info_by_name(c, out->sink_.c_str(), &PulseOut::on_sink_info, self));
}

void PulseOut::on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* self) {
    auto* out = static_cast<PulseOut*>(self);
    if (info != nullptr) {
        out->start_stream(info->sample_spec.rate);
    } else if (out->stream_ == nullptr) {
        out->start_stream(out->rate());  // the sink went away meanwhile
    }
    (void)eol;
}

void PulseOut::start_stream(uint32_t rate) {
    if (stream_ != nullptr || context_ == nullptr) {
        return;
    }
    if (rate != synth_rate_) {
        rebuild_synth(rate);
    }
    rate_.store(rate, std::memory_order_release);
    pa_sample_spec spec;
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = rate;
    spec.channels = 1;
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_NAME, "PC speaker");
    // A generated tone that the user sets and keeps, like an instrument: not
    // an event sound (kept short, routed to the system sounds' volume) and
    // not music or video (which phone calls cork or duck).
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, "audio-card");
    stream_ = pa_stream_new_with_proplist(context_, "PC speaker", &spec, nullptr, props);
    pa_proplist_free(props);
    if (stream_ == nullptr) {
        lost(pa_strerror(pa_context_errno(context_)));
        return;
    }
    pa_stream_set_state_callback(stream_, &PulseOut::on_stream_state, this);
    pa_stream_set_write_callback(stream_, &PulseOut::on_stream_write, this);
    pa_stream_set_underflow_callback(stream_, &PulseOut::on_underflow, this);

    // A new stream counts from frame 0, with the renderer where it was.
    written_ = 0;
    applied_at_ = 0;
    started_ = false;
    snapshot_count_ = 0;
    snapshot_next_ = 0;
    next_snapshot_ = 0;
    idle_from_ = synth_.idle() ? 0 : -1;
    buffer_ = interactive_ ? interactive_buffer() : kHeld;
    const pa_buffer_attr attr = attr_of(buffer_, rate);
    int flags =
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE;
    corked_ = synth_.idle() && writes_.empty();
    started_ = !corked_;
    if (corked_) {
        flags |= PA_STREAM_START_CORKED;
    }
    if (pa_stream_connect_playback(stream_, nullptr, &attr, static_cast<pa_stream_flags_t>(flags),
                                   nullptr, nullptr) < 0) {
        lost(pa_strerror(pa_context_errno(context_)));
    }
}

void PulseOut::on_stream_state(pa_stream* s, void* self) {
    auto* out = static_cast<PulseOut*>(self);
    switch (pa_stream_get_state(s)) {
        case PA_STREAM_READY:
            out->playing_.store(true, std::memory_order_release);
            out->retry_ms_ = 0;
            ++out->figures_.connections;
            out->finish_attempt(Attempt::kUp, "");
            out->apply_writes();
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            out->lost(pa_strerror(pa_context_errno(pa_stream_get_context(s))));
            break;
        default:
            break;
    }
}

void PulseOut::finish_attempt(Attempt result, const std::string& why) {
    std::lock_guard<std::mutex> hold(attempt_mutex_);
    if (attempt_ == Attempt::kPending) {
        attempt_ = result;
        attempt_why_ = why;
        attempt_done_.notify_all();
    }
}

void PulseOut::lost(const char* why) {
    if (closing_) {
        return;
    }
    playing_.store(false, std::memory_order_release);
    bool first;
    {
        std::lock_guard<std::mutex> hold(attempt_mutex_);
        first = attempt_ == Attempt::kPending;
    }
    if (first) {
        finish_attempt(Attempt::kFailed, why);  // open() reports it and closes
        return;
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
    out->apply_writes();  // into the model: nothing plays until the stream is back
    out->connect();
}

void PulseOut::drop_connection() {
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
    corked_ = false;
    playing_.store(false, std::memory_order_release);
}

void PulseOut::rebuild_synth(uint32_t rate) {
    // The model's state, set again through its ports on a renderer at the
    // new rate: the same count and port 61h, the tone restarted.
    using namespace pc_speaker;
    const SpeakerModel& model = synth_.model();
    Synth fresh(rate);
    const uint32_t divisor = model.divisor();
    if (divisor != 0) {
        fresh.out(kPortTimerControl, kCounter2SquareWave);
        fresh.out(kPortCounter2, static_cast<uint8_t>(divisor & 0xFF));
        fresh.out(kPortCounter2, static_cast<uint8_t>((divisor >> 8) & 0xFF));
    }
    fresh.out(kPortSystemControl, model.system_control());
    synth_ = fresh;
    synth_rate_ = rate;
}

// ---- the sound -----------------------------------------------------------------

void PulseOut::on_wake(pa_mainloop_api*, pa_io_event*, int fd, int, void* self) {
    uint64_t count;
    while (read(fd, &count, sizeof count) > 0) {
    }
    static_cast<PulseOut*>(self)->apply_writes();
}

void PulseOut::on_stream_write(pa_stream*, size_t bytes, void* self) {
    auto* out = static_cast<PulseOut*>(self);
    out->render_to_stream(out->written_ + static_cast<int64_t>(bytes / sizeof(float)), -1);
}

void PulseOut::on_underflow(pa_stream*, void* self) {
    ++static_cast<PulseOut*>(self)->figures_.underflows;
}

void PulseOut::apply_writes() {
    pending_.clear();
    PortWrite w;
    while (writes_.pop(&w)) {
        pending_.push_back(w);
    }
    if (pending_.empty()) {
        return;
    }
    if (stream_ == nullptr || !playing_.load(std::memory_order_relaxed)) {
        // No stream: the model takes them now and the sound follows when the
        // stream is back.
        for (const PortWrite& p : pending_) {
            synth_.out(p.port, p.value);
        }
        out2_.store(synth_.model().out2(), std::memory_order_release);
        idle_from_ = -1;
        return;
    }
    const bool fresh = !started_;
    if (corked_) {
        cork(false);
    }
    rewrite(buffer_, fresh);
}

// Applies pending_ a margin after the playback position, overwriting the
// audio queued from there. `consumed` is the buffer the server has been
// taking audio with; `fresh`, that the stream has not played yet.
void PulseOut::rewrite(const Buffer& consumed, bool fresh) {
    int64_t play = written_;
    bool known = play_frame(&play);
    if (fresh) {
        // A stream that has not played yet is at its start, whatever the
        // timing of a corked stream says.
        play = 0;
        known = true;
    }
    const uint32_t rate = this->rate();
    int64_t target = written_;
    if (fresh) {
        target = frames_of_us(kMarginUs, rate);  // nothing has been taken yet
    } else if (known) {
        target = play + frames_of_us(kMarginUs, rate) + unrewindable_frames(consumed);
    }
    // Never before writes already applied: the snapshots before them do not
    // hold them.
    target = std::max(target, applied_at_);
    const int64_t old_end = written_;
    int64_t end = old_end;
    bool seek = false;
    if (target < written_) {
        int64_t at = target;
        if (restore_before(target, &at)) {
            target = std::max(target, at);
            skip_to(target);
            seek = true;
            // Interactive, the queue goes back to the short buffer's length;
            // held, all of it is rendered anew.
            const Buffer& b = buffer_;
            end = std::min(old_end, target + frames_of_us(b.tlength_ms * 1000, rate));
            end = std::max(end, target + frames_of_us(b.minreq_ms * 1000, rate));
        } else {
            target = written_;
        }
    } else {
        target = written_;
    }
    for (const PortWrite& p : pending_) {
        synth_.out(p.port, p.value);
    }
    if (!pending_.empty()) {
        // The snapshots before this point lack these writes: a later
        // rewrite starts from here at the earliest.
        applied_at_ = target;
        if (stream_ != nullptr) {
            keep_snapshot();
        }
        idle_from_ = -1;
        out2_.store(synth_.model().out2(), std::memory_order_release);
        const int64_t reach = (monotonic_ns() - pending_.front().at_ns) / 1000 +
                              (known ? us_of_frames(target - play, rate) : 0);
        figures_.reach_us = reach;
        figures_.max_reach_us = std::max(figures_.max_reach_us, reach);
    }
    if (seek) {
        ++figures_.rewrites;
        render_to_stream(end, target);
    }
}

void PulseOut::render_to_stream(int64_t end, int64_t seek_to) {
    if (stream_ == nullptr) {
        return;
    }
    while (written_ < end) {
        const size_t frames = static_cast<size_t>(std::min<int64_t>(end - written_, kChunkFrames));
        render(scratch_.data(), frames);
        if (seek_to >= 0) {
            pa_stream_write(stream_, scratch_.data(), frames * sizeof(float), nullptr,
                            seek_to * static_cast<int64_t>(sizeof(float)), PA_SEEK_ABSOLUTE);
            seek_to = -1;
        } else {
            pa_stream_write(stream_, scratch_.data(), frames * sizeof(float), nullptr, 0,
                            PA_SEEK_RELATIVE);
        }
    }
}

void PulseOut::render(float* out, size_t frames) {
    while (frames > 0) {
        if (written_ >= next_snapshot_) {
            keep_snapshot();
        }
        const size_t n = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(frames), next_snapshot_ - written_));
        synth_.render(out, n);
        written_ += static_cast<int64_t>(n);
        out += n;
        frames -= n;
        if (idle_from_ < 0 && synth_.idle()) {
            idle_from_ = written_;
        }
    }
    out2_.store(synth_.model().out2(), std::memory_order_release);
}

void PulseOut::keep_snapshot() {
    Snapshot& s = snapshots_[snapshot_next_];
    s.frame = written_;
    s.synth = synth_;
    snapshot_next_ = (snapshot_next_ + 1) % kSnapshots;
    snapshot_count_ = std::min(snapshot_count_ + 1, kSnapshots);
    next_snapshot_ = written_ + std::max<int64_t>(1, rate() / kSnapshotsPerSecond);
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
    synth_ = s.synth;
    written_ = s.frame;
    *at = s.frame;
    // The chosen snapshot is taken again as rendering passes its frame.
    snapshot_next_ = chosen;
    snapshot_count_ = kept - 1;
    next_snapshot_ = s.frame;
    idle_from_ = synth_.idle() ? written_ : -1;
    return true;
}

// Renders up to `frame` and throws the samples away: they are queued already.
void PulseOut::skip_to(int64_t frame) {
    while (written_ < frame) {
        render(scratch_.data(),
               static_cast<size_t>(std::min<int64_t>(frame - written_, kChunkFrames)));
    }
}

bool PulseOut::play_frame(int64_t* frame) const {
    pa_usec_t t = 0;
    if (stream_ == nullptr || pa_stream_get_time(stream_, &t) < 0) {
        return false;
    }
    *frame = frames_of_us(static_cast<int64_t>(t), rate());
    return true;
}

// PulseAudio rewinds its sink to take rewritten audio. PipeWire's server
// cannot take back what its graph has pulled: its playback position is where
// it has read to, and the graph pulls a quantum at a time, which the server
// sizes after the stream's buffer.
int64_t PulseOut::unrewindable_frames(const Buffer& consumed) const {
    if (!pipewire_) {
        return 0;
    }
    // As the server sizes it: half of what the buffer leaves beside two
    // minreqs, and the graph takes a power of two frames.
    const int64_t asked = frames_of_us(
        (static_cast<int64_t>(consumed.tlength_ms) - 2 * consumed.minreq_ms) * 500, rate());
    int64_t quantum = 32;
    while (quantum < asked && quantum < kQuantumLimit) {
        quantum *= 2;
    }
    return quantum * rate() / 48000;
}

void PulseOut::set_buffer(const Buffer& buffer) {
    buffer_ = buffer;
    const pa_buffer_attr attr = attr_of(buffer, rate());
    unref(pa_stream_set_buffer_attr(stream_, &attr, &PulseOut::on_buffer_set, this));
}

void PulseOut::on_buffer_set(pa_stream* s, int, void* self) {
    auto* out = static_cast<PulseOut*>(self);
    if (s == out->stream_ && out->pipewire_ && out->interactive_ && !out->corked_ &&
        out->playing_.load(std::memory_order_relaxed)) {
        out->pending_.clear();
        out->rewrite(kHeld, false);
    }
}

void PulseOut::cork(bool corked) {
    if (stream_ == nullptr || corked == corked_) {
        return;
    }
    corked_ = corked;
    started_ = started_ || !corked;
    unref(pa_stream_cork(stream_, corked ? 1 : 0, nullptr, nullptr));
}

}  // namespace speaker
