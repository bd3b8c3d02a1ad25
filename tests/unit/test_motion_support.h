// Shared pieces of the motion and model tests: the simulator's call list and ladder band edges.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/globals.h"
#include "hardware/gpio_common.h"
#include "sim_board.h"

namespace rc_test {

using Calls = std::vector<std::pair<std::string, std::vector<int>>>;

inline Calls calls_made() {
    Calls out;
    for (const auto& c : sim::calls()) out.emplace_back(c.name, c.args);
    return out;
}

inline Calls pwm_write(int pin, int duty) { return {{"pwmWrite", {pin, duty}}}; }

inline Calls operator+(Calls a, const Calls& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One row of a ladder as written down for the machine: val lo..hi gives `value`.
struct Row {
    int lo;
    int hi;
    int value;
};

// Both edges of every band with the band's value, then the first val above the ladder and 255, with none.
inline std::vector<std::pair<int, std::optional<int>>> band_edges(const std::vector<Row>& rows) {
    std::vector<std::pair<int, std::optional<int>>> out;
    for (const Row& r : rows) {
        out.emplace_back(r.lo, r.value);
        out.emplace_back(r.hi, r.value);
    }
    out.emplace_back(rows.back().hi + 1, std::nullopt);
    out.emplace_back(255, std::nullopt);
    return out;
}

// Runs one control record through a motion routine and returns the calls it made.
inline Calls drive(void (*routine)(gvalt_t*), uint8_t type, uint8_t mode, uint8_t val) {
    sim::clear_calls();
    gvalt_t record{type, mode, val};
    routine(&record);
    return calls_made();
}

// Type bytes tried with every case: the routines must not read it.
constexpr uint8_t kTypes[] = {0, 3, 255};

class SimBoardTest : public testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        sim::set_recording(true);
        gpio_tables_clear();
    }
};

}  // namespace rc_test
