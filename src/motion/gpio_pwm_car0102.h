// Drive of car 0102: direction pin 26, drive duty on pin 21, steering servo on pin 2.
#pragma once

#include <cstdint>

#include "core/globals.h"

void car0102_speed_change(gvalt_t* record);
void car0102_mode_1_flont(uint8_t val);
void car0102_mode_2_back(uint8_t val);
void car0102_mode_3_left(uint8_t val);
void car0102_mode_4_right(uint8_t val);
void car0102_calculate_L_R(int angle);
void car0102_speed_stop();
