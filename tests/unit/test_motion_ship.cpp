// Ship 0301: direction levels and duty ladder of each move, the turn latch over command sequences, the stop.
#include <gtest/gtest.h>

#include "hardware/device_exit.h"
#include "motion/gpio_pwm_carship.h"
#include "test_motion_support.h"

using namespace rc_test;

namespace {
// The list ends with -1. Pins 21 and 2, which carry the duty, are not in it, so the closing sweep
// of the stop does not write them.
constexpr int32_t kShipPins[] = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27, -1};

// Both ends of a row are included and the rows join without gaps. Nothing covers 201 to 255, so
// for those vals a move writes its direction levels and no duty.
const std::vector<Row> kDuty = {
    {0, 50, 0},      {51, 55, 200},   {56, 60, 300},   {61, 65, 350},   {66, 70, 400},   {71, 75, 450},
    {76, 90, 500},   {91, 100, 550},  {101, 110, 600}, {111, 120, 650}, {121, 130, 700}, {131, 140, 750},
    {141, 150, 800}, {151, 160, 850}, {161, 170, 900}, {171, 180, 950}, {181, 200, 1000},
};
// The 5/7 motor's reverse alone ends its first band at 49.
const std::vector<Row> kRightBackDuty = [] {
    std::vector<Row> rows = kDuty;
    // Both bounds move together so that the bands still join: val 50 gives 200 here, where kDuty
    // gives 0.
    rows[0].hi = 49;
    rows[1].lo = 50;
    return rows;
}();

// The order of the pairs is kept, and comparing two Calls lists is order-sensitive, so a routine
// that writes the right levels in another order fails.
Calls directions(std::initializer_list<std::pair<int, int>> pin_levels) {
    Calls out;
    for (auto [pin, level] : pin_levels) out.push_back({"digitalWrite", {pin, level}});
    return out;
}

const Calls kBothForward = directions({{5, 1}, {7, 0}, {24, 1}, {26, 0}});
const Calls kBothReverse = directions({{5, 0}, {7, 1}, {24, 0}, {26, 1}});
// This is the one list that starts with 24/26; the other five write 5/7 first. The order is part
// of what is checked.
const Calls kLeftForward = directions({{24, 1}, {26, 0}, {5, 0}, {7, 0}});
const Calls kRightForward = directions({{5, 1}, {7, 0}, {24, 0}, {26, 0}});
const Calls kLeftReverse = directions({{5, 0}, {7, 0}, {24, 0}, {26, 1}});
const Calls kRightReverse = directions({{5, 0}, {7, 1}, {24, 0}, {26, 0}});

// Both pins get the same duty, with 21 written before 2.
Calls duty(int d) { return pwm_write(21, d) + pwm_write(2, d); }

class Ship0301 : public SimBoardTest {
protected:
    // The base set-up has to come first because it clears the pin tables, which would drop the
    // pins registered here. Recording is already on by then, so the tests clear the call list
    // before they look at it.
    void SetUp() override {
        SimBoardTest::SetUp();
        init_gpioWPi(kShipPins);
    }
};
}  // namespace

TEST_F(Ship0301, EachMoveWritesItsDirectionsThenOneDutyOnBothPwmPins) {
    const struct {
        const char* name;
        void (*move)(uint8_t);
        const Calls& levels;
        const std::vector<Row>& ladder;
    } moves[] = {
        {"both forward", ship_mode_flont, kBothForward, kDuty},
        {"both reverse", ship_mode_back, kBothReverse, kDuty},
        {"24/26 forward", ship_mode_left_flont, kLeftForward, kDuty},
        {"5/7 forward", ship_mode_right_flont, kRightForward, kDuty},
        {"24/26 reverse", ship_mode_left_back, kLeftReverse, kDuty},
        {"5/7 reverse", ship_mode_right_back, kRightReverse, kRightBackDuty},
    };
    for (const auto& m : moves) {
        for (const auto& [val, d] : band_edges(m.ladder)) {
            SCOPED_TRACE(testing::Message() << m.name << " val " << val);
            sim::clear_calls();
            m.move(static_cast<uint8_t>(val));
            // The condition asks whether a duty exists, not whether it is non-zero. Val 0 has duty
            // 0 and still expects both PWM writes, while val 201 has none and expects the levels
            // alone.
            EXPECT_EQ(calls_made(), d ? m.levels + duty(*d) : m.levels);
        }
    }
}

TEST_F(Ship0301, TurnLatchOverCommandSequences) {
    constexpr int kStop = -1;  // the watchdog's stop instead of a command
    struct Step {
        int mode;
        uint8_t val;
        Calls expected;
    };
    // The duty goes to zero before any direction pin changes. The four direction pins are then
    // written low, and again as part of the sweep over all twelve registered pins in list order.
    const Calls stop = duty(0) + directions({{5, 0}, {7, 0}, {24, 0}, {26, 0}}) +
                       directions({{5, 0}, {6, 0}, {7, 0}, {10, 0}, {16, 0}, {20, 0}, {22, 0}, {23, 0},
                                   {24, 0}, {25, 0}, {26, 0}, {27, 0}});
    // Modes 3 and 4 write nothing themselves; they choose which motor the next mode 1 or 2 drives.
    // After {3, 100}, mode 1 at val 100 gives kLeftForward with duty 550. Under the right latch
    // val 50 gives 200 in reverse but 0 forward, because the two ladders split at different vals.
    const struct {
        const char* name;
        std::vector<Step> steps;
    } sequences[] = {
        {"no latch", {{1, 100, kBothForward + duty(550)}, {2, 100, kBothReverse + duty(550)},
                      {1, 201, kBothForward}}},
        {"left latch", {{3, 100, {}}, {1, 100, kLeftForward + duty(550)}, {2, 100, kLeftReverse + duty(550)}}},
        {"right latch", {{4, 100, {}}, {2, 60, kRightReverse + duty(300)}, {2, 50, kRightReverse + duty(200)},
                         {1, 50, kRightForward + duty(0)}}},
        {"val 0 clears before use", {{3, 100, {}}, {1, 0, kBothForward + duty(0)}, {1, 100, kBothForward + duty(550)}}},
        {"turn with val 0 still latches", {{3, 0, {}}, {1, 100, kLeftForward + duty(550)}}},
        {"other modes keep the latch", {{4, 100, {}}, {0, 100, {}}, {5, 100, {}}, {1, 100, kRightForward + duty(550)}}},
        {"a stop keeps the latch", {{3, 100, {}}, {kStop, 0, stop}, {1, 100, kLeftForward + duty(550)}}},
        {"latch switches side", {{3, 100, {}}, {4, 100, {}}, {1, 100, kRightForward + duty(550)}}},
    };
    for (const auto& s : sequences) {
        SCOPED_TRACE(s.name);
        // A val 0 command with no movement clears the latch the previous sequence left.
        gvalt_t clear{0, 0, 0};
        ship_speed_change(&clear);
        for (size_t i = 0; i < s.steps.size(); ++i) {
            const Step& step = s.steps[i];
            SCOPED_TRACE(testing::Message() << "step " << i);
            // Emptying the list here limits the comparison to one step, and before the first step
            // it also drops the writes of the clearing command.
            sim::clear_calls();
            if (step.mode == kStop) {
                ship_exit_0301();
            } else {
                gvalt_t record{7, static_cast<uint8_t>(step.mode), step.val};
                ship_speed_change(&record);
            }
            EXPECT_EQ(calls_made(), step.expected);
        }
    }
}
