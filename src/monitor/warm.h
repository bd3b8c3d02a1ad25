// Low-battery alarm outputs.
#pragma once

// Judges the bus voltage while the machine is idle and drives the alarm pins; always 0.
int alarm_control(float voltage);
// Critical alarm on pin 20 and, when allowed, the buzzer on pin 22: 1 on, 0 off; returns state.
int alarm_highest(int state);
// Warning alarm on pin 16: 1 on, 0 off; returns state.
int alarm_low(int state);
