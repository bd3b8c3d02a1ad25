// Drive of car 0101 and ship 0301 from a PWM control record.
#pragma once

#include <cstdint>

#include "core/globals.h"

// Car 0101: drive on pin 21, steering servo on pin 2.
void speed_change(gvalt_t* record);
void mode_1_flont(uint8_t val);
void mode_2_back(uint8_t val);
void mode_3_left(uint8_t val);
void mode_4_right(uint8_t val);
void car_calculate_L_R(int angle);
void middle_pwm();

// Ship 0301: two motors behind direction pins 5/7 and 24/26, one duty on pins 21 and 2.
void ship_speed_change(gvalt_t* record);
void ship_mode_flont(uint8_t val);
void ship_mode_back(uint8_t val);
void ship_mode_left_flont(uint8_t val);
void ship_mode_right_flont(uint8_t val);
void ship_mode_left_back(uint8_t val);
void ship_mode_right_back(uint8_t val);
void ship_stop_pwm();
