// Worker thread bodies and their start and join helpers.
#include "core/thread_main.h"

#include <sys/prctl.h>

#include <ctime>
#include <mutex>

#include "camera/opensh.h"
#include "cloud/mqtt.h"
#include "core/delay.h"
#include "core/globals.h"
#include "core/ip.h"
#include "core/log.h"
#include "core/notify.h"
#include "hardware/device_exit.h"

namespace {
pthread_t thread[4];
rc_thread_create_fn g_create = pthread_create;

struct StopRoutine {
    uint16_t model;
    void (*stop)();
};
// Tested in this order, as the model numbers are assigned.
constexpr StopRoutine kStopRoutines[] = {
    {101, car_exit_0101}, {102, car_exit_0102}, {201, tank_exit_0201},
    {202, tank_exit_0202}, {301, ship_exit_0301}, {401, ptz_exit_0401},
};

// Pacing of MQTT passes that end at once: 1 s doubling to 10 s.
constexpr int kFirstPaceSeconds = 1;
constexpr int kMaxPaceSeconds = 10;
// A network loop that ran this long had a connection worth a fresh, unpaced attempt.
constexpr time_t kLastingLoopSeconds = 10;

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

void pace(int& seconds) {
    Delay_Ms(seconds, 0);
    seconds = seconds * 2 > kMaxPaceSeconds ? kMaxPaceSeconds : seconds * 2;
}

long long monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
}

constexpr long long kTickUs = 100000;
// The kernel's default 50 us slack, added to every tick, would push the fifth tick past 500 ms.
constexpr unsigned long kWatchdogSlackNs = 1000;
}  // namespace

void thread_set_creator(rc_thread_create_fn creator) { g_create = creator ? creator : pthread_create; }

int thread_start(rc_thread_body watchdog, rc_thread_body telemetry, rc_thread_body camera,
                 rc_thread_body mqtt) {
    const rc_thread_body bodies[4] = {watchdog, telemetry, camera, mqtt};
    for (int i = 0; i < 4; ++i) {
        if (g_create(&thread[i], nullptr, bodies[i], nullptr) != 0) {
            my_zlog_error("Failed to create thread %d", i);
            return i + 1;
        }
    }
    return 0;
}

void thread_end() {
    for (pthread_t& t : thread) pthread_join(t, nullptr);
}

bool run_stop_routine() {
    for (const StopRoutine& r : kStopRoutines) {
        if (r.model == AppExit_pin_pwm) {
            r.stop();
            return true;
        }
    }
    return false;
}

void watchdog_tick() {
    // A command handled meanwhile waits, so it is never undone by this stop.
    std::lock_guard<std::mutex> guard(gControlLock);
    if (++gPwmCount <= 4) return;
    run_stop_routine();
    gPwmCount = 6;
}

void* AppExit(void*) {
    name_this_thread("watchdog");
    // A hung watchdog stops the keep-alive, so the service manager restarts us into the stop state.
    constexpr int kTicksPerKeepAlive = 10;
    prctl(PR_SET_TIMERSLACK, kWatchdogSlackNs, 0, 0, 0);
    // Ticks on a fixed 100 ms grid: sleeping 100 ms after each tick's work would let the period
    // creep, and with it the stop past 500 ms after the last command.
    long long next = monotonic_us() + kTickUs;
    for (int tick = 1;; ++tick) {
        const long long wait = next - monotonic_us();
        Delay_us(static_cast<int>(wait > 0 ? wait : 0));
        watchdog_tick();
        next += kTickUs;
        // Far behind (a suspended board): start a fresh grid rather than firing a burst of ticks.
        if (next < monotonic_us()) next = monotonic_us() + kTickUs;
        if (tick % kTicksPerKeepAlive == 0) service_notify("WATCHDOG=1");
    }
    return nullptr;
}

void* Mqttbeat(void*) {
    name_this_thread("telemetry");
    my_zlog_info("Mqttbeat start");
    Delay_Ms(15, 0);
    for (;;) {
        ipaddr();
        Delay_Ms(3, 0);
        mqtt_wirte();
    }
    return nullptr;
}

void* opensh(void*) {
    name_this_thread("camera");
    Delay_Ms(5, 0);
    my_zlog_info("open cam");
    opencamsh();
    return nullptr;
}

void* Mqtt_onnect(void*) {
    name_this_thread("mqtt");
    Delay_Ms(5, 0);
    int pause = kFirstPaceSeconds;
    // Without a client nothing below can work: retry the creation, paced.
    while (mqtt_init() != 0) pace(pause);
    mqtt_create(mosq);
    pause = kFirstPaceSeconds;
    for (;;) {
        mqtt_create(mosq);
        const long long started = monotonic_us();
        mqtt_cycle(mosq);
        // A refused login or an unreachable broker ends the loop at once; never hammer the broker.
        if (monotonic_us() - started >= kLastingLoopSeconds * 1000000LL) {
            pause = kFirstPaceSeconds;
        } else {
            pace(pause);
        }
    }
    return nullptr;
}
