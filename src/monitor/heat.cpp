// CPU temperature from the Linux thermal interface, kept as report text in `temperature`.
#include "monitor/heat.h"

#include <cstdio>
#include <cstdlib>

#include "core/globals.h"
#include "core/log.h"
#include "core/paths.h"

float temp_str = 0.0f;

int heat_tem() {
    FILE* source = std::fopen(rooted(kThermalFile).c_str(), "r");
    if (!source) {
        std::perror("无法打开温度文件");
        return 1;
    }
    char line[20];
    if (!std::fgets(line, sizeof line, source)) {
        std::fclose(source);
        return 0;
    }
    // Thousandths of a degree; text that is no number reads as 0.
    const float celsius = static_cast<float>(std::strtod(line, nullptr)) / 1000.0f;
    char text[sizeof temperature];
    const int length = std::snprintf(text, sizeof text, "%.2f°C", celsius);
    if (length < 0 || length >= static_cast<int>(sizeof text)) {
        // A cut text would end inside the degree sign; keep the last good one.
        my_zlog_warn("CPU temperature %.2f does not fit the %zu-byte text", celsius, sizeof text);
        std::fclose(source);
        return 0;
    }
    temp_str = celsius;
    std::snprintf(temperature, sizeof temperature, "%s", text);
    my_zlog_debug("CPU 温度: %.2f°C", temp_str);
    std::fclose(source);
    return 0;
}
