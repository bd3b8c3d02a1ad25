// Placeholder MQTT link until the cloud link lands: no client, one idle pass per second.
#include "cloud/mqtt.h"

#include "core/delay.h"

int mqtt_init() { return -1; }
void mqtt_create(struct mosquitto*) {}
void mqtt_cycle(struct mosquitto*) { Delay_Ms(1, 0); }
void mqtt_wirte() {}
