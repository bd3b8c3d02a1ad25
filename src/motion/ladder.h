// Band ladders of the motion routines: a command's magnitude picks one output value.
#pragma once

#include <optional>
#include <span>

// One band of a ladder: it holds every input from the previous band's top + 1 up to `top`.
struct Band {
    int top;
    int value;
};
using Ladder = std::span<const Band>;

// The value of the first band, lowest up, that holds `input`; none above the top band.
constexpr std::optional<int> band_value(Ladder ladder, int input) {
    for (const Band& band : ladder)
        if (input <= band.top) return band.value;
    return std::nullopt;
}
