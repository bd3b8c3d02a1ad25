// Bring-up of ship 0301: direction pins as plain outputs, the common speed on hardware PWM.
#include "hardware/ship.h"

#include "core/globals.h"
#include "hardware/gpio_common.h"

namespace {
constexpr int32_t kShipPins[] = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27, -1};
}  // namespace

void ship_Init_0301() {
    init_gpioWPi(kShipPins);
    // No duty yet: the first command or the first watchdog stop writes one.
    pwm_init_speed();
    AppExit_pin_pwm = 301;
}
