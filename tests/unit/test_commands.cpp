// Command messages: filtering, parsing, the control record, the watchdog counter and the outputs.
#include <gtest/gtest.h>
#include <wiringPi.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "cloud/mqtt.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/thread_main.h"
#include "hardware/car.h"
#include "hardware/gpio_common.h"
#include "hardware/pao.h"
#include "hardware/ship.h"
#include "hardware/tank.h"
#include "sim_board.h"
#include "fresh_log.h"

using namespace rc_test;

namespace {
using Calls = std::vector<std::pair<std::string, std::vector<int>>>;
using Lines = std::vector<std::string>;

// Neither value is an expected result of a command that acts: the counter would become 0, and no
// record in the table is {7, 7, 7}. A case that should change nothing can therefore be told from
// one that does.
constexpr int kIdleCount = 9;
constexpr gvalt_t kUntouched = {7, 7, 7};

// Keeps the three calls that set an output, with their arguments and in order; other recorded
// calls would only disturb the comparison.
Calls output_calls() {
    Calls out;
    for (const auto& c : sim::calls())
        if (c.name == "digitalWrite" || c.name == "pwmWrite" || c.name == "softPwmWrite")
            out.emplace_back(c.name, c.args);
    return out;
}

// Calls the handler directly on the caller's thread, so its effects can be checked as soon as this
// returns. The message points into the string and gives its length, so nothing depends on a
// closing NUL.
void deliver(const std::string& payload, bool retain = false) {
    mosquitto_message m{};
    m.topic = const_cast<char*>("app2dev/RC0202-unit");
    m.payload = const_cast<char*>(payload.data());
    m.payloadlen = static_cast<int>(payload.size());
    m.retain = retain;
    on_message(nullptr, nullptr, &m);
}

// Both sections are present because the handler refuses a body that lacks either one. The type is
// pasted in as raw JSON, which lets a case pass 3.7 or a quoted "3".
std::string pwm(const std::string& ctrl, const std::string& type = "3") {
    return R"({"head":{"message_type":)" + type + R"(},"body":{"pwm_ctrl":)" + ctrl + R"(,"pin_setctrl":{}}})";
}

std::string pin(const std::string& ctrl) {
    return R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":)" + ctrl + "}}";
}

class Commands : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(fresh_root_with_log().empty());
        // Reboot and refresh must only ever reach the recording stand-ins.
        std::string path = std::string(RC_SOURCE_DIR) + "/scripts/standins:" + std::getenv("PATH");
        setenv("PATH", path.c_str(), 1);
        setenv("RC_STANDIN_LOG", (test_root() + "/standins.log").c_str(), 1);
        sim::reset();
        sim::set_delays(false);
        gpio_tables_clear();
        tank_Init_0202();  // plain outputs 5..26 and soft-PWM pin 27
        // Has to follow the bring-up, which selects a routine of its own:
        // EachModelDrivesItsOwnRoutine relies on that selection replacing this value.
        AppExit_pin_pwm = 201;  // no motion routine: only the record and the counter change
        shot_speed_value = 0.7;
        // Messages from the first four seconds after gStart are dropped as stale, so the start is
        // moved well into the past.
        gStart = time(nullptr) - 100;
        gvalt = kUntouched;
        gPwmCount = kIdleCount;
        sim::set_recording(true);
        sim::clear_calls();
        // Taken last, so that lines logged during the bring-up do not count as the test's own.
        lines_before = log_messages().size();
    }
    void TearDown() override { my_log_close(); }

    // Returns what was logged since lines_before was last set. A test with several steps has to
    // set it again before each one.
    Lines new_lines() {
        Lines all = log_messages();
        return Lines(all.begin() + static_cast<long>(lines_before), all.end());
    }
    size_t lines_before = 0;
};

// Compares field by field, so a failure shows which part of the record is wrong.
void expect_record(const gvalt_t& want) {
    EXPECT_EQ(gvalt.type, want.type);
    EXPECT_EQ(gvalt.mode, want.mode);
    EXPECT_EQ(gvalt.val, want.val);
}
}  // namespace

// Numbers are cut to 8 bits before use: 300 becomes 44, -1 and 511.9 become 255, pin 283 becomes
// 27, and 256 becomes 0 and so switches off. The codes in the refusals differ by cause: 3 for no
// usable head or message type, 1 for a missing body, 2 for a body without both sections.
TEST_F(Commands, PayloadTable) {
    struct Case {
        const char* name;
        std::string payload;
        // The complete list of lines the message may log, so an extra, lost or reordered line
        // fails the case.
        Lines lines;
        // The fields are type, mode and val. A pin command stores type 0 and puts the pin in mode,
        // so switching on pin 23 gives {0, 23, 1}.
        gvalt_t record;
        // Becomes 0 for each control command that is taken, even one for an unregistered pin, and
        // stays at kIdleCount when the message is dropped or is no control command.
        int count;
        // A plain pin gets the level 0 or 1. The soft-PWM pin 27 gets the configured speed as a
        // percentage when switched on, so 0.7 gives 70.
        Calls calls;
    } cases[] = {
        {"pwm control fills type, mode, val in record order", pwm(R"({"mode":1,"type":2,"val":50})"),
         {"DEBUG message_type: 3", "DEBUG typeTemp:2", "DEBUG modeTemp:1", "DEBUG valTemp:50", "DEBUG 进入pwm控制"},
         {2, 1, 50}, 0, {}},
        {"3.7 acts as 3, values cut to 8 bits", pwm(R"({"mode":-1,"type":300,"val":511.9})", "3.7"),
         {"DEBUG message_type: 3", "DEBUG typeTemp:44", "DEBUG modeTemp:255", "DEBUG valTemp:255",
          "DEBUG 进入pwm控制"},
         {44, 255, 255}, 0, {}},
        {"true counts 1, a string 0", pwm(R"({"mode":true,"type":"9","val":null})"),
         {"DEBUG message_type: 3", "DEBUG typeTemp:0", "DEBUG modeTemp:1", "DEBUG valTemp:0", "DEBUG 进入pwm控制"},
         {0, 1, 0}, 0, {}},
        {"string message_type", pwm(R"({"mode":1,"type":1,"val":1})", "\"3\""),
         {"DEBUG 没有接收到控制信息，代码编号：3"}, kUntouched, kIdleCount, {}},
        {"pin control, val 5 means 1", pin(R"({"pin":23,"val":5})"),
         {"DEBUG message_type: 4", "DEBUG pinTemp:23", "DEBUG valTemp:1", "DEBUG pin:23,1", "DEBUG 进入引脚控制"},
         {0, 23, 1}, 0, {{"digitalWrite", {23, 1}}}},
        {"pin val 256 is cut to 0 before the test", pin(R"({"pin":23,"val":256})"),
         {"DEBUG message_type: 4", "DEBUG pinTemp:23", "DEBUG valTemp:0", "DEBUG pin:23,0", "DEBUG 进入引脚控制"},
         {0, 23, 0}, 0, {{"digitalWrite", {23, 0}}}},
        {"soft-PWM pin takes the configured duty", pin(R"({"pin":27,"val":1})"),
         {"DEBUG message_type: 4", "DEBUG pinTemp:27", "DEBUG valTemp:1", "DEBUG pin:27,70", "DEBUG 进入引脚控制"},
         {0, 27, 1}, 0, {{"softPwmWrite", {27, 70}}}},
        {"pin 283 is pin 27", pin(R"({"pin":283,"val":1})"),
         {"DEBUG message_type: 4", "DEBUG pinTemp:27", "DEBUG valTemp:1", "DEBUG pin:27,70", "DEBUG 进入引脚控制"},
         {0, 27, 1}, 0, {{"softPwmWrite", {27, 70}}}},
        {"unregistered pin resets the counter, moves nothing", pin(R"({"pin":10,"val":1})"),
         {"DEBUG message_type: 4", "DEBUG pinTemp:10", "DEBUG valTemp:1", "DEBUG 进入引脚控制"},
         {0, 10, 1}, 0, {}},
        {"upper-case keys", R"({"HEAD":{"Message_Type":4},"BODY":{"PWM_CTRL":1,"PIN_SETCTRL":{"PIN":23,"VAL":1}}})",
         {"DEBUG message_type: 4", "DEBUG pinTemp:23", "DEBUG valTemp:1", "DEBUG pin:23,1", "DEBUG 进入引脚控制"},
         {0, 23, 1}, 0, {{"digitalWrite", {23, 1}}}},
        {"first of duplicate keys counts", pin(R"({"pin":23,"pin":24,"val":1})"),
         {"DEBUG message_type: 4", "DEBUG pinTemp:23", "DEBUG valTemp:1", "DEBUG pin:23,1", "DEBUG 进入引脚控制"},
         {0, 23, 1}, 0, {{"digitalWrite", {23, 1}}}},
        {"other message type is only logged", pwm("{}", "9"), {"DEBUG message_type: 9"}, kUntouched, kIdleCount, {}},
        {"no head", R"({"body":{"pwm_ctrl":{},"pin_setctrl":{}}})", {"DEBUG 没有接收到控制信息，代码编号：3"},
         kUntouched, kIdleCount, {}},
        {"head not an object", R"({"head":3,"body":{"pwm_ctrl":{},"pin_setctrl":{}}})",
         {"DEBUG 没有接收到控制信息，代码编号：3"}, kUntouched, kIdleCount, {}},
        {"no body", R"({"head":{"message_type":3}})", {"DEBUG 没有接收到控制信息，代码编号：1"}, kUntouched,
         kIdleCount, {}},
        {"type 3 without pin_setctrl", R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1,"type":1,"val":1}}})",
         {"DEBUG 没有接收到控制信息，代码编号：2"}, kUntouched, kIdleCount, {}},
        {"type 1 needs both sections", R"({"head":{"message_type":1},"body":{"pin_setctrl":{}}})",
         {"DEBUG 没有接收到控制信息，代码编号：2"}, kUntouched, kIdleCount, {}},
        {"root is an array", "[1,2]", {"DEBUG 没有接收到控制信息，代码编号：3"}, kUntouched, kIdleCount, {}},
        {"pwm_ctrl not an object", pwm("5"),
         {"DEBUG message_type: 3", "WARN pwm_ctrl is not an object with mode, type and val; command dropped"},
         kUntouched, kIdleCount, {}},
        {"pwm_ctrl without val", pwm(R"({"mode":1,"type":1})"),
         {"DEBUG message_type: 3", "WARN pwm_ctrl is not an object with mode, type and val; command dropped"},
         kUntouched, kIdleCount, {}},
        {"pin_setctrl without pin", pin(R"({"val":1})"),
         {"DEBUG message_type: 4", "WARN pin_setctrl is not an object with pin and val; command dropped"},
         kUntouched, kIdleCount, {}},
        {"not JSON", "hello", {"ERROR Error before: [hello]"}, kUntouched, kIdleCount, {}},
        {"truncated JSON", R"({"head":{"message_type":3})", {"ERROR Error before: []"}, kUntouched, kIdleCount, {}},
        {"long garbage is echoed cut and without line breaks", "{\"a\":\n" + std::string(200, 'x'),
         {"ERROR Error before: [" + std::string(64, 'x') + "...]"}, kUntouched, kIdleCount, {}},
        {"empty payload", "", {}, kUntouched, kIdleCount, {}},
        {"down section without control",
         R"({"down":{"site":{"name":"n1","url":"http://u"},"type":{"suf":"s","dir":"d","sername":"x"}}})",
         {"DEBUG Site Name: n1", "DEBUG Site URL: http://u", "DEBUG Type Suf: s", "DEBUG Type Dir: d",
          "DEBUG Type Sername: x", "DEBUG 接收到dowwnload下载", "DEBUG 没有接收到控制信息，代码编号：3"},
         kUntouched, kIdleCount, {}},
        {"down with incomplete parts", R"({"down":{"site":{"name":"n1","url":5},"type":{"suf":"s"}}})",
         {"DEBUG 接收到dowwnload下载", "DEBUG 没有接收到控制信息，代码编号：3"}, kUntouched, kIdleCount, {}},
        {"down not an object", R"({"down":"x"})", {"DEBUG 没有接收到控制信息，代码编号：3"}, kUntouched, kIdleCount, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The record, the counter and the call list are shared by all cases, so each starts from
        // the marker values again.
        gvalt = kUntouched;
        gPwmCount = kIdleCount;
        sim::clear_calls();
        lines_before = log_messages().size();
        deliver(c.payload);
        EXPECT_EQ(new_lines(), c.lines);
        expect_record(c.record);
        EXPECT_EQ(gPwmCount.load(), c.count);
        EXPECT_EQ(output_calls(), c.calls);
    }
}

TEST_F(Commands, StaleMessagesAreDroppedWithAWarning) {
    // A command that would act if it were fresh, so only its age or the retain flag can stop it.
    const std::string command = pin(R"({"pin":23,"val":1})");
    struct Case {
        const char* name;
        time_t age;  // seconds since gStart
        bool retain;
        bool acts;
    } cases[] = {
        {"three seconds after start", 3, false, false},
        {"exactly four seconds after start", 4, false, false},
        {"five seconds after start", 5, false, true},
        {"retained, long after start", 100, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Repeat if the second changed under us: the boundary must be hit exactly.
        for (;;) {
            gvalt = kUntouched;
            gPwmCount = kIdleCount;
            sim::clear_calls();
            lines_before = log_messages().size();
            time_t now = time(nullptr);
            gStart = now - c.age;
            deliver(command, c.retain);
            // A tick during the attempt could turn an age of 4 into 5 and let the command act.
            // Such an attempt is thrown away, and the next one resets everything first.
            if (time(nullptr) == now) break;
        }
        if (c.acts) {
            EXPECT_EQ(gPwmCount.load(), 0);
            EXPECT_EQ(output_calls(), (Calls{{"digitalWrite", {23, 1}}}));
        } else {
            // The warning is the only line, without even the message type, so a stale message is
            // dropped before its content is looked at.
            EXPECT_EQ(new_lines(), Lines{"WARN 正在处理过期消息"});
            EXPECT_EQ(gPwmCount.load(), kIdleCount);
            expect_record(kUntouched);
            EXPECT_TRUE(output_calls().empty());
        }
    }
}

TEST_F(Commands, RebootAndRefreshRunTheirCommands) {
    // Never let a test reach a real reboot: sudo must resolve to the recording stand-in.
    ASSERT_EQ(run_shell("command -v sudo").out, std::string(RC_SOURCE_DIR) + "/scripts/standins/sudo\n");
    // Types 1 and 2 need both sections to be there but take nothing from them, so empty objects
    // are enough.
    deliver(pwm("{}", "1"));
    EXPECT_EQ(new_lines(), (Lines{"DEBUG message_type: 1", "DEBUG 重启成功"}));
    EXPECT_EQ(read_file(test_root() + "/standins.log"), "sudo reboot\n");
    // A reboot request is no control command, so it must not reset the watchdog counter; the same
    // goes for the refresh below.
    EXPECT_EQ(gPwmCount.load(), kIdleCount);

    lines_before = log_messages().size();
    deliver(pwm("{}", "2"));
    Lines lines = new_lines();
    // Guards front() and back(). Only the ends are compared, as the lines between depend on the
    // windows the search finds.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "DEBUG message_type: 2");
    EXPECT_EQ(lines.back(), "DEBUG 刷新成功");
    // The file still holds the sudo line from the first half, so the search is looked for inside
    // it instead of comparing the whole text.
    EXPECT_NE(read_file(test_root() + "/standins.log").find("xdotool search"), std::string::npos);
    EXPECT_EQ(gPwmCount.load(), kIdleCount);
}

// The message does not name a model: the same kind of payload goes to whichever routine the last
// bring-up selected. Mode numbers belong to the model, so right is 4 for the tank and 3 for the
// head.
TEST_F(Commands, EachModelDrivesItsOwnRoutine) {
    struct Case {
        const char* name;
        void (*bring_up)();
        int mode;
        int val;
        Calls calls;
    } cases[] = {
        {"car 0101 forward 50", car_Init_0101, 1, 50, {{"pwmWrite", {21, 71}}}},
        {"car 0102 reverse 50", car_Init_0102, 2, 50, {{"digitalWrite", {26, 0}}, {"pwmWrite", {21, 200}}}},
        {"tank 0202 right 100", tank_Init_0202, 4, 100, {{"pwmWrite", {21, 87}}}},
        {"ship 0301 forward 100", ship_Init_0301, 1, 100,
         {{"digitalWrite", {5, 1}}, {"digitalWrite", {7, 0}}, {"digitalWrite", {24, 1}},
          {"digitalWrite", {26, 0}}, {"pwmWrite", {21, 550}}, {"pwmWrite", {2, 550}}}},
        {"head 0401 right one step", ptr_Init_0401, 3, 1, {{"pwmWrite", {2, 60}}}},
        {"tank 0201 has no routine", tank_Init_0201, 1, 100, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the pins registered for the model before, so that each bring-up starts from empty
        // tables.
        gpio_tables_clear();
        testing::internal::CaptureStdout();  // the head prints each duty
        c.bring_up();
        // The bring-up may set outputs as well, and only those caused by the command are to be
        // compared.
        sim::clear_calls();
        gPwmCount = kIdleCount;
        deliver(pwm(R"({"mode":)" + std::to_string(c.mode) + R"(,"type":0,"val":)" + std::to_string(c.val) + "}"));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(output_calls(), c.calls);
        // The counter is reset even for tank 0201, which has no routine and moves nothing.
        EXPECT_EQ(gPwmCount.load(), 0);
    }
}

namespace {
// Holds the line for a while when the watchdog's stop first drives pin 2 low.
class SlowLine : public sim::Device {
public:
    // Atomic because the watchdog's thread sets it while the test's thread polls it.
    std::atomic<bool> stop_started{false};
    void on_line_change(int pin, int, int level) override {
        // The exchange sets the flag before the sleep and lets only the first low on pin 2
        // through. The test thread thus goes on while the stop is still held up in the middle of
        // its writes.
        if (pin == 2 && level == 0 && !stop_started.exchange(true))
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    int drive(int) override { return -1; }
};
}  // namespace

TEST_F(Commands, CommandDuringAStopIsNotUndoneByIt) {
    gpio_tables_clear();
    tank_Init_0201();  // the stop writes every pin low, starting with pin 2
    // Raised first so that the stop's write of 0 is a real change of level, which is what the
    // device reacts to and the loop below waits for.
    digitalWrite(2, 1);
    auto line = std::make_shared<SlowLine>();
    sim::attach_device(line);
    gPwmCount = 4;  // the next tick stops
    std::thread watchdog(watchdog_tick);
    while (!line->stop_started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Arrives while the stop is asleep with pin 23 still to be written. If the handler did not
    // wait for the stop to finish, the stop would later pull the pin low again.
    deliver(pin(R"({"pin":23,"val":1})"));
    watchdog.join();
    sim::detach_devices();
    // Checked after the join, when the stop has made all its writes: both the level and the
    // counter must be the ones the command left.
    EXPECT_EQ(sim::pin(23).level, 1);
    EXPECT_EQ(gPwmCount.load(), 0);
}
