// Bring-up routines of cars 0101 and 0102.
#pragma once

void car_Init_0101();
void car_Init_0102();
