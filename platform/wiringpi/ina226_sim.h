// Test and tool API of the simulated INA226 power monitor on the simulated board's I2C pins.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "sim_board.h"

namespace sim {

// One bus transaction as the chip saw it: the bytes after each START (the first segment, then one
// per repeated START), both those it received and those it sent, up to the STOP.
struct I2cTransaction {
    std::vector<std::vector<uint8_t>> segments;
    bool operator==(const I2cTransaction&) const = default;
};

// Decodes the lines bit by bit, as a real chip would: START and STOP from SDA changing while SCL
// is high, data bits sampled at SCL rising edges; it drives SDA only while the master has it in
// input mode. Readings come from SIM_INA226_FILE ("VOLTS AMPS" or "absent"), re-read at every
// addressing; unset, unreadable or malformed: 12.00 V and 0.50 A.
class Ina226Model : public Device {
public:
    static constexpr int kSdaPin = 0;
    static constexpr int kSclPin = 1;
    static constexpr uint8_t kAddress = 0x40;
    static constexpr double kShuntOhms = 0.1;
    static constexpr size_t kKeptTransactions = 64;

    void on_line_change(int pin, int mode, int level) override;
    int drive(int pin) override;

    // Completed transactions (ended by a STOP), oldest first; only the last kKeptTransactions.
    std::vector<I2cTransaction> transactions();
    void clear_transactions();
    // The register value the chip holds or would send now (configuration, calibration, readings).
    uint16_t register_value(uint8_t reg);

private:
    enum class Phase { Idle, Receive, AckOut, Transmit, AckIn, Ignore };
    struct Source {
        bool present = true;
        double volts = 12.0;
        double amps = 0.5;
    };

    static Source read_source();
    int sda_line() const;
    int scl_line() const;
    uint16_t value_of(uint8_t reg, const Source& source) const;
    void on_start();
    void on_stop();
    void on_rising();
    void on_falling();
    void on_byte(uint8_t byte);
    void load_next_byte();

    std::mutex lock_;
    int sda_mode_ = -1, sda_level_ = 0, scl_mode_ = -1, scl_level_ = 0;
    int sda_ = 1, scl_ = 1;  // the lines as they are now
    int drive_ = -1;         // level driven on SDA, -1 released
    Phase phase_ = Phase::Idle;
    int bits_ = 0;
    uint8_t shift_ = 0;
    bool reading_ = false;
    int write_index_ = 0;
    int master_ack_ = 1;
    uint8_t pointer_ = 0;
    uint8_t pending_high_ = 0;
    uint16_t out_value_ = 0;
    int out_index_ = 0;
    uint8_t out_byte_ = 0;
    int out_bit_ = 7;
    uint16_t configuration_ = 0x4127;  // power-on default
    uint16_t calibration_ = 0;
    bool in_transaction_ = false;
    I2cTransaction current_;
    std::deque<I2cTransaction> done_;
};

// The power monitor that wiringPiSetup put on the board (null before the first set-up).
std::shared_ptr<Ina226Model> builtin_ina226();

}  // namespace sim
