// Bring-up of the two tanks: 0201 drives everything as plain outputs, 0202 adds soft and hardware PWM.
#include "hardware/tank.h"

#include "core/globals.h"
#include "hardware/gpio_common.h"

namespace {
// 0201 has no hardware PWM: pins 2 and 21 are plain outputs like the rest.
constexpr int32_t kTank0201Pins[] = {2, 5, 6, 7, 10, 16, 20, 21, 22, 23, 24, 25, 26, 27, -1};
constexpr int32_t kTank0202Pins[] = {5, 6, 7, 16, 20, 22, 23, 24, 26, -1};
constexpr int32_t kTank0202SoftPwm[] = {27, -1};
}  // namespace

void tank_Init_0201() {
    init_gpioWPi(kTank0201Pins);
    AppExit_pin_pwm = 201;
}

void tank_Init_0202() {
    init_gpioWPi(kTank0202Pins);
    init_gpioPwm(kTank0202SoftPwm);
    // No duty yet: the first command or the first watchdog stop puts the drive to neutral.
    pwm_init_speed();
    AppExit_pin_pwm = 202;
}
