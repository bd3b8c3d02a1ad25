// Configuration request: posts the device ID to the configuration service and applies its answer.
#include "cloud/request.h"

#include <cJSON.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/globals.h"
#include "core/log.h"
#include "core/settings.h"
#include "hardware/judg.h"

namespace {
// Fetches the device's configuration once per call of request_date. The body from wirte_json is
// posted with libcurl, WriteMemoryCallback collects the answer in a ResponseBuffer, and
// analysis_request_json checks it before apply_settings writes the globals. A failed transfer or a
// rejected answer leaves the earlier settings in force; only errCodeValue may change.
constexpr const char* kConfigPath = "/api/v1/device/config";
// Start-up must go on when the service is slow or silent.
constexpr long kConnectTimeoutSeconds = 10;
// Includes the connecting time, so the two limits do not add up: the transfer ends after 30
// seconds, not 40.
constexpr long kRequestTimeoutSeconds = 30;
// A real answer is a few hundred bytes; anything this big is not one.
constexpr size_t kMaxAnswerBytes = 1024 * 1024;

// Must stay defined before post, which takes a pointer to its characters during the same start-up
// initialisation.
std::string g_url = std::string("http://") + ControllerSettings{}.config_host + kConfigPath;

// text is a heap block that realloc may move; length leaves out the terminating zero.
struct ResponseBuffer {
    char* text;
    size_t length;
};

// libcurl calls this once per received piece. Returning less than n makes it abort the transfer,
// so request_date takes its failure branch and a partial answer is not parsed.
size_t WriteMemoryCallback(void* data, size_t size, size_t count, void* userp) {
    auto* buffer = static_cast<ResponseBuffer*>(userp);
    const size_t n = size * count;
    // With 1,000,000 bytes stored, a piece of 48,576 exactly reaches the limit and is kept; one
    // byte more is refused.
    if (buffer->length + n > kMaxAnswerBytes) {
        my_zlog_warn("configuration answer larger than %zu bytes; ignored", kMaxAnswerBytes);
        return 0;
    }
    // Kept apart from buffer->text: if realloc fails, the old block is still valid and
    // request_date frees it.
    char* grown = static_cast<char*>(std::realloc(buffer->text, buffer->length + n + 1));
    if (!grown) {
        std::printf("not enough memory (realloc returned NULL)\n");
        return 0;
    }
    buffer->text = grown;
    std::memcpy(buffer->text + buffer->length, data, n);
    buffer->length += n;
    buffer->text[buffer->length] = '\0';
    return n;
}

// Replaces an earlier copy, so repeated answers never leak.
void store_copy(char*& slot, const char* text) {
    std::free(slot);
    slot = strdup(text);
}

cJSON* member(const cJSON* object, const char* name) {
    return cJSON_IsObject(object) ? cJSON_GetObjectItem(object, name) : nullptr;
}

// Each key is optional and checked for its type; a missing or mistyped one keeps the earlier
// value. If data is not an object nothing changes, yet the answer still counts as applied.
void apply_settings(const cJSON* data) {
    cJSON* enable_buzzer = member(data, "enable_buzzer");
    cJSON* force_version = member(data, "force_version");
    cJSON* warn_voltage = member(data, "warn_voltage");
    cJSON* err_voltage = member(data, "err_voltage");
    cJSON* shot_speed = member(data, "shot_speed");
    if (cJSON_IsBool(enable_buzzer)) {
        enable_buzzer_value = cJSON_IsTrue(enable_buzzer);
        my_zlog_debug("enable_buzzer: %s", enable_buzzer_value ? "true" : "false");
    }
    if (cJSON_IsString(force_version)) {
        store_copy(force_versionptr, force_version->valuestring);
        my_zlog_debug("force_versionptr: %s", force_versionptr);
    }
    if (cJSON_IsNumber(warn_voltage)) {
        warn_voltage_value = warn_voltage->valuedouble;
        my_zlog_debug("warn_voltage_value: %.2f", warn_voltage_value);
    }
    if (cJSON_IsNumber(err_voltage)) {
        err_voltage_value = err_voltage->valuedouble;
        my_zlog_debug("err_voltage_value: %.2f", err_voltage_value);
    }
    if (cJSON_IsNumber(shot_speed)) {
        double v = shot_speed->valuedouble;
        // The value is used as a duty fraction: 1.0 is taken, 70 is ignored, and the log line then
        // shows the value kept.
        if (v >= 0.0 && v <= 1.0) shot_speed_value = v;
        my_zlog_debug("shot_speed_value: %.2f", shot_speed_value);
    }
}
}  // namespace

// Points into g_url, so it must be set again after each assignment to that string.
const char* post = g_url.c_str();
int32_t errCodeValue = 0;
char* errMsgptr = nullptr;
char* force_versionptr = nullptr;
double warn_voltage_value = 0.0;
double err_voltage_value = 0.0;

char* wirte_json() {
    cJSON* object = cJSON_CreateObject();
    topic_middle_value();
    cJSON_AddStringToObject(object, "device_id", TOPIC3 ? TOPIC3 : "");
    char* text = cJSON_PrintUnformatted(object);
    if (text) my_zlog_debug("%s", text);
    // The printed text is a separate allocation and outlives the object.
    cJSON_Delete(object);
    return text;
}

int analysis_request_json(const char* text) {
    const char* error_at = nullptr;
    // A null text is parsed as an empty one, which fails and returns 1.
    cJSON* root = cJSON_ParseWithOpts(text ? text : "", &error_at, false);
    if (!root) {
        std::fprintf(stderr, "Error before: [%s]\n", error_at ? error_at : "");
        return 1;
    }
    int code = 0;
    cJSON* data = member(root, "data");
    cJSON* err_code = member(root, "errCode");
    cJSON* err_msg = member(root, "errMsg");
    if (!data) {
        my_zlog_warn("date数据段为空");
        code = 2;
    } else if (!err_code) {
        my_zlog_warn("errCode数据段为空");
        code = 3;
    } else {
        if (!err_msg) my_zlog_warn("errMsg数据段为空");
        if (cJSON_IsNumber(err_code)) errCodeValue = err_code->valueint;
        // An errCode of 5 is stored and returns 6 before the message or any setting is taken. An
        // errCode that is not a number does not reject the answer.
        if (cJSON_IsNumber(err_code) && errCodeValue != 0) {
            code = 6;
        } else {
            if (cJSON_IsString(err_msg)) store_copy(errMsgptr, err_msg->valuestring);
            apply_settings(data);
        }
    }
    cJSON_Delete(root);
    return code;
}

int request_date() {
    curl_global_init(CURL_GLOBAL_ALL);
    CURL* curl = curl_easy_init();
    if (!curl) {
        curl_global_cleanup();
        return 1;
    }
    g_url = "http://" + gSettings.config_host + kConfigPath;
    post = g_url.c_str();
    // Starts as one zero byte, so an answer without a body is still a valid empty string.
    ResponseBuffer response{static_cast<char*>(std::calloc(1, 1)), 0};
    char* body = wirte_json();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, post);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so body must live until the transfer is over; the header
    // list likewise.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body ? body : "");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kRequestTimeoutSeconds);
    CURLcode result = curl_easy_perform(curl);
    // An HTTP error status also counts as CURLE_OK here; its body goes to the analysis, which
    // refuses it if it is not JSON.
    if (result != CURLE_OK) {
        std::fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(result));
    } else {
        const char* answer = response.text ? response.text : "";
        my_zlog_debug("%s", answer);
        analysis_request_json(answer);
    }
    cJSON_free(body);
    std::free(response.text);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    curl_global_cleanup();
    return 0;
}
