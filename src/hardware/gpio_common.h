// Pin and PWM channel tables of the active model and the operations on them.
#pragma once

#include <cstdint>

// Registers a -1 terminated list as plain outputs, each set to output mode and low.
void init_gpioWPi(const int32_t* pins);
// Registers a -1 terminated list as soft-PWM channels (initial 0, range 100).
void init_gpioPwm(const int32_t* pins);
void pin_all_default();
void pwm_all_default();
// Sets one registered output pin to level 0 or 1; anything else is ignored.
void pin_value(int32_t pin, int32_t level);
// Switches one registered soft-PWM pin to the configured duty (1) or off (0).
void pwm_value(int32_t pin, int32_t status);
// Prepares hardware PWM pins 21 and 2: clock divisor 480, range 1000.
void pwm_init_speed();
// Empties both tables (tests only: a process registers once).
void gpio_tables_clear();
