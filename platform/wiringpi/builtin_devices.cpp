// Devices present on the simulated board by default: the INA226 power monitor on pins 0 and 1.
#include <mutex>

#include "ina226_sim.h"
#include "sim_board.h"

namespace sim {

namespace {
std::mutex g_builtin_lock;
std::shared_ptr<Ina226Model> g_builtin;
}  // namespace

void attach_builtin_devices() {
    // A fresh chip on every set-up, as after power-on: default configuration, no calibration.
    auto chip = std::make_shared<Ina226Model>();
    {
        std::lock_guard<std::mutex> g(g_builtin_lock);
        g_builtin = chip;
    }
    attach_device(chip);
}

std::shared_ptr<Ina226Model> builtin_ina226() {
    std::lock_guard<std::mutex> g(g_builtin_lock);
    return g_builtin;
}

}  // namespace sim
