// Placeholder power monitor until the monitoring lands.
#include "monitor/INA226.h"

bool INA226_begin(int, int) { return true; }
bool INA226_configure(int, int) { return true; }
bool INA226_calibrate(int, int, float, float) { return true; }
float INA226_readBusVoltage(int, int) { return 0.0f; }
float INA226_readCurrent(int, int) { return 0.0f; }
