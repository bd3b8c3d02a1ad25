// Pan-tilt head 0401: pan servo on pin 2, tilt servo on pin 21, stepped 3 degrees per command.
#pragma once

#include "core/globals.h"

void pwm_PTZ_hz();
float calculate_pulse_width(int angle);
int calculate_duty_cycle(float pulse);
void PTZ_pwm_init();
void PTZ_pwm_change(gvalt_t* record);
void PTZ_pwm_up();
void PTZ_pwm_down();
void PTZ_pwm_right();
void PTZ_pwm_left();
// Puts both axis angles back to their start of 90 degrees (tests only: a process never resets them).
void ptz_angles_reset();
