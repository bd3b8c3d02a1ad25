// Watchdog counting and timing, thread start-up and the sleep helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>

#include "core/delay.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/thread_main.h"
#include "hardware/gpio_common.h"
#include "sim_board.h"
#include "fresh_log.h"
#include "test_support.h"

using namespace rc_test;

namespace {
// The list contains 27, the pin whose low writes stops_seen and stop_times look for.
constexpr int32_t kTank0201[] = {2, 5, 6, 7, 10, 16, 20, 21, 22, 23, 24, 25, 26, 27, -1};

// The 0201 stop writes pin 27 low through its table; count those writes as stops.
int stops_seen() {
    // Both arguments must match, so a high write to pin 27 or a low write to another pin does not
    // count.
    int n = 0;
    for (const auto& c : sim::calls())
        if (c.name == "digitalWrite" && c.args == std::vector<int>{27, 0}) ++n;
    return n;
}

// Uses the same filter as stops_seen but keeps the recorded times. The real-time test subtracts a
// monotonic_us value from them, so both must come from the same clock.
std::vector<long long> stop_times() {
    std::vector<long long> t;
    for (const auto& c : sim::calls())
        if (c.name == "digitalWrite" && c.args == std::vector<int>{27, 0}) t.push_back(c.t_us);
    return t;
}

// Joins seconds and nanoseconds into whole microseconds, dropping the rest: 2 s and 1500999 ns
// give 2001500. The LL factor keeps the product in 64 bits even where time_t is narrower.
long long monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

class Watchdog : public testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        sim::set_recording(true);
        gpio_tables_clear();
        init_gpioWPi(kTank0201);
        AppExit_pin_pwm = 201;
        gPwmCount = 0;
        // Must stay last: writes recorded while the pins are set up would otherwise be counted as
        // stops.
        sim::clear_calls();
    }
};

// Filled by record_sleep, which returns at once, so the 20 s row of the Delays table takes no real
// time.
std::vector<timespec> g_sleeps;
void record_sleep(const timespec* ts) { g_sleeps.push_back(*ts); }
}  // namespace

// Ticks 1 to 4 only count, and ticks 5 to 8 stop once each, giving 4. The reset before tick 9
// starts the count again, so ticks 9 to 12 add none.
TEST_F(Watchdog, FifthTickStopsThenEveryTickUntilACommand) {
    // Expected stops after each of twelve ticks; a command (counter 0) comes before tick 9.
    const int expected_total[] = {0, 0, 0, 0, 1, 2, 3, 4, 4, 4, 4, 4};
    for (int tick = 0; tick < 12; ++tick) {
        SCOPED_TRACE(tick + 1);
        if (tick == 8) gPwmCount = 0;
        watchdog_tick();
        EXPECT_EQ(stops_seen(), expected_total[tick]);
        // While stops are running the counter stays at 6 instead of growing. The tick < 8
        // condition is needed because the total remains 4 after the reset, when the counter is low
        // again.
        if (expected_total[tick] > 0 && tick < 8) {
            EXPECT_EQ(gPwmCount.load(), 6);
        }
    }
    EXPECT_EQ(gPwmCount.load(), 4);
}

// The counter is reset at ticks 0, 3, 6 and so on, so it gets no further than 3 and never reaches
// the fifth tick that stops.
TEST_F(Watchdog, CommandsEveryThreeTicksHoldTheStopOff) {
    for (int tick = 0; tick < 30; ++tick) {
        if (tick % 3 == 0) gPwmCount = 0;
        watchdog_tick();
    }
    EXPECT_EQ(stops_seen(), 0);
}

// The counter still climbs to 6 after six ticks, which shows that counting does not depend on a
// stop routine being found.
TEST_F(Watchdog, ModelWithoutStopRoutineRunsNone) {
    AppExit_pin_pwm = 0;
    for (int tick = 0; tick < 6; ++tick) watchdog_tick();
    EXPECT_EQ(stops_seen(), 0);
    EXPECT_EQ(gPwmCount.load(), 6);
}

// With stops due at about 500, 600 and on to 1000 ms, 1050 ms has room for six; five are enough to
// pass. The first may be 40 ms off and the gaps between stops 20 ms.
TEST_F(Watchdog, RealTimingFirstStopAfterAboutHalfASecondThenEvery100ms) {
    // The watchdog never ends, so it runs in a child process that reports by its exit status.
    EXPECT_EXIT(
        {
            const long long started = monotonic_us();
            pthread_t t;
            if (pthread_create(&t, nullptr, AppExit, nullptr) != 0) _exit(2);
            std::this_thread::sleep_for(std::chrono::milliseconds(1050));
            auto times = stop_times();
            bool ok = times.size() >= 5 && std::abs((times[0] - started) / 1000.0 - 500) <= 40;
            for (size_t i = 1; ok && i < times.size(); ++i)
                ok = std::abs((times[i] - times[i - 1]) / 1000.0 - 100) <= 20;
            if (!ok) {
                // The death test accepts any stderr text, so these times serve just to explain a
                // failing exit status.
                std::fprintf(stderr, "stops at ms after start:");
                for (long long at : times) std::fprintf(stderr, " %.1f", (at - started) / 1000.0);
                std::fprintf(stderr, "\n");
            }
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(ThreadStart, FailureOfTheThirdCreationReportsThreeAndStops) {
    ASSERT_FALSE(fresh_root_with_log().empty());
    // Static so that the lambda can use it without a capture and still convert to a plain function
    // pointer. It outlives one run of the test, hence the explicit reset.
    static std::atomic<int> attempts;
    attempts = 0;
    thread_set_creator([](pthread_t* t, const pthread_attr_t* a, void* (*body)(void*), void* arg) {
        // The old value is compared: attempts 0 and 1 create real threads and the third gets
        // EAGAIN. The return value 3 counts from one, while the log's "thread 2" counts from zero.
        if (attempts++ == 2) return EAGAIN;
        int rc = pthread_create(t, a, body, arg);
        // Nothing here joins these threads, so they are detached to release their resources when
        // they end.
        if (rc == 0) pthread_detach(*t);
        return rc;
    });
    auto idle = [](void*) -> void* { return nullptr; };
    EXPECT_EQ(thread_start(idle, idle, idle, idle), 3);
    thread_set_creator(nullptr);
    my_log_close();
    EXPECT_EQ(attempts.load(), 3) << "the fourth thread is not tried";
    auto lines = lines_of(log_text());
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("[ERROR] Failed to create thread 2"), std::string::npos);
}

// Checks the split into seconds and nanoseconds, where tv_nsec must stay below one second: 100 ms
// gives 0 s and 100000000 ns, and 560 us gives 560000 ns.
TEST(Delays, OneNanosleepWithTheStatedParts) {
    struct Case {
        const char* name;
        void (*call)();
        time_t sec;
        long nsec;
    } cases[] = {
        {"3 s", [] { Delay_Ms(3, 0); }, 3, 0},
        {"100 ms", [] { Delay_Ms(0, 100); }, 0, 100000000},
        {"20 s", [] { Delay_Ms(20, 0); }, 20, 0},
        {"560 us", [] { Delay_us(560); }, 0, 560000},
    };
    delay_set_sleeper(record_sleep);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_sleeps.clear();
        c.call();
        ASSERT_EQ(g_sleeps.size(), 1u);
        EXPECT_EQ(g_sleeps[0].tv_sec, c.sec);
        EXPECT_EQ(g_sleeps[0].tv_nsec, c.nsec);
    }
    // The next test measures real time and needs the true sleep back.
    delay_set_sleeper(nullptr);
}

// The lower bounds are exact because a sleep that is not interrupted does not end early. The upper
// bound leaves 50 ms for scheduling, and the short sleep has none.
TEST(Delays, RealSleepLastsAtLeastTheRequest) {
    const long long t0 = monotonic_us();
    Delay_Ms(0, 100);
    const long long t1 = monotonic_us();
    Delay_us(560);
    const long long t2 = monotonic_us();
    EXPECT_GE(t1 - t0, 100000);
    EXPECT_LT(t1 - t0, 150000);
    EXPECT_GE(t2 - t1, 560);
}
