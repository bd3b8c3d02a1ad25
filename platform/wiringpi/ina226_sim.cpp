// Simulated INA226: a bus-level I2C slave at address 0x40 that answers the software master.
#include "ina226_sim.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wiringPi.h"

namespace sim {

namespace {
// Plays the chip's side of the two-wire bus, fed by the pin changes the board reports.
// on_line_change works out both line levels and turns a difference into a clock edge, START or
// STOP; those handlers move phase_ on, on_byte interprets what the master sent, and load_next_byte
// queues what goes back. The answer to the master is left in drive_, which the board fetches
// through drive(). The public methods take lock_ and the private ones that use members rely on it
// being held already.
constexpr uint8_t kConfigurationRegister = 0x00;
constexpr uint8_t kBusVoltageRegister = 0x02;
constexpr uint8_t kCurrentRegister = 0x04;
constexpr uint8_t kCalibrationRegister = 0x05;
constexpr double kBusVoltsPerBit = 0.00125;
// With calibration 512 one bit is 0.00512 / (512 * 0.1) = 0.0001 A, so 0.5 A reads as 5000.
constexpr double kCalibrationScale = 0.00512;

long clamp_round(double value, long low, long high) {
    // NaN fails both range tests below, and converting it to an integer would be undefined, so it
    // is caught first. Infinities are handled by the limits.
    if (std::isnan(value)) return 0;
    const double rounded = std::round(value);
    if (rounded < low) return low;
    if (rounded > high) return high;
    return static_cast<long>(rounded);
}
}  // namespace

// Each early return hands back the defaults of Source, so a missing or unreadable file still gives
// a working chip.
Ina226Model::Source Ina226Model::read_source() {
    Source source;
    const char* path = std::getenv("SIM_INA226_FILE");
    if (!path || !*path) return source;
    FILE* f = std::fopen(path, "r");
    if (!f) return source;
    char text[128] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    char word[16] = {};
    if (std::sscanf(text, "%15s", word) == 1 && std::strcmp(word, "absent") == 0) {
        source.present = false;
        return source;
    }
    // Parsed into locals so that a lone number changes nothing: "11.5" matches one field, and both
    // defaults stay.
    double volts = 0, amps = 0;
    if (std::sscanf(text, "%lf %lf", &volts, &amps) == 2) {
        source.volts = volts;
        source.amps = amps;
    }
    return source;
}

uint16_t Ina226Model::value_of(uint8_t reg, const Source& source) const {
    switch (reg) {
        case kConfigurationRegister:
            return configuration_;
        case kCalibrationRegister:
            return calibration_;
        case kBusVoltageRegister:
            // 15 bits, never negative.
            return static_cast<uint16_t>(clamp_round(source.volts / kBusVoltsPerBit, 0, 0x7FFF));
        case kCurrentRegister: {
            // The chip computes no current until it has a calibration.
            if (calibration_ == 0) return 0;
            const double amps_per_bit = kCalibrationScale / (calibration_ * kShuntOhms);
            // Negative current is sent as two's complement: -0.5 A at 0.0001 A per bit is -5000,
            // which goes out as 0xEC78.
            const long raw = clamp_round(source.amps / amps_per_bit, -32768, 32767);
            return static_cast<uint16_t>(static_cast<int16_t>(raw));
        }
        default:
            return 0;
    }
}

// The master's own output wins; drive_ counts only while the master has released the pin.
int Ina226Model::sda_line() const {
    if (sda_mode_ == OUTPUT) return sda_level_;
    return drive_ >= 0 ? drive_ : 1;  // released: the pull-up holds it high
}

int Ina226Model::scl_line() const { return scl_mode_ == OUTPUT ? scl_level_ : 1; }

void Ina226Model::on_line_change(int pin, int mode, int level) {
    std::lock_guard<std::mutex> g(lock_);
    if (pin == kSdaPin) {
        sda_mode_ = mode;
        sda_level_ = level;
    } else if (pin == kSclPin) {
        scl_mode_ = mode;
        scl_level_ = level;
    } else {
        return;
    }
    const int scl = scl_line();
    const int sda = sda_line();
    // A clock change is handled first, with sda_ already refreshed, so on_rising samples the level
    // that is valid at this edge.
    if (scl != scl_) {
        sda_ = sda;
        scl_ = scl;
        if (scl) {
            on_rising();
        } else {
            on_falling();
        }
    } else if (sda != sda_) {
        sda_ = sda;
        // With SCL low an SDA change is just the next data bit being set up, so it raises no
        // event.
        if (scl_) {
            if (sda) {
                on_stop();
            } else {
                on_start();
            }
        }
    }
    // Our own drive changes only while SCL is low, so it never forms a START or STOP.
    sda_ = sda_line();
}

int Ina226Model::drive(int pin) {
    std::lock_guard<std::mutex> g(lock_);
    return pin == kSdaPin ? drive_ : -1;
}

// pointer_ survives a repeated START, which is how a master selects a register in one segment and
// reads it in the next.
void Ina226Model::on_start() {
    // A START before any whole byte (a glitch while the pins were set up) just begins again.
    if (!in_transaction_) {
        current_ = I2cTransaction{};
        current_.segments.emplace_back();
        in_transaction_ = true;
    } else if (!current_.segments.back().empty()) {
        current_.segments.emplace_back();
    }
    phase_ = Phase::Receive;
    bits_ = 0;
    shift_ = 0;
    drive_ = -1;
}

void Ina226Model::on_stop() {
    if (in_transaction_ && !current_.segments.front().empty()) {
        // A STOP straight after a repeated START leaves an empty last segment, which is dropped
        // from the record.
        if (current_.segments.back().empty()) current_.segments.pop_back();
        done_.push_back(current_);
        if (done_.size() > kKeptTransactions) done_.pop_front();
    }
    in_transaction_ = false;
    phase_ = Phase::Idle;
    drive_ = -1;
}

void Ina226Model::on_rising() {
    if (phase_ == Phase::Receive) {
        // Most significant bit first, so eight edges carrying 1000 0000 leave 0x80: address 0x40
        // with the write bit.
        shift_ = static_cast<uint8_t>((shift_ << 1) | sda_);
        ++bits_;
    } else if (phase_ == Phase::AckIn) {
        master_ack_ = sda_;
    }
}

void Ina226Model::on_falling() {
    switch (phase_) {
        case Phase::Receive:
            // The falling edge that follows a START arrives here with bits_ at 0 and passes
            // without effect.
            if (bits_ == 8) on_byte(shift_);
            break;
        case Phase::AckOut:
            drive_ = -1;
            if (reading_) {
                load_next_byte();
            } else {
                phase_ = Phase::Receive;
                bits_ = 0;
                shift_ = 0;
            }
            break;
        case Phase::Transmit:
            // After bit 0 has been clocked out the count reaches -1, and SDA is released so that
            // the master can place its acknowledge bit.
            if (--out_bit_ < 0) {
                drive_ = -1;
                phase_ = Phase::AckIn;
            } else {
                drive_ = (out_byte_ >> out_bit_) & 1;
            }
            break;
        case Phase::AckIn:
            // Acknowledged: another byte is wanted; otherwise wait for STOP or START.
            if (master_ack_ == 0) {
                load_next_byte();
            } else {
                phase_ = Phase::Ignore;
            }
            break;
        case Phase::Idle:
        case Phase::Ignore:
            break;
    }
}

void Ina226Model::on_byte(uint8_t byte) {
    std::vector<uint8_t>& segment = current_.segments.back();
    const bool address = segment.empty();
    segment.push_back(byte);
    if (address) {
        const Source source = read_source();
        // SDA stays released, which the master reads as no acknowledge. The address byte is
        // already in the segment, so a failed probe still appears in the record.
        if ((byte >> 1) != kAddress || !source.present) {
            phase_ = Phase::Ignore;
            return;
        }
        reading_ = (byte & 1) != 0;
        write_index_ = 0;
        if (reading_) {
            // The value is latched once per addressing, so the high and low bytes come from the
            // same reading even if the source file changes between them.
            out_value_ = value_of(pointer_, source);
            out_index_ = 0;
        }
    } else {
        if (write_index_ == 0) {
            pointer_ = byte;
        } else if (write_index_ == 1) {
            pending_high_ = byte;
        } else if (write_index_ == 2) {
            // The bytes 0x80 0x05 0x02 0x00 end here with pointer_ 5 and value 0x0200, setting
            // calibration_ to 512. Writes to other registers are acknowledged but not stored.
            const auto value = static_cast<uint16_t>((pending_high_ << 8) | byte);
            if (pointer_ == kConfigurationRegister) configuration_ = value;
            if (pointer_ == kCalibrationRegister) calibration_ = value;
        }
        ++write_index_;
    }
    phase_ = Phase::AckOut;
    drive_ = 0;
}

void Ina226Model::load_next_byte() {
    // High byte first; a longer read repeats the register.
    out_byte_ = (out_index_++ % 2 == 0) ? static_cast<uint8_t>(out_value_ >> 8)
                                        : static_cast<uint8_t>(out_value_ & 0xFF);
    current_.segments.back().push_back(out_byte_);
    out_bit_ = 7;
    // Runs on a falling edge, so bit 7 is on the line before the next rise; on_falling supplies
    // the other seven.
    drive_ = (out_byte_ >> 7) & 1;
    phase_ = Phase::Transmit;
}

std::vector<I2cTransaction> Ina226Model::transactions() {
    std::lock_guard<std::mutex> g(lock_);
    return {done_.begin(), done_.end()};
}

void Ina226Model::clear_transactions() {
    std::lock_guard<std::mutex> g(lock_);
    done_.clear();
}

uint16_t Ina226Model::register_value(uint8_t reg) {
    std::lock_guard<std::mutex> g(lock_);
    return value_of(reg, read_source());
}

}  // namespace sim
