// Micro-benchmarks of command handling (parse and dispatch in on_message) and of one report build.
// --one-iteration runs each benchmark once, for the smoke test that keeps this binary working.
#include <benchmark/benchmark.h>
#include <cJSON.h>
#include <mosquitto.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cloud/mqtt.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/paths.h"
#include "hardware/judg.h"

namespace {

// Forward drive of car 0101: one ladder look-up and one pwmWrite per command.
constexpr char kCommand[] =
    R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":0,"mode":1,"val":100},"pin_setctrl":{"pin":0,"val":0}}})";

void prepare_globals() {
    gStart = 0;  // every message is past the start-up grace period
    AppExit_pin_pwm = 101;
    std::snprintf(buffer_device, sizeof buffer_device, "RC0101-bench");
    std::snprintf(ip_address, sizeof ip_address, "192.168.1.23");
    std::snprintf(temperature, sizeof temperature, "45.23°C");
    topic_middle_value();
}

void handle_commands(benchmark::State& state) {
    std::vector<char> payload(kCommand, kCommand + sizeof kCommand - 1);
    mosquitto_message message{};
    message.topic = TOPIC;
    message.payload = payload.data();
    message.payloadlen = static_cast<int>(payload.size());
    for (auto _ : state) on_message(nullptr, nullptr, &message);
}

// Logging closed: the wrappers return at once, so only parsing, the record and the board call count.
void BM_on_message(benchmark::State& state) { handle_commands(state); }

// The same with the log open on a file: the formatting and the write of the four debug lines.
void BM_on_message_logged(benchmark::State& state) {
    if (logprject_Init() != 0) {
        state.SkipWithError("logging did not open");
        return;
    }
    handle_commands(state);
    my_log_close();
}

void BM_telemetry_report(benchmark::State& state) {
    for (auto _ : state) {
        char* text = telemetry_report(12.0f, 0.5f, "2.4.1");
        benchmark::DoNotOptimize(text);
        cJSON_free(text);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool once = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--one-iteration") == 0) {
            once = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    // The log goes to a private root, never to the board's fixed application directory.
    char root_template[] = "/tmp/rc-bench-log.XXXXXX";
    const char* root = mkdtemp(root_template);
    if (!root) {
        std::perror("mkdtemp");
        return 1;
    }
    setenv("CONTROLLER_ROOT", root, 1);
    std::filesystem::create_directories(rooted(kAppDir));
    if (logconf_create() != 0) return 1;
    prepare_globals();

    auto* a = benchmark::RegisterBenchmark("BM_on_message", BM_on_message);
    auto* b = benchmark::RegisterBenchmark("BM_on_message_logged", BM_on_message_logged);
    auto* c = benchmark::RegisterBenchmark("BM_telemetry_report", BM_telemetry_report);
    for (auto* bm : {a, b, c}) {
        bm->Unit(benchmark::kNanosecond);
        if (once) bm->Iterations(1);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(root);
    return 0;
}
