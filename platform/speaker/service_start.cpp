// Starting the speaker service: one client at a time, detached from the
// terminal and everything else the client holds, and ready before anyone
// connects.
#include "platform/speaker/service_start.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/posix/clock.h"
#include "platform/speaker/service_path.h"

namespace speaker {

namespace {

// Opening an audio device can take a moment on a busy sound server.
constexpr int kReadyTimeoutMs = 5000;
// How long a client waits for another client's service start.
constexpr int kStartTimeoutMs = 10000;
constexpr int kRetryPauseMs = 10;

enum class Start : uint8_t { kReady, kBusy, kFailed };

// Resets what a new program would inherit from this one and runs the
// service: the service program itself when it lies beside tonwick-speaker,
// else tonwick-speaker, which runs it in turn (one exec and one program's
// linking more). Runs in the child of fork(): only calls that are safe there.
[[noreturn]] void exec_service(const char* service, const char* program, int ready_fd,
                               const char* exec_failed) {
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
    char* argv[] = {const_cast<char*>(service), const_cast<char*>(kServeFlag),
                    const_cast<char*>(kReadyFdFlag), ready_arg, nullptr};
    execv(service, argv);
    argv[0] = const_cast<char*>(program);
    execv(program, argv);
    if (write(kReadyFd, exec_failed, strlen(exec_failed)) < 0) {
        // Nothing more to do: the client sees the pipe close.
    }
    _exit(127);
}

// Reads the service's readiness report: a status byte, then a message.
Start read_ready(int fd, std::string* why) {
    std::string report;
    const int64_t deadline = posix::monotonic_ms() + kReadyTimeoutMs;
    for (;;) {
        if (posix::wait_until(fd, POLLIN, deadline) != posix::Waited::kReady) {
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
        *why = std::string(
                   "the speaker service did not start: tonwick-speaker is neither in "
                   "../libexec/tonwick/ from this program, nor beside it, nor at ") +
               kInstalledServiceProgram;
        return Start::kFailed;
    }
    const std::string exec_failed =
        std::string(1, kReadyFailed) + "the speaker service did not start: cannot run " + program;
    // The service program beside tonwick-speaker, found as tonwick-speaker
    // finds it: beside the program a symlink leads to.
    std::string service_path;
    char real[PATH_MAX];
    if (realpath(program.c_str(), real) != nullptr) {
        service_path = real;
        service_path.erase(service_path.rfind('/') + 1);
        service_path += kServiceProgram;
    }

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
        exec_service(service_path.c_str(), program.c_str(), pipe_fds[1], exec_failed.c_str());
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

// The start lock: held by the one client that starts a service. When it is
// already held, a start is happening in another client, and this one waits
// for that service to listen. Returns the lock's fd, held, or -1 when it is
// held elsewhere (`*error` 0) or cannot be taken (`*error` set).
int take_start_lock(const Place& place, int* lock, int* error) {
    *error = 0;
    if (*lock < 0) {
        *lock = ::open(place.spawn_lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (*lock < 0) {
            *error = errno;
            return -1;
        }
    }
    if (flock(*lock, LOCK_EX | LOCK_NB) == 0) {
        return *lock;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
        *error = errno;
    }
    return -1;
}

}  // namespace

bool connect_or_start(Link* link, std::string* why) {
    Place place;
    if (!find_own_place(&place, why)) {
        return false;
    }
    const int64_t deadline = posix::monotonic_ms() + kStartTimeoutMs;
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
            case Link::Opened::kNoService:
                break;
            case Link::Opened::kBusy:
            case Link::Opened::kNoAnswer:
            case Link::Opened::kFailed:
                return done(false);
        }
        int error = 0;
        if (take_start_lock(place, &lock, &error) >= 0) {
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
            if (opened != Link::Opened::kNoService) {
                return done(false);
            }
            // Start::kBusy: a service that was ending still held its place.
        } else if (error != 0) {
            *why = "cannot lock " + place.spawn_lock + ": " + strerror(error);
            return done(false);
        }
        if (posix::monotonic_ms() > deadline) {
            *why = "the speaker service did not start: timed out waiting for it";
            return done(false);
        }
        posix::sleep_ms(kRetryPauseMs);
    }
}

}  // namespace speaker
