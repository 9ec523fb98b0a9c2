#include "platform/speaker/pw_out.h"

#include <errno.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/dict.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <mutex>

#include "platform/pc_speaker/pc_hardware.h"
#include "platform/posix/clock.h"

namespace speaker {

namespace {

// Reconnecting: the first try after this, then twice as long each time, up
// to the longest.
constexpr uint32_t kFirstRetryMs = 100;
constexpr uint32_t kLongestRetryMs = 1000;
// How long the service may wait between calls of tend(): there is nothing
// to tend, the output's own thread looks after the server.
constexpr int64_t kTendMs = 1000;

int64_t frames_of_ns(int64_t ns, uint32_t rate) {
    return ns * static_cast<int64_t>(rate) / 1000000000;
}

int64_t ns_of_frames(int64_t frames, uint32_t rate) {
    return frames * 1000000000 / static_cast<int64_t>(rate);
}

std::once_flag pipewire_started;

}  // namespace

struct PwOut::Hooks {
    spa_hook core;
    spa_hook registry;
    spa_hook stream;
};

bool PwOut::server_socket_exists() {
    const char* remote = getenv("PIPEWIRE_REMOTE");
    std::string path;
    if (remote != nullptr && remote[0] == '/') {
        path = remote;
    } else {
        const char* dir = getenv("PIPEWIRE_RUNTIME_DIR");
        if (dir == nullptr || *dir == '\0') {
            dir = getenv("XDG_RUNTIME_DIR");
        }
        if (dir == nullptr || *dir == '\0') {
            return false;
        }
        path =
            std::string(dir) + "/" + (remote != nullptr && *remote != '\0' ? remote : "pipewire-0");
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

PwOut::PwOut() : hooks_(new Hooks{}) {}

PwOut::~PwOut() {
    close();
    delete hooks_;
}

bool PwOut::open(std::string* why) {
    std::call_once(pipewire_started, [] { pw_init(nullptr, nullptr); });
    loop_ = pw_thread_loop_new("speaker-pw", nullptr);
    if (loop_ == nullptr) {
        *why = std::string("no sound server: ") + strerror(errno);
        return false;
    }
    first_.start();
    closing_ = false;
    pw_loop* loop = pw_thread_loop_get_loop(loop_);
    wake_ = pw_loop_add_event(loop, &PwOut::on_wake, this);
    retry_ = pw_loop_add_timer(loop, &PwOut::on_retry, this);
    // The loop's thread first, since a new thread takes a while to get
    // going: the context is made and connected meanwhile, under its lock.
    if (wake_ == nullptr || retry_ == nullptr || pw_thread_loop_start(loop_) < 0) {
        *why = "no sound server: the loop's thread did not start";
        close();
        return false;
    }
    pw_thread_loop_lock(loop_);
    // The real-time client configuration: the data thread, which renders
    // each block within the graph's cycle, runs at a real-time priority
    // where the system allows it, so that a busy machine does not make it
    // miss a cycle.
    context_ = pw_context_new(
        loop,
        pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", PW_KEY_APP_NAME, "Tonwick",
                          PW_KEY_APP_ID, "tonwick", PW_KEY_APP_ICON_NAME, "audio-card", nullptr),
        0);
    if (context_ == nullptr) {
        pw_thread_loop_unlock(loop_);
        *why = std::string("no sound server: no context: ") + strerror(errno);
        close();
        return false;
    }
    connect();
    pw_thread_loop_unlock(loop_);
    // The first attempt ends once the server has listed an audio sink.
    if (first_.wait(why)) {
        return true;
    }
    close();
    return false;
}

void PwOut::close() {
    if (loop_ != nullptr) {
        pw_thread_loop_lock(loop_);
        closing_ = true;
        // Only local work and messages sent without waiting for an answer:
        // a server that no longer answers cannot hold this up.
        drop_connection();
        pw_loop* loop = pw_thread_loop_get_loop(loop_);
        if (wake_ != nullptr) {
            pw_loop_destroy_source(loop, wake_);
            wake_ = nullptr;
        }
        if (retry_ != nullptr) {
            pw_loop_destroy_source(loop, retry_);
            retry_ = nullptr;
        }
        if (context_ != nullptr) {
            pw_context_destroy(context_);
            context_ = nullptr;
        }
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
        pw_thread_loop_destroy(loop_);
        loop_ = nullptr;
    }
    streaming_.store(false, std::memory_order_release);
    connecting_.store(false, std::memory_order_release);
}

bool PwOut::close_within(int ms) {
    (void)ms;  // closing never waits for the server
    close();
    return true;
}

bool PwOut::write(uint16_t port, uint8_t value) {
    const bool taken = writes_.push(PortWrite{port, value, posix::monotonic_ns()});
    // The stream's callback takes the write at its next block, with no
    // wake; only while nobody takes writes is the loop woken, to make the
    // stream active again or to give the write to the model. Against
    // pause_if_idle(), which sets asleep_ and then looks at the ring: one of
    // the two sees the other's change.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (asleep_.load(std::memory_order_relaxed) && loop_ != nullptr && wake_ != nullptr) {
        pw_loop_signal_event(pw_thread_loop_get_loop(loop_), wake_);
    }
    return taken;
}

int64_t PwOut::tend(int64_t now_ms) {
    (void)now_ms;
    return kTendMs;
}

Playing PwOut::playing(int64_t now_ms) const {
    (void)now_ms;
    return streaming() || connecting_.load(std::memory_order_acquire) ? Playing::kSoundCard
                                                                      : Playing::kNothing;
}

bool PwOut::pause_if_idle() {
    if (loop_ == nullptr) {
        return true;
    }
    pw_thread_loop_lock(loop_);
    bool quiet = true;
    if (stream_ != nullptr && streaming() && !inactive_) {
        asleep_.store(true, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        // The callback clears idle_ before it takes writes from the ring:
        // a ring seen empty here has its writes' idle_ seen too.
        if (writes_.empty() && idle_.load(std::memory_order_acquire) &&
            posix::monotonic_ns() >= heard_ns_.load(std::memory_order_acquire)) {
            inactive_ = true;
            corked_.store(true, std::memory_order_release);
            pw_stream_set_active(stream_, false);
        } else {
            asleep_.store(false, std::memory_order_relaxed);
            quiet = false;
        }
    }
    pw_thread_loop_unlock(loop_);
    return quiet;
}

void PwOut::set_interactive(bool interactive) {
    if (loop_ == nullptr) {
        interactive_ = interactive;
        return;
    }
    pw_thread_loop_lock(loop_);
    if (interactive != interactive_) {
        interactive_ = interactive;
        update_properties();
    }
    pw_thread_loop_unlock(loop_);
}

PwOut::Figures PwOut::figures() const {
    Figures f;
    const SharedFigures& s = figures_;
    for (;;) {
        const uint32_t before = s.sequence.load(std::memory_order_acquire);
        if ((before & 1) != 0) {
            continue;
        }
        f.underflows = s.underflows.load(std::memory_order_relaxed);
        f.reach_us = s.reach_us.load(std::memory_order_relaxed);
        f.max_reach_us = s.max_reach_us.load(std::memory_order_relaxed);
        f.queued_us = s.queued_us.load(std::memory_order_relaxed);
        f.write_ns = s.write_ns.load(std::memory_order_relaxed);
        f.applied_frame = s.applied_frame.load(std::memory_order_relaxed);
        f.play_frame = s.play_frame.load(std::memory_order_relaxed);
        f.first_frame = s.first_frame.load(std::memory_order_relaxed);
        f.period = s.period.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (s.sequence.load(std::memory_order_relaxed) == before) {
            break;
        }
    }
    f.connections = s.connections.load(std::memory_order_acquire);
    f.corked = corked_.load(std::memory_order_acquire);
    f.forced = forced_shown_.load(std::memory_order_acquire);
    return f;
}

// ---- the connection ----------------------------------------------------------

void PwOut::connect() {
    static const pw_core_events core_events = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.info = &PwOut::on_core_info;
        e.done = &PwOut::on_core_done;
        e.error = &PwOut::on_core_error;
        return e;
    }();
    static const pw_registry_events registry_events = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = &PwOut::on_global;
        e.global_remove = &PwOut::on_global_remove;
        return e;
    }();
    synced_ = false;
    sinks_.clear();
    streams_.clear();
    graph_rate_ = 0;
    // Never start a server: the user's session owns that.
    core_ = pw_context_connect(context_, nullptr, 0);
    if (core_ == nullptr) {
        lost(strerror(errno));
        return;
    }
    pw_core_add_listener(core_, &hooks_->core, &core_events, this);
    // A server that takes the connection and then says nothing (a stopped
    // one) is given up on, and tried again, after as long as open() waits.
    if (!retry_pending_ && retry_ != nullptr) {
        timespec at;
        at.tv_sec = FirstAttempt::kLongestMs / 1000;
        at.tv_nsec = static_cast<long>(FirstAttempt::kLongestMs % 1000) * 1000000;
        pw_loop_update_timer(pw_thread_loop_get_loop(loop_), retry_, &at, nullptr, false);
    }
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(registry_, &hooks_->registry, &registry_events, this);
    // The registry lists what the server has; the answer to this sync
    // follows the list.
    sync_seq_ = pw_core_sync(core_, PW_ID_CORE, 0);
}

void PwOut::on_core_info(void* self, const pw_core_info* info) {
    auto* out = static_cast<PwOut*>(self);
    out->first_.answered();
    const char* rate =
        info->props != nullptr ? spa_dict_lookup(info->props, "default.clock.rate") : nullptr;
    if (rate != nullptr) {
        const long value = strtol(rate, nullptr, 10);
        if (value >= 8000 && value <= 384000) {
            out->graph_rate_ = static_cast<uint32_t>(value);
        }
    }
}

void PwOut::on_core_done(void* self, uint32_t id, int seq) {
    auto* out = static_cast<PwOut*>(self);
    if (id != PW_ID_CORE || seq != out->sync_seq_ || out->synced_) {
        return;
    }
    out->synced_ = true;
    if (out->sinks_.empty()) {
        // PipeWire run for video only: another output plays the sound.
        out->lost("PipeWire has no audio sink");
        return;
    }
    // The server answers and has a sink to play to: open() is done, and the
    // service may go on while the stream is made (which loads the converter's
    // plugin) and handed to the server. The session manager links it a
    // moment later, which nobody need wait for either: port writes meanwhile
    // wait in the ring, and the stream's first block takes them. Should the
    // stream fail after all, the output tries again, as for a server that
    // goes away.
    out->connecting_.store(true, std::memory_order_release);
    out->first_.succeed();
    out->start_stream();
}

void PwOut::on_core_error(void* self, uint32_t id, int, int res, const char* message) {
    auto* out = static_cast<PwOut*>(self);
    if (id == PW_ID_CORE && res == -EPIPE) {
        out->lost(message != nullptr ? message : "the server went away");
    }
}

void PwOut::on_global(void* self, uint32_t id, uint32_t, const char* type, uint32_t,
                      const spa_dict* props) {
    auto* out = static_cast<PwOut*>(self);
    if (type == nullptr || strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || props == nullptr) {
        return;
    }
    const char* kind = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    if (kind == nullptr) {
        return;
    }
    if (strcmp(kind, "Audio/Sink") == 0) {
        out->sinks_.push_back(id);
    } else if (strcmp(kind, "Stream/Output/Audio") == 0 ||
               strcmp(kind, "Stream/Input/Audio") == 0) {
        out->streams_.push_back(id);
        if (out->forced_ && !out->wants_force()) {
            out->update_properties();
        }
    }
}

void PwOut::on_global_remove(void* self, uint32_t id) {
    auto* out = static_cast<PwOut*>(self);
    auto drop = [id](std::vector<uint32_t>& ids) {
        ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    };
    drop(out->sinks_);
    drop(out->streams_);
    if (!out->forced_ && out->wants_force()) {
        out->update_properties();
    }
}

void PwOut::start_stream() {
    if (stream_ != nullptr || core_ == nullptr) {
        return;
    }
    static const pw_stream_events stream_events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = [](void* self, pw_stream_state old, pw_stream_state state,
                             const char* error) {
            PwOut::on_stream_state(self, old, state, error);
        };
        e.process = &PwOut::on_process;
        return e;
    }();
    const uint32_t rate = graph_rate_ != 0 ? graph_rate_ : this->rate();
    if (rate != synth_rate_) {
        rebuild_synth(rate);
    }
    rate_.store(rate, std::memory_order_release);
    // The model takes what came while there was no stream; the stream
    // starts from there.
    take_writes_into_model();
    char latency[32];
    snprintf(latency, sizeof latency, "%u/%u", interactive_ ? kInteractivePeriod : kHeldPeriod,
             rate);
    // The node carries the program's name itself, as the mixers show a
    // stream by it. A generated tone that the user sets and keeps, like an
    // instrument: not an event sound (kept short, routed to the system
    // sounds' volume) and not music or video (which phone calls cork or
    // duck).
    pw_properties* props = pw_properties_new(
        PW_KEY_APP_NAME, "Tonwick", PW_KEY_APP_ID, "tonwick", PW_KEY_MEDIA_TYPE, "Audio",
        PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE, "Production", PW_KEY_MEDIA_NAME,
        "PC speaker", PW_KEY_NODE_NAME, "tonwick", PW_KEY_NODE_DESCRIPTION, "PC speaker",
        PW_KEY_APP_ICON_NAME, "audio-card", PW_KEY_NODE_LATENCY, latency, nullptr);
    stream_ = pw_stream_new(core_, "PC speaker", props);
    if (stream_ == nullptr) {
        lost(strerror(errno));
        return;
    }
    pw_stream_add_listener(stream_, &hooks_->stream, &stream_events, this);
    // A new stream counts from frame 0, with the renderer where it was.
    ahead_.settle();
    written_ = 0;
    idle_from_ = ahead_.rendered().idle() ? 0 : -1;
    forced_ = false;
    ever_forced_ = false;
    forced_shown_.store(false, std::memory_order_release);
    own_node_ = UINT32_MAX;
    figures_.first_frame.store(-1, std::memory_order_relaxed);
    heard_ns_.store(0, std::memory_order_release);

    uint8_t pod[1024];
    spa_pod_builder builder;
    spa_pod_builder_init(&builder, pod, sizeof pod);
    spa_audio_info_raw info;
    memset(&info, 0, sizeof info);
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = rate;
    info.channels = 1;
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    // The callback runs on the client's data thread, in the graph's cycle:
    // the block it renders is played in that same cycle, and nothing else
    // in the service wakes for it.
    int flags = PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS;
    inactive_ = ahead_.rendered().idle() && writes_.empty();
    if (inactive_) {
        flags |= PW_STREAM_FLAG_INACTIVE;
    }
    corked_.store(inactive_, std::memory_order_release);
    idle_.store(ahead_.rendered().idle(), std::memory_order_release);
    asleep_.store(inactive_, std::memory_order_seq_cst);
    if (pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(flags), params, 1) < 0) {
        lost(strerror(errno));
        return;
    }
    connecting_.store(true, std::memory_order_release);
}

void PwOut::on_stream_state(void* self, int, int state, const char* error) {
    auto* out = static_cast<PwOut*>(self);
    switch (state) {
        case PW_STREAM_STATE_PAUSED:
        case PW_STREAM_STATE_STREAMING:
            if (!out->streaming()) {
                out->streaming_.store(true, std::memory_order_release);
                out->connecting_.store(false, std::memory_order_release);
                out->retry_ms_ = 0;
                if (!out->retry_pending_ && out->retry_ != nullptr) {
                    // Up: the wait for an answer is over.
                    pw_loop_update_timer(pw_thread_loop_get_loop(out->loop_), out->retry_, nullptr,
                                         nullptr, false);
                }
                out->figures_.connections.fetch_add(1, std::memory_order_acq_rel);
            }
            if (out->own_node_ == UINT32_MAX) {
                out->own_node_ = pw_stream_get_node_id(out->stream_);
                if (out->wants_force()) {
                    out->update_properties();
                }
            }
            break;
        case PW_STREAM_STATE_ERROR:
            out->lost(error != nullptr ? error : "the stream failed");
            break;
        case PW_STREAM_STATE_UNCONNECTED:
            out->lost("the stream was disconnected");
            break;
        default:
            break;
    }
}

void PwOut::lost(const char* why) {
    if (closing_) {
        return;
    }
    streaming_.store(false, std::memory_order_release);
    connecting_.store(false, std::memory_order_release);
    if (first_.fail(why)) {
        return;  // open() reports it and closes
    }
    // The core and the stream are let go on the timer's turn, not inside
    // their own callbacks.
    schedule_retry();
}

void PwOut::schedule_retry() {
    // The core's error and the stream's come for one loss: one retry.
    if (retry_ == nullptr || retry_pending_) {
        return;
    }
    retry_pending_ = true;
    retry_ms_ = retry_ms_ == 0 ? kFirstRetryMs : std::min(retry_ms_ * 2, kLongestRetryMs);
    timespec at;
    at.tv_sec = retry_ms_ / 1000;
    at.tv_nsec = static_cast<long>(retry_ms_ % 1000) * 1000000;
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_), retry_, &at, nullptr, false);
}

void PwOut::on_retry(void* self, uint64_t) {
    auto* out = static_cast<PwOut*>(self);
    out->retry_pending_ = false;
    out->drop_connection();
    out->take_writes_into_model();  // nothing plays until the stream is back
    out->connect();
}

void PwOut::drop_connection() {
    if (stream_ != nullptr) {
        // Destroying the stream takes its node off the data thread: from
        // here on the renderer is the loop's.
        spa_hook_remove(&hooks_->stream);
        pw_stream_destroy(stream_);
        stream_ = nullptr;
    }
    if (registry_ != nullptr) {
        spa_hook_remove(&hooks_->registry);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        registry_ = nullptr;
    }
    if (core_ != nullptr) {
        spa_hook_remove(&hooks_->core);
        pw_core_disconnect(core_);
        core_ = nullptr;
    }
    asleep_.store(true, std::memory_order_seq_cst);
    inactive_ = false;
    forced_ = false;
    forced_shown_.store(false, std::memory_order_release);
    own_node_ = UINT32_MAX;
    streaming_.store(false, std::memory_order_release);
}

// With no stream, the model takes port writes at once.
void PwOut::take_writes_into_model() {
    if (stream_ != nullptr) {
        return;
    }
    PortWrite w;
    bool any = false;
    while (writes_.pop(&w)) {
        ahead_.synth().out(w.port, w.value);
        any = true;
    }
    if (any) {
        out2_.store(ahead_.rendered().model().out2(), std::memory_order_release);
        idle_.store(ahead_.rendered().idle(), std::memory_order_release);
    }
}

void PwOut::rebuild_synth(uint32_t rate) {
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

// ---- the period ------------------------------------------------------------------

// The forced period only while the tone is held and the stream is alone on
// the server: no other playback or recording stream, as far as a complete
// listing of the registry says.
bool PwOut::wants_force() const {
    if (interactive_ || stream_ == nullptr || !synced_ || own_node_ == UINT32_MAX) {
        return false;
    }
    return std::all_of(streams_.begin(), streams_.end(),
                       [this](uint32_t id) { return id == own_node_; });
}

// Gives the stream's node the period of the mode it is in, and the forced
// period or not; the graph takes them at its next cycle.
void PwOut::update_properties() {
    if (stream_ == nullptr) {
        return;
    }
    const bool want = wants_force();
    char latency[32];
    snprintf(latency, sizeof latency, "%u/%u", interactive_ ? kInteractivePeriod : kHeldPeriod,
             rate());
    char forced[16];
    snprintf(forced, sizeof forced, "%u", want ? kForcedPeriod : 0u);
    spa_dict_item items[2] = {SPA_DICT_ITEM_INIT(PW_KEY_NODE_LATENCY, latency),
                              SPA_DICT_ITEM_INIT("node.force-quantum", forced)};
    // A node that never asked for the forced period is not told to give it
    // back.
    const spa_dict dict = SPA_DICT_INIT(items, want || ever_forced_ ? 2u : 1u);
    forced_ = want;
    ever_forced_ = ever_forced_ || want;
    forced_shown_.store(want, std::memory_order_release);
    pw_stream_update_properties(stream_, &dict);
}

// ---- the sound -----------------------------------------------------------------

void PwOut::on_wake(void* self, uint64_t) {
    auto* out = static_cast<PwOut*>(self);
    if (out->stream_ == nullptr) {
        out->take_writes_into_model();
        return;
    }
    if (out->inactive_) {
        // Whatever the ring holds now, a write came: the callback may have
        // taken it as the stream was made inactive.
        out->inactive_ = false;
        out->asleep_.store(false, std::memory_order_seq_cst);
        out->corked_.store(false, std::memory_order_release);
        pw_stream_set_active(out->stream_, true);
    }
}

void PwOut::on_process(void* self) {
    static_cast<PwOut*>(self)->process();
}

// One block for the graph's cycle: the port writes that have arrived apply
// at its first frame, and the renderer fills what the cycle asks for.
void PwOut::process() {
    pw_buffer* b = pw_stream_dequeue_buffer(stream_);
    if (b == nullptr) {
        figures_.underflows.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    spa_data& d = b->buffer->datas[0];
    auto* samples = static_cast<float*>(d.data);
    if (samples == nullptr) {
        pw_stream_queue_buffer(stream_, b);
        return;
    }
    const size_t most = d.maxsize / sizeof(float);
    const size_t frames =
        b->requested != 0 ? std::min(static_cast<size_t>(b->requested), most) : most;
    pw_time t;
    memset(&t, 0, sizeof t);
    pw_stream_get_time_n(stream_, &t, sizeof t);
    const uint32_t rate = synth_rate_;
    const int64_t now = posix::monotonic_ns();
    // What plays before this block's first frame: the graph's delay to the
    // device and what its converter holds.
    const int64_t ahead = std::max<int64_t>(0, t.delay) + static_cast<int64_t>(t.buffered);

    int64_t first_at = -1;
    if (!writes_.empty()) {
        idle_.store(false, std::memory_order_seq_cst);
        PortWrite w;
        while (writes_.pop(&w)) {
            if (first_at < 0) {
                first_at = w.at_ns;
            }
            // At the block's first frame: the renderer comes back there
            // from where it has run ahead to.
            ahead_.synth().out(w.port, w.value);
        }
        idle_from_ = -1;
    }
    const int64_t applied = written_;
    const bool sounding = idle_from_ < 0 || written_ < idle_from_;
    render(samples, frames);
    idle_.store(ahead_.rendered().idle(), std::memory_order_release);
    d.chunk->offset = 0;
    d.chunk->stride = sizeof(float);
    d.chunk->size = static_cast<uint32_t>(frames * sizeof(float));
    pw_stream_queue_buffer(stream_, b);
    if (sounding) {
        // The last of the sound lies in this block at the latest: it has
        // been heard once the block has played.
        heard_ns_.store(now + ns_of_frames(ahead + static_cast<int64_t>(frames), rate),
                        std::memory_order_release);
    }

    SharedFigures& f = figures_;
    const uint32_t sequence = f.sequence.load(std::memory_order_relaxed);
    f.sequence.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    f.period.store(static_cast<int64_t>(frames), std::memory_order_relaxed);
    f.queued_us.store(ns_of_frames(ahead + static_cast<int64_t>(frames), rate) / 1000,
                      std::memory_order_relaxed);
    if (first_at >= 0) {
        // From write() to the device: the wait for this cycle, and what
        // plays ahead of its block.
        const int64_t waited = std::max<int64_t>(0, now - first_at);
        const int64_t reach = (waited + ns_of_frames(ahead, rate)) / 1000;
        f.reach_us.store(reach, std::memory_order_relaxed);
        f.max_reach_us.store(std::max(f.max_reach_us.load(std::memory_order_relaxed), reach),
                             std::memory_order_relaxed);
        f.write_ns.store(first_at, std::memory_order_relaxed);
        f.applied_frame.store(applied, std::memory_order_relaxed);
        f.play_frame.store(std::max<int64_t>(0, applied - ahead - frames_of_ns(waited, rate)),
                           std::memory_order_relaxed);
        if (f.first_frame.load(std::memory_order_relaxed) < 0) {
            f.first_frame.store(applied, std::memory_order_relaxed);
        }
    }
    f.sequence.store(sequence + 2, std::memory_order_release);
}

void PwOut::render(float* out, size_t frames) {
    ahead_.render(out, frames);
    written_ += static_cast<int64_t>(frames);
    if (idle_from_ < 0 && ahead_.rendered().idle()) {
        idle_from_ = written_ + static_cast<int64_t>(ahead_.ahead());
    }
    out2_.store(ahead_.rendered().model().out2(), std::memory_order_release);
}

}  // namespace speaker
