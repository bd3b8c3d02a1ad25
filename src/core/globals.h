// Process-wide state shared between modules: one line per variable (meaning; writer -> reader).
#pragma once

#include <mosquitto.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>

// Last control command: {type, mode, val} for PWM control, {0, pin, level} for pin control.
struct gvalt_t {
    uint8_t type;
    uint8_t mode;
    uint8_t val;
};

// Active model number (101, 102, 201, 202, 301, 401; 0 before bring-up); bring-up -> watchdog, commands, telemetry.
extern uint16_t AppExit_pin_pwm;
// Watchdog ticks since the last control command; watchdog (+1, 6 after a stop), commands (0) -> alarm.
extern std::atomic<int32_t> gPwmCount;
// Makes a command's handling and a watchdog tick mutually exclusive; commands, watchdog.
extern std::mutex gControlLock;
// The last control command; commands -> motion routines.
extern gvalt_t gvalt;
// Soft-PWM duty fraction 0..1 (duty = trunc(value * 100) of 100); configuration -> pin control.
extern double shot_speed_value;
// Whether the low-battery alarm may sound the buzzer; configuration -> alarm.
extern bool enable_buzzer_value;
// Power monitor bus pins (data, clock); constants -> start-up, telemetry.
extern int32_t sda_pin;
extern int32_t scl_pin;
// Process start time in seconds, to drop early messages; start-up -> commands.
extern time_t gStart;
// Dotted IPv4 address of the board; address reader -> telemetry.
extern char ip_address[16];
// CPU temperature text such as "45.23°C"; temperature reader -> telemetry.
extern char temperature[20];
// Device ID as read (at most 29 characters); ID reader -> model registry.
extern char buffer_device[30];
// Software version as read (at most 29 characters); version reader -> telemetry.
extern char buffer_version[30];
// "app2dev/" + ID, "dev2app/" + ID and the ID; model registry -> MQTT, telemetry, configuration, camera.
extern char TOPIC_middle[23];
extern char TOPIC2_middle[23];
extern char TOPIC3_middle[15];
// Pointers at the three topic texts, set by topic_middle_value.
extern char* TOPIC;
extern char* TOPIC2;
extern char* TOPIC3;
// The one MQTT client of the process; MQTT thread -> telemetry.
extern struct mosquitto* mosq;
// Plain output pins of the active model and their count; bring-up -> pin tables.
extern int32_t gpioWPi[40];
extern int32_t gpioCount;
// Soft-PWM pins of the active model and their count; bring-up -> pin tables.
extern int32_t gpioPwm[30];
extern int32_t gpio_softpwmCount;
