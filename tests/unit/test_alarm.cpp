// Battery alarm: voltage bands, pin order, buzzer permission, log lines and the idle gate.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "core/globals.h"
#include "core/log.h"
#include "hardware/gpio_common.h"
#include "monitor/warm.h"
#include "sim_board.h"
#include "fresh_log.h"
#include "test_support.h"

using namespace rc_test;

namespace {
// Car 0101's outputs, which hold the alarm pins 16, 20 and 22.
constexpr int32_t kCar0101[] = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27, -1};

using Writes = std::vector<std::pair<int, int>>;

// Keeps only the digitalWrite calls, in call order, as (pin, level) pairs, so comparing with a
// Writes list checks the order of the pins as well as their levels.
Writes writes_made() {
    Writes out;
    for (const auto& c : sim::calls()) {
        if (c.name == "digitalWrite") out.emplace_back(c.args[0], c.args[1]);
    }
    return out;
}

class Alarm : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(fresh_root_with_log().empty());
        sim::reset();
        gpio_tables_clear();
        init_gpioWPi(kCar0101);
        // Recording is asked for after the pins are set up, because the tests compare the alarm's
        // own writes and nothing else.
        sim::set_recording(true);
    }
    void TearDown() override {
        my_log_close();
        // The counter and the buzzer permission are globals that outlive the fixture, so they are
        // put back for the next test.
        gPwmCount = 0;
        enable_buzzer_value = false;
    }
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (const auto& line : lines_of(read_file(app_dir() + "/log/log.log"))) {
            if (line.find("[WARN]") != std::string::npos) out.push_back(line.substr(line.find("[WARN]")));
        }
        return out;
    }
};
}  // namespace

// The table pins both edges: 10.5 is still normal, 9.5 up to just below 10.5 warns, and anything
// lower is critical, negative readings included. A NaN falls into no band, so nothing is written.
// The alarm acts at counts 5 and 6 but not at 4 or 0.
TEST_F(Alarm, BandsDrivePinsInOrderAndLog) {
    struct Case {
        const char* name;
        int count;
        bool buzzer;
        float volts;
        Writes writes;
        const char* warning;  // null: none
    } cases[] = {
        {"normal at 10.5", 6, true, 10.5f, {{20, 0}, {22, 0}, {16, 0}}, nullptr},
        {"normal, full battery", 5, false, 12.6f, {{20, 0}, {22, 0}, {16, 0}}, nullptr},
        {"warning at 10.49", 6, true, 10.49f, {{16, 1}, {20, 0}, {22, 0}}, "[WARN] 电压警告"},
        {"warning at 9.5", 6, true, 9.5f, {{16, 1}, {20, 0}, {22, 0}}, "[WARN] 电压警告"},
        {"critical with buzzer", 6, true, 9.49f, {{20, 1}, {22, 1}, {16, 1}}, "[WARN] 换电警告"},
        {"critical without buzzer", 6, false, 9.49f, {{20, 1}, {16, 1}}, "[WARN] 换电警告"},
        {"silent monitor reads critical", 6, true, -0.00125f, {{20, 1}, {22, 1}, {16, 1}}, "[WARN] 换电警告"},
        {"not a number", 6, true, std::nanf(""), {}, nullptr},
        {"driven: count 4", 4, true, 9.0f, {}, nullptr},
        {"driven: count 0", 0, true, 10.0f, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gPwmCount = c.count;
        enable_buzzer_value = c.buzzer;
        sim::clear_calls();
        // The log keeps growing over the cases, so each one is judged by how many warnings it
        // adds.
        const size_t warned_before = warnings().size();
        EXPECT_EQ(alarm_control(c.volts), 0);
        EXPECT_EQ(writes_made(), c.writes);
        const auto warned = warnings();
        if (c.warning) {
            ASSERT_EQ(warned.size(), warned_before + 1);
            EXPECT_EQ(warned.back(), c.warning);
        } else {
            EXPECT_EQ(warned.size(), warned_before);
        }
        // The alarm may read the counter but must leave it as it was.
        EXPECT_EQ(gPwmCount, c.count);
    }
}

// A setter returns its argument even when it ignores it: 2 and -1 come back unchanged with no
// write. The permission is on because pin 22 is not raised without it.
TEST_F(Alarm, OutputsFollowTheirStateAndIgnoreOtherValues) {
    enable_buzzer_value = true;
    struct Case {
        const char* name;
        int (*set)(int);
        int state;
        Writes writes;
    } cases[] = {
        {"highest on", alarm_highest, 1, {{20, 1}, {22, 1}}},
        {"highest off", alarm_highest, 0, {{20, 0}, {22, 0}}},
        {"highest 2", alarm_highest, 2, {}},
        {"low on", alarm_low, 1, {{16, 1}}},
        {"low off", alarm_low, 0, {{16, 0}}},
        {"low -1", alarm_low, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::clear_calls();
        EXPECT_EQ(c.set(c.state), c.state);
        EXPECT_EQ(writes_made(), c.writes);
    }
}

// The buzzer is raised while permitted, then the permission is withdrawn. The return to normal
// must still write pin 22 low, or it would go on sounding.
TEST_F(Alarm, BuzzerOffEvenWithoutPermission) {
    enable_buzzer_value = true;
    gPwmCount = 6;
    alarm_control(9.0f);
    enable_buzzer_value = false;
    alarm_control(12.0f);
    EXPECT_EQ(sim::pin(22).level, 0);
    EXPECT_EQ(sim::pin(20).level, 0);
    EXPECT_EQ(sim::pin(16).level, 0);
}

TEST_F(Alarm, CommandHandledMeanwhileIsNotOverwritten) {
    // A command holds the control lock while it fills the record, resets the counter and drives.
    gPwmCount = 6;
    sim::clear_calls();
    std::unique_lock<std::mutex> command(gControlLock);
    std::thread telemetry([] { alarm_control(9.0f); });
    // Time for an alarm that ignored the lock to judge the machine idle and act.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The waiting alarm has to read the counter after it gets the lock. Had it kept the earlier 6,
    // 9.0 volts would add a write of 1 to pin 16 and break the single-write check below.
    gPwmCount = 0;
    pin_value(20, 1);
    // Unlocking has to come before the join, since the alarm thread cannot finish while the lock
    // is held.
    command.unlock();
    telemetry.join();
    EXPECT_EQ(writes_made(), (Writes{{20, 1}}));
    EXPECT_EQ(sim::pin(20).level, 1);
}
