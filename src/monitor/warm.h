// Low-battery alarm outputs.
#pragma once

int alarm_control(float voltage);
int alarm_highest(int state);
int alarm_low(int state);
