// Placeholder bring-up of the pan-tilt head until the models land.
#include "hardware/pao.h"

#include "core/globals.h"

void ptr_Init_0401() { AppExit_pin_pwm = 401; }
