// The PC speaker as an output of the service: every port write goes to a
// model of its own, and the beeper follows that model's divisor and on/off
// (see pc_beeper.h). The kernel holds the tone, so there is no device to
// look after, lose or pause.
#pragma once

#include <memory>

#include "platform/pc_speaker/speaker_model.h"
#include "platform/speaker/output.h"
#include "platform/speaker/pc_beeper.h"

namespace speaker {

class BeeperOut final : public Output {
  public:
    explicit BeeperOut(std::unique_ptr<PcBeeper> beeper) : beeper_(std::move(beeper)) {}

    bool write(uint16_t port, uint8_t value) override {
        model_.out(port, value);
        // A failed event write is tried again with the next port write; the
        // model keeps what the clients asked for meanwhile.
        beeper_->follow(model_);
        return true;
    }
    bool out2() const override { return model_.out2(); }
    int64_t tend(int64_t) override { return kNoWait; }
    Playing playing(int64_t) const override { return Playing::kPcSpeaker; }
    bool pause_if_idle() override { return true; }
    // Closing the device leaves the beeper as it is; the service silences it
    // first when it ends by off or a signal.
    bool close_within(int) override {
        beeper_.reset();
        return true;
    }

  private:
    static constexpr int64_t kNoWait = 60 * 1000;

    std::unique_ptr<PcBeeper> beeper_;
    pc_speaker::SpeakerModel model_;
};

}  // namespace speaker
