// Pin tables: registration, idle levels, single-pin control and the hardware PWM set-up.
#include <gtest/gtest.h>

#include "core/globals.h"
#include "core/log.h"
#include "hardware/gpio_common.h"
#include "sim_board.h"
#include "fresh_log.h"
#include "test_support.h"

using namespace rc_test;

namespace {
// Each list ends with -1. Pin 27 is an ordinary output in kCar0101 but is left out of kTank0202,
// where kSoft27 registers it for software PWM instead. kTank0201 also holds 2 and 21, the two
// hardware PWM pins.
constexpr int32_t kCar0101[] = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27, -1};
constexpr int32_t kTank0201[] = {2, 5, 6, 7, 10, 16, 20, 21, 22, 23, 24, 25, 26, 27, -1};
constexpr int32_t kTank0202[] = {5, 6, 7, 16, 20, 22, 23, 24, 26, -1};
constexpr int32_t kSoft27[] = {27, -1};

using Calls = std::vector<std::pair<std::string, std::vector<int>>>;

Calls calls_made() {
    Calls out;
    for (const auto& c : sim::calls()) out.emplace_back(c.name, c.args);
    return out;
}

class PinTables : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(fresh_root_with_log().empty());
        sim::reset();
        sim::set_recording(true);
        gpio_tables_clear();
        // This is a global that the single-pin test changes, so it is set again for every test.
        shot_speed_value = 0.7;
    }
    void TearDown() override { my_log_close(); }
    std::vector<std::string> log_lines() { return lines_of(log_text()); }
};
}  // namespace

TEST_F(PinTables, RegistrationSetsEachPinOutputAndLowInListOrder) {
    init_gpioWPi(kTank0202);
    init_gpioPwm(kSoft27);
    Calls expected;
    // Each pin is made an output and driven low before the next one is touched, so the two calls
    // alternate instead of forming two passes.
    for (int pin : {5, 6, 7, 16, 20, 22, 23, 24, 26}) {
        expected.push_back({"pinMode", {pin, 1}});
        expected.push_back({"digitalWrite", {pin, 0}});
    }
    // The arguments are the pin, the starting value 0 and the range 100, which makes a software
    // duty a percentage.
    expected.push_back({"softPwmCreate", {27, 0, 100}});
    EXPECT_EQ(calls_made(), expected);
    // The closing -1 is not counted, and the software PWM pin has a count of its own.
    EXPECT_EQ(gpioCount, 9);
    EXPECT_EQ(gpio_softpwmCount, 1);
}

TEST_F(PinTables, IdleLevelsCoverEveryRegisteredPinIncludingPwmPinsOf0201) {
    init_gpioWPi(kTank0201);
    init_gpioPwm(kSoft27);
    // Registration also writes lows, so its calls are dropped to leave only those of the two idle
    // routines.
    sim::clear_calls();
    pin_all_default();
    pwm_all_default();
    Calls expected;
    for (int i = 0; kTank0201[i] != -1; ++i) expected.push_back({"digitalWrite", {kTank0201[i], 0}});
    expected.push_back({"softPwmWrite", {27, 0}});
    EXPECT_EQ(calls_made(), expected);
}

TEST_F(PinTables, SinglePinControlTouchesOnlyRegisteredPins) {
    // A null soft means that no software PWM list is registered, and a null log means that the
    // case must add no log line. duty_fraction becomes a percentage cut to a whole number: 0.555
    // gives 55, not 56.
    struct Case {
        const char* name;
        const int32_t* outputs;
        const int32_t* soft;
        double duty_fraction;
        int pin;
        int value;
        Calls calls;
        const char* log;
    } cases[] = {
        {"output high", kCar0101, nullptr, 0.7, 23, 1, {{"digitalWrite", {23, 1}}}, "pin:23,1"},
        {"output low", kCar0101, nullptr, 0.7, 23, 0, {{"digitalWrite", {23, 0}}}, "pin:23,0"},
        {"output level 2", kCar0101, nullptr, 0.7, 23, 2, {}, nullptr},
        {"27 is plain on 0101", kCar0101, nullptr, 0.7, 27, 1, {{"digitalWrite", {27, 1}}}, "pin:27,1"},
        {"soft on", kTank0202, kSoft27, 0.7, 27, 1, {{"softPwmWrite", {27, 70}}}, "pin:27,70"},
        {"soft off logs the duty", kTank0202, kSoft27, 0.7, 27, 0, {{"softPwmWrite", {27, 0}}}, "pin:27,70"},
        {"soft duty truncated", kTank0202, kSoft27, 0.555, 27, 1, {{"softPwmWrite", {27, 55}}}, "pin:27,55"},
        {"soft status 2", kTank0202, kSoft27, 0.7, 27, 2, {}, nullptr},
        {"unregistered 10 on 0202", kTank0202, kSoft27, 0.7, 10, 1, {}, nullptr},
        {"I2C pin 0", kCar0101, nullptr, 0.7, 0, 1, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Pins registered by an earlier case must not remain: pin 10 belongs to kCar0101 and has
        // to be unknown in the 0202 case.
        gpio_tables_clear();
        init_gpioWPi(c.outputs);
        if (c.soft) init_gpioPwm(c.soft);
        shot_speed_value = c.duty_fraction;
        sim::clear_calls();
        size_t lines_before = log_lines().size();
        // Both routines get every pin, and the expected list holds at most one call. This shows
        // that each acts only on pins of its own table, as with 27, which is plain on 0101 and
        // soft on 0202.
        pin_value(c.pin, c.value);
        pwm_value(c.pin, c.value);
        EXPECT_EQ(calls_made(), c.calls);
        auto lines = log_lines();
        if (c.log) {
            // The exact count catches a second line, and stopping here on a mismatch keeps back()
            // off an empty list.
            ASSERT_EQ(lines.size(), lines_before + 1);
            EXPECT_NE(lines.back().find(std::string("[DEBUG] ") + c.log), std::string::npos) << lines.back();
        } else {
            EXPECT_EQ(lines.size(), lines_before);
        }
    }
}

TEST_F(PinTables, HardwarePwmSetUpOrder) {
    pwm_init_speed();
    // Both pins are switched to PWM mode before either clock is set; then each gets its clock and
    // its range, 21 before 2.
    Calls expected = {{"pinMode", {21, 2}},      {"pinMode", {2, 2}},         {"pwmSetClock", {21, 480}},
                      {"pwmSetRange", {21, 1000}}, {"pwmSetClock", {2, 480}}, {"pwmSetRange", {2, 1000}}};
    EXPECT_EQ(calls_made(), expected);
}

TEST_F(PinTables, OverlongListIsCutToTheTable) {
    // The same pin repeated still takes one entry each time, so 45 entries meet the limit of 40
    // and the last five are dropped.
    std::vector<int32_t> many(45, 3);
    many.push_back(-1);
    init_gpioWPi(many.data());
    EXPECT_EQ(gpioCount, 40);
}
