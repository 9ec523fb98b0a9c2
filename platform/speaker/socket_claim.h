// The service's claim on its place: the lock that makes it the user's only
// service, and the socket it listens on.
//
// The service lock (speaker.pid) is held for the service's whole life and
// names its pid. The socket is bound under a umask that leaves it to its
// user alone. Something already at the socket's path is probed: a service
// that answers there is alive, a socket nobody answers was left by a service
// that died and is replaced, and anything that is not a socket is not the
// service's to remove. Once bound, the socket is watched (inotify on its
// directory, and a look now and then): a socket deleted or replaced means
// nobody can reach this service any more.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/speaker/place.h"

namespace speaker {

class SocketClaim {
  public:
    enum class Result : uint8_t {
        kClaimed,
        kBusy,    // another service holds the place
        kFailed,  // `*why` says why
    };

    SocketClaim() = default;
    SocketClaim(const SocketClaim&) = delete;
    SocketClaim& operator=(const SocketClaim&) = delete;
    ~SocketClaim() { release(false); }

    // Takes the service lock at `place` and writes this process's pid into
    // it; checks that nothing but a socket is at the socket's path.
    Result lock(const Place& place, std::string* why);
    // Binds and listens on the socket (after lock()), and starts watching it.
    Result listen(std::string* why);

    int listen_fd() const { return listen_fd_; }
    // Readable when something changed in the socket's directory; drain()
    // empties it.
    int watch_fd() const { return watch_fd_; }
    void drain();

    // The socket at the path is no longer the one this service bound.
    bool lost() const;

    // Closes everything, removes the socket when asked and it is still this
    // service's, and lets the lock go.
    void release(bool remove_socket);

  private:
    bool bind_here(int fd) const;
    std::string not_a_socket() const;

    Place place_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int watch_fd_ = -1;
    dev_t socket_dev_ = 0;
    ino_t socket_ino_ = 0;
};

}  // namespace speaker
