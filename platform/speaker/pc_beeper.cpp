#include "platform/speaker/pc_beeper.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/input.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/pc_speaker/pc_hardware.h"

namespace speaker {

namespace {

using pc_speaker::kSpeakerBits;

// The kernel reports its bit sets as arrays of unsigned long.
constexpr size_t kLongBits = sizeof(unsigned long) * 8;
using Bits = unsigned long[1 + EV_MAX / kLongBits];
static_assert(SND_MAX < EV_MAX, "one array holds the event types and the sound codes");

bool has_bit(const Bits& bits, unsigned bit) {
    return ((bits[bit / kLongBits] >> (bit % kLongBits)) & 1UL) != 0;
}

std::string group_name(gid_t gid) {
    group entry;
    group* found = nullptr;
    std::vector<char> buffer(4096);
    while (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    return found != nullptr ? std::string(found->gr_name) : std::to_string(gid);
}

}  // namespace

int32_t PcBeeper::tone_value(uint32_t divisor) {
    if (divisor == 0) {
        return 0;
    }
    const uint32_t value = kDriverClockHz / divisor;
    if (value >= static_cast<uint32_t>(kHighestTone)) {
        return kHighestTone;  // the driver's shortest count, 36
    }
    if (value < static_cast<uint32_t>(kLowestTone)) {
        return kLowestTone;  // the driver's longest count, 56818
    }
    // The count for `value` is d or above it, the count for the next value
    // below d. Where d itself cannot be made, the nearer in pitch wins: the
    // ratio above/d against d/below.
    const uint64_t above = driver_count(static_cast<int32_t>(value));
    if (above == divisor) {
        return static_cast<int32_t>(value);
    }
    const uint64_t below = driver_count(static_cast<int32_t>(value + 1));
    const uint64_t d = divisor;
    return static_cast<int32_t>(above * below <= d * d ? value : value + 1);
}

uint32_t PcBeeper::driver_count(int32_t value) {
    // The driver sounds only strictly inside 20 to 32767 Hz.
    if (value < kLowestTone || value > kHighestTone) {
        return 0;
    }
    return kDriverClockHz / static_cast<uint32_t>(value);
}

std::string PcBeeper::open_failure(const std::string& path, int error) {
    const std::string cannot = "cannot open the PC speaker " + path + ": " + strerror(error);
    switch (error) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
            // No node, or a node whose driver has gone.
            return "no PC speaker at " + path +
                   ": load the kernel's pcspkr module (sudo modprobe pcspkr)";
        case EACCES:
        case EPERM: {
            // Event devices belong to root and a group that may write them
            // (input on Debian). Where no such group can, only a udev rule
            // opens the device to a user.
            struct stat st;
            if (stat(path.c_str(), &st) == 0 && st.st_gid != 0 && (st.st_mode & S_IWGRP) != 0) {
                const std::string group = group_name(st.st_gid);
                return cannot + "; add yourself to the group " + group + " (sudo usermod -aG " +
                       group + " $USER) and log in again";
            }
            return cannot + "; a udev rule can give you access to it";
        }
        default:
            return cannot;
    }
}

std::unique_ptr<PcBeeper> PcBeeper::open(const std::string& path, std::string* why) {
    // Write only: the events go to the device, and nothing is read from it.
    // The ioctls below work on any open event device.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *why = open_failure(path, errno);
        return nullptr;
    }
    int version = 0;
    Bits types = {};
    Bits sounds = {};
    Bits state = {};
    if (ioctl(fd, EVIOCGVERSION, &version) != 0 ||
        ioctl(fd, EVIOCGBIT(0, sizeof types), types) < 0) {
        *why = path + " is not an input event device: use the PC speaker's event device, " +
               kDefaultPath;
        close(fd);
        return nullptr;
    }
    if (!has_bit(types, EV_SND) || ioctl(fd, EVIOCGBIT(EV_SND, sizeof sounds), sounds) < 0 ||
        !has_bit(sounds, SND_TONE)) {
        *why = path + " is an input device that cannot sound a tone: use the PC speaker's, " +
               kDefaultPath;
        close(fd);
        return nullptr;
    }
    // Only on or off can be read back: the bit is set while the last tone
    // written had a value other than 0. The pitch is not kept.
    if (ioctl(fd, EVIOCGSND(sizeof state), state) < 0) {
        *why = "cannot read the state of the PC speaker " + path + ": " + strerror(errno);
        close(fd);
        return nullptr;
    }
    return std::make_unique<PcBeeper>(fd, has_bit(state, SND_TONE));
}

PcBeeper::PcBeeper(int fd, bool found_sounding) : fd_(fd), on_(found_sounding) {}

PcBeeper::~PcBeeper() {
    close(fd_);
}

bool PcBeeper::follow(const pc_speaker::SpeakerModel& model) {
    const uint32_t divisor = model.divisor();
    // A count of 1 holds OUT2 high: no wave. A control word without its
    // count leaves no divisor, and the counter stopped with OUT2 high.
    const bool plays = (model.system_control() & kSpeakerBits) == kSpeakerBits && divisor > 1;
    if (!plays) {
        return on_ ? send(0, 0) : true;
    }
    const int32_t value = tone_value(divisor);
    if (on_ && value == value_) {
        // The same count on the beeper: writing it again would only restart
        // the counter.
        divisor_ = divisor;
        return true;
    }
    return send(value, divisor);
}

bool PcBeeper::silence() {
    return on_ ? send(0, 0) : true;
}

double PcBeeper::hertz() const {
    const uint32_t count = driver_divisor();
    return count == 0 ? 0.0 : static_cast<double>(pc_speaker::kTimerClockHz) / count;
}

bool PcBeeper::send(int32_t value, uint32_t divisor) {
    // One event and no SYN_REPORT: the input core hands a sound event to the
    // driver as it arrives. The time stamp is not read.
    input_event event;
    memset(&event, 0, sizeof event);
    event.type = EV_SND;
    event.code = SND_TONE;
    event.value = value;
    ssize_t n;
    do {
        n = write(fd_, &event, sizeof event);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof event)) {
        error_ = std::string("cannot write to the PC speaker: ") +
                 (n < 0 ? strerror(errno) : "short write");
        return false;
    }
    error_.clear();
    on_ = value != 0;
    value_ = value;
    divisor_ = divisor;
    return true;
}

}  // namespace speaker
