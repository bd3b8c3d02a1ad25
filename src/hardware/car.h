// Model bring-up or stop routines (car).
#pragma once

void car_Init_0101();
void car_Init_0102();
