// Every text the program shows, and the keys it acts on.
#pragma once

#include <stdint.h>

namespace tone {

// The title, one entry a row from the top. An empty entry is an empty row.
inline constexpr const char* kTitleRows[] = {
    "                  Corvandelmistworks Proudly Presents",
    "                         Tonwick version 1.0",
    "",
    "",
    "",
    "                          By Pellinorvastrim",
    "",
    "",
    "",
    "Press any key to continue",
};

// Shown once the title has gone, for as long as the tone can be changed.
inline constexpr const char* kInstructionRows[] = {
    "Use < and > to adjust the frequincy",
    "ESC to abort, ENTER to load in background",
};

// The tone starts here and moves in steps.
constexpr int16_t kStartFrequency = 15000;
constexpr int16_t kFrequencyStep = 10;

// The highest and lowest frequencies a step may reach. 32760 is the last
// step below the 16-bit limit, and its divisor, 36, still sounds as a square
// wave; below 0 set tone would be handed a negative frequency.
constexpr int16_t kHighestFrequency = 32760;
constexpr int16_t kLowestFrequency = 0;

// What a key does in the frequency loop.
enum class KeyAction : uint8_t {
    kRetune,  // set tone with the frequency as it is
    kStepDown,
    kStepUp,
    kLoadInBackground,  // end, leaving the tone sounding
    kAbort,             // end silent
};

struct KeyBinding {
    uint8_t key;
    KeyAction action;
};

constexpr uint8_t kKeyEnter = 13;
constexpr uint8_t kKeyEscape = 27;

// Keys that give no character reach this table through their scan code:
// F2 (60) and Alt+Z (44) step down, F4 (62) and Alt+C (46) step up.
inline constexpr KeyBinding kKeyBindings[] = {
    {kKeyEscape, KeyAction::kAbort}, {',', KeyAction::kStepDown},
    {'<', KeyAction::kStepDown},     {'.', KeyAction::kStepUp},
    {'>', KeyAction::kStepUp},       {kKeyEnter, KeyAction::kLoadInBackground},
};

}  // namespace tone
