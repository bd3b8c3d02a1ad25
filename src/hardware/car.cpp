// Bring-up of the two cars: pin registration, hardware PWM set-up and the drive's neutral state.
#include "hardware/car.h"

#include "core/globals.h"
#include "hardware/gpio_common.h"
#include "motion/gpio_pwm_car0102.h"
#include "motion/gpio_pwm_carship.h"

namespace {
// Both cars register the same plain outputs; pins 21 and 2 stay hardware PWM.
constexpr int32_t kCarPins[] = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27, -1};
}  // namespace

void car_Init_0101() {
    init_gpioWPi(kCarPins);
    pwm_init_speed();
    middle_pwm();
    // Last, once the outputs are ready: the number selects the stop and motion routines.
    AppExit_pin_pwm = 101;
}

void car_Init_0102() {
    init_gpioWPi(kCarPins);
    pwm_init_speed();
    car0102_speed_stop();
    AppExit_pin_pwm = 102;
}
