// Bring-up of the pan-tilt head 0401: plain and soft-PWM outputs, then both servos to the start angle.
#include "hardware/pao.h"

#include "core/globals.h"
#include "hardware/gpio_common.h"
#include "motion/gpio_pwm_ptz.h"

namespace {
constexpr int32_t kPtzPins[] = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, -1};
constexpr int32_t kPtzSoftPwm[] = {27, -1};
}  // namespace

void ptr_Init_0401() {
    init_gpioWPi(kPtzPins);
    init_gpioPwm(kPtzSoftPwm);
    pwm_PTZ_hz();
    PTZ_pwm_init();
    AppExit_pin_pwm = 401;
}
