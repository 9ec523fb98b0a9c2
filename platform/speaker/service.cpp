#include "platform/speaker/service.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/pc_speaker/pc_hardware.h"
#include "platform/pc_speaker/speaker_model.h"
#include "platform/speaker/audio_out.h"
#include "platform/speaker/link.h"
#include "platform/speaker/place.h"
#include "platform/speaker/protocol.h"
#include "platform/speaker/service_start.h"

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
// Silent and alone for this long, the service ends. The pause lets the
// client that started it connect, and spares a restart when tonwick runs
// again at once.
constexpr int64_t kIdleLingerMs = 1000;
// The socket is looked at this often besides the directory's inotify events.
constexpr int64_t kSocketCheckMs = 1000;
// While a write waits for room in the ring, and while the device plays out
// the last of a tone before it may pause.
constexpr int64_t kRingRetryMs = 2;
constexpr int64_t kPauseCheckMs = 50;
// Bytes taken from one client at a time: a flood fills this buffer and then
// the socket's own, and no more.
constexpr size_t kReadChunk = 4096;

volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int) {
    stop_requested = 1;
}

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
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

// The ports as the clients see them. Writes go to the renderer through the
// audio ring and to a shadow model here, which answers reads at once: port
// 61h bits 0 to 3 and the counter's access state come from the shadow, and
// only OUT2 (bit 5) comes from the renderer, as of its last buffer. The
// shadow's clock does not run, so a count read back from port 42h is the
// one the counter took at its last reload, not a live one.
class Ports {
  public:
    explicit Ports(AudioOut& audio) : audio_(audio) {}

    // False when the renderer has no room yet: nothing changed, try again.
    bool out(uint16_t port, uint8_t value) {
        if (!audio_.write(port, value)) {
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
        return static_cast<uint8_t>((value & ~kOut2) | (audio_.out2() ? kOut2 : 0));
    }

    const pc_speaker::SpeakerModel& shadow() const { return shadow_; }

  private:
    AudioOut& audio_;
    pc_speaker::SpeakerModel shadow_;
};

struct Client {
    explicit Client(int fd, int64_t now) : fd(fd), hello_deadline(now + kHelloTimeoutMs) {}
    ~Client() { close(fd); }

    int fd;
    int64_t hello_deadline;
    bool greeted = false;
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

    bool claim_place(Ready& ready);
    bool bind_socket(Ready& ready);
    bool bound_here(const char* path, int* fd);
    void loop();
    void accept_clients();
    bool serve_client(Client& client, bool readable);
    Step apply(Client& client, const Message& message);
    bool reply(Client& client, const Message& message);
    bool socket_lost() const;
    std::string not_a_socket() const {
        return "the speaker service did not start: " + place_.socket +
               " is there and is not a socket; it is left alone";
    }
    void silence();
    void finish(bool unlink_socket);

    Place place_;
    AudioOut audio_;
    Ports ports_{audio_};
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int inotify_fd_ = -1;
    dev_t socket_dev_ = 0;
    ino_t socket_ino_ = 0;
    std::vector<std::unique_ptr<Client>> clients_;
};

bool Service::claim_place(Ready& ready) {
    std::string why;
    if (!find_place(PlaceRoots::of_this_process(), &place_, &why)) {
        ready.report(kReadyFailed, why);
        return false;
    }
    // The service lock is held for the service's whole life, so there is
    // never more than one service per user. O_NONBLOCK: a FIFO planted at
    // the path must not hang the start.
    lock_fd_ = open(place_.service_lock.c_str(),
                    O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    struct stat st;
    if (lock_fd_ < 0 || fstat(lock_fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ready.report(kReadyFailed, "cannot open the speaker service lock " + place_.service_lock +
                                       ": " + (lock_fd_ < 0 ? strerror(errno) : "not a file"));
        return false;
    }
    if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        ready.report(kReadyBusy, "");
        return false;
    }
    // Anything but a socket at the socket's path is not the service's to
    // remove: said before the audio device is opened for nothing.
    if (lstat(place_.socket.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
        ready.report(kReadyFailed, not_a_socket());
        return false;
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(lock_fd_, 0) != 0 || pwrite(lock_fd_, pid.data(), pid.size(), 0) < 0) {
        // The pid is only for people and tests; the lock is what counts.
    }
    return true;
}

// Binds `fd` to the socket path under a umask that leaves the socket to its
// user alone.
bool Service::bound_here(const char* path, int* fd) {
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    const mode_t old_mask = umask(0177);
    const int rc = bind(*fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int error = errno;
    umask(old_mask);
    errno = error;
    return rc == 0;
}

bool Service::bind_socket(Ready& ready) {
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        ready.report(kReadyFailed, std::string("cannot make a socket: ") + strerror(errno));
        return false;
    }
    const char* path = place_.socket.c_str();
    if (!bound_here(path, &listen_fd_)) {
        if (errno != EADDRINUSE) {
            ready.report(kReadyFailed, "cannot bind the speaker socket " + place_.socket + ": " +
                                           strerror(errno));
            return false;
        }
        // Something is at the path. A service that answers there is alive
        // (one started without the lock); a socket that nobody answers was
        // left by a service that died, and only the lock holder removes it.
        // Anything that is not a socket is not ours to remove.
        Link probe;
        std::string ignored;
        if (probe.open(place_, &ignored) == Link::Opened::kConnected) {
            ready.report(kReadyBusy, "");
            return false;
        }
        struct stat st;
        if (lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) {
            ready.report(kReadyFailed, not_a_socket());
            return false;
        }
        if (unlink(path) != 0 || !bound_here(path, &listen_fd_)) {
            ready.report(kReadyFailed, "cannot bind the speaker socket " + place_.socket + ": " +
                                           strerror(errno));
            return false;
        }
    }
    struct stat st;
    if (listen(listen_fd_, 16) != 0 || lstat(path, &st) != 0) {
        ready.report(kReadyFailed, "cannot listen on the speaker socket " + place_.socket + ": " +
                                       strerror(errno));
        unlink(path);
        return false;
    }
    socket_dev_ = st.st_dev;
    socket_ino_ = st.st_ino;
    return true;
}

int Service::run(int ready_fd) {
    Ready ready(ready_fd);
    std::string why;
    if (!check_plain_ids(&why)) {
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
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    if (chdir("/") != 0) {
        // Only the working directory of a service started by hand stays.
    }

    if (!claim_place(ready)) {
        return 1;
    }
    // The audio device first: a machine without one is reported before
    // anything is bound.
    if (!audio_.open(&why)) {
        ready.report(kReadyFailed, why);
        return 1;
    }
    if (!bind_socket(ready)) {
        audio_.close();
        return 1;
    }
    inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ >= 0 && inotify_add_watch(inotify_fd_, place_.dir.c_str(),
                                              IN_DELETE | IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO |
                                                  IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
        close(inotify_fd_);
        inotify_fd_ = -1;  // the periodic check still notices
    }
    ready.report(kReadyOk, "");
    loop();
    return 0;
}

bool Service::socket_lost() const {
    struct stat st;
    return lstat(place_.socket.c_str(), &st) != 0 || st.st_dev != socket_dev_ ||
           st.st_ino != socket_ino_;
}

void Service::silence() {
    // Gate and speaker data off, the other bits of port 61h kept, as a
    // program ending silent would do it; then a moment for the renderer to
    // settle, so that the device stops on silence rather than on a click.
    const uint8_t control = ports_.shadow().system_control();
    const int64_t give_up = now_ms() + 50;
    while (!ports_.out(kPortSystemControl, static_cast<uint8_t>(control & ~kSpeakerBits)) &&
           now_ms() < give_up) {
        usleep(1000);
    }
    while (!audio_.pause_if_idle() && now_ms() < give_up) {
        usleep(1000);
    }
}

void Service::finish(bool unlink_socket) {
    if (unlink_socket && !socket_lost()) {
        unlink(place_.socket.c_str());
    }
    clients_.clear();
    close(listen_fd_);
    if (inotify_fd_ >= 0) {
        close(inotify_fd_);
    }
    audio_.close();
    // Emptied while still held: a pid in the file names a live service.
    if (ftruncate(lock_fd_, 0) != 0) {
        // A stale pid stays; the lock, released below, is what counts.
    }
    close(lock_fd_);
}

void Service::accept_clients() {
    for (;;) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        // Only the service's own user may reach the speaker. The socket's
        // mode says so too, but the credential check holds even when
        // someone has opened the socket and its directory to the world.
        ucred peer;
        socklen_t length = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != geteuid() ||
            clients_.size() >= kMaxClients) {
            close(fd);
            continue;
        }
        clients_.push_back(std::make_unique<Client>(fd, now_ms()));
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

void Service::loop() {
    sigset_t waiting;  // the mask while waiting: everything the service handles let in
    sigprocmask(SIG_SETMASK, nullptr, &waiting);
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGINT);

    int64_t alone_since = -1;
    int64_t next_socket_check = now_ms() + kSocketCheckMs;
    std::vector<pollfd> fds;
    for (;;) {
        if (stop_requested) {
            silence();
            finish(true);
            return;
        }
        const int64_t now = now_ms();
        if (now >= next_socket_check) {
            next_socket_check = now + kSocketCheckMs;
            if (socket_lost()) {
                // Nobody can reach this service any more, so nobody could
                // silence it: silence it now and go.
                silence();
                finish(false);
                return;
            }
        }
        for (size_t i = 0; i < clients_.size();) {
            if (!clients_[i]->greeted && now >= clients_[i]->hello_deadline) {
                clients_.erase(clients_.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }

        const bool silent = !ports_.shadow().sounding();
        int64_t timeout = next_socket_check - now;
        if (silent && clients_.empty()) {
            if (alone_since < 0) {
                alone_since = now;
            }
            if (now - alone_since >= kIdleLingerMs) {
                // A client that came in since the wait ended keeps the service.
                accept_clients();
                if (!clients_.empty()) {
                    alone_since = -1;
                    continue;
                }
                silence();
                finish(true);
                return;
            }
            timeout = std::min(timeout, alone_since + kIdleLingerMs - now);
        } else {
            alone_since = -1;
        }
        if (silent && !audio_.pause_if_idle()) {
            timeout = std::min(timeout, kPauseCheckMs);
        }
        bool any_blocked = false;
        for (const auto& c : clients_) {
            if (!c->greeted) {
                timeout = std::min(timeout, c->hello_deadline - now);
            }
            any_blocked = any_blocked || c->has_pending;
        }
        if (any_blocked) {
            timeout = std::min(timeout, kRingRetryMs);
        }

        fds.clear();
        fds.push_back({listen_fd_, POLLIN, 0});
        fds.push_back({inotify_fd_, POLLIN, 0});
        for (const auto& c : clients_) {
            // A client whose write waits for the ring is not read from: its
            // bytes wait in its socket, and it waits in its send.
            fds.push_back({c->fd, static_cast<short>(c->has_pending ? 0 : POLLIN), 0});
        }
        if (timeout < 0) {
            timeout = 0;
        }
        timespec wait{static_cast<time_t>(timeout / 1000),
                      static_cast<long>(timeout % 1000) * 1000000L};
        const int n = ppoll(fds.data(), fds.size(), &wait, &waiting);
        if (n < 0) {
            continue;  // EINTR: a signal; the top of the loop looks at it
        }

        if (fds[1].revents & POLLIN) {
            char events[4096];
            while (read(inotify_fd_, events, sizeof events) > 0) {
            }
            next_socket_check = now;  // look at once
        }
        // Clients first, then new ones: the indices of fds match clients_.
        std::vector<bool> keep(clients_.size(), true);
        for (size_t i = 0; i < clients_.size(); ++i) {
            const short revents = fds[i + 2].revents;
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
        if (fds[0].revents & POLLIN) {
            accept_clients();
        }
    }
}

}  // namespace

int serve(int ready_fd) {
    // On the heap: the renderer and the ring are not small.
    auto service = std::make_unique<Service>();
    return service->run(ready_fd);
}

}  // namespace speaker
