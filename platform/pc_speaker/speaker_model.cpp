#include "platform/pc_speaker/speaker_model.h"

namespace pc_speaker {

namespace {

bool is_square_wave(uint8_t control_word) {
    const uint8_t mode = control_word & kModeMask;
    return mode == kModeSquareWave || mode == kModeSquareWaveAlt;
}

}  // namespace

bool SpeakerModel::accepts_out(uint16_t port, uint8_t value) {
    switch (port) {
        case kPortCounter2:
        case kPortSystemControl:
            return true;
        case kPortTimerControl:
            if ((value & kSelectMask) != kSelectCounter2) {
                return false;
            }
            if ((value & kAccessMask) == kAccessLatch) {
                return true;
            }
            return is_square_wave(value) && (value & kBcd) == 0;
        default:
            return false;
    }
}

bool SpeakerModel::accepts_in(uint16_t port) {
    return port == kPortCounter2 || port == kPortSystemControl;
}

void SpeakerModel::out(uint16_t port, uint8_t value) {
    if (!accepts_out(port, value)) {
        return;
    }
    if (port == kPortSystemControl) {
        const bool gate_was = (control_ & kGate2) != 0;
        control_ = value & 0x0F;
        const bool gate = (control_ & kGate2) != 0;
        if (gate && !gate_was && loaded_) {
            // A rising gate reloads the count on the next clock.
            if (has_pending_) {
                count_ = pending_;
                has_pending_ = false;
            }
            half_left_ = 1 + half_length(count_, true);
        }
        if (!gate) {
            out2_ = true;
        }
        return;
    }
    if (port == kPortCounter2) {
        write_count_byte(value);
        return;
    }
    // A control word for counter 2.
    if ((value & kAccessMask) == kAccessLatch) {
        if (!latched_) {
            latch_ = current_count();
            latched_ = true;
        }
        return;
    }
    access_ = value & kAccessMask;
    low_written_ = false;
    read_high_next_ = false;
    latched_ = false;
    loaded_ = false;
    has_pending_ = false;
    out2_ = true;
}

void SpeakerModel::write_count_byte(uint8_t value) {
    uint32_t count = 0;
    switch (access_) {
        case kAccessLow:
            count = value;
            break;
        case kAccessHigh:
            count = static_cast<uint32_t>(value) << 8;
            break;
        default:
            // Low byte then high byte. The low byte alone does not disturb a
            // counter that runs in mode 3.
            if (!low_written_) {
                low_byte_ = value;
                low_written_ = true;
                return;
            }
            low_written_ = false;
            count = (static_cast<uint32_t>(value) << 8) | low_byte_;
            break;
    }
    load_count(count == 0 ? 65536 : count);
}

void SpeakerModel::load_count(uint32_t count) {
    if (loaded_) {
        // Counting already: the new count waits for the end of the half-cycle.
        pending_ = count;
        has_pending_ = true;
        return;
    }
    // The first count after a control word is taken on the next clock.
    loaded_ = true;
    count_ = count;
    out2_ = true;
    half_left_ = 1 + half_length(count_, true);
}

void SpeakerModel::end_half_cycle() {
    if (has_pending_) {
        count_ = pending_;
        has_pending_ = false;
    }
    out2_ = !out2_;
    half_left_ = half_length(count_, out2_);
    if (half_left_ == 0) {
        // A count of 1 has no low half: OUT2 stays high.
        out2_ = true;
        half_left_ = half_length(count_, true);
    }
}

uint16_t SpeakerModel::current_count() const {
    // In mode 3 the counter steps down by two on each clock, from the count
    // at the start of each half-cycle.
    if (!loaded_) {
        return 0;
    }
    return static_cast<uint16_t>(half_left_ * 2);
}

uint8_t SpeakerModel::in(uint16_t port) {
    if (!accepts_in(port)) {
        return 0xFF;
    }
    if (port == kPortSystemControl) {
        return static_cast<uint8_t>(control_ | (out2_ ? kOut2 : 0));
    }
    const uint16_t value = latched_ ? latch_ : current_count();
    uint8_t byte = 0;
    switch (access_) {
        case kAccessLow:
            byte = static_cast<uint8_t>(value);
            latched_ = false;
            break;
        case kAccessHigh:
            byte = static_cast<uint8_t>(value >> 8);
            latched_ = false;
            break;
        default:
            byte = static_cast<uint8_t>(read_high_next_ ? value >> 8 : value);
            if (read_high_next_) {
                latched_ = false;
            }
            read_high_next_ = !read_high_next_;
            break;
    }
    return byte;
}

}  // namespace pc_speaker
