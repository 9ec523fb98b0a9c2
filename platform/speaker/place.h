// Where a user's speaker service listens.
//
// The socket lives in a directory that only its user can enter:
//   1. $XDG_RUNTIME_DIR/tonwick/ when XDG_RUNTIME_DIR is set. The variable
//      must then name, by an absolute path, a directory (not a symbolic link)
//      that the user owns with no group or other permissions; anything else
//      is refused rather than worked around.
//   2. Else /run/user/UID/tonwick/, when /run/user/UID passes the same checks.
//   3. Else /tmp/tonwick-UID/.
// The last directory is made with mode 0700 when missing. When it is there
// already, it must be a directory owned by the user with no group or other
// permissions: a failing check is an error, never a chmod, since someone
// else may have made it to catch the user's speaker.
//
// Inside it:
//   speaker        the service's socket
//   speaker.lock   held by a client while it starts a service
//   speaker.pid    held by the running service for its whole life, and
//                  holding its process id
#pragma once

#include <sys/types.h>

#include <string>

namespace speaker {

struct Place {
    std::string dir;
    std::string socket;
    std::string spawn_lock;  // speaker.lock
    std::string pid_file;    // speaker.pid, which is the service's lock as well
};

// What the search looks at; the tests give their own roots.
struct PlaceRoots {
    const char* xdg_runtime_dir;  // the variable's value, or null when unset
    std::string run_user;         // "/run/user"
    std::string tmp;              // "/tmp"
    uid_t uid;

    static PlaceRoots of_this_process();
};

// Finds the place, making its directory when it is missing. On failure
// `*why` names the cause in one line.
bool find_place(const PlaceRoots& roots, Place* place, std::string* why);

// The longest socket path a Unix socket address holds.
size_t max_socket_path();

// Refuses to work in a process that runs with other ids than the user's
// (setuid or setgid, or a secure-execution start): the service must only
// ever belong to the user who runs it.
bool check_plain_ids(std::string* why);

// What the service and its clients all do first: check the ids, then find
// this process's place.
bool find_own_place(Place* place, std::string* why);

}  // namespace speaker
