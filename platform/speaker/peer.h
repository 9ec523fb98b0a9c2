// The one rule for who may be on the other end of the speaker socket: the
// same user. The service and its clients both check it, whatever the modes of
// the socket and its directory say, since someone may have opened those to
// the world.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

namespace speaker {

// True when the process at the other end of the connected Unix socket `fd`
// runs as this process's user. Both sides run with plain ids (see
// check_plain_ids), so the effective id is the user's.
inline bool peer_is_this_user(int fd) {
    ucred peer;
    socklen_t length = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == geteuid();
}

}  // namespace speaker
