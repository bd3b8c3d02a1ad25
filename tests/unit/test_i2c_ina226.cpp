// Software I2C master and power monitor: pin-call order, bus traffic seen by the chip, readings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>

#include "ina226_sim.h"
#include "monitor/INA226.h"
#include "sim_board.h"
#include "test_support.h"
#include "wiringPi.h"

using namespace rc_test;

namespace {
constexpr int kSda = 0;
constexpr int kScl = 1;
// Current per bit when 5 A is spread over the 32767 positive steps of a signed 16-bit register,
// about 0.153 mA.
const float kLsb = 5.0f / 32767.0f;

using Calls = std::vector<std::pair<std::string, std::vector<int>>>;
using Bytes = std::vector<uint8_t>;
using Segments = std::vector<Bytes>;

// Reduces the recorded calls to name and arguments, so that whole sequences compare with ==.
Calls calls_made() {
    Calls out;
    for (const auto& c : sim::calls()) out.emplace_back(c.name, c.args);
    return out;
}

std::vector<Segments> seen(sim::Ina226Model& chip) {
    std::vector<Segments> out;
    for (const auto& t : chip.transactions()) out.push_back(t.segments);
    return out;
}

// The SDA levels of a 16-bit register, most significant bit first, as the master samples them.
std::vector<int> levels_of(uint16_t value) {
    std::vector<int> levels;
    // 0x1234 becomes 0001 0010 0011 0100, the order in which I2C sends bits.
    for (int bit = 15; bit >= 0; --bit) levels.push_back((value >> bit) & 1);
    return levels;
}

class Bus : public testing::Test {
protected:
    // The order matters: the reset comes before the chip is attached, and the calls are cleared
    // after INA226_begin so that a test sees only its own pin calls. currentLSB is a global and
    // would otherwise carry a calibration over from the previous test.
    void SetUp() override {
        source = fresh_root() + "/ina226.txt";
        unsetenv("SIM_INA226_FILE");
        sim::reset();
        sim::set_delays(false);
        sim::set_recording(true);
        chip = std::make_shared<sim::Ina226Model>();
        sim::attach_device(chip);
        currentLSB = 0.0f;
        INA226_begin(kSda, kScl);
        sim::clear_calls();
    }
    void TearDown() override {
        unsetenv("SIM_INA226_FILE");
        sim::set_delays(true);
    }
    // Writes the file before pointing the variable at it. Calling it again replaces the values the
    // chip reports from then on.
    void feed(const std::string& text) {
        write_file(source, text);
        setenv("SIM_INA226_FILE", source.c_str(), 1);
    }
    std::string source;
    std::shared_ptr<sim::Ina226Model> chip;
};
}  // namespace

TEST_F(Bus, EachOperationMakesItsPinCallsInOrder) {
    // SDA is set while SCL is low, and only then is the clock pulsed. On I2C a change of SDA while
    // SCL is high means START or STOP, so the order of these three calls is part of the protocol.
    auto bit_clock = [](Calls& c, int level) {
        c.push_back({"digitalWrite", {kSda, level}});
        c.push_back({"digitalWrite", {kScl, 1}});
        c.push_back({"digitalWrite", {kScl, 0}});
    };
    Calls write_a5;
    for (int level : {1, 0, 1, 0, 0, 1, 0, 1}) bit_clock(write_a5, level);
    // The ninth clock belongs to the receiver: SDA becomes an input so that the chip can pull it
    // low to acknowledge, and is taken back as an output afterwards.
    write_a5.insert(write_a5.end(), {{"pinMode", {kSda, 0}},
                                     {"digitalWrite", {kScl, 1}},
                                     {"digitalWrite", {kScl, 0}},
                                     {"pinMode", {kSda, 1}}});
    // Each bit is sampled between the rising and falling clock edge, when the sender must hold SDA
    // steady. The levels 0 1 0 1 1 0 1 0 make up 0x5A.
    auto read_5a = [](int ack) {
        Calls c = {{"pinMode", {kSda, 0}}};
        for (int level : {0, 1, 0, 1, 1, 0, 1, 0}) {
            c.push_back({"digitalWrite", {kScl, 1}});
            c.push_back({"digitalRead", {kSda, level}});
            c.push_back({"digitalWrite", {kScl, 0}});
        }
        // The master drives the ninth bit itself: low asks for another byte, high marks the last
        // one. SDA is then released again so that the chip can drive the next byte.
        c.insert(c.end(), {{"pinMode", {kSda, 1}},
                           {"digitalWrite", {kSda, ack ? 0 : 1}},
                           {"digitalWrite", {kScl, 1}},
                           {"digitalWrite", {kScl, 0}},
                           {"pinMode", {kSda, 0}}});
        return c;
    };
    struct Case {
        const char* name;
        std::function<void()> run;
        Calls calls;
    } cases[] = {
        {"begin", [] { INA226_begin(kSda, kScl); },
         {{"pinMode", {kSda, 1}}, {"pinMode", {kScl, 1}}, {"digitalWrite", {kSda, 1}}, {"digitalWrite", {kScl, 1}}}},
        {"start", [] { i2c_start(kSda, kScl); },
         {{"pinMode", {kSda, 1}},
          {"digitalWrite", {kSda, 1}},
          {"digitalWrite", {kScl, 1}},
          {"digitalWrite", {kSda, 0}},
          {"digitalWrite", {kScl, 0}}}},
        {"stop", [] { i2c_stop(kSda, kScl); },
         {{"pinMode", {kSda, 1}},
          {"digitalWrite", {kSda, 0}},
          {"digitalWrite", {kScl, 0}},
          {"digitalWrite", {kScl, 1}},
          {"digitalWrite", {kSda, 1}}}},
        {"write 0xA5", [] { i2c_write_byte(kSda, kScl, 0xA5); }, write_a5},
        {"read 0x5A with acknowledge", [] { EXPECT_EQ(i2c_read_byte(kSda, kScl, 1), 0x5A); }, read_5a(1)},
        {"read 0x5A, last byte", [] { EXPECT_EQ(i2c_read_byte(kSda, kScl, 0), 0x5A); }, read_5a(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With no chip attached, the levels the read cases see come from the script alone.
        sim::detach_devices();
        sim::script_reads(kSda, {0, 1, 0, 1, 1, 0, 1, 0});
        sim::clear_calls();
        c.run();
        EXPECT_EQ(calls_made(), c.calls);
    }
}

TEST_F(Bus, SetUpWritesReachTheChipBetweenStartAndStop) {
    EXPECT_TRUE(INA226_configure(kSda, kScl));
    EXPECT_TRUE(INA226_calibrate(kSda, kScl, 0.1f, 5.0f));
    // 0x80 is the 7-bit address 0x40 shifted left with a write bit of 0, followed by the register
    // number and the value, high byte first. The calibration is 0.00512 / (5 / 32767 * 0.1) =
    // 335.5, cut to 335, which is 0x014F.
    EXPECT_EQ(seen(*chip), (std::vector<Segments>{{{0x80, 0x00, 0x41, 0x27}}, {{0x80, 0x05, 0x01, 0x4F}}}));
    EXPECT_EQ(currentLSB, kLsb);
    EXPECT_EQ(chip->register_value(0x05), 335);
    // Idle bus again: both lines driven high.
    EXPECT_EQ(sim::pin(kSda).mode, 1);
    EXPECT_EQ(sim::pin(kSda).level, 1);
    EXPECT_EQ(sim::pin(kScl).level, 1);
}

TEST_F(Bus, ReadUsesRepeatedStartAndTakesSdaBackAfterTheLastByte) {
    INA226_calibrate(kSda, kScl, 0.1f, 5.0f);
    chip->clear_transactions();
    // The chip's default of 12 V is 9600 steps of 1.25 mV, and 9600 is 0x2580, the two data bytes
    // expected below.
    EXPECT_FLOAT_EQ(INA226_readBusVoltage(kSda, kScl), 12.0f);
    // The last byte was not acknowledged; the STOP must still show as a STOP and the next START as a START.
    EXPECT_EQ(sim::pin(kSda).mode, 1);
    INA226_configure(kSda, kScl);
    // The two segments in one transaction show a repeated START: the register number is written,
    // then the address is sent again as 0x81, with the read bit set, without a STOP between them.
    EXPECT_EQ(seen(*chip), (std::vector<Segments>{{{0x80, 0x02}, {0x81, 0x25, 0x80}}, {{0x80, 0x00, 0x41, 0x27}}}));
}

TEST_F(Bus, LastByteLeavesSdaReleasedUntilStopDrivesIt) {
    sim::script_reads(kSda, levels_of(0x1234));
    EXPECT_EQ(i2c_read_byte(kSda, kScl, 1), 0x12);
    // SDA must stay an input between the bytes, or the master would drive against the chip's next
    // bit.
    EXPECT_EQ(sim::pin(kSda).mode, 0);
    EXPECT_EQ(sim::pin(kScl).level, 0);
    EXPECT_EQ(i2c_read_byte(kSda, kScl, 0), 0x34);
    EXPECT_EQ(sim::pin(kSda).mode, 0);
    // Since the read leaves SDA as an input, i2c_stop has to make it an output itself before it
    // can produce the rising edge that marks a STOP.
    i2c_stop(kSda, kScl);
    EXPECT_EQ(sim::pin(kSda).mode, 1);
    EXPECT_EQ(sim::pin(kSda).level, 1);
}

// Registers are two's complement. 0xFFFF is -1, so the bus voltage is -1 * 1.25 mV = -0.00125 V,
// and 0x8000 is -32768, which gives -40.96 V.
TEST_F(Bus, RegisterValuesBecomeSignedReadings) {
    struct Case {
        const char* name;
        bool calibrated;
        uint16_t bus;
        uint16_t current;
        float volts;
        float amps;
    } cases[] = {
        {"12 V, 1 bit", true, 9600, 0x0001, 12.0f, kLsb},
        {"zero", true, 0x0000, 0x0000, 0.0f, 0.0f},
        {"all ones", true, 0xFFFF, 0xFFFF, -0.00125f, -kLsb},
        {"most negative", true, 0x8000, 0x8000, -40.96f, -32768 * kLsb},
        {"largest", true, 0x7FFF, 0x7FFF, 40.95875f, 32767 * kLsb},
        {"current before calibration", false, 9600, 0x1234, 12.0f, 0.0f},
    };
    sim::detach_devices();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the calibration of the previous case. In the uncalibrated case the raw 0x1234 is
        // then scaled by zero and gives 0 A.
        currentLSB = 0.0f;
        if (c.calibrated) INA226_calibrate(kSda, kScl, 0.1f, 5.0f);
        sim::script_reads(kSda, levels_of(c.bus));
        EXPECT_FLOAT_EQ(INA226_readBusVoltage(kSda, kScl), c.volts);
        sim::script_reads(kSda, levels_of(c.current));
        EXPECT_FLOAT_EQ(INA226_readCurrent(kSda, kScl), c.amps);
    }
}

// With the chip absent nobody pulls SDA low, so both registers read as 0xFFFF, which is -1 step:
// -0.00125 V and -kLsb. The readers give no separate error, so a caller sees these small negative
// values.
TEST_F(Bus, ChipAnswersFromItsSourceFile) {
    struct Case {
        const char* name;
        const char* file;  // null: variable unset
        bool present;
        bool calibrated;
        float volts;
        float amps;
    } cases[] = {
        {"defaults", nullptr, true, true, 12.0f, 0.50f},
        {"charged", "11.80 0.75", true, true, 11.80f, 0.75f},
        {"low, reversed current", "9.40 -0.30\n", true, true, 9.40f, -0.30f},
        {"absent", "absent\n", false, true, -0.00125f, -kLsb},
        {"not calibrated", "11.80 0.75", true, false, 11.80f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a new board and a new chip, since the calibration lives in the chip's
        // register as well as in currentLSB.
        sim::reset();
        chip = std::make_shared<sim::Ina226Model>();
        sim::attach_device(chip);
        currentLSB = 0.0f;
        INA226_begin(kSda, kScl);
        if (c.file) {
            feed(c.file);
        } else {
            unsetenv("SIM_INA226_FILE");
        }
        INA226_configure(kSda, kScl);
        if (c.calibrated) INA226_calibrate(kSda, kScl, 0.1f, 5.0f);
        chip->clear_transactions();
        EXPECT_FLOAT_EQ(INA226_readBusVoltage(kSda, kScl), c.volts);
        // The truncated calibration (335, not 335.5) makes the chip's step 0.15 % coarser than ours.
        EXPECT_NEAR(INA226_readCurrent(kSda, kScl), c.amps, 0.002f * std::abs(c.amps) + kLsb);
        // Each read names its own register, so the current is not the voltage again.
        // An absent chip hears only the address bytes it does not answer.
        const auto reads = seen(*chip);
        // The lines below index both reads, so a wrong count has to stop the test here.
        ASSERT_EQ(reads.size(), 2u);
        EXPECT_EQ(reads[0][0], (c.present ? Bytes{0x80, 0x02} : Bytes{0x80}));
        EXPECT_EQ(reads[1][0], (c.present ? Bytes{0x80, 0x04} : Bytes{0x80}));
    }
}

// Calibration is done once and the file then changes between reads. Each reading follows the
// latest content, and the chip answers again after having been absent.
TEST_F(Bus, SourceIsReadAgainAtEveryRead) {
    INA226_calibrate(kSda, kScl, 0.1f, 5.0f);
    feed("11.80 0.75");
    EXPECT_FLOAT_EQ(INA226_readBusVoltage(kSda, kScl), 11.80f);
    feed("9.40 0.75");
    EXPECT_FLOAT_EQ(INA226_readBusVoltage(kSda, kScl), 9.40f);
    feed("absent");
    EXPECT_FLOAT_EQ(INA226_readBusVoltage(kSda, kScl), -0.00125f);
    feed("10.00 0.75");
    EXPECT_FLOAT_EQ(INA226_readBusVoltage(kSda, kScl), 10.0f);
}

TEST_F(Bus, BuiltInChipComesWithBoardSetUp) {
    wiringPiSetup();
    auto builtin = sim::builtin_ina226();
    ASSERT_NE(builtin, nullptr);
    INA226_begin(kSda, kScl);
    INA226_configure(kSda, kScl);
    EXPECT_EQ(seen(*builtin), (std::vector<Segments>{{{0x80, 0x00, 0x41, 0x27}}}));
    // Setting up the board again puts a new chip in place, so a chip obtained earlier is no longer
    // the one on the bus.
    wiringPiSetup();
    EXPECT_NE(sim::builtin_ina226(), builtin);
}
