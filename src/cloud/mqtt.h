// MQTT link: connection, command messages and the telemetry report.
#pragma once

#include <cJSON.h>
#include <mosquitto.h>

int mqtt_init();
void mqtt_create(struct mosquitto* client);
void on_connect(struct mosquitto* client, void* userdata, int code);
void on_message(struct mosquitto* client, void* userdata, const struct mosquitto_message* message);
void mqtt_cycle(struct mosquitto* client);
void mqtt_clean(struct mosquitto* client);
void mqtt_wirte();

int download_message(cJSON* root);
int device_message(cJSON* root);
void message_3(cJSON* pwm_ctrl);
void message_4(cJSON* pin_setctrl);
