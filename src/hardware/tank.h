// Model bring-up or stop routines (tank).
#pragma once

void tank_Init_0201();
void tank_Init_0202();
