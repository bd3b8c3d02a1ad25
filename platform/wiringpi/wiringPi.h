/* The board GPIO library's API as the controller uses it (pin-first PWM clock and range). */
#ifndef RC_PLATFORM_WIRINGPI_H
#define RC_PLATFORM_WIRINGPI_H

#ifdef __cplusplus
extern "C" {
#endif

#define INPUT 0
#define OUTPUT 1
#define PWM_OUTPUT 2
#define LOW 0
#define HIGH 1

int wiringPiSetup(void);
void pinMode(int pin, int mode);
void digitalWrite(int pin, int value);
int digitalRead(int pin);
void pwmSetClock(int pin, int divisor);
void pwmSetRange(int pin, unsigned int range);
void pwmWrite(int pin, int value);
void delayMicroseconds(unsigned int howLong);

#ifdef __cplusplus
}
#endif

#endif
