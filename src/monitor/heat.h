// CPU temperature reader.
#pragma once

// Last CPU temperature in degrees Celsius; temperature reader -> itself (the report reads `temperature`).
extern float temp_str;

// Refreshes `temperature` from the thermal interface: 0 when the file opens, 1 when it does not.
int heat_tem();
