// Placeholder bring-up of the cars until the models land.
#include "hardware/car.h"

#include "core/globals.h"

void car_Init_0101() { AppExit_pin_pwm = 101; }
void car_Init_0102() { AppExit_pin_pwm = 102; }
