// NEC infrared transmitter (emitter on pin 25) and receiver (pin 6), driven by pin toggling and polling.
#pragma once

#include <cstdint>

// Longest hex text sendHexString takes, and the most frames receiveNEC_Multi keeps.
constexpr int kInfraredMaxHexDigits = 16;
constexpr int kInfraredMaxFrames = 4;

// Pin 25 to output, pin 6 to input; always 0.
int infrared_Init();
// Left-pads the text with '0' to 16 digits and converts its two 8-digit halves into words[0]
// (high half) and words[1]; count becomes 2. A half with no leading hex digit gives 0. A null
// text or one longer than 16 characters is refused with an error line: count 0, words untouched.
void pad_and_convert(const char* hex, uint32_t words[2], int* count);
// One frame: leader, 32 bits most significant first, a closing mark, then the half-second gap.
void sendNEC(uint32_t code);
// The two frames of the text, high half first; nothing is sent for a refused text.
void sendHexString(const char* hex);
// Waits for n frames on pin 6 (1 during a mark; no time-out), reads each bit from the length of
// its space, and prints "Received HEX: " and each word as %08X.
// n outside 0..4 is refused with an error line and pin 6 is not read.
void receiveNEC_Multi(int n);
