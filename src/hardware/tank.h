// Bring-up routines of tanks 0201 and 0202.
#pragma once

void tank_Init_0201();
void tank_Init_0202();
