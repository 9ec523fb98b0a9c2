// The speaker's sound through PipeWire's own protocol: the renderer, fed by
// port writes, playing into a stream that the graph pulls from, with a period
// that follows whether someone is at the keys.
//
// Through PipeWire's pulse server a held tone costs more than the tone
// itself: that server's main thread wakes every graph cycle to move the
// stream's audio along, whatever the buffer. A stream of PipeWire's own is
// one node in the graph, rendered by its own data thread when the graph
// cycles, and nothing else in the service or in the servers wakes for it.
//
// The stream pulls: each graph cycle the process callback, on the client's
// real-time data thread, hands over exactly the frames the cycle asks for.
// It takes them from a renderer run ahead 4000 frames at a time, since a
// short period's block would find the renderer's caches cold every cycle.
// Port writes that have arrived by then take effect at the first frame of
// that block (the renderer comes back there from where it has run ahead),
// so a write is heard at most a period, plus the sink's own delay, after it
// arrives, and nothing queued is ever overwritten: the renderer is
// continuous, so a write or a change of period makes no gap, click or phase
// jump. The callback is the only reader of the port-write
// ring while a stream exists; write() never locks and never waits.
//
// Rendering on the data thread, in the cycle, costs the least: a callback
// on the loop's thread instead would have the data thread wake that thread
// every cycle, and the block would play a cycle later (a held tone alone on
// a null sink: 1.6-1.9 ms/s and 18-23 wakeups/s for service and servers
// together this way, 2.7-3.3 ms/s and 35-54 wakeups/s that way). The data
// thread runs at a real-time priority where the system grants one (the
// real-time client configuration), since it has only the cycle to render
// in; at a normal priority, on a busy machine, it now and then missed a
// 256-frame cycle, which the sink heard as a period of silence.
//
// Held (nobody at the keys): the stream asks for the graph's usual longest
// period (node.latency 2048 frames), and while no other stream plays or
// records on the server, for its longest outright (node.force-quantum, 8192
// frames: under six cycles a second). The output watches the server's
// registry for playback and recording streams and takes the forced period
// back as soon as another comes, or as soon as someone is at the keys, so
// that nobody else's sound waits on a period that long. Interactive: a
// short period (256 frames, 5.3 ms at 48 kHz), so that a key is heard
// within a few milliseconds. Both are changed on the running stream, as
// properties of its node: the graph takes the new period at its next
// cycle, with no reopening and no gap.
//
// When the speaker is silent and the last of its sound has been heard,
// pause_if_idle() makes the stream inactive, so that a waiting service
// costs nothing; a write then wakes the output's loop through an event
// source (a signal, not a lock), which makes the stream active again, and
// the callback takes the write at the first block.
//
// The stream runs at the graph's clock rate, so that nothing resamples the
// tone. A server with no audio sink (PipeWire run for video only) is none:
// open() fails and the service plays through another output.
//
// When the server goes away, playing() turns to nothing and the output
// tries again, within a second and then every second, keeping the
// renderer's state: the tone comes back at the pitch the model holds.
// Closing never waits for the server.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/speaker/first_attempt.h"
#include "platform/speaker/output.h"
#include "platform/speaker/render/render_ahead.h"
#include "platform/speaker/render/synth.h"
#include "platform/speaker/spsc_ring.h"

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_registry;
struct pw_stream;
struct spa_source;
struct spa_dict;
struct pw_core_info;

namespace speaker {

class PwOut final : public Output {
  public:
    // Periods, in frames at the graph's rate.
    static constexpr uint32_t kInteractivePeriod = 256;
    static constexpr uint32_t kHeldPeriod = 2048;
    static constexpr uint32_t kForcedPeriod = 8192;

    // Whether a PipeWire server's socket is there for this user
    // (PIPEWIRE_REMOTE, else pipewire-0 in PIPEWIRE_RUNTIME_DIR or
    // XDG_RUNTIME_DIR): a look at the file system, which loads nothing.
    static bool server_socket_exists();

    // What the output has seen, for tests and measurements. Frames count
    // from the start of the stream now up.
    struct Figures {
        uint64_t underflows = 0;   // a cycle found no buffer to fill
        uint64_t connections = 0;  // streams that came up
        int64_t reach_us = -1;     // the latest writes, from write() to the device
        int64_t max_reach_us = -1;
        int64_t queued_us = -1;      // audio ahead of what plays, after the latest block
        int64_t write_ns = -1;       // when write() took the latest writes (monotonic)
        int64_t applied_frame = -1;  // the frame they took effect at
        int64_t play_frame = -1;     // the frame playing as they arrived
        int64_t first_frame = -1;    // the frame the stream's first sound started at
        int64_t period = -1;         // the frames of the latest block the graph pulled
        bool corked = false;         // the stream is inactive
        bool forced = false;         // the stream asks for the forced period
    };

    PwOut();
    PwOut(const PwOut&) = delete;
    PwOut& operator=(const PwOut&) = delete;
    ~PwOut() override;

    // Connects to the user's PipeWire server and opens a stream to its
    // default sink at the graph's rate, waiting as FirstAttempt says; a
    // server with no audio sink counts as none. On failure `*why` says "no
    // sound server: " and the reason. It returns
    // once the server has answered with an audio sink; the output's thread
    // then makes the stream, and the session manager links it a moment
    // later.
    bool open(std::string* why);
    void close();

    // A port write. False when the ring is full: the stream has not pulled
    // for a while, and the caller tries again later.
    bool write(uint16_t port, uint8_t value) override;

    // OUT2 as of the latest audio rendered.
    bool out2() const override { return out2_.load(std::memory_order_acquire); }

    // The output looks after its server on its own thread: nothing to do.
    int64_t tend(int64_t now_ms) override;

    // The sound card while a stream is up on the server, or on its way
    // there; nothing while the server is gone and the output tries to get
    // it back.
    Playing playing(int64_t now_ms) const override;

    // Interactive: someone is at the keys. Held: nobody is.
    void set_interactive(bool interactive) override;

    // Makes the stream inactive once the speaker is silent and its last
    // sound has been heard. Returns whether the output is quiet now.
    bool pause_if_idle() override;

    // Closing never waits for the server.
    bool close_within(int ms) override;

    // Whether a stream is up on the server now.
    bool streaming() const { return streaming_.load(std::memory_order_acquire); }

    // The stream's sample rate (the graph's when it was opened).
    uint32_t rate() const { return rate_.load(std::memory_order_acquire); }

    Figures figures() const;

  private:
    struct PortWrite {
        uint16_t port;
        uint8_t value;
        int64_t at_ns;  // when write() took it
    };
    // The figures the data thread keeps, read by figures() from any thread:
    // each is an atomic, and a sequence count around each update lets a
    // reader take a consistent set.
    struct SharedFigures {
        std::atomic<uint32_t> sequence{0};
        std::atomic<uint64_t> underflows{0};
        std::atomic<uint64_t> connections{0};
        std::atomic<int64_t> reach_us{-1};
        std::atomic<int64_t> max_reach_us{-1};
        std::atomic<int64_t> queued_us{-1};
        std::atomic<int64_t> write_ns{-1};
        std::atomic<int64_t> applied_frame{-1};
        std::atomic<int64_t> play_frame{-1};
        std::atomic<int64_t> first_frame{-1};
        std::atomic<int64_t> period{-1};
    };

    // The loop's thread (with its lock held), but for on_process.
    static void on_core_info(void* self, const pw_core_info* info);
    static void on_core_done(void* self, uint32_t id, int seq);
    static void on_core_error(void* self, uint32_t id, int seq, int res, const char* message);
    static void on_global(void* self, uint32_t id, uint32_t permissions, const char* type,
                          uint32_t version, const spa_dict* props);
    static void on_global_remove(void* self, uint32_t id);
    static void on_stream_state(void* self, int old_state, int state, const char* error);
    static void on_wake(void* self, uint64_t count);
    static void on_retry(void* self, uint64_t expirations);
    // The data thread, once a graph cycle.
    static void on_process(void* self);

    void connect();
    void start_stream();
    void lost(const char* why);
    void drop_connection();
    void schedule_retry();
    void take_writes_into_model();
    void update_properties();
    bool wants_force() const;
    void rebuild_synth(uint32_t rate);
    void process();
    void render(float* out, size_t frames);

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_source* wake_ = nullptr;
    spa_source* retry_ = nullptr;
    // The listeners' hooks (struct spa_hook), kept opaque here.
    struct Hooks;
    Hooks* hooks_ = nullptr;

    // The renderer: the data thread's while a stream exists, the loop's
    // otherwise (the stream's teardown waits for the data thread). It runs
    // ahead of the blocks, since a short period's block would find its
    // caches cold every cycle.
    RenderAhead ahead_;
    uint32_t synth_rate_ = 48000;
    int64_t written_ = 0;     // stream frames rendered: the next frame to render
    int64_t idle_from_ = -1;  // the renderer's output is zero from this frame on

    // The loop's thread.
    bool interactive_ = false;
    bool forced_ = false;       // the stream asks for the forced period
    bool ever_forced_ = false;  // it has asked this stream's node for it
    bool synced_ = false;       // the registry's first listing is in
    int sync_seq_ = -1;
    bool inactive_ = false;  // the stream was made inactive
    bool closing_ = false;
    uint32_t graph_rate_ = 0;  // 0: the server has not said
    uint32_t own_node_ = UINT32_MAX;
    std::vector<uint32_t> sinks_;    // audio sinks on the server
    std::vector<uint32_t> streams_;  // playback and recording streams on it, ours too
    uint32_t retry_ms_ = 0;
    bool retry_pending_ = false;

    FirstAttempt first_;  // which open() waits for

    SpscRing<PortWrite, 1024> writes_;
    // Nobody takes port writes from the ring until the loop is woken: the
    // stream is inactive, or there is none.
    std::atomic<bool> asleep_{true};
    std::atomic<bool> idle_{true};      // the renderer has settled to zero
    std::atomic<int64_t> heard_ns_{0};  // when what has been rendered will have played
    std::atomic<bool> out2_{true};
    std::atomic<bool> streaming_{false};
    std::atomic<bool> connecting_{false};
    std::atomic<bool> corked_{false};
    std::atomic<bool> forced_shown_{false};
    std::atomic<uint32_t> rate_{48000};
    SharedFigures figures_;
};

}  // namespace speaker
