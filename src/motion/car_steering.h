// Steering of the two cars, whose servos are built alike: val band to degrees, degrees to duty.
#pragma once

#include "motion/ladder.h"

// Left and right are not mirror images around 90 degrees; above 120 the servo is not moved.
inline constexpr Band kCarLeftAngle[] = {
    {44, 90},  {51, 110}, {57, 120},  {63, 130},  {69, 130},  {75, 140},
    {81, 145}, {93, 150}, {100, 160}, {107, 170}, {120, 180},
};
inline constexpr Band kCarRightAngle[] = {
    {44, 90}, {51, 70}, {57, 66},  {63, 62},  {69, 55},  {75, 45},
    {81, 40}, {93, 30}, {100, 20}, {107, 10}, {120, 0},
};

// Servo duty of a steering angle: 0 to 180 degrees onto 0.5 to 2.5 ms of a 20 ms period of `counts`.
// The pulse is computed in double, rounded to float, then divided and scaled in float: the servos'
// known duty values (for example 18 degrees: 35 of 1000) depend on exactly these roundings.
inline int car_servo_duty(int angle, float counts) {
    if (angle < 0) angle = 0;
    if (angle > 180) angle = 180;
    const float pulse_ms = static_cast<float>(angle * (1.0 / 90) + 0.5);
    const float duty = pulse_ms / 20.0f * counts;
    return static_cast<int>(duty);
}
