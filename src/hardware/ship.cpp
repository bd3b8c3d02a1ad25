// Placeholder bring-up of the ship until the models land.
#include "hardware/ship.h"

#include "core/globals.h"

void ship_Init_0301() { AppExit_pin_pwm = 301; }
