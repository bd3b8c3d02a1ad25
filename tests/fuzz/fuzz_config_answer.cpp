// Fuzz target: the configuration service's answer through the answer parser.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "cloud/request.h"
#include "core/globals.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Each unparsable answer is echoed to the error stream; libFuzzer keeps its own copy of it.
    stderr = std::fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    int code = analysis_request_json(text.c_str());
    if (code != 0 && code != 1 && code != 2 && code != 3 && code != 6) __builtin_trap();
    // Out-of-range fractions are never taken.
    if (shot_speed_value < 0.0 || shot_speed_value > 1.0) __builtin_trap();
    return 0;
}
