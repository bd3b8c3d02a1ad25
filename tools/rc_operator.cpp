// rc-operator: sends one command to a machine over MQTT, or prints its telemetry reports.
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <cjson/cJSON.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Exit statuses; the help text and the README list them.
enum Exit : int {
    kOk = 0,
    kLocalError = 1,    // password file unreadable, client library failure
    kUsage = 2,         // bad command line
    kUnreachable = 3,   // no TCP connection to the broker
    // Covers every refusal in the broker's answer to the connection request, not just bad
    // credentials; loop_until varies the message but exits with this status either way.
    kRefused = 4,       // the broker refused the login
    kLost = 5,          // connected, but the broker did not answer or the connection dropped
};

// Printed to stdout unchanged. It repeats values kept elsewhere (the Exit numbers, the defaults in
// Options, the ranges in command_json, the 10 s of kAnswerSeconds), so a change to one of those
// has to be made here too.
constexpr const char* kHelp = R"(Usage: rc-operator [OPTIONS] COMMAND

Drives one machine over MQTT: commands go to app2dev/ID, reports come from dev2app/ID.

Commands:
  send pwm MODE VAL [TYPE]  PWM control (message type 3); MODE 1 forward/up, 2 reverse/down,
                            3 left (pan-tilt: right), 4 right (pan-tilt: left); VAL 0-255
                            (the drive ladders end at 200); TYPE 0-255, default 1
  send pin PIN VAL          pin control (message type 4): set PIN to VAL (0 or 1)
  send reboot               reboot the board (message type 1)
  send refresh              reload the camera page (message type 2)
  watch                     print each telemetry report as one line until interrupted

Options:
  --host HOST            broker host (default 127.0.0.1)
  --port PORT            broker port (default 1883)
  --user USER            user name for the broker (default: none)
  --password-file FILE   read the password from the first line of FILE; otherwise it is taken
                         from the environment variable RC_BROKER_PASSWORD. It is never printed.
  --id DEVICE_ID         the machine's device ID (required)
  --raw                  watch: print each report's JSON as received
  --count N              watch: stop after N reports
  -h, --help             this text

A machine ignores commands during its first seconds after start-up and every retained message;
commands are sent with retain off.

Exit status:
  0  done
  1  local error (password file unreadable, client library failure)
  2  bad command line
  3  broker unreachable (connection refused, host unknown or unreachable)
  4  login refused by the broker (wrong user name or password, not authorised)
  5  no answer from the broker in 10 s, or the connection was lost
)";

// Applies to each wait separately: send may wait up to 10 s for the login and then another 10 s
// for the acknowledgement.
constexpr int kAnswerSeconds = 10;

// The signal handler only sets this flag, since little else may be done inside a handler.
// loop_until and watch poll it and leave in the normal way.
volatile std::sig_atomic_t gStop = 0;
extern "C" void on_stop_signal(int) { gStop = 1; }

// Thrown for any bad command line and caught in main, which prints the text and returns kUsage.
// Throwing instead of exiting lets command_json free its JSON tree on the way out.
struct UsageError {
    std::string text;
};

struct Options {
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string user;
    std::string password_file;
    std::string id;
    bool raw = false;
    long count = 0;  // 0: no limit
    std::vector<std::string> words;
};

// Converts the whole text as decimal or throws UsageError, with both limits inclusive. For
// example, "12x" fails because strtol stops at the x, and "256" fails against a high limit of 255.
long parse_number(const std::string& text, long low, long high, const char* what) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would make a
    // good number look bad.
    errno = 0;
    long value = std::strtol(text.c_str(), &end, 10);
    // The empty text needs its own test: strtol then leaves end at the terminating zero, which
    // otherwise looks like a complete parse giving 0.
    if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high)
        throw UsageError{std::string(what) + " must be a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not '" + text + "'"};
    return value;
}

// The same rule as the controller's, so the topic is one it can subscribe to.
bool valid_device_id(const std::string& id) {
    // The allowed characters leave out '/', '+' and '#', which would add a level or a wildcard to
    // the topic that send and watch build from the ID.
    if (id.empty() || id.size() > 14) return false;
    for (char c : id)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

// Options and command words may be mixed in any order; words keeps the command and its arguments
// in sequence. On return words has at least one entry, which main relies on when it reads
// words[0], and id has passed valid_device_id.
Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument and advances i, so the loop does not see it again. The argument
        // is accepted whatever it looks like: "--host --raw" sets the host to "--raw".
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError{a + " needs a value"};
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            std::fputs(kHelp, stdout);
            std::exit(kOk);
        } else if (a == "--host") {
            o.host = value();
        } else if (a == "--port") {
            o.port = static_cast<int>(parse_number(value(), 1, 65535, "--port"));
        } else if (a == "--user") {
            o.user = value();
        } else if (a == "--password-file") {
            o.password_file = value();
        } else if (a == "--id") {
            o.id = value();
        } else if (a == "--raw") {
            o.raw = true;
        } else if (a == "--count") {
            o.count = parse_number(value(), 1, 1000000, "--count");
        } else if (a.size() > 1 && a[0] == '-') {
            // This also catches negative numbers among the command words, so "send pwm 1 -5" ends
            // here and not in parse_number. A single "-" counts as a word.
            throw UsageError{"unknown option " + a};
        } else {
            o.words.push_back(a);
        }
    }
    if (o.words.empty()) throw UsageError{"no command given"};
    if (o.id.empty()) throw UsageError{"--id DEVICE_ID is required"};
    if (!valid_device_id(o.id))
        throw UsageError{"device ID must be 1 to 14 characters of A-Z a-z 0-9 - _"};
    if (o.host.empty()) throw UsageError{"--host must not be empty"};
    return o;
}

// The returned pointer is borrowed: body owns the section, and it is freed together with the root
// of the tree.
cJSON* add_section(cJSON* body, const char* name) {
    cJSON* section = cJSON_CreateObject();
    cJSON_AddItemToObject(body, name, section);
    return section;
}

// Builds the command message; both sections are always present, as the controller requires.
std::string command_json(const std::vector<std::string>& w) {
    // w[0] is the word "send" itself, so the kind of command is w[1] and its arguments start at
    // w[2].
    if (w.size() < 2) throw UsageError{"send needs pwm, pin, reboot or refresh"};
    const std::string& what = w[1];
    int message_type = 0;
    // Each node is attached to its parent as soon as it is created, so a single cJSON_Delete(root)
    // frees the whole tree on both the normal and the error path.
    cJSON* root = cJSON_CreateObject();
    cJSON* head = cJSON_CreateObject();
    cJSON_AddItemToObject(root, "head", head);
    cJSON* body = cJSON_CreateObject();
    cJSON_AddItemToObject(root, "body", body);
    cJSON* pwm = add_section(body, "pwm_ctrl");
    cJSON* pin = add_section(body, "pin_setctrl");
    try {
        // Example: "send pwm 1 150" leaves TYPE at 1 and gives
        // {"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":150},"pin_setctrl":{}}}.
        if (what == "pwm") {
            if (w.size() < 4 || w.size() > 5) throw UsageError{"usage: send pwm MODE VAL [TYPE]"};
            long mode = parse_number(w[2], 0, 255, "MODE");
            long val = parse_number(w[3], 0, 255, "VAL");
            long type = w.size() == 5 ? parse_number(w[4], 0, 255, "TYPE") : 1;
            message_type = 3;
            cJSON_AddNumberToObject(pwm, "type", static_cast<double>(type));
            cJSON_AddNumberToObject(pwm, "mode", static_cast<double>(mode));
            cJSON_AddNumberToObject(pwm, "val", static_cast<double>(val));
        } else if (what == "pin") {
            if (w.size() != 4) throw UsageError{"usage: send pin PIN VAL"};
            long number = parse_number(w[2], 0, 255, "PIN");
            long level = parse_number(w[3], 0, 1, "VAL");
            message_type = 4;
            cJSON_AddNumberToObject(pin, "pin", static_cast<double>(number));
            cJSON_AddNumberToObject(pin, "val", static_cast<double>(level));
        } else if (what == "reboot" || what == "refresh") {
            if (w.size() != 2) throw UsageError{"send " + what + " takes no arguments"};
            // These two commands carry no values; the message type alone tells them apart, and
            // both body sections stay empty.
            message_type = what == "reboot" ? 1 : 2;
        } else {
            throw UsageError{"send needs pwm, pin, reboot or refresh, not '" + what + "'"};
        }
    } catch (...) {
        cJSON_Delete(root);
        throw;
    }
    cJSON_AddNumberToObject(head, "message_type", message_type);
    char* text = cJSON_PrintUnformatted(root);
    // The text is copied before it is freed. The null test matters because building a std::string
    // from a null pointer is undefined.
    std::string out = text ? text : "";
    cJSON_free(text);
    cJSON_Delete(root);
    return out;
}

// A password file takes precedence over the environment variable. No value means no password was
// configured, which connect treats differently from an empty password.
std::optional<std::string> read_password(const Options& o) {
    if (o.password_file.empty()) {
        const char* env = std::getenv("RC_BROKER_PASSWORD");
        if (env) return std::string(env);
        return std::nullopt;
    }
    std::ifstream in(o.password_file);
    if (!in) {
        std::fprintf(stderr, "rc-operator: cannot read the password file %s: %s\n", o.password_file.c_str(),
                     std::strerror(errno));
        std::exit(kLocalError);
    }
    std::string line;
    // getline already drops the newline; the loop below removes the carriage return left by files
    // with Windows line endings.
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return line;
}

// What the callbacks learn; the main loop acts on it.
struct Session {
    bool connected = false;
    // Stays at -1 until a refusal arrives; loop_until treats any value from 0 up as one.
    int refusal = -1;  // CONNACK reason when refused
    bool published = false;
    // Filled in by mosquitto_publish; on_publish compares against it so that only the
    // acknowledgement of our own command counts.
    int publish_mid = -1;
    bool raw = false;
    long reports = 0;
    std::string topic;
    bool subscribe_on_connect = false;
};

// Accepts both numberings of the same two reasons, the MQTT 5 codes and the older 3.1.1 return
// codes, as a broker may answer with either.
bool login_refused(int reason) {
    return reason == MQTT_RC_BAD_USERNAME_OR_PASSWORD || reason == MQTT_RC_NOT_AUTHORIZED ||
           reason == CONNACK_REFUSED_BAD_USERNAME_PASSWORD || reason == CONNACK_REFUSED_NOT_AUTHORIZED;
}

extern "C" void on_connect(mosquitto* m, void* data, int reason, int, const mosquitto_property*) {
    auto* s = static_cast<Session*>(data);
    if (reason != 0) {
        s->refusal = reason;
        return;
    }
    s->connected = true;
    // Subscribing here and not once in watch makes it happen again after each reconnect, which is
    // needed because the client asks for a clean session and the broker keeps no subscription.
    if (s->subscribe_on_connect) mosquitto_subscribe(m, nullptr, s->topic.c_str(), 0);
}

extern "C" void on_publish(mosquitto*, void* data, int mid) {
    auto* s = static_cast<Session*>(data);
    if (mid == s->publish_mid) s->published = true;
}

// Gives "-" when the key is missing or its value is not a string, a plain number included, so an
// incomplete report still prints as a full line.
std::string member(cJSON* object, const char* key) {
    cJSON* item = cJSON_GetObjectItem(object, key);
    return cJSON_IsString(item) ? item->valuestring : "-";
}

// One report as a line: the time it arrived, then the values the machine sent.
std::string report_line(const std::string& payload) {
    cJSON* root = cJSON_Parse(payload.c_str());
    cJSON* body = root ? cJSON_GetObjectItem(root, "body") : nullptr;
    std::string line;
    // One test covers text that is not JSON, a missing body and a body of another type, because
    // cJSON_IsObject is false for null. The payload is then shown as it came.
    if (!cJSON_IsObject(body)) {
        line = "unreadable report: " + payload;
    } else {
        // The colons in "V:", "I:" and "Tem:" are part of the keys. The values are copied into the
        // line, so the tree can be deleted right after.
        line = "V " + member(body, "V:") + " V  I " + member(body, "I:") + " A  temperature " +
               member(body, "Tem:") + "  ip " + member(body, "ip") + "  version " + member(body, "version");
    }
    cJSON_Delete(root);
    char stamp[16];
    std::time_t now = std::time(nullptr);
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::localtime(&now));
    return std::string(stamp) + "  " + line;
}

extern "C" void on_message(mosquitto*, void* data, const mosquitto_message* msg, const mosquitto_property*) {
    auto* s = static_cast<Session*>(data);
    // The payload comes with a length and is not promised to end in a zero, so it is copied by
    // that length.
    std::string payload(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
    if (s->raw) {
        std::printf("%s\n", payload.c_str());
    } else {
        std::printf("%s\n", report_line(payload).c_str());
    }
    // Without the flush, reports sent to a pipe or file would sit in the buffer and appear late.
    std::fflush(stdout);
    // Unreadable reports count too, so they use up the --count limit that watch checks.
    ++s->reports;
}

// Owns the library set-up and the one mosquitto handle. The Session must outlive it, so callers
// declare the Session first and it is destroyed last.
class Client {
public:
    explicit Client(Session& s) {
        mosquitto_lib_init();
        // The null ID lets the library generate a client ID, which requires the clean session
        // requested by true. The last argument comes back as data in each callback.
        m_ = mosquitto_new(nullptr, true, &s);
        if (!m_) {
            std::fprintf(stderr, "rc-operator: cannot create an MQTT client: %s\n", std::strerror(errno));
            std::exit(kLocalError);
        }
        // The protocol version has to be chosen before connecting, since it decides the form of
        // the login packet.
        mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_connect_v5_callback_set(m_, on_connect);
        mosquitto_publish_callback_set(m_, on_publish);
        mosquitto_message_v5_callback_set(m_, on_message);
    }
    ~Client() {
        mosquitto_destroy(m_);
        mosquitto_lib_cleanup();
    }
    // A copy would hold the same handle, and both destructors would destroy it.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    mosquitto* get() const { return m_; }

private:
    mosquitto* m_ = nullptr;
};

// Because std::exit does not unwind the stack, a Client in the caller is not destroyed; the broker
// sees the socket close without a disconnect message.
[[noreturn]] void fail(int status, const std::string& text) {
    std::fprintf(stderr, "rc-operator: %s\n", text.c_str());
    std::exit(status);
}

std::string where(const Options& o) { return o.host + ":" + std::to_string(o.port); }

// Runs the network loop until done() or the deadline; the exit status on failure, or kOk.
template <typename Done>
int loop_until(mosquitto* m, Session& s, const Options& o, Done done, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // done() is tested first, so an answer that arrived in the last round wins over a deadline
    // that has just passed.
    while (!done()) {
        if (s.refusal >= 0) {
            if (login_refused(s.refusal))
                fail(kRefused, "the broker at " + where(o) + " refused the login (" +
                                   mosquitto_reason_string(s.refusal) + ")");
            fail(kRefused, "the broker at " + where(o) + " refused the connection (" +
                               mosquitto_reason_string(s.refusal) + ")");
        }
        if (gStop) return kOk;
        // Zero seconds means no deadline; watch uses that, as reports may be far apart.
        if (seconds > 0 && std::chrono::steady_clock::now() > deadline)
            fail(kLost, "no answer from the broker at " + where(o) + " within " + std::to_string(seconds) + " s");
        // The 200 ms limit bounds each wait for traffic, so the stop flag and the deadline are
        // looked at several times a second.
        int rc = mosquitto_loop(m, 200, 1);
        // After a refusal the broker usually closes the socket too, and the loop then reports an
        // error. Going round once more lets the check above name the real reason.
        if (rc != MOSQ_ERR_SUCCESS && s.refusal < 0) return rc;
    }
    return kOk;
}

void connect(mosquitto* m, Session& s, const Options& o) {
    // Credentials must be set before mosquitto_connect, because they travel in the login packet.
    // Either one may be given alone; MQTT 5 allows a password without a user name.
    std::optional<std::string> password = read_password(o);
    if (!o.user.empty() || password)
        mosquitto_username_pw_set(m, o.user.empty() ? nullptr : o.user.c_str(),
                                  password ? password->c_str() : nullptr);
    int rc = mosquitto_connect(m, o.host.c_str(), o.port, 60);
    if (rc == MOSQ_ERR_ERRNO)
        fail(kUnreachable, "cannot reach the broker at " + where(o) + ": " + std::strerror(errno));
    if (rc == MOSQ_ERR_EAI) fail(kUnreachable, "cannot reach the broker at " + where(o) + ": host name not found");
    if (rc != MOSQ_ERR_SUCCESS)
        fail(kUnreachable, "cannot reach the broker at " + where(o) + ": " + mosquitto_strerror(rc));
    // mosquitto_connect only opens the connection and sends the login; the broker's answer reaches
    // on_connect while this loop runs.
    rc = loop_until(m, s, o, [&] { return s.connected; }, kAnswerSeconds);
    if (rc != kOk && !s.connected) {
        // A broker that closes the socket instead of sending a refusal lands here.
        fail(kLost, "the broker at " + where(o) + " closed the connection before accepting it (" +
                        mosquitto_strerror(rc) + ")");
    }
}

int send(const Options& o) {
    // Built before any connection is made, so a mistake in the arguments is reported without
    // contacting the broker.
    std::string json = command_json(o.words);
    std::string topic = "app2dev/" + o.id;
    Session s;
    Client client(s);
    connect(client.get(), s, o);
    // QoS 1 so that the broker's acknowledgement tells us it took the command; retain stays off.
    int rc = mosquitto_publish(client.get(), &s.publish_mid, topic.c_str(), static_cast<int>(json.size()),
                               json.data(), 1, false);
    if (rc != MOSQ_ERR_SUCCESS) fail(kLost, std::string("publish failed: ") + mosquitto_strerror(rc));
    rc = loop_until(client.get(), s, o, [&] { return s.published; }, kAnswerSeconds);
    // The second test catches Ctrl-C: loop_until then returns kOk although no acknowledgement has
    // come.
    if (rc != kOk || !s.published) fail(kLost, "the broker did not acknowledge the command");
    mosquitto_disconnect(client.get());
    std::printf("sent %s on %s\n", json.c_str(), topic.c_str());
    return kOk;
}

int watch(const Options& o) {
    if (o.words.size() != 1) throw UsageError{"watch takes no arguments"};
    Session s;
    s.raw = o.raw;
    // The topic and the flag must be set before connect, as on_connect reads them as soon as the
    // login is accepted.
    s.topic = "dev2app/" + o.id;
    s.subscribe_on_connect = true;
    Client client(s);
    connect(client.get(), s, o);
    // Notices go to stderr so that stdout carries only reports and can be piped.
    std::fprintf(stderr, "rc-operator: watching %s on %s (Ctrl-C ends)\n", s.topic.c_str(), where(o).c_str());
    // The captures are by reference, so the copy passed to loop_until still sees each new report
    // counted.
    auto enough = [&] { return gStop || (o.count > 0 && s.reports >= o.count); };
    while (!enough()) {
        int rc = loop_until(client.get(), s, o, enough, 0);
        if (rc == kOk) break;
        // The connection dropped: say so once and keep trying, paced, until it is back.
        std::fprintf(stderr, "rc-operator: connection lost (%s); reconnecting\n", mosquitto_strerror(rc));
        s.connected = false;
        // Success here means only that the login was sent. The next loop_until receives the
        // answer, and on_connect then subscribes again; a refusal ends the program there.
        while (!gStop && mosquitto_reconnect(client.get()) != MOSQ_ERR_SUCCESS)
            std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    mosquitto_disconnect(client.get());
    return kOk;
}

}  // namespace

int main(int argc, char** argv) {
    // The empty braces leave sa_flags at zero, so SA_RESTART is off and a signal can interrupt a
    // blocking system call.
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Writing to a socket the broker has closed would otherwise kill the process; ignored, it
    // becomes an error code that the library returns.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        Options o = parse_options(argc, argv);
        if (o.words[0] == "send") return send(o);
        if (o.words[0] == "watch") return watch(o);
        throw UsageError{"unknown command '" + o.words[0] + "' (send or watch)"};
    } catch (const UsageError& e) {
        std::fprintf(stderr, "rc-operator: %s\nTry 'rc-operator --help'.\n", e.text.c_str());
        return kUsage;
    }
}
