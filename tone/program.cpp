#include "tone/program.h"

#include "platform/console.h"
#include "platform/tone_generator.h"

namespace tone {

int16_t frequency;
uint8_t last_key;

namespace {

template <typename T, unsigned N>
constexpr unsigned count_of(const T (&)[N]) {
    return N;
}

void write_rows(const char* const* rows, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        platform::console_write_line(rows[i]);
    }
}

// Shows the title, waits for one key and replaces the title with the
// instructions. A key that gives no character dismisses the title with its
// 0; its scan code waits in the console for the loop's first read.
void show_title() {
    platform::console_clear_screen();
    write_rows(kTitleRows, count_of(kTitleRows));
    last_key = platform::console_read_key();
    platform::console_clear_screen();
    write_rows(kInstructionRows, count_of(kInstructionRows));
}

// A step that would leave the range is not taken: the key then retunes to
// the frequency as it is, like any other key.
void step(int16_t delta) {
    const int next = frequency + delta;
    if (next >= kLowestFrequency && next <= kHighestFrequency) {
        frequency = static_cast<int16_t>(next);
    }
}

// What one key does in the loop. False: the key ends the loop.
bool take_key(uint8_t key) {
    switch (action_for(key)) {
        case KeyAction::kAbort:
            frequency = 0;
            return false;
        case KeyAction::kLoadInBackground:
            return false;
        case KeyAction::kStepDown:
            step(-kFrequencyStep);
            break;
        case KeyAction::kStepUp:
            step(kFrequencyStep);
            break;
        case KeyAction::kRetune:
            break;
    }
    // Every key that stays in the loop sets the tone, the 0 that opens a
    // two-part key included.
    platform::set_tone(static_cast<uint16_t>(frequency));
    return true;
}

// Moves the tone with the keys until ESC or ENTER.
void run_frequency_loop() {
    frequency = kStartFrequency;
    platform::set_tone(static_cast<uint16_t>(frequency));
    do {
        last_key = platform::console_read_key();
    } while (take_key(last_key));
    // ESC, or ENTER once the frequency has come down to 0, ends silent.
    // Anything else leaves the tone sounding: it belongs to the speaker now.
    if (frequency == 0) {
        platform::stop_tone();
    }
}

}  // namespace

KeyAction action_for(uint8_t key) {
    for (const KeyBinding& binding : kKeyBindings) {
        if (binding.key == key) {
            return binding.action;
        }
    }
    return KeyAction::kRetune;
}

int run() {
    last_key = 0;
    show_title();
    run_frequency_loop();
    return 0;
}

}  // namespace tone
