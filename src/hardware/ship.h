// Model bring-up or stop routines (ship).
#pragma once

void ship_Init_0301();
