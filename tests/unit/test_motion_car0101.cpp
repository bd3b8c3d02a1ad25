// Car 0101: drive and steering ladders at every band edge, the servo formula and the neutral position.
#include <gtest/gtest.h>

#include "motion/gpio_pwm_carship.h"
#include "test_motion_support.h"

using namespace rc_test;

namespace {
// Drive duty on pin 21, out of 1000.
const std::vector<Row> kForward = {
    {0, 49, 75},    {50, 55, 71},   {56, 60, 70},   {61, 65, 70},   {66, 70, 70},   {71, 75, 69},
    {76, 90, 68},   {91, 100, 68},  {101, 110, 66}, {111, 120, 65}, {121, 130, 64}, {131, 140, 62},
    {141, 150, 60}, {151, 160, 59}, {161, 170, 58}, {171, 180, 57}, {181, 190, 56}, {191, 200, 55},
};
// 101-110 is decided as 80, the duty of the band below, instead of a hole that keeps the last duty.
const std::vector<Row> kReverse = {
    {0, 49, 75},    {50, 55, 76},   {56, 60, 77},   {61, 65, 77},   {66, 70, 78},   {71, 75, 78},
    {76, 90, 79},   {91, 100, 80},  {101, 110, 80}, {111, 120, 81}, {121, 130, 82}, {131, 140, 83},
    {141, 150, 84}, {151, 160, 85}, {161, 170, 86}, {171, 180, 87}, {181, 190, 88}, {191, 200, 89},
};
// Servo duty on pin 2 for the band's angle.
const std::vector<Row> kLeft = {
    {0, 44, 76},   {45, 51, 88},  {52, 57, 93},   {58, 63, 99},    {64, 69, 99},    {70, 75, 105},
    {76, 81, 108}, {82, 93, 110}, {94, 100, 116}, {101, 107, 122}, {108, 120, 128},
};
// A row is lowest val, highest val, duty: 45 and 51 both give 65. Here the duty falls from 76 to
// 25 as val grows, while in kLeft it rises from 76 to 128.
const std::vector<Row> kRight = {
    {0, 44, 76},  {45, 51, 65}, {52, 57, 63},  {58, 63, 60},   {64, 69, 56},   {70, 75, 51},
    {76, 81, 48}, {82, 93, 42}, {94, 100, 36}, {101, 107, 31}, {108, 120, 25},
};

class Car0101 : public SimBoardTest {};
}  // namespace

// The calls are compared as a whole, so a missing write, an extra one or one to the other pin
// fails. A val without a duty must cause no call.
TEST_F(Car0101, EveryBandEdgeWritesItsDutyToItsOnePin) {
    const struct {
        uint8_t mode;
        const std::vector<Row>& ladder;
        int pin;
    } modes[] = {{1, kForward, 21}, {2, kReverse, 21}, {3, kLeft, 2}, {4, kRight, 2}};
    for (const auto& m : modes) {
        for (const auto& [val, duty] : band_edges(m.ladder)) {
            // The expected calls do not depend on type: the same val has to give the same write
            // for each of them.
            for (uint8_t type : kTypes) {
                SCOPED_TRACE(testing::Message() << "mode " << int(m.mode) << " val " << val << " type " << int(type));
                EXPECT_EQ(drive(speed_change, type, m.mode, static_cast<uint8_t>(val)),
                          duty ? pwm_write(m.pin, *duty) : Calls{});
            }
        }
    }
}

TEST_F(Car0101, ModesOutsideOneToFourWriteNothing) {
    for (uint8_t mode : {0, 5, 255}) {
        // These vals all lie inside the drive ladders, so the mode alone is what keeps the pins
        // still.
        for (uint8_t val : {0, 50, 100, 200}) {
            SCOPED_TRACE(testing::Message() << "mode " << int(mode) << " val " << int(val));
            EXPECT_EQ(drive(speed_change, 1, mode, val), Calls{});
        }
    }
}

// Angles past either end give the duty of that end: -10 the 25 of 0 degrees and 250 the 128 of
// 180. At 90 the result is 76, the duty both steering ladders hold for val 0 to 44.
TEST_F(Car0101, SteeringAngleIsClampedToTheServoTravel) {
    const struct {
        int angle;
        int duty;
    } cases[] = {{-10, 25}, {0, 25}, {90, 76}, {180, 128}, {250, 128}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.angle);
        sim::clear_calls();
        car_calculate_L_R(c.angle);
        EXPECT_EQ(calls_made(), pwm_write(2, c.duty));
    }
}

// Drive comes before steering, and the comparison is in order. The values are those of the lowest
// bands, 75 for drive and 76 for steering.
TEST_F(Car0101, NeutralCentresDriveThenSteering) {
    middle_pwm();
    EXPECT_EQ(calls_made(), pwm_write(21, 75) + pwm_write(2, 76));
}
