// Drive of car 0102: direction on pin 26, drive duty on pin 21, steering servo on pin 2.
#include "motion/gpio_pwm_car0102.h"

#include <wiringPi.h>

#include "hardware/gpio_common.h"
#include "motion/car_steering.h"
#include "motion/ladder.h"
#include "motion/mode_dispatch.h"

namespace {
constexpr int kDirectionPin = 26;
constexpr int kDrivePin = 21;
constexpr int kSteerPin = 2;
constexpr int kSteerCentre = 90;

// Direction high: the duty falls as val rises.
constexpr Band kForwardDuty[] = {
    {49, 1000}, {55, 800}, {60, 750}, {65, 700}, {70, 650}, {75, 600}, {90, 550}, {100, 500}, {110, 450},
    {120, 400}, {130, 350}, {140, 300}, {150, 250}, {160, 200}, {170, 150}, {180, 100}, {190, 50}, {200, 0},
};
// Direction low: the duty rises, with no 250 step and full duty one band early.
constexpr Band kReverseDuty[] = {
    {49, 0},    {55, 200},  {60, 300},  {65, 350},  {70, 400},  {75, 450},  {90, 500},   {100, 550},  {110, 600},
    {120, 650}, {130, 700}, {140, 750}, {150, 800}, {160, 850}, {170, 900}, {180, 950}, {190, 1000}, {200, 1000},
};

// The direction is set for every val; the duty only within the ladder.
void drive(int direction, Ladder ladder, uint8_t val) {
    pin_value(kDirectionPin, direction);
    if (auto duty = band_value(ladder, val)) pwmWrite(kDrivePin, *duty);
}

void steer(Ladder ladder, uint8_t val) {
    if (auto angle = band_value(ladder, val)) car0102_calculate_L_R(*angle);
}
}  // namespace

void car0102_speed_change(gvalt_t* record) {
    run_mode_routine(*record,
                     {car0102_mode_1_flont, car0102_mode_2_back, car0102_mode_3_left, car0102_mode_4_right});
}

void car0102_mode_1_flont(uint8_t val) { drive(1, kForwardDuty, val); }
void car0102_mode_2_back(uint8_t val) { drive(0, kReverseDuty, val); }
void car0102_mode_3_left(uint8_t val) { steer(kCarLeftAngle, val); }
void car0102_mode_4_right(uint8_t val) { steer(kCarRightAngle, val); }

void car0102_calculate_L_R(int angle) { pwmWrite(kSteerPin, car_servo_duty(angle, 1000.0f)); }

void car0102_speed_stop() {
    pin_value(kDirectionPin, 0);
    pwmWrite(kDrivePin, 0);
    car0102_calculate_L_R(kSteerCentre);
}
