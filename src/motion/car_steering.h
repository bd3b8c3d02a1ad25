// Steering angle ladders of the two cars, whose servos are built alike: val band to degrees.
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
