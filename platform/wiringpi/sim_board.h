// Test and tool API of the simulated board: pin queries, the recorded call list, scripted inputs
// and the seam for bus devices such as the power monitor. Only tests and tools include this.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace sim {

constexpr int kPinCount = 64;

struct PinState {
    int mode = -1;        // -1: never set; 0 input, 1 output, 2 hardware PWM
    int level = 0;        // last digitalWrite level
    int pwm_clock = 0;
    int pwm_range = 0;
    int pwm_duty = -1;    // -1: never written
    bool soft_pwm = false;
    int soft_range = 0;
    int soft_duty = 0;
};

struct Call {
    long long t_us = 0;        // CLOCK_MONOTONIC microseconds
    std::string name;          // the library function's name
    std::vector<int> args;     // its integer arguments; for digitalRead and wiringPiSetup the result last
};

// A device on the lines: told about every mode or level change, asked on every read.
class Device {
public:
    virtual ~Device() = default;
    virtual void on_line_change(int pin, int mode, int level) = 0;
    // The level the device drives on an input pin, or -1 when it does not drive it.
    virtual int drive(int pin) = 0;
};

// Clears pin state, recorded calls, scripted reads and attached devices.
void reset();
// The in-memory call list is off by default so that a long simulation never grows.
void set_recording(bool on);
std::vector<Call> calls();
void clear_calls();
PinState pin(int pin);
// digitalRead(pin) returns these levels in order before falling back to the line's own state.
void script_reads(int pin, std::vector<int> levels);
// Real microsecond waits in delayMicroseconds (on by default); tests may switch them off.
void set_delays(bool on);
void attach_device(std::shared_ptr<Device> device);
void detach_devices();

// Devices that wiringPiSetup attaches on a simulated board (the power monitor).
void attach_builtin_devices();

}  // namespace sim
