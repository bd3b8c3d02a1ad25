// Simulated board: the GPIO library's API over per-pin state, with an optional call trace.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>

#include "sim_board.h"
#include "softPwm.h"
#include "wiringPi.h"

namespace {

// Stands in for the board's GPIO library by keeping the state of each pin in one process-wide
// Board. The pin calls take its lock, log themselves through record and update a PinState; mode
// and level changes are then passed to the attached devices by notify. The functions in namespace
// sim reach the same Board, so tests can inspect pins, script inputs and attach devices. Devices
// are called with the lock held, and it is not recursive, so a device must not call back into this
// API.
struct Board {
    std::mutex lock;
    sim::PinState pins[sim::kPinCount];
    bool recording = false;
    std::vector<sim::Call> calls;
    std::map<int, std::deque<int>> scripted;
    std::vector<std::shared_ptr<sim::Device>> devices;
    bool delays = true;
    int trace_fd = -2;  // -2: environment not read yet, -1: no trace
};

Board& board() {
    static Board b;
    return b;
}

long long monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
}

// Null for a pin outside 0 to 63; the callers then skip the state update, although the call itself
// has been recorded.
sim::PinState* state_of(Board& b, int pin) {
    return (pin >= 0 && pin < sim::kPinCount) ? &b.pins[pin] : nullptr;
}

// Called with the board lock held: one trace line per call, written with a single write.
void record(Board& b, const char* name, std::initializer_list<int> args) {
    // The variable is read at the first recorded call, and later changes to it have no effect. A
    // failed open leaves -1, the same as no trace.
    if (b.trace_fd == -2) {
        const char* path = std::getenv("SIM_GPIO_TRACE");
        b.trace_fd = (path && *path) ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    }
    if (b.trace_fd < 0 && !b.recording) return;
    long long now = monotonic_us();
    if (b.trace_fd >= 0) {
        // Formatted by hand: this runs for every pin call, thousands of times per report.
        char line[128];
        // The longest line fits easily: 20 characters of time, a space, a 13-letter name, three
        // arguments of up to 12 with their spaces, and the newline make 71 bytes. Recheck this sum
        // when adding longer names or more arguments.
        char* const end = line + sizeof line - 1;
        char* p = std::to_chars(line, end, now).ptr;
        *p++ = ' ';
        const size_t name_len = std::strlen(name);
        std::memcpy(p, name, name_len);
        p += name_len;
        for (int a : args) {
            *p++ = ' ';
            p = std::to_chars(p, end, a).ptr;
        }
        *p++ = '\n';
        ssize_t ignored = write(b.trace_fd, line, static_cast<size_t>(p - line));
        (void)ignored;
    }
    if (b.recording) b.calls.push_back(sim::Call{now, name, std::vector<int>(args)});
}

// Must follow the update of the pin, because the devices are given the stored mode and level.
void notify(Board& b, int pin) {
    const sim::PinState* s = state_of(b, pin);
    if (!s) return;
    for (auto& d : b.devices) d->on_line_change(pin, s->mode, s->level);
}

}  // namespace

extern "C" {

int wiringPiSetup(void) {
    Board& b = board();
    const char* env = std::getenv("SIM_GPIO_SETUP_RESULT");
    int result = env ? std::atoi(env) : 0;
    {
        // The lock is released before the built-in devices are attached, since attach_device takes
        // it again.
        std::lock_guard<std::mutex> g(b.lock);
        record(b, "wiringPiSetup", {result});
        // Without this a second set-up would leave two chips on the same pins. It also drops
        // devices a test attached earlier, so those belong after set-up.
        b.devices.clear();
    }
    sim::attach_builtin_devices();
    return result;
}

void pinMode(int pin, int mode) {
    Board& b = board();
    std::lock_guard<std::mutex> g(b.lock);
    record(b, "pinMode", {pin, mode});
    // A mode change alone can move a line: switching from output to input releases it to the
    // pull-up or to a device.
    if (auto* s = state_of(b, pin)) s->mode = mode;
    notify(b, pin);
}

void digitalWrite(int pin, int value) {
    Board& b = board();
    std::lock_guard<std::mutex> g(b.lock);
    record(b, "digitalWrite", {pin, value});
    if (auto* s = state_of(b, pin)) s->level = value ? 1 : 0;
    notify(b, pin);
}

int digitalRead(int pin) {
    Board& b = board();
    std::lock_guard<std::mutex> g(b.lock);
    int level = 1;  // an undriven input floats high, as on a line with a pull-up
    auto script = b.scripted.find(pin);
    // Scripted levels come first, even for a pin in output mode; a used-up queue falls through to
    // the real line state.
    if (script != b.scripted.end() && !script->second.empty()) {
        level = script->second.front();
        script->second.pop_front();
    } else if (const auto* s = state_of(b, pin)) {
        if (s->mode == OUTPUT) {
            level = s->level;
        } else {
            // The first attached device that drives the pin decides, so the order of attachment
            // matters when two share a line.
            for (auto& d : b.devices) {
                int driven = d->drive(pin);
                if (driven >= 0) {
                    level = driven;
                    break;
                }
            }
        }
    }
    // Recorded last because the trace line carries the level that was read.
    record(b, "digitalRead", {pin, level});
    return level;
}

void pwmSetClock(int pin, int divisor) {
    Board& b = board();
    std::lock_guard<std::mutex> g(b.lock);
    record(b, "pwmSetClock", {pin, divisor});
    if (auto* s = state_of(b, pin)) s->pwm_clock = divisor;
}

void pwmSetRange(int pin, unsigned int range) {
    Board& b = board();
    std::lock_guard<std::mutex> g(b.lock);
    record(b, "pwmSetRange", {pin, static_cast<int>(range)});
    if (auto* s = state_of(b, pin)) s->pwm_range = static_cast<int>(range);
}

void pwmWrite(int pin, int value) {
    Board& b = board();
    std::lock_guard<std::mutex> g(b.lock);
    record(b, "pwmWrite", {pin, value});
    if (auto* s = state_of(b, pin)) s->pwm_duty = value;
}

void delayMicroseconds(unsigned int howLong) {
    bool wait;
    {
        // The flag is copied under the lock and the wait happens outside it, so other threads can
        // use the board meanwhile.
        Board& b = board();
        std::lock_guard<std::mutex> g(b.lock);
        wait = b.delays;
    }
    if (!wait) return;
    // Split because the nanosecond field must stay below one second: 1500000 us becomes 1 s and
    // 500000000 ns.
    timespec ts{static_cast<time_t>(howLong / 1000000), static_cast<long>(howLong % 1000000) * 1000L};
    nanosleep(&ts, nullptr);
}

int softPwmCreate(int pin, int initialValue, int pwmRange) {
    Board& b = board();
    std::lock_guard<std::mutex> g(b.lock);
    record(b, "softPwmCreate", {pin, initialValue, pwmRange});
    if (auto* s = state_of(b, pin)) {
        s->soft_pwm = true;
        s->soft_range = pwmRange;
        s->soft_duty = initialValue;
    }
    return 0;
}

void softPwmWrite(int pin, int value) {
    Board& b = board();
    std::lock_guard<std::mutex> g(b.lock);
    record(b, "softPwmWrite", {pin, value});
    // A write before softPwmCreate is recorded but leaves the pin unchanged. With range 100, a
    // value of 130 is stored as 100.
    if (auto* s = state_of(b, pin); s && s->soft_pwm) {
        if (value < 0) value = 0;
        if (value > s->soft_range) value = s->soft_range;
        s->soft_duty = value;
    }
}

}  // extern "C"

namespace sim {

// The recording switch, the delay setting and the open trace file are not touched and carry over
// to the next test.
void reset() {
    Board& b = board();
    std::lock_guard<std::mutex> g(b.lock);
    for (auto& p : b.pins) p = PinState{};
    b.calls.clear();
    b.scripted.clear();
    b.devices.clear();
}

void set_recording(bool on) {
    Board& b = board();
    std::lock_guard<std::mutex> g(b.lock);
    b.recording = on;
}

std::vector<Call> calls() {
    Board& b = board();
    std::lock_guard<std::mutex> g(b.lock);
    return b.calls;
}

void clear_calls() {
    Board& b = board();
    std::lock_guard<std::mutex> g(b.lock);
    b.calls.clear();
}

PinState pin(int pin) {
    Board& b = board();
    std::lock_guard<std::mutex> g(b.lock);
    const PinState* s = state_of(b, pin);
    return s ? *s : PinState{};
}

void script_reads(int pin, std::vector<int> levels) {
    Board& b = board();
    std::lock_guard<std::mutex> g(b.lock);
    auto& q = b.scripted[pin];
    // Appends, so levels from an earlier call that have not been read yet are returned first.
    q.insert(q.end(), levels.begin(), levels.end());
}

void set_delays(bool on) {
    Board& b = board();
    std::lock_guard<std::mutex> g(b.lock);
    b.delays = on;
}

void attach_device(std::shared_ptr<Device> device) {
    Board& b = board();
    std::lock_guard<std::mutex> g(b.lock);
    b.devices.push_back(std::move(device));
}

void detach_devices() {
    Board& b = board();
    std::lock_guard<std::mutex> g(b.lock);
    b.devices.clear();
}

}  // namespace sim
