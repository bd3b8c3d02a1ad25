// Drive of car 0101 (drive and steering ladders) and ship 0301 (turn latch and direction pins).
#include "motion/gpio_pwm_carship.h"

#include <wiringPi.h>

#include "motion/car_steering.h"
#include "motion/ladder.h"
#include "motion/mode_dispatch.h"

// ---- Car 0101 -------------------------------------------------------------------------------

namespace {
constexpr int kCarDrivePin = 21;
constexpr int kCarSteerPin = 2;
constexpr int kCarDriveNeutral = 75;
constexpr int kCarSteerCentre = 90;

// Forward lowers the drive duty below neutral.
constexpr Band kCarForward[] = {
    {49, 75},  {55, 71},  {60, 70},  {65, 70},  {70, 70},  {75, 69},  {90, 68},  {100, 68}, {110, 66},
    {120, 65}, {130, 64}, {140, 62}, {150, 60}, {160, 59}, {170, 58}, {180, 57}, {190, 56}, {200, 55},
};
// Reverse raises it; 101-110 continues the 91-100 duty so the range is not a hole that keeps the last duty.
constexpr Band kCarReverse[] = {
    {49, 75},  {55, 76},  {60, 77},  {65, 77},  {70, 78},  {75, 78},  {90, 79},  {110, 80},
    {120, 81}, {130, 82}, {140, 83}, {150, 84}, {160, 85}, {170, 86}, {180, 87}, {190, 88}, {200, 89},
};
void car_drive(Ladder ladder, uint8_t val) {
    if (auto duty = band_value(ladder, val)) pwmWrite(kCarDrivePin, *duty);
}

void car_steer(Ladder ladder, uint8_t val) {
    if (auto angle = band_value(ladder, val)) car_calculate_L_R(*angle);
}
}  // namespace

void speed_change(gvalt_t* record) {
    run_mode_routine(*record, {mode_1_flont, mode_2_back, mode_3_left, mode_4_right});
}

void mode_1_flont(uint8_t val) { car_drive(kCarForward, val); }
void mode_2_back(uint8_t val) { car_drive(kCarReverse, val); }
void mode_3_left(uint8_t val) { car_steer(kCarLeftAngle, val); }
void mode_4_right(uint8_t val) { car_steer(kCarRightAngle, val); }

void car_calculate_L_R(int angle) {
    // The scale is 1024 counts per period, not the pin's range of 1000; this car's steering duties are on it.
    pwmWrite(kCarSteerPin, car_servo_duty(angle, 1024.0f));
}

void middle_pwm() {
    pwmWrite(kCarDrivePin, kCarDriveNeutral);
    car_calculate_L_R(kCarSteerCentre);
}

// ---- Ship 0301 ------------------------------------------------------------------------------

namespace {
constexpr int kShipPwmPins[] = {21, 2};
constexpr int kShipDirectionPins[] = {5, 7, 24, 26};

// The turn latch: 0 none, 3 left, 4 right. Only the command handler touches it.
int count_mode = 0;

struct PinLevel {
    int pin;
    int level;
};
using Directions = PinLevel[4];

constexpr Directions kBothForward = {{5, 1}, {7, 0}, {24, 1}, {26, 0}};
constexpr Directions kBothReverse = {{5, 0}, {7, 1}, {24, 0}, {26, 1}};
constexpr Directions kLeftForward = {{24, 1}, {26, 0}, {5, 0}, {7, 0}};
constexpr Directions kRightForward = {{5, 1}, {7, 0}, {24, 0}, {26, 0}};
constexpr Directions kLeftReverse = {{5, 0}, {7, 0}, {24, 0}, {26, 1}};
constexpr Directions kRightReverse = {{5, 0}, {7, 1}, {24, 0}, {26, 0}};

constexpr Band kShipDuty[] = {
    {50, 0},    {55, 200},  {60, 300},  {65, 350},  {70, 400},  {75, 450},  {90, 500},  {100, 550}, {110, 600},
    {120, 650}, {130, 700}, {140, 750}, {150, 800}, {160, 850}, {170, 900}, {180, 950}, {200, 1000},
};
// The 5/7 motor's reverse alone starts moving one step earlier.
constexpr Band kShipRightBackDuty[] = {
    {49, 0},    {55, 200},  {60, 300},  {65, 350},  {70, 400},  {75, 450},  {90, 500},  {100, 550}, {110, 600},
    {120, 650}, {130, 700}, {140, 750}, {150, 800}, {160, 850}, {170, 900}, {180, 950}, {200, 1000},
};

// Direction levels first, then one duty on both PWM pins; above the top band the duty is kept.
void ship_move(const Directions& directions, Ladder ladder, uint8_t val) {
    for (const PinLevel& d : directions) digitalWrite(d.pin, d.level);
    if (auto duty = band_value(ladder, val))
        for (int pin : kShipPwmPins) pwmWrite(pin, *duty);
}
}  // namespace

void ship_speed_change(gvalt_t* record) {
    const uint8_t mode = record->mode;
    const uint8_t val = record->val;
    // Each step is tested in turn; at most one move runs, and a left or right command only latches.
    if (val == 0) count_mode = 0;
    if (mode == 1 && count_mode == 0) ship_mode_flont(val);
    if (mode == 2 && count_mode == 0) ship_mode_back(val);
    if (mode == 3) count_mode = 3;
    if (mode == 4) count_mode = 4;
    if (mode == 1 && count_mode == 3) {
        ship_mode_left_flont(val);
    } else if (mode == 1 && count_mode == 4) {
        ship_mode_right_flont(val);
    }
    if (mode == 2 && count_mode == 3) {
        ship_mode_left_back(val);
    } else if (mode == 2 && count_mode == 4) {
        ship_mode_right_back(val);
    }
}

void ship_mode_flont(uint8_t val) { ship_move(kBothForward, kShipDuty, val); }
void ship_mode_back(uint8_t val) { ship_move(kBothReverse, kShipDuty, val); }
void ship_mode_left_flont(uint8_t val) { ship_move(kLeftForward, kShipDuty, val); }
void ship_mode_right_flont(uint8_t val) { ship_move(kRightForward, kShipDuty, val); }
void ship_mode_left_back(uint8_t val) { ship_move(kLeftReverse, kShipDuty, val); }
void ship_mode_right_back(uint8_t val) { ship_move(kRightReverse, kShipRightBackDuty, val); }

void ship_stop_pwm() {
    for (int pin : kShipPwmPins) pwmWrite(pin, 0);
    for (int pin : kShipDirectionPins) digitalWrite(pin, LOW);
}
