// Bring-up routine of ship 0301.
#pragma once

void ship_Init_0301();
