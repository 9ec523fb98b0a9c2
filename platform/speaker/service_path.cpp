#include "platform/speaker/service_path.h"

#include <limits.h>
#include <unistd.h>

// Both come from the build: the service's path relative to the directory of
// the installed tonwick, and its absolute installed path.
#ifndef TONWICK_SPEAKER_FROM_BINDIR
#define TONWICK_SPEAKER_FROM_BINDIR "../libexec/tonwick/tonwick-speaker"
#endif
#ifndef TONWICK_SPEAKER_INSTALLED
#define TONWICK_SPEAKER_INSTALLED "/usr/local/libexec/tonwick/tonwick-speaker"
#endif

namespace speaker {

const char* const kInstalledServiceProgram = TONWICK_SPEAKER_INSTALLED;

namespace {

constexpr const char* kServiceName = "tonwick-speaker";

bool runnable(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string service_program() {
    // The kernel's own record of the running program: unlike argv[0], it
    // cannot be set by whoever starts tonwick, and symlinks are resolved,
    // so a link to tonwick in some other bin/ still finds the real tree.
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, static_cast<size_t>(n));
        dir.erase(dir.rfind('/') + 1);
        const std::string installed_layout = dir + TONWICK_SPEAKER_FROM_BINDIR;
        if (runnable(installed_layout)) {
            return installed_layout;
        }
        const std::string beside = dir + kServiceName;
        if (runnable(beside)) {
            return beside;
        }
    }
    if (runnable(TONWICK_SPEAKER_INSTALLED)) {
        return TONWICK_SPEAKER_INSTALLED;
    }
    return "";
}

}  // namespace speaker
