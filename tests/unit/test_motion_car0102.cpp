// Car 0102: direction pin and drive ladders, steering ladders, the servo's roundings and the stop.
#include <gtest/gtest.h>

#include "motion/gpio_pwm_car0102.h"
#include "test_motion_support.h"

using namespace rc_test;

namespace {
// The twelve pins of this car, with -1 after them as an end mark and not as a pin.
constexpr int32_t kCarPins[] = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27, -1};

// With the direction pin at 1 the duty runs backwards: val 0 to 49 gives the full 1000 and 191 to
// 200 gives 0. Read next to kReverse, where the direction is 0, the duty has the opposite sense.
const std::vector<Row> kForward = {
    {0, 49, 1000},  {50, 55, 800},  {56, 60, 750},  {61, 65, 700},  {66, 70, 650},  {71, 75, 600},
    {76, 90, 550},  {91, 100, 500}, {101, 110, 450}, {111, 120, 400}, {121, 130, 350}, {131, 140, 300},
    {141, 150, 250}, {151, 160, 200}, {161, 170, 150}, {171, 180, 100}, {181, 190, 50},  {191, 200, 0},
};
// Starts at duty 0 and climbs with val. The last two bands share 1000, the top of the range, so
// vals from 181 to 200 make no difference.
const std::vector<Row> kReverse = {
    {0, 49, 0},     {50, 55, 200},  {56, 60, 300},  {61, 65, 350},  {66, 70, 400},   {71, 75, 450},
    {76, 90, 500},  {91, 100, 550}, {101, 110, 600}, {111, 120, 650}, {121, 130, 700}, {131, 140, 750},
    {141, 150, 800}, {151, 160, 850}, {161, 170, 900}, {171, 180, 950}, {181, 190, 1000}, {191, 200, 1000},
};
// Servo duty on pin 2 for the band's angle.
const std::vector<Row> kLeft = {
    {0, 44, 75},   {45, 51, 86},  {52, 57, 91},   {58, 63, 97},    {64, 69, 97},    {70, 75, 102},
    {76, 81, 105}, {82, 93, 108}, {94, 100, 113}, {101, 107, 119}, {108, 120, 125},
};
// Falls from the centre duty of 75 to 25, as kLeft climbs from it to 125.
const std::vector<Row> kRight = {
    {0, 44, 75},  {45, 51, 63}, {52, 57, 61},  {58, 63, 59},   {64, 69, 55},   {70, 75, 50},
    {76, 81, 47}, {82, 93, 41}, {94, 100, 36}, {101, 107, 30}, {108, 120, 25},
};

class Car0102 : public SimBoardTest {
protected:
    // The base class prepares the simulated board first; the pins are then initialised on it,
    // before the test body runs.
    void SetUp() override {
        SimBoardTest::SetUp();
        init_gpioWPi(kCarPins);
    }
};
}  // namespace

// The direction is written even when val has no duty, so such a val still makes one call. With a
// duty, pin 26 comes first and the PWM on pin 21 second.
TEST_F(Car0102, DriveSetsTheDirectionForEveryValAndTheDutyWithinTheLadder) {
    const struct {
        uint8_t mode;
        int direction;
        const std::vector<Row>& ladder;
    } modes[] = {{1, 1, kForward}, {2, 0, kReverse}};
    for (const auto& m : modes) {
        for (const auto& [val, duty] : band_edges(m.ladder)) {
            for (uint8_t type : kTypes) {
                SCOPED_TRACE(testing::Message() << "mode " << int(m.mode) << " val " << val << " type " << int(type));
                const Calls direction = {{"digitalWrite", {26, m.direction}}};
                EXPECT_EQ(drive(car0102_speed_change, type, m.mode, static_cast<uint8_t>(val)),
                          duty ? direction + pwm_write(21, *duty) : direction);
            }
        }
    }
}

// Whole call lists are compared, so a steering command that touched direction pin 26 or drive pin
// 21 would fail. A val without a duty leaves the servo alone.
TEST_F(Car0102, SteeringWritesOnlyTheServo) {
    const struct {
        uint8_t mode;
        const std::vector<Row>& ladder;
    } modes[] = {{3, kLeft}, {4, kRight}};
    for (const auto& m : modes) {
        for (const auto& [val, duty] : band_edges(m.ladder)) {
            for (uint8_t type : kTypes) {
                SCOPED_TRACE(testing::Message() << "mode " << int(m.mode) << " val " << val << " type " << int(type));
                EXPECT_EQ(drive(car0102_speed_change, type, m.mode, static_cast<uint8_t>(val)),
                          duty ? pwm_write(2, *duty) : Calls{});
            }
        }
    }
}

// Differs from a val outside the ladder in modes 1 and 2, which still sets the direction: here not
// even pin 26 may be written.
TEST_F(Car0102, ModesOutsideOneToFourWriteNothing) {
    for (uint8_t mode : {0, 5, 255}) {
        for (uint8_t val : {0, 30, 100, 200}) {
            SCOPED_TRACE(testing::Message() << "mode " << int(mode) << " val " << int(val));
            EXPECT_EQ(drive(car0102_speed_change, 1, mode, val), Calls{});
        }
    }
}

// The table expects 35 and 44 for 18 and 36 degrees, so double precision would give 34 and 43. The
// outer cases show the limits: -1 counts as 0 and 181 as 180.
TEST_F(Car0102, ServoPulseIsRoundedToSinglePrecisionBeforeTheDivision) {
    // 18 and 36 degrees come out one count lower if the pulse is kept in double precision.
    const struct {
        int angle;
        int duty;
    } cases[] = {{-1, 25}, {0, 25}, {18, 35}, {36, 44}, {90, 75}, {180, 125}, {181, 125}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.angle);
        sim::clear_calls();
        car0102_calculate_L_R(c.angle);
        EXPECT_EQ(calls_made(), pwm_write(2, c.duty));
    }
}

TEST_F(Car0102, StopSetsReverseDirectionZeroDriveAndCentredSteering) {
    // Removes anything the pin initialisation in SetUp recorded, so only the calls of the stop are
    // compared.
    sim::clear_calls();
    car0102_speed_stop();
    // Direction 0 with duty 0 is the lowest band of kReverse, and 75 is the servo's duty at 90
    // degrees.
    const Calls expected = Calls{{"digitalWrite", {26, 0}}} + pwm_write(21, 0) + pwm_write(2, 75);
    EXPECT_EQ(calls_made(), expected);
}
