// NEC infrared frames: sending the envelope on pin 25 and sampling it back on pin 6.
#include "auxiliary/infrared_gun.h"

#include <cstdio>
#include <cstring>

#include "core/delay.h"
#include "core/log.h"
#include "wiringPi.h"

namespace {
constexpr int kEmitterPin = 25;
constexpr int kReceiverPin = 6;

constexpr int kLeaderMarkUs = 9000;
constexpr int kLeaderSpaceUs = 4500;
constexpr int kBitMarkUs = 560;
constexpr int kZeroSpaceUs = 560;
constexpr int kOneSpaceUs = 1690;
constexpr int kFrameGapUs = 500000;

// The receiver skips most of the leader mark, then reads each bit from its space: sampled this
// long after the bit's mark ends, a zero's space (560) is over and the next mark (560) still on,
// while a one's space (1690) goes on.
constexpr int kLeaderSkipUs = 8500;
constexpr int kSpaceSampleUs = 840;

constexpr int kWordDigits = 8;

void emit(int level, int microseconds) {
    digitalWrite(kEmitterPin, level);
    Delay_us(microseconds);
}

// Deliberately polls without pause: any sleep here would shift the sampling point.
void wait_for_level(int level) {
    while (digitalRead(kReceiverPin) != level) {
    }
}

// Reports a refused call both in the log and on stderr, since a caller may run without logging.
void refuse(const char* what) {
    my_zlog_error("infrared: %s", what);
    std::fprintf(stderr, "infrared: %s\n", what);
}
}  // namespace

int infrared_Init() {
    pinMode(kEmitterPin, OUTPUT);
    pinMode(kReceiverPin, INPUT);
    return 0;
}

void pad_and_convert(const char* hex, uint32_t words[2], int* count) {
    *count = 0;
    if (hex == nullptr) {
        refuse("no hex text given, nothing sent");
        return;
    }
    size_t len = std::strlen(hex);
    if (len > static_cast<size_t>(kInfraredMaxHexDigits)) {
        char message[96];
        std::snprintf(message, sizeof message, "hex text of %zu characters refused (at most %d), nothing sent",
                      len, kInfraredMaxHexDigits);
        refuse(message);
        return;
    }
    char padded[kInfraredMaxHexDigits + 1] = {};
    std::memset(padded, '0', kInfraredMaxHexDigits - len);
    std::memcpy(padded + (kInfraredMaxHexDigits - len), hex, len);

    for (int offset = 0; offset < kInfraredMaxHexDigits; offset += kWordDigits) {
        char chunk[kWordDigits + 1] = {};
        std::memcpy(chunk, padded + offset, kWordDigits);
        unsigned int value = 0;
        if (std::sscanf(chunk, "%x", &value) != 1) value = 0;
        words[(*count)++] = value;
    }
}

void sendNEC(uint32_t code) {
    emit(1, kLeaderMarkUs);
    emit(0, kLeaderSpaceUs);
    for (int bit = 31; bit >= 0; --bit) {
        emit(1, kBitMarkUs);
        emit(0, (code >> bit) & 1u ? kOneSpaceUs : kZeroSpaceUs);
    }
    // Closing mark: without it the last bit's space never ends, so a receiver that times the
    // spaces between marks cannot read bit 0.
    emit(1, kBitMarkUs);
    digitalWrite(kEmitterPin, 0);
    Delay_us(kFrameGapUs);
}

void sendHexString(const char* hex) {
    uint32_t words[2] = {};
    int count = 0;
    pad_and_convert(hex, words, &count);
    for (int i = 0; i < count; ++i) sendNEC(words[i]);
}

void receiveNEC_Multi(int n) {
    if (n < 0 || n > kInfraredMaxFrames) {
        char message[96];
        std::snprintf(message, sizeof message, "frame count %d refused (0 to %d), nothing received", n,
                      kInfraredMaxFrames);
        refuse(message);
        return;
    }
    uint32_t codes[kInfraredMaxFrames] = {};
    for (int frame = 0; frame < n; ++frame) {
        uint32_t code = 0;
        wait_for_level(1);
        Delay_us(kLeaderSkipUs);
        wait_for_level(0);
        for (int bit = 31; bit >= 0; --bit) {
            wait_for_level(1);
            wait_for_level(0);
            Delay_us(kSpaceSampleUs);
            if (digitalRead(kReceiverPin) == 0) code |= 1u << bit;
        }
        // Past the closing mark, so that the next frame starts at its own leader.
        wait_for_level(1);
        wait_for_level(0);
        codes[frame] = code;
    }
    std::printf("Received HEX: ");
    for (int frame = 0; frame < n; ++frame) std::printf("%08X", static_cast<unsigned int>(codes[frame]));
    std::printf("\n");
    std::fflush(stdout);
}
