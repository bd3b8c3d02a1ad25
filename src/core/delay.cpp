// Sleep helpers over one nanosleep call each; an interrupted sleep is not resumed.
#include "core/delay.h"

#include <atomic>

namespace {
std::atomic<rc_sleep_fn> g_sleeper{nullptr};

void sleep_for(const timespec& ts) {
    if (rc_sleep_fn s = g_sleeper.load()) {
        s(&ts);
        return;
    }
    nanosleep(&ts, nullptr);
}
}  // namespace

void Delay_Ms(int seconds, int milliseconds) {
    timespec ts{seconds, static_cast<long>(milliseconds) * 1000000L};
    sleep_for(ts);
}

void Delay_us(int microseconds) {
    timespec ts{0, static_cast<long>(microseconds) * 1000L};
    sleep_for(ts);
}

void delay_set_sleeper(rc_sleep_fn sleeper) { g_sleeper.store(sleeper); }
