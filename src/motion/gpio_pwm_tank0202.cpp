// Drive of tank 0202: forward/reverse duty on pin 2, left/right duty on pin 21, neutral 75.
#include "motion/gpio_pwm_tank0202.h"

#include <wiringPi.h>

#include "motion/ladder.h"

namespace {
constexpr int kDrivePin = 2;
constexpr int kTurnPin = 21;
constexpr int kNeutral = 75;
// Turn commands are shifted into the ladder, in 8-bit arithmetic: their dead band ends at val 24.
constexpr uint8_t kTurnOffset = 25;

// Forward on pin 2 and right on pin 21 rise alike.
constexpr Band kRising[] = {
    {49, 75},  {55, 78},  {60, 79},  {65, 80},  {70, 81},  {75, 82},  {90, 83},  {100, 84}, {110, 85},
    {120, 86}, {130, 87}, {140, 88}, {150, 89}, {160, 90}, {170, 91}, {180, 92}, {190, 93}, {200, 94},
};
// The two falling ladders differ: reverse on pin 2 has repeated steps, left on pin 21 steps by one.
constexpr Band kReverse[] = {
    {49, 75},  {55, 71},  {60, 70},  {65, 70},  {70, 70},  {75, 69},  {90, 68},  {100, 68}, {110, 66},
    {120, 65}, {130, 64}, {140, 62}, {150, 60}, {160, 59}, {170, 58}, {180, 57}, {190, 56}, {200, 55},
};
constexpr Band kTurnFalling[] = {
    {49, 75},  {55, 72},  {60, 71},  {65, 70},  {70, 69},  {75, 68},  {90, 67},  {100, 66}, {110, 65},
    {120, 64}, {130, 63}, {140, 62}, {150, 61}, {160, 60}, {170, 59}, {180, 58}, {190, 57}, {200, 56},
};

void write_band(int pin, Ladder ladder, uint8_t input) {
    if (auto duty = band_value(ladder, input)) pwmWrite(pin, *duty);
}
}  // namespace

void tank0202_change(gvalt_t* record) {
    const uint8_t val = record->val;
    const auto turn_input = static_cast<uint8_t>(val + kTurnOffset);
    switch (record->mode) {
        case 1: mode_right_flont(val); break;
        case 2: mode_right_back(val); break;
        case 3: mode_lift_back(turn_input); break;
        case 4: mode_lift_flont(turn_input); break;
        default: break;
    }
}

void mode_right_flont(uint8_t input) { write_band(kDrivePin, kRising, input); }
void mode_right_back(uint8_t input) { write_band(kDrivePin, kReverse, input); }
void mode_lift_flont(uint8_t input) { write_band(kTurnPin, kRising, input); }
void mode_lift_back(uint8_t input) { write_band(kTurnPin, kTurnFalling, input); }

int tank0202_middle() {
    pwmWrite(kTurnPin, kNeutral);
    pwmWrite(kDrivePin, kNeutral);
    return 0;
}
