// Fuzz target: one MQTT command payload through the message handler, on a model picked by byte 0.
#include <mosquitto.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "cloud/mqtt.h"
#include "core/globals.h"
#include "hardware/car.h"
#include "hardware/gpio_common.h"
#include "hardware/pao.h"
#include "hardware/ship.h"
#include "hardware/tank.h"
#include "sim_board.h"

namespace {
constexpr void (*kBringUps[])() = {car_Init_0101, car_Init_0102, tank_Init_0201,
                                   tank_Init_0202, ship_Init_0301, ptr_Init_0401};

std::string standins_dir() {
    std::string here = __FILE__;
    return here.substr(0, here.rfind("/tests/fuzz/")) + "/scripts/standins";
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Reboot and refresh commands must only ever reach the recording stand-ins.
    const std::string dir = standins_dir();
    if (access((dir + "/sudo").c_str(), X_OK) != 0) {
        std::fprintf(stderr, "stand-ins not found in %s; refusing to run\n", dir.c_str());
        std::abort();
    }
    setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
    setenv("RC_STANDIN_LOG", "/dev/null", 1);
    // The head prints each duty: keep the fuzzer's output readable (its own stream is kept).
    stdout = std::fopen("/dev/null", "w");
    sim::set_delays(false);
    gStart = time(nullptr) - 100;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    gpio_tables_clear();
    kBringUps[data[0] % 6]();
    std::vector<uint8_t> payload(data + 1, data + size);
    mosquitto_message m{};
    m.topic = const_cast<char*>("app2dev/fuzz");
    m.payload = payload.empty() ? nullptr : payload.data();
    m.payloadlen = static_cast<int>(payload.size());
    m.retain = (data[0] & 0x80) != 0;
    on_message(nullptr, nullptr, &m);
    return 0;
}
