// Pan-tilt head 0401: servo set-up, angle-to-duty conversion and 3-degree steps within the axis limits.
#include "motion/gpio_pwm_ptz.h"

#include <wiringPi.h>

#include <algorithm>
#include <cstdio>

namespace {
constexpr int kPanPin = 2;
constexpr int kTiltPin = 21;
constexpr int kClockDivisor = 480;
// One 20 ms period is 1024 counts on the head's servos.
constexpr int kRange = 1024;
constexpr int kStep = 3;
constexpr int kTiltMin = 70;
constexpr int kTiltMax = 110;
constexpr int kPanMin = 30;
constexpr int kPanMax = 150;
constexpr int kStartPan = 90;
constexpr int kStartTilt = 90;

const float Initial_value = 90.0f;
// Current axis angles in degrees; only the command handler steps them.
int val_change = kStartPan;
int val_up_down = kStartTilt;

// Moves one axis by `step`, holds it within [low, high], reports the duty and writes it.
void step_axis(int& angle, int step, int low, int high, int pin) {
    angle = std::clamp(angle + step, low, high);
    const int duty = calculate_duty_cycle(calculate_pulse_width(angle));
    // The operator's tools read the duty of every step from standard output, line by line.
    std::printf("%d\n", duty);
    std::fflush(stdout);
    pwmWrite(pin, duty);
}
}  // namespace

void pwm_PTZ_hz() {
    pinMode(kTiltPin, PWM_OUTPUT);
    pinMode(kPanPin, PWM_OUTPUT);
    pwmSetClock(kTiltPin, kClockDivisor);
    pwmSetRange(kTiltPin, kRange);
    pwmSetClock(kPanPin, kClockDivisor);
    pwmSetRange(kPanPin, kRange);
}

float calculate_pulse_width(int angle) {
    angle = std::clamp(angle, 0, 270);
    // 0..270 degrees onto 0.5..2.5 ms, in double and then rounded to float: the known duties depend on it.
    return static_cast<float>(angle * (1.0 / 135) + 0.5);
}

int calculate_duty_cycle(float pulse) {
    const float duty = pulse / 20.0f * static_cast<float>(kRange);
    return static_cast<int>(duty);
}

void PTZ_pwm_init() {
    const int duty = calculate_duty_cycle(calculate_pulse_width(static_cast<int>(Initial_value)));
    pwmWrite(kTiltPin, duty);
    pwmWrite(kPanPin, duty);
}

void PTZ_pwm_change(gvalt_t* record) {
    // Any non-zero val is one step; its size does not matter.
    if (record->val == 0) return;
    switch (record->mode) {
        case 1: PTZ_pwm_up(); break;
        case 2: PTZ_pwm_down(); break;
        case 3: PTZ_pwm_right(); break;
        case 4: PTZ_pwm_left(); break;
        default: break;
    }
}

void PTZ_pwm_up() { step_axis(val_up_down, kStep, kTiltMin, kTiltMax, kTiltPin); }
void PTZ_pwm_down() { step_axis(val_up_down, -kStep, kTiltMin, kTiltMax, kTiltPin); }
void PTZ_pwm_right() { step_axis(val_change, kStep, kPanMin, kPanMax, kPanPin); }
void PTZ_pwm_left() { step_axis(val_change, -kStep, kPanMin, kPanMax, kPanPin); }

void ptz_angles_reset() {
    val_change = kStartPan;
    val_up_down = kStartTilt;
}
