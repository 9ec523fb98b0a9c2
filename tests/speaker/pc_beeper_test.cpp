// The PC speaker output: the events it writes for the model's state, read
// from the other end of a socket pair, and, where uinput can make a fake
// speaker, through the kernel's own event device.
#include "platform/speaker/pc_beeper.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/pc_speaker/pc_hardware.h"
#include "platform/pc_speaker/speaker_model.h"
#include "platform/ports.h"
#include "platform/tone_generator.h"

namespace {

using namespace pc_speaker;
using speaker::PcBeeper;

// The kernel's own arithmetic, written out here rather than taken from the
// code under test: the driver loads 1193182 / value.
constexpr uint32_t kPitTickRate = 1193182;

// The tone generator's ports reach this model, and after every write the
// beeper is shown the model, as the service shows it its shadow model.
SpeakerModel* ports_model = nullptr;
PcBeeper* ports_beeper = nullptr;
bool ports_followed = true;

}  // namespace

namespace platform {

uint8_t port_in(uint16_t port) {
    return ports_model->in(port);
}

void port_out(uint16_t port, uint8_t value) {
    ports_model->out(port, value);
    ports_followed = ports_beeper->follow(*ports_model) && ports_followed;
}

}  // namespace platform

namespace {

// The frequencies the program sets: 15000 Hz, then steps of 10 Hz, between
// 20 and 32760 Hz.
std::vector<uint16_t> program_frequencies() {
    std::vector<uint16_t> frequencies;
    for (uint32_t f = 20; f <= 32760; f += 10) {
        frequencies.push_back(static_cast<uint16_t>(f));
    }
    return frequencies;
}

std::vector<int32_t> sound_events_on(int fd) {
    std::vector<int32_t> values;
    for (;;) {
        // Room for more than one event: a record of any other size is a fault.
        char buffer[2 * sizeof(input_event)];
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) {
            EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
            return values;
        }
        EXPECT_EQ(static_cast<size_t>(n), sizeof(input_event));
        if (static_cast<size_t>(n) != sizeof(input_event)) {
            return values;
        }
        input_event event;
        memcpy(&event, buffer, sizeof event);
        EXPECT_EQ(event.type, EV_SND);
        EXPECT_EQ(event.code, SND_TONE);
        values.push_back(event.value);
    }
}

// A beeper writing to one end of a socket pair; the test reads the other.
class Beeper : public ::testing::Test {
  protected:
    void SetUp() override { make(false); }
    void TearDown() override {
        ports_model = nullptr;
        ports_beeper = nullptr;
        beeper.reset();
        close(peer);
    }

    // A fresh beeper on a fresh pair, reporting `found_sounding` as the
    // device's read-back would.
    void make(bool found_sounding) {
        beeper.reset();
        if (peer >= 0) {
            close(peer);
        }
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        beeper = std::make_unique<PcBeeper>(fds[0], found_sounding);
        peer = fds[1];
        model = SpeakerModel();
        ports_model = &model;
        ports_beeper = beeper.get();
        ports_followed = true;
    }

    void write_ports(const std::vector<std::pair<uint16_t, uint8_t>>& writes) {
        for (const auto& [port, value] : writes) {
            model.out(port, value);
            EXPECT_TRUE(beeper->follow(model)) << beeper->error();
        }
    }

    // The tone values written since the last call, in order.
    std::vector<int32_t> events() { return sound_events_on(peer); }

    SpeakerModel model;
    std::unique_ptr<PcBeeper> beeper;
    int peer = -1;
};

// ---- the mapping ---------------------------------------------------------------

// The program's frequencies as its keys walk them, from the start at 15000
// Hz down to 20 and up to 32760, through the real tone generator: one event
// for every change of divisor and none for the steps that keep it, each one
// making the driver load the divisor itself, except at 20 Hz.
TEST_F(Beeper, EveryDivisorTheProgramSetsIsTheCountTheDriverLoads) {
    std::vector<uint16_t> walk;
    for (uint32_t f = 15000; f >= 20; f -= 10) {
        walk.push_back(static_cast<uint16_t>(f));
    }
    const std::vector<uint16_t> all = program_frequencies();
    walk.insert(walk.end(), all.begin(), all.end());

    std::set<uint32_t> heard;
    uint32_t last = 0;
    for (const uint16_t f : walk) {
        platform::set_tone(f);
        const uint32_t d = kTimerClockHz / f;
        const std::vector<int32_t> sent = events();
        if (d == last) {
            EXPECT_TRUE(sent.empty()) << f << " Hz keeps divisor " << d;
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << f << " Hz, divisor " << d;
        const int32_t v = sent[0];
        EXPECT_EQ(beeper->divisor(), d);
        if (d == 59659) {
            // 1193182 / 59659 = 20, where the driver is silent.
            EXPECT_EQ(v, 21);
            EXPECT_FALSE(beeper->exact());
        } else {
            EXPECT_EQ(v, static_cast<int32_t>(std::min<uint32_t>(kPitTickRate / d, 32766))) << d;
            EXPECT_TRUE(v > 20 && v < 32767) << d;
            EXPECT_EQ(kPitTickRate / static_cast<uint32_t>(v), d) << "value " << v;
            EXPECT_TRUE(beeper->exact()) << d;
        }
        heard.insert(d);
        last = d;
    }
    EXPECT_TRUE(ports_followed) << beeper->error();

    std::set<uint32_t> settable;
    for (const uint16_t f : all) {
        settable.insert(kTimerClockHz / f);
    }
    EXPECT_EQ(heard, settable);
}

TEST(ToneValue, MakesEveryDivisorTheDriverCanAndTheNearestPitchElsewhere) {
    // The counts the driver can load at all.
    std::vector<bool> reachable(65537, false);
    for (uint32_t v = 21; v <= 32766; ++v) {
        reachable[kPitTickRate / v] = true;
    }
    const auto ratio = [](double a, double b) { return a > b ? a / b : b / a; };
    for (uint32_t d = 2; d <= 65536; ++d) {
        const int32_t v = PcBeeper::tone_value(d);
        ASSERT_TRUE(v > 20 && v < 32767) << d;
        const uint32_t count = kPitTickRate / static_cast<uint32_t>(v);
        ASSERT_EQ(count == d, reachable[d]) << d;
        // Against every value the driver takes, on a sample of divisors and
        // the edges of the driver's range.
        if (d % 97 == 0 || d < 40 || (d >= 1105 && d <= 1115) || d > 56810) {
            double best = 1e9;
            for (uint32_t w = 21; w <= 32766; ++w) {
                best = std::min(best, ratio(kPitTickRate / w, d));
            }
            ASSERT_LE(ratio(count, d), best * (1 + 1e-12)) << d;
        }
    }
    EXPECT_EQ(PcBeeper::tone_value(0), 0);
}

// ---- what sounds -----------------------------------------------------------------

// Port writes from a silent model, and the tone values they send.
struct Script {
    const char* name;
    std::vector<std::pair<uint16_t, uint8_t>> writes;
    std::vector<int32_t> events;
};

constexpr uint16_t k43 = kPortTimerControl;
constexpr uint16_t k42 = kPortCounter2;
constexpr uint16_t k61 = kPortSystemControl;
constexpr uint8_t kWord = kCounter2SquareWave;
constexpr int32_t kTone79 = 15103;  // 1193182 / 15103 = 79
constexpr int32_t kTone80 = 14914;  // 1193182 / 14914 = 80

void PrintTo(const Script& s, std::ostream* os) {
    *os << s.name;
}

class Scripts : public Beeper, public ::testing::WithParamInterface<Script> {};

TEST_P(Scripts, SendTheToneOnlyWhenWhatSoundsChanges) {
    write_ports(GetParam().writes);
    EXPECT_EQ(events(), GetParam().events);
}

// The tone generator's start at 15000 Hz (divisor 79), then `more`.
std::vector<std::pair<uint16_t, uint8_t>> started(
    std::vector<std::pair<uint16_t, uint8_t>> more = {}) {
    std::vector<std::pair<uint16_t, uint8_t>> writes = {
        {k43, kWord}, {k42, 79}, {k42, 0}, {k61, 3}};
    writes.insert(writes.end(), more.begin(), more.end());
    return writes;
}

INSTANTIATE_TEST_SUITE_P(
    PortWrites, Scripts,
    ::testing::Values(
        Script{"Start", started(), {kTone79}},
        Script{"GateOnly", {{k43, kWord}, {k42, 79}, {k42, 0}, {k61, 1}}, {}},
        Script{"DataOnly", {{k43, kWord}, {k42, 79}, {k42, 0}, {k61, 2}}, {}},
        Script{"GateAndDataBeforeAnyCount", {{k61, 3}, {k43, kWord}, {k42, 79}}, {}},
        Script{"CountArrivesWhileGateAndDataAreSet",
               {{k61, 3}, {k43, kWord}, {k42, 79}, {k42, 0}},
               {kTone79}},
        Script{"ACountOfOneHoldsOut2High", {{k43, kWord}, {k42, 1}, {k42, 0}, {k61, 3}}, {}},
        Script{"ZeroIs65536", {{k43, kWord}, {k42, 0}, {k42, 0}, {k61, 3}}, {21}},
        Script{"SameStateAgain", started({{k61, 3}, {k61, 0x0F}}), {kTone79}},
        Script{"SameCountAgain", started({{k42, 79}, {k42, 0}}), {kTone79}},
        Script{"LowByteAlone", started({{k42, 80}}), {kTone79}},
        // The model takes the new count at the end of the half-cycle; the
        // beeper at once, as the driver restarts the counter anyway.
        Script{"RetuneWhileSounding", started({{k42, 80}, {k42, 0}}), {kTone79, kTone80}},
        Script{"RetuneAndBack",
               started({{k42, 80}, {k42, 0}, {k42, 79}, {k42, 0}}),
               {kTone79, kTone80, kTone79}},
        // A count of 1 ends the wave at the end of the half-cycle.
        Script{"RetuneToACountOfOne", started({{k42, 1}, {k42, 0}}), {kTone79, 0}},
        Script{"ControlWordStopsUntilTheCount",
               started({{k43, kWord}, {k42, 80}, {k42, 0}}),
               {kTone79, 0, kTone80}},
        Script{"Stop", started({{k61, 0}, {k61, 0}}), {kTone79, 0}},
        Script{"GateDropped", started({{k61, 2}}), {kTone79, 0}},
        Script{"StopAndStartAgain", started({{k61, 0}, {k61, 3}}), {kTone79, 0, kTone79}},
        // 59659 and 60000 both give 21 Hz on the beeper: no second event.
        Script{"TwoDivisorsTheDriverMakesAlike",
               {{k43, kWord}, {k42, 0x0B}, {k42, 0xE9}, {k61, 3}, {k42, 0x60}, {k42, 0xEA}},
               {21}}),
    [](const ::testing::TestParamInfo<Script>& info) { return std::string(info.param.name); });

TEST_F(Beeper, TwentyHertzSoundsAsTwentyOneAndSaysSo) {
    platform::set_tone(20);
    EXPECT_EQ(events(), std::vector<int32_t>{21});
    EXPECT_TRUE(beeper->sounding());
    EXPECT_EQ(beeper->divisor(), 59659u);
    EXPECT_EQ(beeper->driver_divisor(), 56818u);
    EXPECT_FALSE(beeper->exact());
    EXPECT_NEAR(beeper->hertz(), 21.0, 0.001);

    platform::set_tone(30);  // divisor 39772, which the driver makes
    EXPECT_EQ(events(), std::vector<int32_t>{30});
    EXPECT_TRUE(beeper->exact());
    EXPECT_EQ(beeper->driver_divisor(), 39772u);
    EXPECT_NEAR(beeper->hertz(), 30.0, 0.001);
}

TEST_F(Beeper, ReportsTheToneItSoundsAndSilence) {
    platform::set_tone(15000);
    EXPECT_EQ(events(), std::vector<int32_t>{kTone79});
    EXPECT_TRUE(beeper->sounding());
    EXPECT_EQ(beeper->divisor(), 79u);
    EXPECT_NEAR(beeper->hertz(), 15103.56, 0.01);  // as status gives it

    platform::stop_tone();
    EXPECT_EQ(events(), std::vector<int32_t>{0});
    EXPECT_FALSE(beeper->sounding());
    EXPECT_EQ(beeper->divisor(), 0u);
    EXPECT_TRUE(ports_followed);
}

// ---- the end paths and the state found at start -----------------------------------

TEST_F(Beeper, SilenceEndsAToneOnceAndClosingLeavesItToTheKernel) {
    platform::set_tone(15000);
    ASSERT_EQ(events(), std::vector<int32_t>{kTone79});
    EXPECT_TRUE(beeper->silence());
    EXPECT_TRUE(beeper->silence());
    EXPECT_EQ(events(), std::vector<int32_t>{0});

    platform::set_tone(15000);
    ASSERT_EQ(events(), std::vector<int32_t>{kTone79});
    // Closing writes nothing: the tone stays, as the hardware holds it.
    ports_beeper = nullptr;
    beeper.reset();
    char byte;
    EXPECT_EQ(recv(peer, &byte, 1, MSG_DONTWAIT), 0) << "the fd is closed with no event";
}

TEST_F(Beeper, ASilentBeeperIsLeftAlone) {
    EXPECT_TRUE(beeper->silence());
    platform::stop_tone();
    EXPECT_TRUE(events().empty());
}

// A service that starts after the last one was killed finds the beeper
// sounding, at a pitch it cannot read back, while its own model is silent.
TEST_F(Beeper, AToneFoundAtStartIsSilencedOnTheEndPaths) {
    make(true);
    EXPECT_TRUE(beeper->sounding());
    EXPECT_EQ(beeper->divisor(), 0u);
    EXPECT_TRUE(beeper->silence());
    EXPECT_EQ(events(), std::vector<int32_t>{0});
    EXPECT_FALSE(beeper->sounding());
}

TEST_F(Beeper, AToneFoundAtStartFollowsTheModel) {
    make(true);
    platform::stop_tone();  // ESC in a new run: the model was silent already
    EXPECT_EQ(events(), std::vector<int32_t>{0});

    make(true);
    platform::set_tone(15000);  // the control word stops the counter first
    EXPECT_EQ(events(), (std::vector<int32_t>{0, kTone79}));
    EXPECT_TRUE(ports_followed);
}

// A write that fails changes nothing the beeper believes, and the next
// port write tries again.
TEST_F(Beeper, AFailedWriteIsReportedAndTriedAgain) {
    const int read_only = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    beeper = std::make_unique<PcBeeper>(read_only, false);
    ports_beeper = beeper.get();

    platform::set_tone(15000);
    EXPECT_FALSE(ports_followed);
    EXPECT_NE(beeper->error().find("cannot write to the PC speaker"), std::string::npos)
        << beeper->error();
    EXPECT_FALSE(beeper->sounding());

    // The same fd number now reaches a socket.
    ASSERT_EQ(dup3(fds[0], read_only, O_CLOEXEC), read_only);
    close(fds[0]);
    close(peer);
    peer = fds[1];
    model.out(kPortSystemControl, 3);
    EXPECT_TRUE(beeper->follow(model));
    EXPECT_TRUE(beeper->error().empty());
    EXPECT_EQ(events(), std::vector<int32_t>{kTone79});
}

// ---- opening the device ---------------------------------------------------------

class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/pc-beeper-test-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override {
        for (const std::string& file : files) {
            unlink(file.c_str());
        }
        rmdir(dir.c_str());
    }
    std::string file(const char* name, mode_t mode) {
        const std::string path = dir + "/" + name;
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        close(fd);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        files.push_back(path);
        return path;
    }
    std::string dir;
    std::vector<std::string> files;
};

TEST_F(TempDir, NoDevicePointsAtThePcspkrModule) {
    const std::string path = dir + "/platform-pcspkr-event-spkr";
    std::string why;
    EXPECT_EQ(PcBeeper::open(path, &why), nullptr);
    EXPECT_EQ(why, "no PC speaker at " + path +
                       ": load the kernel's pcspkr module (sudo modprobe pcspkr)");
}

TEST_F(TempDir, WhatIsNotAnEventDeviceIsRefused) {
    for (const std::string& path : {std::string("/dev/null"), file("plain", 0600)}) {
        std::string why;
        EXPECT_EQ(PcBeeper::open(path, &why), nullptr) << path;
        EXPECT_EQ(why, path + " is not an input event device: use the PC speaker's event device, " +
                           PcBeeper::kDefaultPath);
    }
}

// A gid other than root's that this test may give a file it owns.
gid_t some_group() {
    if (getegid() != 0) {
        return getegid();
    }
    if (geteuid() == 0) {
        setgrent();
        gid_t found = 0;
        while (const group* g = getgrent()) {
            if (g->gr_gid != 0) {
                found = g->gr_gid;
                break;
            }
        }
        endgrent();
        return found;
    }
    return 0;
}

TEST_F(TempDir, ARefusedDeviceNamesTheGroupThatMayWriteIt) {
    const gid_t gid = some_group();
    if (gid == 0) {
        GTEST_SKIP() << "no group other than root's to give a file";
    }
    const std::string path = file("event-spkr", 0660);
    ASSERT_EQ(chown(path.c_str(), static_cast<uid_t>(-1), gid), 0) << strerror(errno);
    const group* g = getgrgid(gid);
    const std::string name = g != nullptr ? g->gr_name : std::to_string(gid);
    EXPECT_EQ(PcBeeper::open_failure(path, EACCES),
              "cannot open the PC speaker " + path + ": " + strerror(EACCES) +
                  "; add yourself to the group " + name + " (sudo usermod -aG " + name +
                  " $USER) and log in again");

    // No group may write it: only a rule opens it to a user.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    EXPECT_EQ(PcBeeper::open_failure(path, EACCES), "cannot open the PC speaker " + path + ": " +
                                                        strerror(EACCES) +
                                                        "; a udev rule can give you access to it");
    // Root's group is nobody's to join for this. /dev/null is root:root.
    struct stat st;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    ASSERT_EQ(st.st_gid, 0u);
    EXPECT_NE(PcBeeper::open_failure("/dev/null", EACCES).find("a udev rule"), std::string::npos);
}

// ---- through the kernel: a fake speaker in uinput -------------------------------

// An input device that takes SND_TONE, made through uinput; what is written
// to its event node comes back on the uinput fd.
class FakeSpeaker {
  public:
    // Empty `why` and a usable node, or the reason there is none.
    explicit FakeSpeaker(std::string* why) {
        fd_ = open("/dev/uinput", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            *why = std::string("/dev/uinput cannot be opened: ") + strerror(errno);
            return;
        }
        uinput_setup setup;
        memset(&setup, 0, sizeof setup);
        setup.id.bustype = BUS_VIRTUAL;
        strncpy(setup.name, "tonwick test speaker", sizeof setup.name - 1);
        char sysname[64] = {};
        if (ioctl(fd_, UI_SET_EVBIT, EV_SND) != 0 || ioctl(fd_, UI_SET_SNDBIT, SND_TONE) != 0 ||
            ioctl(fd_, UI_DEV_SETUP, &setup) != 0 || ioctl(fd_, UI_DEV_CREATE) != 0) {
            *why = std::string("uinput cannot make a speaker: ") + strerror(errno);
            return;
        }
        created_ = true;
        if (ioctl(fd_, UI_GET_SYSNAME(sizeof sysname - 1), sysname) < 0) {
            *why = std::string("uinput does not name its device: ") + strerror(errno);
            return;
        }
        find_node(std::string("/sys/devices/virtual/input/") + sysname, why);
    }
    ~FakeSpeaker() {
        if (!made_node_.empty()) {
            unlink(made_node_.c_str());
            rmdir(made_dir_.c_str());
        }
        if (created_) {
            ioctl(fd_, UI_DEV_DESTROY);
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    const std::string& node() const { return node_; }

    // The sound events that reached the device since the last call.
    std::vector<int32_t> events() {
        std::vector<int32_t> values;
        input_event event;
        while (read(fd_, &event, sizeof event) == static_cast<ssize_t>(sizeof event)) {
            EXPECT_EQ(event.type, EV_SND);
            EXPECT_EQ(event.code, SND_TONE);
            values.push_back(event.value);
        }
        return values;
    }

  private:
    void find_node(const std::string& sys, std::string* why) {
        std::string event;
        if (DIR* dir = opendir(sys.c_str())) {
            while (const dirent* entry = readdir(dir)) {
                if (strncmp(entry->d_name, "event", 5) == 0) {
                    event = entry->d_name;
                }
            }
            closedir(dir);
        }
        if (event.empty()) {
            *why = "the fake speaker has no event device in " + sys;
            return;
        }
        // udev or devtmpfs makes the node; wait a little for it.
        const std::string node = "/dev/input/" + event;
        for (int i = 0; i < 200 && access(node.c_str(), F_OK) != 0; ++i) {
            const timespec pause{0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        if (access(node.c_str(), F_OK) == 0) {
            node_ = node;
            return;
        }
        // No udev: make the node from the numbers sysfs gives.
        unsigned major_number = 0;
        unsigned minor_number = 0;
        char colon = 0;
        std::ifstream numbers(sys + "/" + event + "/dev");
        char dir[] = "/tmp/pc-beeper-node-XXXXXX";
        if (!(numbers >> major_number >> colon >> minor_number) || mkdtemp(dir) == nullptr) {
            *why = "no node for " + event + " appeared";
            return;
        }
        made_dir_ = dir;
        made_node_ = made_dir_ + "/" + event;
        if (mknod(made_node_.c_str(), S_IFCHR | 0600, makedev(major_number, minor_number)) != 0) {
            *why = "no node for " + event + " appeared, and none can be made: " + strerror(errno);
            made_node_.clear();
            rmdir(made_dir_.c_str());
            return;
        }
        node_ = made_node_;
    }

    int fd_ = -1;
    bool created_ = false;
    std::string node_;
    std::string made_dir_;
    std::string made_node_;
};

TEST(PcBeeperThroughTheKernel, TonesReachTheDeviceAndItsStateReadsBack) {
    std::string why;
    FakeSpeaker fake(&why);
    if (!why.empty()) {
        GTEST_SKIP() << why << "; the events are checked on a socket pair only";
    }
    SpeakerModel model;
    std::unique_ptr<PcBeeper> beeper = PcBeeper::open(fake.node(), &why);
    if (beeper == nullptr && why.find("cannot open") == 0) {
        GTEST_SKIP() << why;
    }
    ASSERT_NE(beeper, nullptr) << why;
    EXPECT_FALSE(beeper->sounding());

    ports_model = &model;
    ports_beeper = beeper.get();
    ports_followed = true;
    platform::set_tone(15000);
    platform::set_tone(15110);
    EXPECT_TRUE(ports_followed) << beeper->error();
    EXPECT_EQ(fake.events(), (std::vector<int32_t>{kTone79, 15297}));  // 1193182 / 15297 = 78

    // Another service, after this one is gone, finds the tone on.
    ports_beeper = nullptr;
    beeper.reset();
    beeper = PcBeeper::open(fake.node(), &why);
    ASSERT_NE(beeper, nullptr) << why;
    EXPECT_TRUE(beeper->sounding());
    EXPECT_TRUE(beeper->silence());
    EXPECT_EQ(fake.events(), std::vector<int32_t>{0});

    beeper.reset();
    beeper = PcBeeper::open(fake.node(), &why);
    ASSERT_NE(beeper, nullptr) << why;
    EXPECT_FALSE(beeper->sounding());
    ports_model = nullptr;
}

}  // namespace
