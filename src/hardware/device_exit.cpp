// Stop routines of the six models, run by the watchdog on every idle tick; each only writes fixed levels.
#include "hardware/device_exit.h"

#include <wiringPi.h>

#include "hardware/gpio_common.h"
#include "motion/gpio_pwm_car0102.h"
#include "motion/gpio_pwm_carship.h"
#include "motion/gpio_pwm_tank0202.h"

void car_exit_0101() {
    middle_pwm();
    pin_all_default();
}

void car_exit_0102() {
    car0102_speed_stop();
    pin_all_default();
}

void tank_exit_0201() {
    pin_all_default();
    // Registered outputs already, written low again so the drive is certainly off.
    digitalWrite(2, LOW);
    digitalWrite(21, LOW);
}

void tank_exit_0202() {
    pin_all_default();
    pwm_all_default();
    tank0202_middle();
}

void ship_exit_0301() {
    // The turn latch survives: it belongs to the operator's last command, not to the outputs.
    ship_stop_pwm();
    pin_all_default();
}

// The servos keep their pose: the head must not swing back when commands cease.
void ptz_exit_0401() {
    pwm_all_default();
    pin_all_default();
}
