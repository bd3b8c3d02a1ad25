// Drive of tank 0202: forward/reverse on pin 2, left/right on pin 21, neutral 75.
#pragma once

#include <cstdint>

#include "core/globals.h"

void tank0202_change(gvalt_t* record);
void mode_right_flont(uint8_t input);
void mode_right_back(uint8_t input);
void mode_lift_flont(uint8_t input);
void mode_lift_back(uint8_t input);
int tank0202_middle();
