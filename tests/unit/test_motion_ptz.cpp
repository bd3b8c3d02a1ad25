// Pan-tilt head 0401: angle-to-duty conversion, 3-degree steps held at the axis limits, the duty lines on
// standard output, and a stop that leaves the servos where they are.
#include <gtest/gtest.h>

#include "hardware/device_exit.h"
#include "hardware/pao.h"
#include "motion/gpio_pwm_ptz.h"
#include "test_motion_support.h"

using namespace rc_test;

namespace {
// The command modes. Up and down move the tilt servo on pin 21, right and left the pan servo on
// pin 2.
constexpr uint8_t kUp = 1, kDown = 2, kRight = 3, kLeft = 4;

class Ptz0401 : public SimBoardTest {
protected:
    // The angles outlive a single test, so they are put back to 90 degrees here; the expected
    // duties below count from there.
    void SetUp() override {
        SimBoardTest::SetUp();
        ptz_angles_reset();
    }

    // Sends `mode` with a non-zero val; returns the pin writes and what went to standard output.
    std::pair<Calls, std::string> steps(uint8_t mode, int count) {
        sim::clear_calls();
        testing::internal::CaptureStdout();
        for (int i = 0; i < count; ++i) {
            // The last field is val, which runs from 1 to 255 and then starts again at 1. It is
            // never 0, because a zero val would move nothing.
            gvalt_t record{static_cast<uint8_t>(i), mode, static_cast<uint8_t>(1 + i % 255)};
            PTZ_pwm_change(&record);
        }
        return {calls_made(), testing::internal::GetCapturedStdout()};
    }
};

// Builds the same pair that steps() returns: one pwmWrite and one printed line for each duty, in
// order.
std::pair<Calls, std::string> expected(int pin, std::vector<int> duties) {
    Calls calls;
    std::string out;
    for (int d : duties) {
        calls.push_back({"pwmWrite", {pin, d}});
        out += std::to_string(d) + "\n";
    }
    return {calls, out};
}
}  // namespace

// The duties fit a pulse of 0.5 to 2.5 spread over 0 to 270 degrees, then pulse / 20 * 1024
// rounded down. For 90 degrees that is 1.1667, then 59.7, so 59. Angles beyond the scale count as
// its ends: -5 as 0 and 300 as 270.
TEST_F(Ptz0401, DutyOfAngleMatchesTheServoScale) {
    const struct {
        int angle;
        int duty;
    } cases[] = {{0, 25},  {30, 36}, {33, 38}, {60, 48},   {70, 52},   {87, 58},  {90, 59},
                 {93, 60}, {110, 67}, {135, 76}, {150, 82}, {270, 128}, {-5, 25}, {300, 128}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.angle);
        EXPECT_EQ(calculate_duty_cycle(calculate_pulse_width(c.angle)), c.duty);
    }
    EXPECT_FLOAT_EQ(calculate_pulse_width(300), 2.5f);
    EXPECT_FLOAT_EQ(calculate_pulse_width(-5), 0.5f);
    EXPECT_EQ(calculate_duty_cycle(1.5f), 76);
}

// Eight steps up from 90 would reach 114, but the tilt stops at 110. If the angle had run on, the
// step back would land on 111 with duty 67; the expected 66 belongs to 107.
TEST_F(Ptz0401, StepsHoldAtTheAxisLimitsAndPrintEachDuty) {
    struct Run {
        uint8_t mode;
        int count;
        int pin;
        std::vector<int> duties;
    };
    const struct {
        const char* name;
        std::vector<Run> runs;
    } cases[] = {
        // The step back after the extra command shows the angle stayed at the limit.
        {"tilt up to 110", {{kUp, 8, 21, {60, 62, 63, 64, 65, 66, 67, 67}}, {kDown, 1, 21, {66}}}},
        {"tilt down to 70", {{kDown, 8, 21, {58, 57, 56, 55, 54, 52, 52, 52}}, {kUp, 1, 21, {53}}}},
        {"pan left to 30",
         {{kLeft, 21, 2, {58, 57, 56, 55, 54, 52, 51, 50, 49, 48, 47, 46, 44, 43, 42, 41, 40, 39, 38, 36, 36}},
          {kRight, 1, 2, {38}}}},
        {"pan right to 150",
         {{kRight, 21, 2, {60, 62, 63, 64, 65, 66, 67, 68, 69, 71, 72, 73, 74, 75, 76, 77, 79, 80, 81, 82, 82}},
          {kLeft, 1, 2, {81}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets between cases but not between the runs of one case, because the second run starts
        // from the limit the first one reached.
        ptz_angles_reset();
        for (const Run& r : c.runs) {
            SCOPED_TRACE(testing::Message() << "mode " << int(r.mode) << " x" << r.count);
            EXPECT_EQ(steps(r.mode, r.count), expected(r.pin, r.duties));
        }
    }
}

TEST_F(Ptz0401, ZeroValOrUnknownModeMovesAndPrintsNothing) {
    for (uint8_t mode : {0, 1, 2, 3, 4, 5, 255}) {
        for (uint8_t val : {0, 1}) {
            // Skips the valid commands, which do move a servo. What remains is a zero val with any
            // mode and a non-zero val with an unknown mode.
            if (val == 1 && mode >= 1 && mode <= 4) continue;
            SCOPED_TRACE(testing::Message() << "mode " << int(mode) << " val " << int(val));
            sim::clear_calls();
            testing::internal::CaptureStdout();
            gvalt_t record{3, mode, val};
            PTZ_pwm_change(&record);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
            EXPECT_EQ(calls_made(), Calls{});
        }
    }
    // Neither axis moved: the next steps start from 90.
    EXPECT_EQ(steps(kUp, 1), expected(21, {60}));
    // Pan is checked apart from tilt, as each axis keeps its own angle.
    EXPECT_EQ(steps(kRight, 1), expected(2, {60}));
}

TEST_F(Ptz0401, StopLeavesBothServosWhereTheyWere) {
    testing::internal::CaptureStdout();
    ptr_Init_0401();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "bring-up prints nothing";
    // Two steps right take the pan angle from 90 to 96, duty 62. That differs from the bring-up
    // duty of 59, so a stop that centred the servo would show.
    steps(kRight, 2);
    sim::clear_calls();
    ptz_exit_0401();
    for (const auto& [name, args] : calls_made()) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(name == "softPwmWrite" || name == "digitalWrite");
        // Pins 2 and 21 carry the servos, so the stop may not write to them.
        EXPECT_NE(args.at(0), 2);
        EXPECT_NE(args.at(0), 21);
    }
    EXPECT_EQ(sim::pin(2).pwm_duty, 62);
    EXPECT_EQ(sim::pin(21).pwm_duty, 59);
    // The next step continues from the stored pan angle, 96 degrees.
    EXPECT_EQ(steps(kRight, 1), expected(2, {63}));
}
