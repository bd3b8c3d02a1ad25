// Configuration request: posts the device ID and applies the settings of the answer.
#pragma once

#include <cstdint>

// "http://" + config_host + "/api/v1/device/config"; refreshed from the settings by request_date.
extern const char* post;
// Settings of the answer that nothing else reads: stored and logged only.
extern int32_t errCodeValue;
extern char* errMsgptr;
extern char* force_versionptr;
extern double warn_voltage_value;
extern double err_voltage_value;

// 1 when no HTTP client can be made, otherwise 0 whatever the service answered.
int request_date();
// The request body {"device_id": ID}; the caller releases it with cJSON_free.
char* wirte_json();
// 0 applied, 1 not JSON, 2 no "data", 3 no "errCode", 6 rejected by a non-zero "errCode".
int analysis_request_json(const char* text);
