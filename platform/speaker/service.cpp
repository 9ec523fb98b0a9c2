#include "platform/speaker/service.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/pc_speaker/pc_hardware.h"
#include "platform/pc_speaker/speaker_model.h"
#include "platform/posix/clock.h"
#include "platform/speaker/output.h"
#include "platform/speaker/outputs.h"
#include "platform/speaker/peer.h"
#include "platform/speaker/place.h"
#include "platform/speaker/protocol.h"
#include "platform/speaker/service_start.h"
#include "platform/speaker/socket_claim.h"

namespace speaker {

namespace {

using pc_speaker::kOut2;
using pc_speaker::kPortSystemControl;
using pc_speaker::kSpeakerBits;

// A running tonwick is one client; a few more come and go for status and off.
constexpr size_t kMaxClients = 32;
// A client must greet within this time, or it is cut off: a connection
// that never speaks must not keep a silent service alive.
constexpr int64_t kHelloTimeoutMs = 2000;
// Silent with no program connected for this long, the service ends. The
// pause lets the client that started it connect, and spares a restart when
// tonwick runs again at once.
constexpr int64_t kIdleLingerMs = 1000;
// The socket is looked at this often besides the directory's inotify events.
constexpr int64_t kSocketCheckMs = 1000;
// While a write waits for room in the ring, and while the device plays out
// the last of a tone before it may pause.
constexpr int64_t kRingRetryMs = 2;
constexpr int64_t kPauseCheckMs = 50;
// The longest the service waits for its audio device to close as it ends.
constexpr int kCloseDeviceMs = 300;
// Bytes taken from one client at a time: a flood fills this buffer and then
// the socket's own, and no more.
constexpr size_t kReadChunk = 4096;

volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int) {
    stop_requested = 1;
}

// The readiness report to the client that started the service (none when
// the service was started by hand).
class Ready {
  public:
    explicit Ready(int fd) : fd_(fd) {}
    ~Ready() { report(kReadyFailed, ""); }

    void report(char status, const std::string& message) {
        if (fd_ < 0) {
            return;
        }
        const std::string line = std::string(1, status) + message + "\n";
        if (write(fd_, line.data(), line.size()) < 0) {
            // The client is gone; it has nothing to learn.
        }
        close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// The ports as the clients see them. Writes go to the output and to a
// shadow model here, which answers reads at once: port 61h bits 0 to 3 and
// the counter's access state come from the shadow, and only OUT2 (bit 5)
// comes from the output, as it last played it. The shadow's clock does not
// run, so a count read back from port 42h is the one the counter took at
// its last reload, not a live one.
class Ports {
  public:
    void attach(Output* output) { output_ = output; }

    // False when the output has no room yet: nothing changed, try again.
    bool out(uint16_t port, uint8_t value) {
        if (!output_->write(port, value)) {
            return false;
        }
        shadow_.out(port, value);
        return true;
    }

    uint8_t in(uint16_t port) {
        const uint8_t value = shadow_.in(port);
        if (port != kPortSystemControl) {
            return value;
        }
        return static_cast<uint8_t>((value & ~kOut2) | (output_->out2() ? kOut2 : 0));
    }

    const pc_speaker::SpeakerModel& shadow() const { return shadow_; }

  private:
    Output* output_ = nullptr;
    pc_speaker::SpeakerModel shadow_;
};

struct Client {
    explicit Client(int fd, int64_t now) : fd(fd), hello_deadline(now + kHelloTimeoutMs) {}
    ~Client() { close(fd); }

    // A client that has not greeted yet may be a program: it keeps the
    // service from ending until it greets or is cut off.
    bool keeps_service() const { return !greeted || holds; }

    int fd;
    int64_t hello_deadline;
    bool greeted = false;
    bool holds = false;
    Decoder decoder{From::kClient};
    uint8_t buffer[kReadChunk];
    size_t pos = 0;
    size_t len = 0;
    bool has_pending = false;  // a write that waits for room in the ring
    Message pending;
};

class Service {
  public:
    int run(int ready_fd);

  private:
    enum class Step : uint8_t { kDone, kBlocked, kDrop };
    enum class Ending : uint8_t {
        kNo,
        kStopSignal,  // SIGTERM or SIGINT: silence, remove the socket, go
        kSocketLost,  // nobody can reach the service, so nobody could silence it
        kIdle,        // silent, and no program has been connected for a while
    };

    void loop();
    // The loop's steps: whether to end, how long to wait, what to serve.
    Ending should_end(int64_t now);
    int64_t how_long_to_wait(int64_t now);
    void wait_and_serve(int64_t timeout_ms);

    void accept_clients();
    void cut_off_silent_greeters(int64_t now);
    bool serve_client(Client& client, bool readable);
    Step apply(Client& client, const Message& message);
    bool reply(Client& client, const Message& message);
    void silence();
    void finish(Ending ending);

    Place place_;
    SocketClaim claim_;
    std::unique_ptr<Output> output_;
    Ports ports_;
    std::vector<std::unique_ptr<Client>> clients_;
    std::vector<pollfd> fds_;
    sigset_t waiting_mask_;  // the mask while waiting: SIGTERM and SIGINT let in
    int64_t alone_since_ = -1;
    bool interactive_ = false;  // a program is connected
    int64_t next_socket_check_ = 0;
};

int Service::run(int ready_fd) {
    Ready ready(ready_fd);
    std::string why;
    if (!find_own_place(&place_, &why)) {
        ready.report(kReadyFailed, why);
        return 1;
    }
    // Signals only set a flag. SIGTERM and SIGINT stay blocked except while
    // the loop waits, so they can only arrive there, and they stay blocked
    // in the audio thread, which SDL starts from this one.
    signal(SIGPIPE, SIG_IGN);  // a client that went away is an error return, not a death
    signal(SIGHUP, SIG_IGN);   // there is no terminal to lose
    struct sigaction stop;
    memset(&stop, 0, sizeof stop);
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigprocmask(SIG_BLOCK, &blocked, &waiting_mask_);
    sigdelset(&waiting_mask_, SIGTERM);
    sigdelset(&waiting_mask_, SIGINT);
    if (chdir("/") != 0) {
        // Only the working directory of a service started by hand stays.
    }

    switch (claim_.lock(place_, &why)) {
        case SocketClaim::Result::kClaimed:
            break;
        case SocketClaim::Result::kBusy:
            ready.report(kReadyBusy, "");
            return 1;
        case SocketClaim::Result::kFailed:
            ready.report(kReadyFailed, why);
            return 1;
    }
    // The output first: a machine without one is reported before anything
    // is bound.
    output_ = open_output(getenv(kOutputVariable), &why);
    if (!output_) {
        ready.report(kReadyFailed, why);
        return 1;
    }
    ports_.attach(output_.get());
    switch (claim_.listen(&why)) {
        case SocketClaim::Result::kClaimed:
            break;
        case SocketClaim::Result::kBusy:
            ready.report(kReadyBusy, "");
            return 1;
        case SocketClaim::Result::kFailed:
            ready.report(kReadyFailed, why);
            return 1;
    }
    ready.report(kReadyOk, "");
    loop();
    return 0;
}

void Service::loop() {
    next_socket_check_ = posix::monotonic_ms() + kSocketCheckMs;
    for (;;) {
        const int64_t now = posix::monotonic_ms();
        const Ending ending = should_end(now);
        if (ending != Ending::kNo) {
            finish(ending);
            return;
        }
        wait_and_serve(how_long_to_wait(now));
    }
}

Service::Ending Service::should_end(int64_t now) {
    if (stop_requested) {
        return Ending::kStopSignal;
    }
    if (now >= next_socket_check_) {
        next_socket_check_ = now + kSocketCheckMs;
        if (claim_.lost()) {
            return Ending::kSocketLost;
        }
    }
    cut_off_silent_greeters(now);

    // Only a program at the keys holds a silent service: status and off,
    // however often they come, do not.
    const bool held = std::any_of(clients_.begin(), clients_.end(),
                                  [](const auto& c) { return c->greeted && c->holds; });
    if (held != interactive_) {
        interactive_ = held;
        output_->set_interactive(held);
    }
    if (ports_.shadow().sounding() || held) {
        alone_since_ = -1;
        return Ending::kNo;
    }
    if (alone_since_ < 0) {
        alone_since_ = now;
    }
    if (now - alone_since_ < kIdleLingerMs) {
        return Ending::kNo;
    }
    // A client that came in since the wait ended, and has not said yet what
    // it is, may be a program: the service waits for its greeting.
    accept_clients();
    const bool maybe_held = std::any_of(clients_.begin(), clients_.end(),
                                        [](const auto& c) { return c->keeps_service(); });
    return maybe_held ? Ending::kNo : Ending::kIdle;
}

int64_t Service::how_long_to_wait(int64_t now) {
    int64_t timeout = next_socket_check_ - now;
    timeout = std::min(timeout, output_->tend(now));
    if (alone_since_ >= 0) {
        timeout = std::min(timeout, alone_since_ + kIdleLingerMs - now);
    }
    if (!ports_.shadow().sounding() && !output_->pause_if_idle()) {
        timeout = std::min(timeout, kPauseCheckMs);
    }
    for (const auto& c : clients_) {
        if (!c->greeted) {
            timeout = std::min(timeout, c->hello_deadline - now);
        }
        if (c->has_pending) {
            timeout = std::min(timeout, kRingRetryMs);
        }
    }
    return std::max<int64_t>(timeout, 0);
}

void Service::wait_and_serve(int64_t timeout_ms) {
    fds_.clear();
    fds_.push_back({claim_.listen_fd(), POLLIN, 0});
    fds_.push_back({claim_.watch_fd(), POLLIN, 0});
    for (const auto& c : clients_) {
        // A client whose write waits for the ring is not read from: its
        // bytes wait in its socket, and it waits in its send.
        fds_.push_back({c->fd, static_cast<short>(c->has_pending ? 0 : POLLIN), 0});
    }
    timespec wait{static_cast<time_t>(timeout_ms / 1000),
                  static_cast<long>(timeout_ms % 1000) * 1000000L};
    if (ppoll(fds_.data(), fds_.size(), &wait, &waiting_mask_) < 0) {
        return;  // EINTR: a signal; the next turn looks at it
    }

    if (fds_[1].revents & POLLIN) {
        claim_.drain();
        next_socket_check_ = posix::monotonic_ms();  // look at once
    }
    // Clients first, then new ones: the indices of fds_ match clients_.
    std::vector<bool> keep(clients_.size(), true);
    for (size_t i = 0; i < clients_.size(); ++i) {
        const short revents = fds_[i + 2].revents;
        const bool readable = (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        if (readable || clients_[i]->has_pending) {
            keep[i] = serve_client(*clients_[i], readable);
        }
    }
    for (size_t i = clients_.size(); i-- > 0;) {
        if (!keep[i]) {
            clients_.erase(clients_.begin() + static_cast<long>(i));
        }
    }
    if (fds_[0].revents & POLLIN) {
        accept_clients();
    }
}

void Service::cut_off_silent_greeters(int64_t now) {
    clients_.erase(
        std::remove_if(clients_.begin(), clients_.end(),
                       [now](const auto& c) { return !c->greeted && now >= c->hello_deadline; }),
        clients_.end());
}

void Service::accept_clients() {
    for (;;) {
        const int fd = accept4(claim_.listen_fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        // Only the service's own user may reach the speaker, even when
        // someone has opened the socket and its directory to the world.
        if (!peer_is_this_user(fd)) {
            close(fd);
            continue;
        }
        if (clients_.size() >= kMaxClients) {
            // Told, so that it can say the service is busy rather than gone.
            Message busy;
            busy.type = MessageType::kBusy;
            uint8_t bytes[kMaxMessageSize];
            const size_t size = encode(busy, bytes);
            if (send(fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
                // It went already.
            }
            close(fd);
            continue;
        }
        clients_.push_back(std::make_unique<Client>(fd, posix::monotonic_ms()));
    }
}

bool Service::reply(Client& client, const Message& message) {
    uint8_t bytes[kMaxMessageSize];
    const size_t size = encode(message, bytes);
    // A client that does not read its answers is cut off rather than
    // waited for: a well-behaved one has at most one answer outstanding.
    const ssize_t n = send(client.fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    return n == static_cast<ssize_t>(size);
}

Service::Step Service::apply(Client& client, const Message& m) {
    Message answer;
    switch (m.type) {
        case MessageType::kHello:
            client.greeted = true;
            client.holds = m.holds;
            // Before the program's first port write, which must be heard at once.
            if (m.holds && !interactive_) {
                interactive_ = true;
                output_->set_interactive(true);
            }
            answer.type = MessageType::kWelcome;
            answer.pid = static_cast<uint32_t>(getpid());
            return reply(client, answer) ? Step::kDone : Step::kDrop;
        case MessageType::kOut:
            return ports_.out(m.port, m.value) ? Step::kDone : Step::kBlocked;
        case MessageType::kIn:
            answer.type = MessageType::kValue;
            answer.value = ports_.in(m.port);
            return reply(client, answer) ? Step::kDone : Step::kDrop;
        case MessageType::kStatus:
            answer.type = MessageType::kState;
            answer.sounding = ports_.shadow().sounding();
            answer.divisor = ports_.shadow().divisor();
            answer.port61 = ports_.in(kPortSystemControl);
            answer.pid = static_cast<uint32_t>(getpid());
            answer.playing = output_->playing(posix::monotonic_ms());
            return reply(client, answer) ? Step::kDone : Step::kDrop;
        default:
            return Step::kDrop;  // the decoder lets no service message through
    }
}

// Works through what the client has sent. False: cut the client off.
bool Service::serve_client(Client& c, bool readable) {
    if (c.has_pending) {
        const Step step = apply(c, c.pending);
        if (step != Step::kDone) {
            return step == Step::kBlocked;
        }
        c.has_pending = false;
    }
    for (;;) {
        while (c.pos < c.len) {
            Message m;
            const Decoder::Result result = c.decoder.feed(c.buffer[c.pos++], &m);
            if (result == Decoder::Result::kError) {
                return false;  // the speaker keeps its state; only this peer goes
            }
            if (result == Decoder::Result::kMessage) {
                const Step step = apply(c, m);
                if (step == Step::kDrop) {
                    return false;
                }
                if (step == Step::kBlocked) {
                    c.pending = m;
                    c.has_pending = true;
                    return true;
                }
            }
        }
        if (!readable) {
            return true;
        }
        // One read a turn, so that a flooding client does not starve the others.
        readable = false;
        const ssize_t n = recv(c.fd, c.buffer, sizeof c.buffer, MSG_DONTWAIT);
        if (n == 0) {
            return false;  // gone; the speaker goes on as it was left
        }
        if (n < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        c.pos = 0;
        c.len = static_cast<size_t>(n);
    }
}

void Service::silence() {
    // Gate and speaker data off, the other bits of port 61h kept, as a
    // program ending silent would do it; then a moment for the renderer to
    // settle, so that the device stops on silence rather than on a click.
    const uint8_t control = ports_.shadow().system_control();
    const int64_t give_up = posix::monotonic_ms() + 50;
    while (!ports_.out(kPortSystemControl, static_cast<uint8_t>(control & ~kSpeakerBits)) &&
           posix::monotonic_ms() < give_up) {
        usleep(1000);
    }
    while (!output_->pause_if_idle() && posix::monotonic_ms() < give_up) {
        usleep(1000);
    }
}

void Service::finish(Ending ending) {
    silence();
    // A lost socket is someone else's now, or nobody's: it is left alone.
    claim_.release(ending != Ending::kSocketLost);
    clients_.clear();
    // A device that waits on a suspended sink does not let go: it is left
    // to the process's end, which comes at once.
    if (!output_->close_within(kCloseDeviceMs)) {
        _exit(0);
    }
}

}  // namespace

int serve(int ready_fd) {
    // On the heap: the clients' buffers are not small.
    auto service = std::make_unique<Service>();
    return service->run(ready_fd);
}

}  // namespace speaker
