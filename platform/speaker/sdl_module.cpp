// The sound card through SDL2 as a module of the service's own, loaded only
// when the service plays through SDL. SDL2 brings some fifty libraries with
// it (X11, Wayland, D-Bus among them), and loading them costs more than the
// rest of the service's start: a service that plays some other way, and
// the commands, never load them.
#include "platform/speaker/sdl_module.h"

#include <memory>
#include <string>

#include "platform/speaker/audio_out.h"

extern "C" __attribute__((visibility("default"))) speaker::Output* tonwick_open_sdl_output(
    std::string* why) {
    auto audio = std::make_unique<speaker::AudioOut>();
    if (!audio->open(why)) {
        return nullptr;
    }
    return audio.release();
}
