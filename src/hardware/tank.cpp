// Placeholder bring-up of the tanks until the models land.
#include "hardware/tank.h"

#include "core/globals.h"

void tank_Init_0201() { AppExit_pin_pwm = 201; }
void tank_Init_0202() { AppExit_pin_pwm = 202; }
