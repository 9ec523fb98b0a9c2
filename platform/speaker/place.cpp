/*
 * Picks the directory where a user's speaker socket, lock and pid file live, and refuses one that
 * another user could own or enter. find_own_place first checks the process's ids, then hands the
 * real environment and roots to find_place. That chooses one candidate, fills in the paths, checks
 * the socket path's length, makes the directory and checks it last. Every refusal returns false
 * with the cause in *why.
 */
#include "platform/speaker/place.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace speaker {

namespace {

constexpr const char* kAppName = "tonwick";
// A directory passes only when these six bits are clear: 0700 passes, while 0710 leaves 0010 and
// is refused.
constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO;

std::string octal(mode_t mode) {
    // The mask drops the file type, so 040755 prints as 0755; four digits and the null fit in the
    // eight bytes.
    char text[8];
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Whether `path` is a directory of the user's own that nobody else may
// enter. `what` names the directory in the error.
bool check_private_dir(const std::string& path, uid_t uid, const std::string& what,
                       std::string* why) {
    struct stat st;
    // lstat reports a link itself where stat would report its target, so the link test below can
    // work.
    if (lstat(path.c_str(), &st) != 0) {
        *why = what + " " + path + ": " + strerror(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        *why = what + " " + path + " is a symbolic link";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = what + " " + path + " is not a directory";
        return false;
    }
    if (st.st_uid != uid) {
        *why = what + " " + path + " belongs to uid " + std::to_string(st.st_uid) +
               ", not to uid " + std::to_string(uid);
        return false;
    }
    if ((st.st_mode & kOthersBits) != 0) {
        *why = what + " " + path + " is open to group or others (mode " + octal(st.st_mode) + ")";
        return false;
    }
    return true;
}

// A failure here only moves the search on to the next candidate, so its reason is dropped.
bool passes_quietly(const std::string& path, uid_t uid) {
    std::string ignored;
    return check_private_dir(path, uid, "", &ignored);
}

}  // namespace

size_t max_socket_path() {
    return sizeof(sockaddr_un::sun_path) - 1;
}

PlaceRoots PlaceRoots::of_this_process() {
    return PlaceRoots{getenv("XDG_RUNTIME_DIR"), "/run/user", "/tmp", getuid()};
}

bool find_place(const PlaceRoots& roots, Place* place, std::string* why) {
    std::string dir;
    const std::string uid = std::to_string(roots.uid);
    // An empty value counts as unset. Any other value commits the search to it: a failing check
    // below returns at once and never falls through to the later candidates.
    if (roots.xdg_runtime_dir != nullptr && roots.xdg_runtime_dir[0] != '\0') {
        const std::string base = roots.xdg_runtime_dir;
        if (base[0] != '/') {
            *why = "XDG_RUNTIME_DIR " + base + " is not an absolute path";
            return false;
        }
        if (!check_private_dir(base, roots.uid, "XDG_RUNTIME_DIR", why)) {
            return false;
        }
        dir = base + "/" + kAppName;
    } else if (passes_quietly(roots.run_user + "/" + uid, roots.uid)) {
        dir = roots.run_user + "/" + uid + "/" + kAppName;
    } else {
        dir = roots.tmp + "/" + kAppName + "-" + uid;
    }

    // The paths are filled in before the remaining checks, so *place may be set even when the
    // result is false.
    place->dir = dir;
    place->socket = dir + "/speaker";
    place->spawn_lock = dir + "/speaker.lock";
    place->pid_file = dir + "/speaker.pid";
    // Refused before anything is made: a socket cannot be bound at a longer
    // path, and a shortened one would be another place.
    if (place->socket.size() > max_socket_path()) {
        *why = "the speaker socket path is too long (" + std::to_string(place->socket.size()) +
               " bytes, at most " + std::to_string(max_socket_path()) + "): " + place->socket;
        return false;
    }

    // Made under the process's umask with mode 0700 at most; an existing
    // directory is only checked.
    if (mkdir(dir.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
        *why = "cannot make the speaker directory " + dir + ": " + strerror(errno);
        return false;
    }
    // EEXIST also comes back for a file or a link of that name, so this check runs whether or not
    // mkdir made anything.
    return check_private_dir(dir, roots.uid, "the speaker directory", why);
}

bool check_plain_ids(std::string* why) {
    if (getauxval(AT_SECURE) != 0 || getuid() != geteuid() || getgid() != getegid()) {
        *why =
            "refusing to run with set-user or set-group ids: the speaker belongs to the user "
            "who runs it";
        return false;
    }
    return true;
}

bool find_own_place(Place* place, std::string* why) {
    return check_plain_ids(why) && find_place(PlaceRoots::of_this_process(), place, why);
}

}  // namespace speaker
