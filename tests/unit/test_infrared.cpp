// NEC infrared sender and receiver: frames decoded from the emitter's writes and the sleeps between.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "auxiliary/infrared_gun.h"
#include "core/delay.h"
#include "core/log.h"
#include "sim_board.h"
#include "fresh_log.h"
#include "test_support.h"

using namespace rc_test;

namespace {
// One step on the emitter: a write of pin 25 (level 0/1) or a sleep (level -1) of us microseconds.
struct Step {
    int level;
    long us;
    bool operator==(const Step&) const = default;
};

std::vector<long> g_sleeps;
std::vector<size_t> g_calls_before_sleep;  // how many board calls had been made at each sleep

void record_sleep(const timespec* ts) {
    g_sleeps.push_back(ts->tv_sec * 1000000L + ts->tv_nsec / 1000);
    g_calls_before_sleep.push_back(sim::calls().size());
}

// Emitter writes and sleeps merged in the order they happened.
std::vector<Step> emitter_steps() {
    std::vector<sim::Call> calls = sim::calls();
    std::vector<Step> steps;
    size_t next_sleep = 0;
    for (size_t i = 0; i <= calls.size(); ++i) {
        while (next_sleep < g_sleeps.size() && g_calls_before_sleep[next_sleep] == i)
            steps.push_back({-1, g_sleeps[next_sleep++]});
        if (i < calls.size() && calls[i].name == "digitalWrite" && calls[i].args[0] == 25)
            steps.push_back({calls[i].args[1], 0});
    }
    return steps;
}

void append(std::vector<Step>& s, int level, long us) {
    s.push_back({level, 0});
    s.push_back({-1, us});
}

// The exact steps of one frame with NEC timing: leader, bits, closing mark and gap.
std::vector<Step> frame_steps(uint32_t code) {
    std::vector<Step> s;
    append(s, 1, 9000);
    append(s, 0, 4500);
    for (int bit = 31; bit >= 0; --bit) {
        append(s, 1, 560);
        append(s, 0, (code >> bit) & 1u ? 1690 : 560);
    }
    append(s, 1, 560);
    append(s, 0, 500000);
    return s;
}

std::vector<Step> frames_steps(const std::vector<uint32_t>& codes) {
    std::vector<Step> all;
    for (uint32_t c : codes) {
        std::vector<Step> f = frame_steps(c);
        all.insert(all.end(), f.begin(), f.end());
    }
    return all;
}

int reads_of_pin6() {
    int n = 0;
    for (const auto& c : sim::calls())
        if (c.name == "digitalRead" && c.args[0] == 6) ++n;
    return n;
}

// Pin 6 levels for one frame as the receiver polls them: idle, the leader mark and its end; per bit
// the mark, its end and the sample after it (still space for a one, the next mark for a zero);
// then the closing mark and its end.
void append_frame_input(std::vector<int>& levels, uint32_t code) {
    levels.insert(levels.end(), {0, 0, 1, 1, 0});
    for (int bit = 31; bit >= 0; --bit) levels.insert(levels.end(), {0, 1, 1, 0, (code >> bit) & 1u ? 0 : 1});
    levels.insert(levels.end(), {1, 0});
}

class Infrared : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(fresh_root_with_log().empty());
        sim::reset();
        sim::set_recording(true);
        g_sleeps.clear();
        g_calls_before_sleep.clear();
        delay_set_sleeper(record_sleep);
    }
    void TearDown() override {
        delay_set_sleeper(nullptr);
        my_log_close();
    }
};
}  // namespace

TEST_F(Infrared, InitSetsEmitterOutputAndReceiverInput) {
    EXPECT_EQ(infrared_Init(), 0);
    EXPECT_EQ(sim::pin(25).mode, 1);
    EXPECT_EQ(sim::pin(6).mode, 0);
}

TEST_F(Infrared, OnlyBit31SetGivesLeaderOneLongSpace31ShortOnesAndAClosingMark) {
    sendNEC(0x80000000u);
    std::vector<Step> expected = {{1, 0}, {-1, 9000}, {0, 0}, {-1, 4500}, {1, 0}, {-1, 560}, {0, 0}, {-1, 1690}};
    for (int i = 0; i < 31; ++i) expected.insert(expected.end(), {{1, 0}, {-1, 560}, {0, 0}, {-1, 560}});
    expected.insert(expected.end(), {{1, 0}, {-1, 560}, {0, 0}, {-1, 500000}});
    EXPECT_EQ(emitter_steps(), expected);
}

TEST_F(Infrared, HexTextIsSentAsTwoFramesHighHalfFirst) {
    struct Case {
        const char* text;
        std::vector<uint32_t> codes;
    };
    const Case cases[] = {
        {"1", {0x00000000u, 0x00000001u}},
        {"0123456789ABCDEF", {0x01234567u, 0x89ABCDEFu}},
        {"", {0u, 0u}},
        {"deadBEEF", {0u, 0xDEADBEEFu}},
        {"123456789", {0x1u, 0x23456789u}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        sim::clear_calls();
        g_sleeps.clear();
        g_calls_before_sleep.clear();
        sendHexString(c.text);
        EXPECT_EQ(emitter_steps(), frames_steps(c.codes));
    }
}

TEST_F(Infrared, HalvesConvertUpToTheFirstNonHexCharacterAndNoDigitGivesZero) {
    struct Case {
        const char* text;
        uint32_t high, low;
    };
    const Case cases[] = {
        {"0x1234560X00abcd", 0x123456u, 0xABCDu},  // a 0x prefix at the start of a half
        {"12zz5678abcdef01", 0x12u, 0xABCDEF01u},
        {"GHIJKLMN00000001", 0u, 1u},  // no hex digit in the high half
        {"00000001ghijklmn", 1u, 0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t words[2] = {0xAAAAAAAAu, 0xAAAAAAAAu};
        int count = -1;
        pad_and_convert(c.text, words, &count);
        EXPECT_EQ(count, 2);
        EXPECT_EQ(words[0], c.high);
        EXPECT_EQ(words[1], c.low);
    }
}

TEST_F(Infrared, TooLongTextIsRefusedAndNothingIsSent) {
    testing::internal::CaptureStderr();
    sendHexString("0123456789ABCDEF0");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("hex text of 17 characters refused (at most 16)"), std::string::npos) << err;
    EXPECT_NE(log_text().find("[ERROR] infrared: hex text of 17 characters refused"), std::string::npos)
        << log_text();
    EXPECT_TRUE(emitter_steps().empty());

    uint32_t words[2] = {7u, 7u};
    int count = -1;
    testing::internal::CaptureStderr();
    pad_and_convert("0123456789ABCDEF0", words, &count);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(count, 0);
    EXPECT_EQ(words[0], 7u);
    EXPECT_EQ(words[1], 7u);
}

TEST_F(Infrared, ReceiverDecodesScriptedFramesAndPrintsThemInOneLine) {
    std::vector<int> levels;
    append_frame_input(levels, 0x00FF00FFu);
    append_frame_input(levels, 0x00000001u);
    sim::script_reads(6, levels);
    testing::internal::CaptureStdout();
    receiveNEC_Multi(2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Received HEX: 00FF00FF00000001\n");
    EXPECT_EQ(reads_of_pin6(), static_cast<int>(levels.size()));

    // Per frame 8500 us into the leader mark, then per bit 840 us after its mark ends.
    std::vector<long> expected;
    for (int frame = 0; frame < 2; ++frame) {
        expected.push_back(8500);
        expected.insert(expected.end(), 32, 840);
    }
    EXPECT_EQ(g_sleeps, expected);
}

TEST_F(Infrared, ZeroFramesPrintsOnlyThePrefixWithoutReadingThePin) {
    testing::internal::CaptureStdout();
    receiveNEC_Multi(0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Received HEX: \n");
    EXPECT_EQ(reads_of_pin6(), 0);
}

TEST_F(Infrared, FrameCountOutsideTheBufferIsRefused) {
    for (int n : {5, -1}) {
        SCOPED_TRACE(n);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        receiveNEC_Multi(n);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        std::string expected = "frame count " + std::to_string(n) + " refused (0 to 4), nothing received";
        EXPECT_NE(err.find(expected), std::string::npos) << err;
        EXPECT_NE(log_text().find("[ERROR] infrared: " + expected), std::string::npos) << log_text();
        EXPECT_EQ(reads_of_pin6(), 0);
        EXPECT_TRUE(g_sleeps.empty());
    }
}
