#include "platform/speaker/socket_claim.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/speaker/link.h"

namespace speaker {

namespace {

// New connections the kernel queues before the service accepts them.
constexpr int kListenQueue = 16;

}  // namespace

std::string SocketClaim::not_a_socket() const {
    return "the speaker service did not start: " + place_.socket +
           " is there and is not a socket; it is left alone";
}

SocketClaim::Result SocketClaim::lock(const Place& place, std::string* why) {
    place_ = place;
    // O_NONBLOCK: a FIFO planted at the path must not hang the start.
    lock_fd_ =
        open(place_.pid_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    struct stat st;
    if (lock_fd_ < 0 || fstat(lock_fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "cannot open the speaker service lock " + place_.pid_file + ": " +
               (lock_fd_ < 0 ? strerror(errno) : "not a file");
        return Result::kFailed;
    }
    if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        return Result::kBusy;
    }
    // Said before the audio device is opened for nothing.
    if (lstat(place_.socket.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
        *why = not_a_socket();
        return Result::kFailed;
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(lock_fd_, 0) != 0 || pwrite(lock_fd_, pid.data(), pid.size(), 0) < 0) {
        // The pid is only for people and tests; the lock is what counts.
    }
    return Result::kClaimed;
}

bool SocketClaim::bind_here(int fd) const {
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, place_.socket.c_str(), sizeof address.sun_path - 1);
    const mode_t old_mask = umask(0177);
    const int rc = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int error = errno;
    umask(old_mask);
    errno = error;
    return rc == 0;
}

SocketClaim::Result SocketClaim::listen(std::string* why) {
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        *why = std::string("cannot make a socket: ") + strerror(errno);
        return Result::kFailed;
    }
    const char* path = place_.socket.c_str();
    const auto cannot = [&](const char* what) {
        *why = std::string("cannot ") + what + " the speaker socket " + place_.socket + ": " +
               strerror(errno);
        return Result::kFailed;
    };
    if (!bind_here(listen_fd_)) {
        if (errno != EADDRINUSE) {
            return cannot("bind");
        }
        // A service that answers there is alive (one started without the
        // lock); only the lock holder removes a socket nobody answers.
        Link probe(Link::Role::kCommand);
        std::string ignored;
        const Link::Opened found = probe.open(place_, &ignored);
        if (found == Link::Opened::kConnected || found == Link::Opened::kBusy ||
            found == Link::Opened::kNoAnswer) {
            return Result::kBusy;
        }
        struct stat st;
        if (lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) {
            *why = not_a_socket();
            return Result::kFailed;
        }
        if (unlink(path) != 0 || !bind_here(listen_fd_)) {
            return cannot("bind");
        }
    }
    struct stat st;
    if (::listen(listen_fd_, kListenQueue) != 0 || lstat(path, &st) != 0) {
        const Result failed = cannot("listen on");
        unlink(path);
        return failed;
    }
    socket_dev_ = st.st_dev;
    socket_ino_ = st.st_ino;

    watch_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_fd_ >= 0 && inotify_add_watch(watch_fd_, place_.dir.c_str(),
                                            IN_DELETE | IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO |
                                                IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
        close(watch_fd_);
        watch_fd_ = -1;  // the look now and then still notices
    }
    return Result::kClaimed;
}

void SocketClaim::drain() {
    char events[4096];
    while (watch_fd_ >= 0 && read(watch_fd_, events, sizeof events) > 0) {
    }
}

bool SocketClaim::lost() const {
    struct stat st;
    return lstat(place_.socket.c_str(), &st) != 0 || st.st_dev != socket_dev_ ||
           st.st_ino != socket_ino_;
}

void SocketClaim::release(bool remove_socket) {
    if (listen_fd_ >= 0) {
        if (remove_socket && !lost()) {
            unlink(place_.socket.c_str());
        }
        close(listen_fd_);
        listen_fd_ = -1;
    }
    if (watch_fd_ >= 0) {
        close(watch_fd_);
        watch_fd_ = -1;
    }
    if (lock_fd_ >= 0) {
        // Emptied while still held: a pid in the file names a live service.
        if (ftruncate(lock_fd_, 0) != 0) {
            // A stale pid stays; the lock, released below, is what counts.
        }
        close(lock_fd_);
        lock_fd_ = -1;
    }
}

}  // namespace speaker
