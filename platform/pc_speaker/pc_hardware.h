// The PC's interval timer (8253/8254) channel 2 and the system control port
// 61h, as wired to the speaker.
//
//   port 61h bit 0 ---- GATE2 --+
//                               |
//   1193181 Hz clock ---> [ counter 2 ] --- OUT2 ---[AND]--- speaker
//                                                     |
//   port 61h bit 1 -------------- speaker data -------+
//
// Port 61h also carries bits that belong to other hardware (parity checks,
// refresh, the keyboard on XT machines): code that touches the speaker
// reads the port, changes bits 0 and 1 and writes the rest back unchanged.
#pragma once

#include <stdint.h>

namespace pc_speaker {

// Input clock of the interval timer: 14.31818 MHz / 12.
constexpr uint32_t kTimerClockHz = 1193181;

// I/O ports.
constexpr uint16_t kPortCounter2 = 0x42;       // counter 2 data: count in, count out
constexpr uint16_t kPortTimerControl = 0x43;   // timer control word, write only
constexpr uint16_t kPortSystemControl = 0x61;  // system control port B

// Port 61h bits.
constexpr uint8_t kGate2 = 0x01;        // read/write: counter 2 counts while set
constexpr uint8_t kSpeakerData = 0x02;  // read/write: OUT2 reaches the speaker while set
constexpr uint8_t kSpeakerBits = kGate2 | kSpeakerData;
constexpr uint8_t kOut2 = 0x20;  // read only (AT and later): the level of OUT2

// Timer control word fields (port 43h).
constexpr uint8_t kSelectMask = 0xC0;
constexpr uint8_t kSelectCounter2 = 0x80;  // 10xx xxxx: the word is for counter 2
constexpr uint8_t kAccessMask = 0x30;
constexpr uint8_t kAccessLatch = 0x00;    // xx00 xxxx: latch the count for reading
constexpr uint8_t kAccessLow = 0x10;      // xx01 xxxx: low byte only
constexpr uint8_t kAccessHigh = 0x20;     // xx10 xxxx: high byte only
constexpr uint8_t kAccessLowHigh = 0x30;  // xx11 xxxx: low byte, then high byte
constexpr uint8_t kModeMask = 0x0E;
constexpr uint8_t kModeSquareWave = 0x06;     // xxxx 011x: mode 3
constexpr uint8_t kModeSquareWaveAlt = 0x0E;  // xxxx 111x: mode 3 as well (the 8254 ignores bit 3)
constexpr uint8_t kBcd = 0x01;                // xxxx xxx1: count in BCD

// Counter 2, low byte then high byte, mode 3 (square wave), binary.
constexpr uint8_t kCounter2SquareWave = kSelectCounter2 | kAccessLowHigh | kModeSquareWave;
static_assert(kCounter2SquareWave == 0xB6, "the control word the BIOS uses for the beep");

}  // namespace pc_speaker
