#include "platform/speaker/outputs.h"

#include <string.h>

#include "platform/speaker/audio_out.h"
#include "platform/speaker/beeper_out.h"
#include "platform/speaker/pc_beeper.h"

namespace speaker {

namespace {

std::unique_ptr<Output> open_sound_card(std::string* why) {
    auto audio = std::make_unique<AudioOut>();
    if (!audio->open(why)) {
        return nullptr;
    }
    return audio;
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
