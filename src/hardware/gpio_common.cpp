// Pin tables: registration, idle levels and single-pin control limited to registered pins.
#include "hardware/gpio_common.h"

#include <softPwm.h>
#include <wiringPi.h>

#include "core/globals.h"
#include "core/log.h"

namespace {
// Keeps two pin tables, plain outputs and soft-PWM channels, which bring-up fills from lists and
// which the other functions then work on. The idle functions reset every registered entry, while
// pin_value and pwm_value ignore a pin that is not in their table. Tables and counts are shared
// globals, and no lock is taken here.
constexpr int kSoftPwmRange = 100;

// Copies a -1 terminated list into a table, never past its capacity; returns the count.
int32_t register_list(const int32_t* pins, int32_t* table, int32_t capacity) {
    // The list must end in -1, as nothing else stops the count.
    int32_t n = 0;
    while (pins[n] != -1) ++n;
    if (n > capacity) {
        my_zlog_error("pin list of %d pins does not fit a table of %d; extra pins ignored", n, capacity);
        n = capacity;
    }
    for (int32_t i = 0; i < n; ++i) table[i] = pins[i];
    return n;
}

bool registered(const int32_t* table, int32_t count, int32_t pin) {
    for (int32_t i = 0; i < count; ++i)
        if (table[i] == pin) return true;
    return false;
}
}  // namespace

void init_gpioWPi(const int32_t* pins) {
    // A second registration replaces the earlier list; it does not append to it.
    gpioCount = register_list(pins, gpioWPi, sizeof gpioWPi / sizeof gpioWPi[0]);
    for (int32_t i = 0; i < gpioCount; ++i) {
        pinMode(gpioWPi[i], OUTPUT);
        digitalWrite(gpioWPi[i], LOW);
    }
}

void init_gpioPwm(const int32_t* pins) {
    gpio_softpwmCount = register_list(pins, gpioPwm, sizeof gpioPwm / sizeof gpioPwm[0]);
    for (int32_t i = 0; i < gpio_softpwmCount; ++i) softPwmCreate(gpioPwm[i], 0, kSoftPwmRange);
}

void pin_all_default() {
    for (int32_t i = 0; i < gpioCount; ++i) digitalWrite(gpioWPi[i], LOW);
}

void pwm_all_default() {
    for (int32_t i = 0; i < gpio_softpwmCount; ++i) softPwmWrite(gpioPwm[i], 0);
}

void pin_value(int32_t pin, int32_t level) {
    if (!registered(gpioWPi, gpioCount, pin)) return;
    if (level != 0 && level != 1) return;
    digitalWrite(pin, level);
    my_zlog_debug("pin:%d,%d", pin, level);
}

void pwm_value(int32_t pin, int32_t status) {
    if (!registered(gpioPwm, gpio_softpwmCount, pin)) return;
    // shot_speed_value acts as a fraction of full duty: 0.5 gives 50 on the range of 100.
    const int duty = static_cast<int>(shot_speed_value * 100);
    if (status == 1) {
        softPwmWrite(pin, duty);
    } else if (status == 0) {
        softPwmWrite(pin, 0);
    } else {
        return;
    }
    my_zlog_debug("pin:%d,%d", pin, duty);
}

void pwm_init_speed() {
    pinMode(21, PWM_OUTPUT);
    pinMode(2, PWM_OUTPUT);
    pwmSetClock(21, 480);
    pwmSetRange(21, 1000);
    pwmSetClock(2, 480);
    pwmSetRange(2, 1000);
}

void gpio_tables_clear() {
    // Only the counts drop to zero; old entries stay in the arrays but no loop reaches them, and
    // the pins keep their levels.
    gpioCount = 0;
    gpio_softpwmCount = 0;
}
