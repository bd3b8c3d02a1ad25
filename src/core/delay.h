// The two sleep helpers that all timing in the controller uses.
#pragma once

#include <ctime>

void Delay_Ms(int seconds, int milliseconds);
void Delay_us(int microseconds);

// Test seam: replaces nanosleep for both helpers (null restores it). Production never sets it.
using rc_sleep_fn = void (*)(const struct timespec* duration);
void delay_set_sleeper(rc_sleep_fn sleeper);
