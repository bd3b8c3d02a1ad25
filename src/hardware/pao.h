// Model bring-up or stop routines (pao).
#pragma once

void ptr_Init_0401();
