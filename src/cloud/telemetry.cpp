// Status report: monitor readings, temperature and version, published on both report topics.
#include <cstdio>
#include <cstring>

#include "cloud/mqtt.h"
#include "core/fileopen.h"
#include "core/globals.h"
#include "core/log.h"
#include "hardware/judg.h"
#include "monitor/INA226.h"
#include "monitor/heat.h"
#include "monitor/warm.h"

// Builds and sends one status report per call of mqtt_wirte. It reads voltage and current, runs
// the battery alarm and refreshes the version, temperature and topic globals; telemetry_report
// then formats them as JSON, and the same text goes to TOPIC2 and TOPIC3. The formatter reads
// globals directly, so the refreshing calls must come first.
int32_t message = 0;
const char* glat = nullptr;
const char* glon = nullptr;

namespace {
// A null text leaves its key out of the report; an empty one is sent as an empty value.
void add_text(cJSON* object, const char* key, const char* text) {
    if (text) cJSON_AddStringToObject(object, key, text);
}

// The tracked models never feed the battery alarm.
bool feeds_alarm(uint16_t model) { return model < 200 || model > 299; }

void publish(const char* topic, const char* text) {
    // Sent without the terminating zero, at QoS 0 and not retained.
    mosquitto_publish(mosq, nullptr, topic, static_cast<int>(std::strlen(text)), text, 0, false);
}
}  // namespace

char* telemetry_report(float volts, float amps, const char* version) {
    char volts_text[32];
    char amps_text[32];
    // Readings travel as JSON strings with two decimals: 12.346 becomes "12.35".
    std::snprintf(volts_text, sizeof volts_text, "%.2f", static_cast<double>(volts));
    std::snprintf(amps_text, sizeof amps_text, "%.2f", static_cast<double>(amps));
    cJSON* root = cJSON_CreateObject();
    cJSON* body = cJSON_CreateObject();
    cJSON* head = cJSON_CreateObject();
    add_text(body, "ip", ip_address);
    add_text(body, "ID", TOPIC);
    add_text(body, "V:", volts_text);
    add_text(body, "I:", amps_text);
    add_text(body, "Tem:", temperature);
    add_text(body, "N", glat);
    add_text(body, "E", glon);
    add_text(body, "version", version);
    cJSON_AddNumberToObject(head, "message_type", message);
    // root takes ownership of body and head, so deleting root frees all three.
    cJSON_AddItemToObject(root, "body", body);
    cJSON_AddItemToObject(root, "head", head);
    char* text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    return text;
}

void mqtt_wirte() {
    float volts = INA226_readBusVoltage(sda_pin, scl_pin);
    float amps = INA226_readCurrent(sda_pin, scl_pin);
    if (feeds_alarm(AppExit_pin_pwm)) alarm_control(volts);
    const char* version = program_version();
    heat_tem();
    // Must be set before telemetry_report copies it into the head.
    message = 1;
    topic_middle_value();
    char* text = telemetry_report(volts, amps, version);
    if (!text) return;
    my_zlog_debug("%s", text);
    publish(TOPIC2, text);
    publish(TOPIC3, text);
    cJSON_free(text);
}
