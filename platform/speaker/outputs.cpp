#include "platform/speaker/outputs.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/speaker/beeper_out.h"
#include "platform/speaker/pc_beeper.h"
#include "platform/speaker/pulse_out.h"
#include "platform/speaker/pw_out.h"
#include "platform/speaker/sdl_module.h"

namespace speaker {

namespace {

// The SDL2 output, from its module beside this program. The module stays
// loaded for the service's life.
std::unique_ptr<Output> open_sdl(std::string* why) {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        *why = "no audio device: /proc/self/exe cannot be read";
        return nullptr;
    }
    std::string path(self, static_cast<size_t>(n));
    path.erase(path.rfind('/') + 1);
    path += kSdlModule;
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        *why = std::string("no audio device: ") + dlerror();
        return nullptr;
    }
    const auto open = reinterpret_cast<OpenSdlOutput>(dlsym(module, kSdlModuleEntry));
    if (open == nullptr) {
        *why = "no audio device: " + path + " has no " + kSdlModuleEntry;
        return nullptr;
    }
    return std::unique_ptr<Output>(open(why));
}

// The sound card: through the sound server's own protocol when a server
// answers, since its stream can hold a tone for next to nothing and still
// take a key at once. PipeWire first, through its own protocol, when its
// socket is there and it has an audio sink: its pulse server wakes every
// graph cycle for a stream, which a native stream spares. Then a pulse
// server (PulseAudio, or PipeWire's); else SDL, which also covers a machine
// with no sound server. A user who names an SDL driver (SDL_AUDIODRIVER:
// disk, dummy, alsa...) gets that driver.
std::unique_ptr<Output> open_sound_card(std::string* why) {
    const char* driver = getenv("SDL_AUDIODRIVER");
    if (driver == nullptr || *driver == '\0') {
        std::string no_server;
        if (PwOut::server_socket_exists()) {
            auto pipewire = std::make_unique<PwOut>();
            if (pipewire->open(&no_server)) {
                return pipewire;
            }
        }
        auto pulse = std::make_unique<PulseOut>();
        if (pulse->open(&no_server)) {
            return pulse;
        }
    }
    return open_sdl(why);
}

std::unique_ptr<Output> open_pc_speaker(std::string* why) {
    std::unique_ptr<PcBeeper> beeper = PcBeeper::open(PcBeeper::kDefaultPath, why);
    if (!beeper) {
        return nullptr;
    }
    return std::make_unique<BeeperOut>(std::move(beeper));
}

}  // namespace

std::unique_ptr<Output> open_output(const char* choice, std::string* why) {
    if (choice != nullptr && strcmp(choice, "sound") == 0) {
        return open_sound_card(why);
    }
    if (choice != nullptr && strcmp(choice, "pc") == 0) {
        return open_pc_speaker(why);
    }
    if (choice != nullptr) {
        *why =
            std::string(kOutputVariable) + " must be \"sound\" or \"pc\", not \"" + choice + "\"";
        return nullptr;
    }
    std::string no_sound_card;
    if (auto output = open_sound_card(&no_sound_card)) {
        return output;
    }
    std::string no_pc_speaker;
    if (auto output = open_pc_speaker(&no_pc_speaker)) {
        return output;
    }
    *why = no_sound_card + "; and " + no_pc_speaker;
    return nullptr;
}

}  // namespace speaker
