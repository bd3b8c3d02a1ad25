// Bring-up routine of the pan-tilt head 0401.
#pragma once

void ptr_Init_0401();
