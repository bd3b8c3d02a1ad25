// Placeholder camera launcher until the camera module lands.
#include "camera/opensh.h"

int opencamsh() { return 0; }
void refresh_cam() {}
