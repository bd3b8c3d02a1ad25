// Placeholder battery alarm until the monitoring lands.
#include "monitor/warm.h"

int alarm_control(float) { return 0; }
