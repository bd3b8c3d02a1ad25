// Placeholder stop routines until the models land.
#include "hardware/device_exit.h"

#include "hardware/gpio_common.h"

void car_exit_0101() { pin_all_default(); }
void car_exit_0102() { pin_all_default(); }
void tank_exit_0201() { pin_all_default(); }
void tank_exit_0202() { pin_all_default(); }
void ship_exit_0301() { pin_all_default(); }
void ptz_exit_0401() { pin_all_default(); }
