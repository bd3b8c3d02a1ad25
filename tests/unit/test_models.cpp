// Bring-up and stop call sequences of the six models, through the registry and the watchdog's choice,
// and in the real binary: bring-up in the board trace, then the stop every 100 ms once idle.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "core/thread_main.h"
#include "hardware/judg.h"
#include "test_motion_support.h"
#include "test_support.h"

using namespace rc_test;

namespace {
// The order of the pins counts, since the expected sequences are built from these lists and
// compared call by call. The 0201 list also holds 2 and 21, which that model drives as plain
// outputs; the others leave these two to hardware PWM.
const std::vector<int> kCarPins = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27};
const std::vector<int> kTank0201Pins = {2, 5, 6, 7, 10, 16, 20, 21, 22, 23, 24, 25, 26, 27};
const std::vector<int> kTank0202Pins = {5, 6, 7, 16, 20, 22, 23, 24, 26};
const std::vector<int> kPtzPins = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26};

// Each pin is made an output and set low before the next one starts: {5, 6} gives pinMode 5,
// digitalWrite 5, pinMode 6, digitalWrite 6. Grouping the calls by kind would not match.
Calls outputs(const std::vector<int>& pins) {
    Calls out;
    for (int p : pins) out.insert(out.end(), {{"pinMode", {p, 1}}, {"digitalWrite", {p, 0}}});
    return out;
}

Calls lows(const std::vector<int>& pins) {
    Calls out;
    for (int p : pins) out.push_back({"digitalWrite", {p, 0}});
    return out;
}

// Both pins are switched to PWM mode first, then get clock and range one after the other, 21
// before 2. The range is the full-scale duty: 1024 for 0401 and 1000 for the other models that use
// it.
Calls hardware_pwm(int range) {
    return {{"pinMode", {21, 2}},       {"pinMode", {2, 2}},       {"pwmSetClock", {21, 480}},
            {"pwmSetRange", {21, range}}, {"pwmSetClock", {2, 480}}, {"pwmSetRange", {2, range}}};
}

// Software PWM on pin 27, starting at 0 with a range of 100.
const Calls kSoft27 = {{"softPwmCreate", {27, 0, 100}}};
const Calls kSoft27Off = {{"softPwmWrite", {27, 0}}};

// What one model must do. The index selects it in Device_judg, while the number is what bring-up
// leaves in AppExit_pin_pwm for the stop to go by; model 0201 has index 3 and number 201.
struct Model {
    const char* code;
    int index;
    int number;
    int pwm_pin_mode;  // mode of pins 2 and 21 after bring-up
    Calls bring_up;
    Calls stop;
};

// Built on the first call and kept until the process ends, so a Controller can hold a reference to
// an entry. Repeated writes belong to the sequences: the stop of 0201 sets pins 2 and 21 low
// twice.
const std::vector<Model>& models() {
    static const std::vector<Model> all = {
        {"0101", 1, 101, 2, outputs(kCarPins) + hardware_pwm(1000) + pwm_write(21, 75) + pwm_write(2, 76),
         pwm_write(21, 75) + pwm_write(2, 76) + lows(kCarPins)},
        {"0102", 2, 102, 2,
         outputs(kCarPins) + hardware_pwm(1000) + lows({26}) + pwm_write(21, 0) + pwm_write(2, 75),
         lows({26}) + pwm_write(21, 0) + pwm_write(2, 75) + lows(kCarPins)},
        {"0201", 3, 201, 1, outputs(kTank0201Pins), lows(kTank0201Pins) + lows({2, 21})},
        {"0202", 4, 202, 2, outputs(kTank0202Pins) + kSoft27 + hardware_pwm(1000),
         lows(kTank0202Pins) + kSoft27Off + pwm_write(21, 75) + pwm_write(2, 75)},
        {"0301", 5, 301, 2, outputs(kCarPins) + hardware_pwm(1000),
         pwm_write(21, 0) + pwm_write(2, 0) + lows({5, 7, 24, 26}) + lows(kCarPins)},
        {"0401", 6, 401, 2, outputs(kPtzPins) + kSoft27 + hardware_pwm(1024) + pwm_write(21, 59) + pwm_write(2, 59),
         kSoft27Off + lows(kPtzPins)},
    };
    return all;
}

class Models : public SimBoardTest {};
}  // namespace

TEST_F(Models, BringUpAndStopMakeExactlyTheirCalls) {
    for (const Model& m : models()) {
        SCOPED_TRACE(m.code);
        sim::reset();
        sim::set_recording(true);
        gpio_tables_clear();
        // Zero is no model's number, so the check after bring-up passes only if Device_judg has
        // set it.
        AppExit_pin_pwm = 0;
        testing::internal::CaptureStdout();
        ASSERT_EQ(Device_judg(m.index, m.code), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(calls_made(), m.bring_up);
        EXPECT_EQ(AppExit_pin_pwm, m.number);
        EXPECT_EQ(sim::pin(2).mode, m.pwm_pin_mode);
        EXPECT_EQ(sim::pin(21).mode, m.pwm_pin_mode);
        // The watchdog's choice by model number; a stop is the same every time it repeats.
        for (int round = 0; round < 2; ++round) {
            // Drops the calls of the bring-up or of the previous round, so that one stop is
            // compared at a time.
            sim::clear_calls();
            ASSERT_TRUE(run_stop_routine());
            EXPECT_EQ(calls_made(), m.stop) << "round " << round;
        }
    }
}

namespace {
using namespace std::chrono;


// One line of the trace: a time in microseconds, the name of the call and its integer arguments.
struct TracedCall {
    long long t_us;
    std::string name;
    std::vector<int> args;
};

// The model's own calls: the set-up call and the power monitor's bus pins 0 and 1 are left out.
std::vector<TracedCall> model_calls(const std::string& trace) {
    std::vector<TracedCall> out;
    std::vector<std::string> lines = lines_of(trace);
    // The controller may be in the middle of a line when the file is read. A cut line could pass
    // for another call, with pin 26 read as pin 2, so it waits for the next read.
    if (!trace.empty() && trace.back() != '\n') lines.pop_back();  // still being written
    for (const std::string& line : lines) {
        std::istringstream in(line);
        TracedCall c;
        in >> c.t_us >> c.name;
        // Reads numbers until none is left, so calls with different argument counts need no table.
        for (int a; in >> a;) c.args.push_back(a);
        if (c.name == "wiringPiSetup" || c.args.empty() || c.args[0] == 0 || c.args[0] == 1) continue;
        out.push_back(c);
    }
    return out;
}

// The time is left out, as it differs from run to run.
bool same(const TracedCall& t, const std::pair<std::string, std::vector<int>>& c) {
    return t.name == c.first && t.args == c.second;
}

// One controller process in its own root, stopped and reaped when this goes away.
struct Controller {
    const Model& model;
    std::string root;
    pid_t pid = -1;

    // mkdtemp replaces the X characters in place, so the template has to be a writable array. The
    // files are written here, before start() launches the process that reads them.
    explicit Controller(const Model& m) : model(m) {
        char tmpl[] = "/tmp/rc-models.XXXXXX";
        root = mkdtemp(tmpl);
        const std::string app = root + "/home/orangepi/car/master";
        // The model code sits between two leading characters and a tail, as in AB0101XYZ.
        write_file(app + "/Deviceld.txt", std::string("AB") + m.code + "XYZ\n");
        // Nothing listens on these ports, so nothing outside the machine is reached.
        write_file(app + "/controller.conf", "broker_host = 127.0.0.1\nbroker_port = " + std::to_string(free_port()) +
                                                 "\nconfig_host = 127.0.0.1:" + std::to_string(free_port()) +
                                                 "\ncamera_page_url = http://127.0.0.1:" +
                                                 std::to_string(free_port()) + "/camera\n");
        std::filesystem::permissions(app + "/controller.conf", std::filesystem::perms::owner_read |
                                                                   std::filesystem::perms::owner_write);
    }

    void start() {
        std::vector<std::string> env = {
            "CONTROLLER_ROOT=" + root,
            "SIM_GPIO_TRACE=" + root + "/gpio.trace",
            "RC_STANDIN_LOG=" + root + "/standin.log",
            std::string("PATH=") + RC_SOURCE_DIR "/scripts/standins:" + (getenv("PATH") ? getenv("PATH") : ""),
            std::string("HOME=") + (getenv("HOME") ? getenv("HOME") : "/tmp"),
        };
        // These pointers lead into the strings of env, which must not change or be moved until
        // execve has run. A null pointer ends the list.
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string out = root + "/out", err = root + "/err";
        char* argv[] = {const_cast<char*>(RC_CONTROLLER_BINARY), nullptr};
        // Environment and paths are complete before the fork, so the child has nothing left to
        // build and goes straight to system calls. If fork fails, pid is -1 and exited() reports
        // the controller as ended.
        pid = fork();
        if (pid == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (o < 0 || e < 0 || chdir(root.c_str()) != 0) _exit(127);
            dup2(o, 1);
            dup2(e, 2);
            execve(argv[0], argv, envp.data());
            // Reached only if execve fails. _exit ends the child without running the exit handlers
            // or flushing the buffers copied from the test process.
            _exit(127);
        }
    }

    // Does not block: with WNOHANG, waitpid returns 0 while the child runs. Once the child is
    // reaped, pid becomes -1, so the destructor cannot signal a process that has since been given
    // the same number.
    bool exited() {
        if (pid <= 0) return true;
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return true;
        }
        return false;
    }

    // SIGTERM is followed by up to 40 waits of 50 ms, about 2 s, before SIGKILL. The root is
    // removed last, because the process writes its trace and output there.
    ~Controller() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            for (int i = 0; i < 40 && !exited(); ++i) std::this_thread::sleep_for(milliseconds(50));
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        std::filesystem::remove_all(root);
    }

    // Start times of the complete stops after the bring-up; false while the trace is not (yet) what it must be.
    bool stops(std::vector<long long>& starts, std::string& problem) {
        // The whole trace is read and judged again on every poll, so starts is rebuilt and no
        // position has to be remembered.
        const std::vector<TracedCall> calls = model_calls(read_file(root + "/gpio.trace"));
        starts.clear();
        size_t i = 0;
        for (; i < calls.size() && i < model.bring_up.size(); ++i) {
            if (!same(calls[i], model.bring_up[i])) {
                problem = "bring-up call " + std::to_string(i) + " is " + calls[i].name;
                return false;
            }
        }
        // A trace that is merely too short returns false with problem left empty. The caller takes
        // that as "not yet" and a filled problem as final.
        if (i < model.bring_up.size()) return false;
        // Counts whole stops and leaves an unfinished one for the next poll. The stop of 0401 has
        // 12 calls, so 30 calls after the bring-up give two stops and 6 calls left over.
        for (; i + model.stop.size() <= calls.size(); i += model.stop.size()) {
            for (size_t k = 0; k < model.stop.size(); ++k) {
                if (!same(calls[i + k], model.stop[k])) {
                    problem = "stop " + std::to_string(starts.size()) + " call " + std::to_string(k) + " is " +
                              calls[i + k].name;
                    return false;
                }
            }
            starts.push_back(calls[i].t_us);
        }
        return true;
    }
};
}  // namespace

// The controllers run side by side, so the six share one 20 s pause. The 12 stops wanted span
// about 1.1 s after it, well inside the 45 s deadline.
TEST(ModelsInTheBinary, EachModelBringsUpThenStopsEvery100MsWhileIdle) {
    constexpr size_t kStopsWanted = 12;
    std::vector<std::unique_ptr<Controller>> running;
    // Held by pointer because the destructor kills the process and deletes the root; a copy made
    // while the vector grows would do that to a controller still in use.
    for (const Model& m : models()) running.push_back(std::make_unique<Controller>(m));
    for (auto& c : running) c->start();

    // The bring-up is followed by a real 20 s pause before the watchdog runs.
    const auto deadline = steady_clock::now() + seconds(45);
    std::vector<bool> done(running.size(), false);
    std::vector<std::vector<long long>> starts(running.size());
    std::vector<std::string> problems(running.size());
    while (steady_clock::now() < deadline) {
        bool all = true;
        for (size_t i = 0; i < running.size(); ++i) {
            if (done[i]) continue;
            const bool ok = running[i]->stops(starts[i], problems[i]);
            if (!ok && !problems[i].empty()) done[i] = true;  // wrong calls: report below
            if (ok && starts[i].size() >= kStopsWanted) done[i] = true;
            // Asked after the trace has been judged, so a controller that has already made enough
            // stops is not faulted for ending.
            if (!done[i] && running[i]->exited()) {
                problems[i] = "the controller ended: " + read_file(running[i]->root + "/err");
                done[i] = true;
            }
            all = all && done[i];
        }
        if (all) break;
        std::this_thread::sleep_for(milliseconds(200));
    }
    for (size_t i = 0; i < running.size(); ++i) {
        SCOPED_TRACE(running[i]->model.code);
        EXPECT_EQ(problems[i], "");
        ASSERT_GE(starts[i].size(), kStopsWanted);
        for (size_t k = 1; k < starts[i].size(); ++k) {
            // Microseconds to whole milliseconds, rounded down. Gaps that come out from 80 to 120
            // pass, both ends included.
            const long long gap_ms = (starts[i][k] - starts[i][k - 1]) / 1000;
            EXPECT_NEAR(gap_ms, 100, 20) << "between stops " << k - 1 << " and " << k;
        }
    }
}
