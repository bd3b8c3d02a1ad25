// Devices present on the simulated board by default; none until the power monitor model exists.
#include "sim_board.h"

namespace sim {

void attach_builtin_devices() {}

}  // namespace sim
