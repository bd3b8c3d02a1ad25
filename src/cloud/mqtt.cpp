// MQTT client of the process and the handling of the command messages it receives.
#include "cloud/mqtt.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "camera/opensh.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/settings.h"
#include "hardware/gpio_common.h"
#include "hardware/judg.h"
#include "motion/gpio_pwm_car0102.h"
#include "motion/gpio_pwm_carship.h"
#include "motion/gpio_pwm_ptz.h"
#include "motion/gpio_pwm_tank0202.h"

// Turns broker messages into board actions. mqtt_init creates the client and stores it in mosq,
// mqtt_create registers the callbacks and connects, and mqtt_cycle then blocks in the network loop
// that calls on_connect and on_message. Each accepted payload is parsed once and goes first to
// download_message, which only logs, then to device_message, which picks an action by
// message_type. PWM and pin commands are written to gvalt under gControlLock.
int rc = 0;

namespace {
// Type of the last command that passed the section checks; the initial value matches no case in
// device_message.
int32_t gmessage_type = 10086;
// Scratch bytes of the command being handled, written only with gControlLock held.
uint8_t typeTemp = 0;
uint8_t modeTemp = 0;
uint8_t valTemp = 0;
uint8_t pinTemp = 0;

constexpr int kKeepAliveSeconds = 60;
// Messages this soon after start, or retained ones, are stale: a drive must not fire from them.
constexpr time_t kStaleSeconds = 4;
// Outside text echoed into the log is cut to this length.
constexpr size_t kEchoLimit = 64;

// One row per model; a new model needs a row in the table before message_3 can move it.
struct MotionRoutine {
    uint16_t model;
    void (*drive)(gvalt_t* record);
};
// Model 201 has no motion routine: its commands only fill the record.
constexpr MotionRoutine kMotionRoutines[] = {
    {101, speed_change},    {102, car0102_speed_change}, {202, tank0202_change},
    {301, ship_speed_change}, {401, PTZ_pwm_change},
};

// Sender-controlled text for one log line: bounded, with control characters shown as '.'.
std::string echo(const char* text) {
    std::string out;
    for (size_t i = 0; text[i] != '\0' && i < kEchoLimit; ++i) {
        // The unsigned view matters: as negative chars, UTF-8 bytes from 0x80 up would compare
        // below 0x20 and turn into dots.
        unsigned char c = static_cast<unsigned char>(text[i]);
        out += (c < 0x20 || c == 0x7f) ? '.' : static_cast<char>(c);
    }
    if (std::strlen(text) > kEchoLimit) out += "...";
    return out;
}

// A null or non-object parent also gives null, so lookups can be nested: a missing "head" simply
// makes "message_type" null.
cJSON* member(const cJSON* object, const char* name) {
    return cJSON_IsObject(object) ? cJSON_GetObjectItem(object, name) : nullptr;
}

bool both_strings(const cJSON* a, const cJSON* b) { return cJSON_IsString(a) && cJSON_IsString(b); }

// Low 8 bits of the library's integer view: -1 gives 255, 300 gives 44.
uint8_t low_byte(const cJSON* item) { return static_cast<uint8_t>(item->valueint); }

// The caller holds gControlLock, because the routine receives the shared record itself. A model
// without a row, such as 0 before bring-up, moves nothing.
void drive_active_model() {
    for (const MotionRoutine& r : kMotionRoutines) {
        if (r.model == AppExit_pin_pwm) {
            r.drive(&gvalt);
            return;
        }
    }
}

// The broker sends with Nagle's algorithm: once our own reports put this socket into delayed
// acknowledgements, the broker holds the next command until the acknowledgement, up to 40 ms.
void acknowledge_at_once(struct mosquitto* client) {
    const int fd = mosquitto_socket(client);
    const int one = 1;
    // The kernel can leave quick acknowledgement mode again by itself, so the option is set anew
    // for each message.
    if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

void reboot_board() {
    int status = std::system("sudo reboot");
    // Non-zero covers both a shell that could not be started (-1) and a command that failed.
    if (status != 0) {
        my_zlog_error("sudo reboot failed (status %d)", status);
        return;
    }
    my_zlog_debug("重启成功");
}
}  // namespace

int mqtt_init() {
    mosquitto_lib_init();
    // A null id makes the library generate one, which it allows only with a clean session.
    struct mosquitto* client = mosquitto_new(nullptr, true, nullptr);
    if (!client) {
        my_zlog_fatal("Failed to create Mosquitto client");
        return -1;
    }
    // Has to precede the connection, since the version is sent in the CONNECT packet.
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // The telemetry thread publishes while the MQTT thread runs the loop.
    mosquitto_threaded_set(client, true);
    mosq = client;
    return 0;
}

void mqtt_create(struct mosquitto* client) {
    if (!client) return;
    mosquitto_reconnect_delay_set(client, 2, 10, true);
    mosquitto_connect_callback_set(client, on_connect);
    mosquitto_message_callback_set(client, on_message);
    const std::string& user = gSettings.broker_user;
    const std::string& password = gSettings.broker_password;
    // One credential alone is still passed on, with null for the other; with both empty the client
    // connects without a login.
    if (!user.empty() || !password.empty())
        mosquitto_username_pw_set(client, user.empty() ? nullptr : user.c_str(),
                                  password.empty() ? nullptr : password.c_str());
    rc = mosquitto_connect(client, gSettings.broker_host.c_str(), gSettings.broker_port, kKeepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) my_zlog_warn("Failed to connect to broker: %s", mosquitto_strerror(rc));
}

// Runs after every reconnect as well, which renews the subscription: a clean session leaves none
// behind on the broker.
void on_connect(struct mosquitto* client, void*, int code) {
    if (code != 0) {
        std::fprintf(stderr, "Connection failed with code %d\n", code);
        my_zlog_fatal("Connection failed");
        return;
    }
    my_zlog_debug("Connected to broker");
    // Sets the TOPIC pointer that the subscription reads; it starts out null.
    topic_middle_value();
    mosquitto_subscribe(client, nullptr, TOPIC, 0);
}

void mqtt_cycle(struct mosquitto* client) {
    if (!client) return;
    mosquitto_loop_forever(client, -1, 1);
}

// Call this only after mqtt_cycle has returned and nothing publishes through mosq, because the
// client is freed before mosq is cleared.
void mqtt_clean(struct mosquitto* client) {
    mosquitto_destroy(client);
    if (client == mosq) mosq = nullptr;
    mosquitto_lib_cleanup();
    my_zlog_notice("清理成功");
}

void on_message(struct mosquitto* client, void*, const struct mosquitto_message* message) {
    acknowledge_at_once(client);
    // With gStart at 1000, messages up to second 1004 are dropped and 1005 is the first second
    // handled.
    if (time(nullptr) <= gStart + kStaleSeconds || (message && message->retain)) {
        my_zlog_warn("正在处理过期消息");
        return;
    }
    if (!message || !message->payload || message->payloadlen <= 0) return;
    const size_t length = static_cast<size_t>(message->payloadlen);
    // The payload has no terminating zero but the parser reads up to one, hence a copy one byte
    // longer.
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (!copy) return;
    std::memcpy(copy, message->payload, length);
    copy[length] = '\0';
    const char* error_at = nullptr;
    // error_at points into copy, so it must be logged before copy is freed. The false argument
    // accepts text after the JSON value.
    cJSON* root = cJSON_ParseWithOpts(copy, &error_at, false);
    if (!root) {
        my_zlog_error("Error before: [%s]", echo(error_at ? error_at : "").c_str());
        std::free(copy);
        return;
    }
    // The result does not stop the command: one message may carry both a "down" section and a
    // "body".
    if (download_message(root) != 1) my_zlog_debug("接收到dowwnload下载");
    int code = device_message(root);
    if (code != 0) my_zlog_debug("没有接收到控制信息，代码编号：%d", code);
    cJSON_Delete(root);
    std::free(copy);
}

int download_message(cJSON* root) {
    cJSON* down = member(root, "down");
    if (!cJSON_IsObject(down)) return 1;
    cJSON* site = member(down, "site");
    cJSON* name = member(site, "name");
    cJSON* url = member(site, "url");
    if (both_strings(name, url)) {
        my_zlog_debug("Site Name: %s", echo(name->valuestring).c_str());
        my_zlog_debug("Site URL: %s", echo(url->valuestring).c_str());
    }
    cJSON* type = member(down, "type");
    cJSON* suf = member(type, "suf");
    cJSON* dir = member(type, "dir");
    cJSON* sername = member(type, "sername");
    if (both_strings(suf, dir) && cJSON_IsString(sername)) {
        my_zlog_debug("Type Suf: %s", echo(suf->valuestring).c_str());
        my_zlog_debug("Type Dir: %s", echo(dir->valuestring).c_str());
        my_zlog_debug("Type Sername: %s", echo(sername->valuestring).c_str());
    }
    return 0;
}

// Returns 3 without a numeric message_type, 1 without a body object and 2 when either section is
// absent. Both sections are required for every type, so a reboot with an empty body gives 2. 0
// means the checks passed, even if the type is unknown or message_3 or message_4 dropped the
// command.
int device_message(cJSON* root) {
    cJSON* message_type = member(member(root, "head"), "message_type");
    if (!cJSON_IsNumber(message_type)) return 3;
    cJSON* body = member(root, "body");
    if (!cJSON_IsObject(body)) return 1;
    cJSON* pwm_ctrl = member(body, "pwm_ctrl");
    cJSON* pin_setctrl = member(body, "pin_setctrl");
    if (!pwm_ctrl || !pin_setctrl) return 2;
    gmessage_type = message_type->valueint;
    my_zlog_debug("message_type: %d", gmessage_type);
    switch (gmessage_type) {
        case 1:
            reboot_board();
            break;
        case 2:
            refresh_cam();
            my_zlog_debug("刷新成功");
            break;
        case 3:
            if (message_3(pwm_ctrl)) my_zlog_debug("进入pwm控制");
            break;
        case 4:
            if (message_4(pin_setctrl)) my_zlog_debug("进入引脚控制");
            break;
        default:
            break;
    }
    return 0;
}

bool message_3(cJSON* pwm_ctrl) {
    cJSON* mode = member(pwm_ctrl, "mode");
    cJSON* type = member(pwm_ctrl, "type");
    cJSON* val = member(pwm_ctrl, "val");
    if (!mode || !type || !val) {
        my_zlog_warn("pwm_ctrl is not an object with mode, type and val; command dropped");
        return false;
    }
    // A watchdog stop waits for the whole command, so it never undoes it halfway.
    std::lock_guard<std::mutex> guard(gControlLock);
    typeTemp = low_byte(type);
    modeTemp = low_byte(mode);
    valTemp = low_byte(val);
    gvalt = {typeTemp, modeTemp, valTemp};
    // Restarts the watchdog count under the same lock as the record, so no tick can fall between
    // the two.
    gPwmCount = 0;
    my_zlog_debug("typeTemp:%d", gvalt.type);
    my_zlog_debug("modeTemp:%d", gvalt.mode);
    my_zlog_debug("valTemp:%d", gvalt.val);
    drive_active_model();
    return true;
}

bool message_4(cJSON* pin_setctrl) {
    cJSON* pin = member(pin_setctrl, "pin");
    cJSON* val = member(pin_setctrl, "val");
    if (!pin || !val) {
        my_zlog_warn("pin_setctrl is not an object with pin and val; command dropped");
        return false;
    }
    std::lock_guard<std::mutex> guard(gControlLock);
    pinTemp = low_byte(pin);
    // Cut to a byte first, so 256 means low.
    valTemp = low_byte(val) != 0 ? 1 : 0;
    gPwmCount = 0;
    // Pin commands reuse the record with type 0 and the pin in the mode field: pin 5 with val 300
    // is cut to 44, becomes level 1 and is stored as {0, 5, 1}.
    gvalt = {0, pinTemp, valTemp};
    my_zlog_debug("pinTemp:%d", gvalt.mode);
    my_zlog_debug("valTemp:%d", gvalt.val);
    pin_value(gvalt.mode, gvalt.val);
    pwm_value(gvalt.mode, gvalt.val);
    return true;
}
