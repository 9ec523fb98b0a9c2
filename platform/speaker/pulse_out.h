// The speaker's sound through a PulseAudio server (PulseAudio itself, or
// PipeWire's pulse server): the renderer, fed by port writes, playing into a
// stream whose buffer follows whether someone is at the keys.
//
// Held (nobody at the keys): a buffer of about two seconds, filled about once
// a second, so that a tone held for hours costs the service and the server
// almost nothing. Interactive (a tonwick connected): a short buffer, so that
// the server's own latency stays small.
//
// A port write does not wait for the buffer to play out, in either mode. The
// output keeps copies of the renderer (snapshots) every fiftieth of a second
// of rendered audio. When writes arrive it asks the server where its playback
// stands, picks a point a few milliseconds after that, restores the latest
// snapshot at or before the point, renders forward to it, applies the writes
// there and overwrites the queued audio from that point on (a write with an
// absolute seek; PulseAudio rewinds its sink to take it). Until the point, the
// new samples are the very ones queued, since the renderer's output depends
// only on its state and the writes: so a write, or a change of buffer, makes
// no gap, click or phase jump. PipeWire's server cannot take back what its
// graph has pulled, so there the point lies a graph period after what the
// server has read.
//
// Where playback stands comes from a timing report asked for there and then,
// never from one carried forward: a report from before the stream started
// (a sink that takes a while to start, or to wake from suspension) would put
// the playback position ahead of anything written, and every write would land
// behind the whole queue.
//
// Port writes reach the output's thread through a lock-free ring and an
// eventfd; write() never locks. When the speaker is silent and its output has
// settled and played out, pause_if_idle() corks the stream, so a waiting
// service costs nothing; the next write uncorks it.
//
// On PipeWire a held tone costs the server a graph cycle per period, and the
// period a stream may ask for through its buffer stops at the graph's usual
// longest (2048 frames, 23 cycles a second). While the tone is held and no
// other stream plays or records on the server, the stream asks the graph for
// its longest period outright (node.force-quantum, 8192 frames), which
// quarters the server's work; as soon as another stream comes, or someone
// is at the keys, it takes the request back, so that nobody else's sound
// waits on a period that long. The output places writes after the forced
// period while the graph may still run at it.
//
// When the server goes away, playing() turns to nothing and the output tries
// again, within a second and then every second, keeping the renderer's
// state: the tone comes back at the pitch the model holds. Nothing here waits
// for the server: closing never blocks, even on a suspended sink or a server
// that has stopped.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/speaker/first_attempt.h"
#include "platform/speaker/output.h"
#include "platform/speaker/render/render_ahead.h"
#include "platform/speaker/render/synth.h"
#include "platform/speaker/spsc_ring.h"

struct pa_context;
struct pa_stream;
struct pa_threaded_mainloop;
struct pa_time_event;
struct pa_io_event;
struct pa_mainloop_api;
struct pa_server_info;
struct pa_sink_info;
struct pa_buffer_attr;

namespace speaker {

class PulseOut final : public Output {
  public:
    // A stream buffer, in frames at the stream's rate: tlength is what the
    // server keeps queued, minreq the least it asks for at a time.
    struct Buffer {
        int64_t tlength;
        int64_t minreq;
    };
    // Where a port write takes effect on PulseAudio: after the playback
    // position by the time for the rewritten audio to reach the server and
    // for its sink to rewind. A sink takes back what it has rendered ahead
    // only in part when the audio comes late, and the tone clicks there:
    // measured on a null sink, rewrites 8 ms after the position now and
    // then landed late, and 10 ms after it did on a machine slowed down
    // (by sanitizers); 12 ms did not. Held, the output may be busy filling
    // the long buffer as a write comes (a command's, not a key's): 16 ms.
    // On PipeWire, after what the graph pulls next.
    static constexpr uint32_t kMarginUs = 12000;
    static constexpr uint32_t kHeldMarginUs = 16000;
    static constexpr uint32_t kPipeWireMarginUs = 500;
    // A snapshot of the renderer every fiftieth of a second of rendered
    // audio, so that a rewrite renders little before its first chunk
    // leaves, and enough of them to reach back past the held buffer and
    // the sink's own.
    static constexpr uint32_t kSnapshotsPerSecond = 50;
    static constexpr size_t kSnapshots = 160;

    // The buffers, for the server and the mode, at `rate`.
    static Buffer held_buffer(bool pipewire, uint32_t rate);
    static Buffer interactive_buffer(bool pipewire, uint32_t rate);

    // What the output has seen, for tests and measurements. Frames count
    // from the start of the stream now up.
    struct Figures {
        uint64_t underflows = 0;   // the server ran out of audio
        uint64_t rewrites = 0;     // queued audio overwritten from a point
        uint64_t connections = 0;  // streams that came up
        int64_t reach_us = -1;     // the latest writes, from write() to the device
        int64_t max_reach_us = -1;
        int64_t queued_us = -1;      // audio ahead of the playback position
        int64_t write_ns = -1;       // when write() took the latest writes (monotonic)
        int64_t applied_frame = -1;  // the frame they took effect at
        int64_t play_frame = -1;     // the frame playing as they arrived, as the server said
        int64_t first_frame = -1;    // the frame the stream's first sound started at
        bool corked = false;
        bool pipewire = false;  // the server is PipeWire's
    };

    PulseOut();
    PulseOut(const PulseOut&) = delete;
    PulseOut& operator=(const PulseOut&) = delete;
    ~PulseOut() override;

    // Connects to the user's sound server and opens a stream on its default
    // sink, at the sink's own rate, waiting as FirstAttempt says. On failure
    // `*why` says "no sound server: " and the reason. It returns once the
    // server has the stream's request, not when the stream is up
    // (streaming()): the server may take a while to place it.
    bool open(std::string* why);
    void close();

    // A port write. False when the ring is full: the output's thread has not
    // caught up, and the caller tries again later.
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

    // Corks the stream once the speaker is silent and the last of its sound
    // has played. Returns whether the output is quiet now.
    bool pause_if_idle() override;

    // Closing never waits for the server.
    bool close_within(int ms) override;

    // Whether a stream is up on the server now.
    bool streaming() const { return streaming_.load(std::memory_order_acquire); }

    // The stream's sample rate (the default sink's when it was opened).
    uint32_t rate() const { return rate_.load(std::memory_order_acquire); }

    // Each look asks the server where playback stands, for the next look.
    Figures figures();

  private:
    struct PortWrite {
        uint16_t port;
        uint8_t value;
        int64_t at_ns;  // when write() took it
    };
    struct Snapshot {
        int64_t frame;  // the stream frame the renderer is about to render
        Synth synth;
    };
    // Where the server's playback stands, in stream frames.
    struct Position {
        int64_t read;  // taken by the server
        int64_t play;  // heard now
    };

    // Everything below runs on the mainloop's thread, or with its lock.
    static void on_context_state(pa_context* c, void* self);
    static void on_server_info(pa_context* c, const pa_server_info* info, void* self);
    static void on_sink_info(pa_context* c, const pa_sink_info* info, int eol, void* self);
    static void on_stream_state(pa_stream* s, void* self);
    static void on_stream_write(pa_stream* s, size_t bytes, void* self);
    static void on_underflow(pa_stream* s, void* self);
    static void on_buffer_set(pa_stream* s, int success, void* self);
    static void on_timing(pa_stream* s, int success, void* self);
    static void on_wake(pa_mainloop_api* api, pa_io_event* e, int fd, int flags, void* self);
    static void on_retry(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv,
                         void* self);
    static void on_fill(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv,
                        void* self);
    static void on_stream_event(pa_context* c, int type, uint32_t index, void* self);
    static void on_force_set(pa_stream* s, int success, void* self);

    void connect();
    void start_when_known();
    void start_stream(uint32_t rate);
    void lost(const char* why);
    void drop_connection();
    void schedule_retry();

    void take_writes();
    void ask_timing();
    void serve();
    void rewrite(bool fresh);
    void render_to_stream(int64_t end, int64_t seek_to);
    void render_chunk(int64_t seek_to, size_t most);
    void render(float* out, size_t frames, bool now);
    void keep_snapshot(int64_t frame, const Synth& synth);
    void settle();
    bool restore_before(int64_t frame, int64_t* at);
    void skip_to(int64_t frame);
    void note_idle();
    bool position(Position* at) const;
    int64_t report_age_us() const;
    void watch_streams();
    void count_streams();
    void counted(pa_context* c);
    void update_force();
    void follow_mode();
    bool forced_period() const;
    int64_t graph_period() const;
    int64_t unpulled_from() const;
    int64_t next_pull_us() const;
    Buffer buffer_for(bool interactive) const;
    void set_buffer(const Buffer& buffer);
    void cork(bool corked);
    void rebuild_synth(uint32_t rate);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    pa_io_event* wake_event_ = nullptr;
    pa_time_event* retry_event_ = nullptr;
    pa_time_event* fill_event_ = nullptr;  // the next chunk of audio owed to the server
    int wake_fd_ = -1;

    // The renderer, run ahead of what is written, since the server asks for
    // far less at a time while someone is at the keys and each request would
    // find the renderer's caches cold. The snapshots may lie ahead of
    // written_ too, up to where it has rendered.
    RenderAhead ahead_;
    uint32_t synth_rate_ = 48000;
    std::unique_ptr<Snapshot[]> snapshots_;  // kSnapshots of them, made by the first open()
    size_t snapshot_count_ = 0;              // valid snapshots, the newest at snapshot_next_ - 1
    size_t snapshot_next_ = 0;
    int64_t next_snapshot_ = 0;  // the frame of the next snapshot
    std::vector<float> scratch_;
    std::vector<PortWrite> pending_;  // taken from the ring, waiting for a timing report

    int64_t written_ = 0;      // stream frames written: the next frame to render
    int64_t fill_end_ = 0;     // the frame the server is owed audio up to
    int64_t idle_from_ = -1;   // the renderer's output is zero from this frame on
    int64_t applied_at_ = 0;   // the frame the latest port writes took effect at
    bool whole_fill_ = false;  // the latest request leaves a long queue: held, it goes whole
    bool started_ = false;     // the stream has been uncorked since it came up
    bool interactive_ = false;
    Buffer buffer_{0, 0};  // the buffer the stream was last given
    // The buffer the server took audio with before the latest change, until
    // it has taken the new one: PipeWire's graph may still run at its period.
    Buffer consumed_{0, 0};
    bool handover_ = false;         // a change of buffer waits for a timing report
    bool timing_asked_ = false;     // a timing report is on its way
    int64_t last_request_ns_ = -1;  // when the server last asked for audio
    bool corked_ = false;
    bool resumed_ = false;  // uncorked since the latest rewrite: none of it is in the sink
    bool pipewire_ = false;
    bool closing_ = false;

    // PipeWire's longest period, asked for while held and alone.
    pa_context* watched_ = nullptr;  // the context whose streams are watched
    int others_ = -1;                // other streams on the server; -1: not known
    int counted_ = 0;                // other streams found so far by the count under way
    int lists_ = 0;                  // stream lists the count under way waits for
    bool recount_ = false;           // the streams changed while they were counted
    bool forced_ = false;            // the stream asks for the longest period
    bool force_asked_ = false;       // a timing report is asked for to see if it may
    bool unforcing_ = false;         // it has taken the request back; the server has not said so
    int64_t unforced_ns_ = -1;       // when the server said so
    uint32_t retry_ms_ = 0;
    std::string sink_;
    // What a new connection has learnt before its stream starts.
    bool server_known_ = false;
    bool sink_known_ = false;
    uint32_t sink_rate_ = 0;  // 0: no default sink answered
    // A stream the server was ready for before open() had made the snapshots.
    bool stream_waits_ = false;
    uint32_t waiting_rate_ = 0;

    FirstAttempt first_;  // which open() waits for

    SpscRing<PortWrite, 1024> writes_;
    std::atomic<bool> out2_{true};
    std::atomic<bool> streaming_{false};
    // The first stream of a connection is on its way: the server has its
    // request and has not placed it yet. It counts as playing.
    std::atomic<bool> connecting_{false};
    std::atomic<uint32_t> rate_{48000};
    Figures figures_;  // with the lock
};

}  // namespace speaker
