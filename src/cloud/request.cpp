// Placeholder configuration request until the cloud link lands: built-in defaults.
#include "cloud/request.h"

int request_date() { return 0; }
