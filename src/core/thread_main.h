// The four worker threads: command watchdog, telemetry, camera and MQTT.
#pragma once

#include <pthread.h>

using rc_thread_body = void* (*)(void*);

// Creates the four threads in order; 0, or index + 1 of the first that failed.
int thread_start(rc_thread_body watchdog, rc_thread_body telemetry, rc_thread_body camera,
                 rc_thread_body mqtt);
void thread_end();

void* AppExit(void* unused);
void* Mqttbeat(void* unused);
void* opensh(void* unused);
void* Mqtt_onnect(void* unused);

// One watchdog tick after its 100 ms sleep: count, and stop the machine once idle.
void watchdog_tick();
// The active model's stop routine, chosen by AppExit_pin_pwm; false when the model has none.
bool run_stop_routine();

// Test seam: replaces pthread_create in thread_start (null restores it). Production never sets it.
using rc_thread_create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
void thread_set_creator(rc_thread_create_fn creator);
