/* Software PWM part of the board GPIO library's API. */
#ifndef RC_PLATFORM_SOFTPWM_H
#define RC_PLATFORM_SOFTPWM_H

#ifdef __cplusplus
extern "C" {
#endif

int softPwmCreate(int pin, int initialValue, int pwmRange);
void softPwmWrite(int pin, int value);

#ifdef __cplusplus
}
#endif

#endif
