// Tank 0202: the four ladders at every band edge, the 8-bit shift of turn commands and the neutral stop.
#include <gtest/gtest.h>

#include "motion/gpio_pwm_tank0202.h"
#include "test_motion_support.h"

using namespace rc_test;

namespace {
struct TankRow {
    int lo, hi;
    int forward, reverse, right, left;
};
// Band input (val for drive, val + 25 mod 256 for turns) to the duty of each ladder.
constexpr TankRow kLadders[] = {
    {0, 49, 75, 75, 75, 75},      {50, 55, 78, 71, 78, 72},     {56, 60, 79, 70, 79, 71},
    {61, 65, 80, 70, 80, 70},     {66, 70, 81, 70, 81, 69},     {71, 75, 82, 69, 82, 68},
    {76, 90, 83, 68, 83, 67},     {91, 100, 84, 68, 84, 66},    {101, 110, 85, 66, 85, 65},
    {111, 120, 86, 65, 86, 64},   {121, 130, 87, 64, 87, 63},   {131, 140, 88, 62, 88, 62},
    {141, 150, 89, 60, 89, 61},   {151, 160, 90, 59, 90, 60},   {161, 170, 91, 58, 91, 59},
    {171, 180, 92, 57, 92, 58},   {181, 190, 93, 56, 93, 57},   {191, 200, 94, 55, 94, 56},
};

std::vector<Row> column(int TankRow::*duty) {
    std::vector<Row> rows;
    for (const TankRow& r : kLadders) rows.push_back({r.lo, r.hi, r.*duty});
    return rows;
}

class Tank0202 : public SimBoardTest {};
}  // namespace

TEST_F(Tank0202, EveryBandEdgeWritesItsDutyToItsOnePin) {
    const struct {
        uint8_t mode;
        int TankRow::*duty;
        int pin;
        int shift;  // added to val before the lookup
    } modes[] = {{1, &TankRow::forward, 2, 0},
                 {2, &TankRow::reverse, 2, 0},
                 {3, &TankRow::left, 21, 25},
                 {4, &TankRow::right, 21, 25}};
    for (const auto& m : modes) {
        for (const auto& [input, duty] : band_edges(column(m.duty))) {
            // The val that lands on this input: turn inputs 0-24 come from val 231-255.
            const auto val = static_cast<uint8_t>((input - m.shift + 256) % 256);
            for (uint8_t type : kTypes) {
                SCOPED_TRACE(testing::Message() << "mode " << int(m.mode) << " val " << int(val) << " type "
                                                << int(type));
                EXPECT_EQ(drive(tank0202_change, type, m.mode, val), duty ? pwm_write(m.pin, *duty) : Calls{});
            }
        }
    }
}

TEST_F(Tank0202, ModesOutsideOneToFourWriteNothing) {
    for (uint8_t mode : {0, 5, 255}) {
        for (uint8_t val : {0, 100, 200}) {
            SCOPED_TRACE(testing::Message() << "mode " << int(mode) << " val " << int(val));
            EXPECT_EQ(drive(tank0202_change, 1, mode, val), Calls{});
        }
    }
}

TEST_F(Tank0202, NeutralWritesTurnPinThenDrivePin) {
    EXPECT_EQ(tank0202_middle(), 0);
    EXPECT_EQ(calls_made(), pwm_write(21, 75) + pwm_write(2, 75));
}
