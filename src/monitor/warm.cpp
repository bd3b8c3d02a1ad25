// Battery alarm: two voltage bands switch the alarm outputs while no command is driving the machine.
#include "monitor/warm.h"

#include <mutex>

#include "core/globals.h"
#include "core/log.h"
#include "hardware/gpio_common.h"

namespace {
constexpr float kWarningVolts = 10.5f;
constexpr float kCriticalVolts = 9.5f;
constexpr int32_t kLowPin = 16;
constexpr int32_t kHighestPin = 20;
constexpr int32_t kBuzzerPin = 22;
}  // namespace

int alarm_highest(int state) {
    if (state == 1) {
        pin_value(kHighestPin, 1);
        if (enable_buzzer_value) pin_value(kBuzzerPin, 1);
    } else if (state == 0) {
        // Off always silences the buzzer, whatever the permission says now.
        pin_value(kHighestPin, 0);
        pin_value(kBuzzerPin, 0);
    }
    return state;
}

int alarm_low(int state) {
    if (state == 1) {
        pin_value(kLowPin, 1);
    } else if (state == 0) {
        pin_value(kLowPin, 0);
    }
    return state;
}

int alarm_control(float voltage) {
    // Held like a command: an arriving command is never overwritten by an alarm judged idle before it.
    std::lock_guard<std::mutex> guard(gControlLock);
    if (gPwmCount <= 4) return 0;
    if (voltage >= kWarningVolts) {
        alarm_highest(0);
        alarm_low(0);
    } else if (voltage >= kCriticalVolts && voltage <= kWarningVolts) {
        alarm_low(1);
        alarm_highest(0);
        my_zlog_warn("电压警告");
    } else if (voltage < kCriticalVolts) {
        alarm_highest(1);
        alarm_low(1);
        my_zlog_warn("换电警告");
    }
    return 0;
}
