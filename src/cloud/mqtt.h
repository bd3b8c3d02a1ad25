// MQTT link: connection, command messages and the telemetry report.
#pragma once

#include <cJSON.h>
#include <mosquitto.h>

#include <cstdint>

// Result of the latest connection attempt made by mqtt_create.
extern int rc;

int mqtt_init();
void mqtt_create(struct mosquitto* client);
void on_connect(struct mosquitto* client, void* userdata, int code);
void on_message(struct mosquitto* client, void* userdata, const struct mosquitto_message* message);
void mqtt_cycle(struct mosquitto* client);
void mqtt_clean(struct mosquitto* client);

int download_message(cJSON* root);
int device_message(cJSON* root);
// Both return false when the section is not an object with every member they read (nothing moved).
bool message_3(cJSON* pwm_ctrl);
bool message_4(cJSON* pin_setctrl);

// Telemetry: "message_type" of the report, and the position texts that nothing sets yet.
extern int32_t message;
extern const char* glat;
extern const char* glon;

// Reads the monitor, feeds the battery alarm and publishes one report on TOPIC2 and TOPIC3.
void mqtt_wirte();
// The unformatted report text for these readings and the current globals; release with cJSON_free.
char* telemetry_report(float volts, float amps, const char* version);
