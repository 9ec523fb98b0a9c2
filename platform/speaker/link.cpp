#include "platform/speaker/link.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/speaker/service_path.h"
#include "platform/speaker/service_start.h"

#ifndef TONWICK_SPEAKER_INSTALLED
#define TONWICK_SPEAKER_INSTALLED "/usr/local/libexec/tonwick/tonwick-speaker"
#endif

namespace speaker {

namespace {

constexpr const char* kServiceName = "tonwick-speaker";

// A service that takes longer than this to answer is treated as gone, so
// that tonwick never hangs on a stuck service.
constexpr int kReplyTimeoutMs = 3000;
// Opening an audio device can take a moment on a busy sound server.
constexpr int kReadyTimeoutMs = 5000;
// How long a client waits for another client's service start.
constexpr int kStartTimeoutMs = 10000;
constexpr int kRetryPauseMs = 10;

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void pause_ms(int ms) {
    timespec ts{0, static_cast<long>(ms) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool fill_address(const std::string& path, sockaddr_un* address) {
    if (path.size() > max_socket_path()) {
        return false;
    }
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Waits up to `timeout_ms` for `fd` to become readable. False on timeout.
bool wait_readable(int fd, int timeout_ms) {
    const int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int left = static_cast<int>(deadline - now_ms());
        const int n = poll(&p, 1, left > 0 ? left : 0);
        if (n > 0) {
            return true;
        }
        if (n == 0 || errno != EINTR) {
            return false;
        }
    }
}

}  // namespace

// ---- the connection ----------------------------------------------------------

Link::Opened Link::open(const Place& place, std::string* why) {
    close();
    sockaddr_un address;
    if (!fill_address(place.socket, &address)) {
        *why = "the speaker socket path is too long: " + place.socket;
        return Opened::kFailed;
    }
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        *why = std::string("cannot make a socket: ") + strerror(errno);
        return Opened::kFailed;
    }
    int rc;
    do {
        rc = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int error = errno;
        close();
        if (error == ENOENT || error == ECONNREFUSED) {
            *why = "no speaker service is running";
            return Opened::kNoService;
        }
        *why = "cannot reach the speaker service at " + place.socket + ": " + strerror(error);
        return Opened::kFailed;
    }
    // The directory is the user's own, but a service of another user at the
    // socket would hear everything this program does: make sure.
    ucred peer;
    socklen_t length = sizeof peer;
    if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid()) {
        close();
        *why = "the speaker socket " + place.socket + " is not served by this user";
        return Opened::kFailed;
    }
    Message hello;
    hello.type = MessageType::kHello;
    Message welcome;
    if (!send(hello) || !receive(MessageType::kWelcome, &welcome)) {
        // A service that was ending as this client came: as good as none.
        *why = "the speaker service closed the connection";
        return Opened::kNoService;
    }
    service_pid_ = welcome.pid;
    return Opened::kConnected;
}

void Link::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    decoder_ = Decoder(From::kService);
}

bool Link::send(const Message& message) {
    if (fd_ < 0) {
        return false;
    }
    uint8_t bytes[kMaxMessageSize];
    const size_t size = encode(message, bytes);
    size_t done = 0;
    while (done < size) {
        // MSG_NOSIGNAL: a service that is gone must not kill tonwick with SIGPIPE.
        const ssize_t n = ::send(fd_, bytes + done, size - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            close();
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool Link::receive(MessageType expected, Message* reply) {
    // The service only ever answers, so the next bytes are the answer and
    // no more: ask for its length, not for whatever might follow.
    uint8_t bytes[kMaxMessageSize];
    const size_t size = message_size(expected);
    size_t got = 0;
    while (got < size) {
        if (fd_ < 0 || !wait_readable(fd_, kReplyTimeoutMs)) {
            close();
            return false;
        }
        const ssize_t n = recv(fd_, bytes + got, size - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            close();
            return false;
        }
        got += static_cast<size_t>(n);
    }
    for (size_t i = 0; i < size; ++i) {
        const Decoder::Result result = decoder_.feed(bytes[i], reply);
        const bool last = i + 1 == size;
        if (result == Decoder::Result::kError || (result == Decoder::Result::kMessage) != last ||
            (last && reply->type != expected)) {
            close();
            return false;
        }
    }
    return true;
}

bool Link::out(uint16_t port, uint8_t value) {
    Message m;
    m.type = MessageType::kOut;
    m.port = port;
    m.value = value;
    return send(m);
}

bool Link::in(uint16_t port, uint8_t* value) {
    Message m;
    m.type = MessageType::kIn;
    m.port = port;
    Message reply;
    if (!send(m) || !receive(MessageType::kValue, &reply)) {
        return false;
    }
    *value = reply.value;
    return true;
}

bool Link::status(SpeakerState* state) {
    Message m;
    m.type = MessageType::kStatus;
    Message reply;
    if (!send(m) || !receive(MessageType::kState, &reply)) {
        return false;
    }
    state->sounding = reply.sounding;
    state->divisor = reply.divisor;
    state->port61 = reply.port61;
    state->pid = reply.pid;
    return true;
}

// ---- finding and starting the service --------------------------------------

bool check_plain_ids(std::string* why) {
    if (getauxval(AT_SECURE) != 0 || getuid() != geteuid() || getgid() != getegid()) {
        *why =
            "refusing to run with set-user or set-group ids: the speaker belongs to the user "
            "who runs it";
        return false;
    }
    return true;
}

namespace {

enum class Start : uint8_t { kReady, kBusy, kFailed };

// Resets what a new program would inherit from this one and runs the
// service. Runs in the child of fork(): only calls that are safe there.
[[noreturn]] void exec_service(const char* program, int ready_fd, const char* exec_failed) {
    // Signals ignored or blocked here would stay ignored or blocked in the
    // service (exec keeps both).
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        sigaction(sig, &dfl, nullptr);
    }
    if (chdir("/") != 0) {
        _exit(126);
    }
    // The readiness pipe goes to fd 3, standard input and output to
    // /dev/null, and every other descriptor is closed: a service holding a
    // copy of a terminal or a pipe would keep `$(tonwick)` or `tonwick | cat`
    // waiting for as long as it lives.
    if (ready_fd != kReadyFd) {
        if (dup2(ready_fd, kReadyFd) < 0) {
            _exit(126);
        }
    } else {
        fcntl(kReadyFd, F_SETFD, 0);
    }
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) {
        _exit(126);
    }
    for (int fd = 0; fd <= 2; ++fd) {
        if (null != fd) {
            dup2(null, fd);
        }
    }
    if (close_range(kReadyFd + 1, ~0U, 0) != 0) {
        const long max = sysconf(_SC_OPEN_MAX);
        for (long fd = kReadyFd + 1; fd < (max > 0 ? max : 1024); ++fd) {
            ::close(static_cast<int>(fd));
        }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    char ready_arg[] = {static_cast<char>('0' + kReadyFd), '\0'};
    char* const argv[] = {const_cast<char*>(program), const_cast<char*>(kServeFlag),
                          const_cast<char*>(kReadyFdFlag), ready_arg, nullptr};
    execv(program, argv);
    if (write(kReadyFd, exec_failed, strlen(exec_failed)) < 0) {
        // Nothing more to do: the client sees the pipe close.
    }
    _exit(127);
}

// Reads the service's readiness report: a status byte, then a message.
Start read_ready(int fd, std::string* why) {
    std::string report;
    const int64_t deadline = now_ms() + kReadyTimeoutMs;
    for (;;) {
        const int left = static_cast<int>(deadline - now_ms());
        if (left <= 0 || !wait_readable(fd, left)) {
            *why = "the speaker service did not start: it did not report within " +
                   std::to_string(kReadyTimeoutMs / 1000) + " s";
            return Start::kFailed;
        }
        char buffer[256];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        report.append(buffer, static_cast<size_t>(n));
        if (report.size() > 4096) {
            break;
        }
    }
    if (report.empty()) {
        *why = "the speaker service did not start: it ended before it was ready";
        return Start::kFailed;
    }
    switch (report[0]) {
        case kReadyOk:
            return Start::kReady;
        case kReadyBusy:
            return Start::kBusy;
        default:
            *why = report.substr(1);
            while (!why->empty() && why->back() == '\n') {
                why->pop_back();
            }
            if (why->empty()) {
                *why = "the speaker service did not start";
            }
            return Start::kFailed;
    }
}

Start start_service(std::string* why) {
    const std::string program = service_program();
    if (program.empty()) {
        *why = std::string("the speaker service did not start: ") + kServiceName +
               " is neither beside this program nor at " + TONWICK_SPEAKER_INSTALLED;
        return Start::kFailed;
    }
    const std::string exec_failed =
        std::string(1, kReadyFailed) + "the speaker service did not start: cannot run " + program;

    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        *why = std::string("the speaker service did not start: ") + strerror(errno);
        return Start::kFailed;
    }
    // Signals stay blocked across fork, so that no handler of this program
    // runs in the child before it has reset them.
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &old);
    const pid_t child = fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        // A session of its own, and a second fork so that the service is no
        // session leader and can never get a controlling terminal back.
        setsid();
        const pid_t service = fork();
        if (service != 0) {
            _exit(service < 0 ? 1 : 0);
        }
        exec_service(program.c_str(), pipe_fds[1], exec_failed.c_str());
    }
    const int fork_error = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    ::close(pipe_fds[1]);
    if (child < 0) {
        ::close(pipe_fds[0]);
        *why = std::string("the speaker service did not start: ") + strerror(fork_error);
        return Start::kFailed;
    }
    // The middle process ends at once. With SIGCHLD ignored this fails with
    // ECHILD, which is fine: the pipe, not the exit status, tells readiness.
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    const Start start = read_ready(pipe_fds[0], why);
    ::close(pipe_fds[0]);
    return start;
}

}  // namespace

bool connect_or_start(Link* link, std::string* why) {
    if (!check_plain_ids(why)) {
        return false;
    }
    Place place;
    if (!find_place(PlaceRoots::of_this_process(), &place, why)) {
        return false;
    }
    const int64_t deadline = now_ms() + kStartTimeoutMs;
    int lock = -1;
    auto done = [&](bool ok) {
        if (lock >= 0) {
            ::close(lock);  // releases the start lock
        }
        return ok;
    };
    for (;;) {
        switch (link->open(place, why)) {
            case Link::Opened::kConnected:
                return done(true);
            case Link::Opened::kFailed:
                return done(false);
            case Link::Opened::kNoService:
                break;
        }
        // Only one client starts the service; the others see the lock
        // taken and keep trying to connect until the service listens.
        if (lock < 0) {
            lock =
                ::open(place.spawn_lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (lock < 0) {
                *why = "cannot open the lock " + place.spawn_lock + ": " + strerror(errno);
                return false;
            }
        }
        if (flock(lock, LOCK_EX | LOCK_NB) == 0) {
            // Another client may have started it while this one waited.
            if (link->open(place, why) == Link::Opened::kConnected) {
                return done(true);
            }
            const Start start = start_service(why);
            if (start == Start::kFailed) {
                return done(false);
            }
            const Link::Opened opened = link->open(place, why);
            flock(lock, LOCK_UN);
            if (opened == Link::Opened::kConnected) {
                return done(true);
            }
            if (opened == Link::Opened::kFailed) {
                return done(false);
            }
            // kBusy: a service that was ending still held its place.
        } else if (errno != EWOULDBLOCK && errno != EINTR) {
            *why = "cannot lock " + place.spawn_lock + ": " + strerror(errno);
            return done(false);
        }
        if (now_ms() > deadline) {
            *why = "the speaker service did not start: timed out waiting for it";
            return done(false);
        }
        pause_ms(kRetryPauseMs);
    }
}

}  // namespace speaker
