// Placeholder motion routines until the models land.
#include "motion/gpio_pwm_car0102.h"
#include "motion/gpio_pwm_carship.h"
#include "motion/gpio_pwm_ptz.h"
#include "motion/gpio_pwm_tank0202.h"

void speed_change(gvalt_t*) {}
void ship_speed_change(gvalt_t*) {}
void car0102_speed_change(gvalt_t*) {}
void tank0202_change(gvalt_t*) {}
void PTZ_pwm_change(gvalt_t*) {}
