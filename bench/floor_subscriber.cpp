// Plain MQTT subscriber that records when each message arrives: the broker's own delivery floor.
// Usage: bench_floor_subscriber HOST PORT USER PASSWORD TOPIC OUTPUT; stops on SIGTERM or SIGINT.
#include <mosquitto.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {
volatile std::sig_atomic_t g_stop = 0;
// Arrival times stay in memory while measuring, so the subscriber does no I/O of its own per message.
std::vector<long long> g_arrivals;
bool g_subscribed = false;

long long monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
}

void on_message(struct mosquitto*, void*, const struct mosquitto_message*) {
    g_arrivals.push_back(monotonic_us());
}

void on_subscribe(struct mosquitto*, void*, int, int, const int*) { g_subscribed = true; }
}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s HOST PORT USER PASSWORD TOPIC OUTPUT\n", argv[0]);
        return 2;
    }
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    std::signal(SIGINT, [](int) { g_stop = 1; });
    g_arrivals.reserve(1 << 20);
    mosquitto_lib_init();
    struct mosquitto* client = mosquitto_new(nullptr, true, nullptr);
    if (!client) return 1;
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_message_callback_set(client, on_message);
    mosquitto_subscribe_callback_set(client, on_subscribe);
    mosquitto_username_pw_set(client, argv[3], argv[4]);
    if (mosquitto_connect(client, argv[1], std::atoi(argv[2]), 60) != MOSQ_ERR_SUCCESS) return 1;
    mosquitto_subscribe(client, nullptr, argv[5], 0);
    bool announced = false;
    while (!g_stop) {
        int rc = mosquitto_loop(client, 100, 1);
        if (rc != MOSQ_ERR_SUCCESS) return 1;
        if (g_subscribed && !announced) {
            // The bench waits for this line before it publishes.
            std::printf("subscribed\n");
            std::fflush(stdout);
            announced = true;
        }
    }
    FILE* out = std::fopen(argv[6], "w");
    if (!out) return 1;
    for (long long t : g_arrivals) std::fprintf(out, "%lld\n", t);
    std::fclose(out);
    mosquitto_destroy(client);
    mosquitto_lib_cleanup();
    return 0;
}
