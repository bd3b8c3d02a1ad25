// Placeholder temperature reader until the monitoring lands.
#include "monitor/heat.h"

int heat_tem() { return 0; }
