#include "platform/speaker/service_path.h"

#include <limits.h>
#include <unistd.h>

#ifndef TONWICK_SPEAKER_INSTALLED
#define TONWICK_SPEAKER_INSTALLED "/usr/local/libexec/tonwick/tonwick-speaker"
#endif

namespace speaker {

namespace {

constexpr const char* kServiceName = "tonwick-speaker";

}  // namespace

std::string service_program() {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, static_cast<size_t>(n));
        dir.erase(dir.rfind('/') + 1);
        const std::string beside = dir + kServiceName;
        if (access(beside.c_str(), X_OK) == 0) {
            return beside;
        }
    }
    if (access(TONWICK_SPEAKER_INSTALLED, X_OK) == 0) {
        return TONWICK_SPEAKER_INSTALLED;
    }
    return "";
}

}  // namespace speaker
