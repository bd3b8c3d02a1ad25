// Fuzz target: the controller.conf reader on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ControllerSettings settings;
    size_t warnings = 0;
    settings_parse(std::string(reinterpret_cast<const char*>(data), size), settings,
                   [&](const std::string& w) { warnings += w.size(); });
    // This must hold for every input, the empty one included, so both the default port of
    // ControllerSettings and any port taken from the text must lie in 1..65535.
    if (settings.broker_port < 1 || settings.broker_port > 65535) __builtin_trap();
    return 0;
}
