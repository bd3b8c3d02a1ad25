// Push-pull software I2C master on two GPIO pins and the INA226 register operations over it.
#include "monitor/INA226.h"

#include <wiringPi.h>

float currentLSB = 0.0f;

namespace {
constexpr uint8_t kWriteAddress = 0x80;  // 7-bit address 0x40, write
constexpr uint8_t kReadAddress = 0x81;   // 7-bit address 0x40, read
constexpr uint8_t kConfigurationRegister = 0x00;
constexpr uint8_t kBusVoltageRegister = 0x02;
constexpr uint8_t kCurrentRegister = 0x04;
constexpr uint8_t kCalibrationRegister = 0x05;
constexpr uint16_t kConfiguration = 0x4127;  // 1 sample, 1.1 ms conversions, shunt and bus continuous
constexpr double kBusVoltsPerBit = 0.00125;

void write_register(int sda, int scl, uint8_t reg, uint16_t value) {
    i2c_start(sda, scl);
    i2c_write_byte(sda, scl, kWriteAddress);
    i2c_write_byte(sda, scl, reg);
    i2c_write_byte(sda, scl, static_cast<uint8_t>(value >> 8));
    i2c_write_byte(sda, scl, static_cast<uint8_t>(value & 0xFF));
    i2c_stop(sda, scl);
}

// The pointer is rewritten on every read, so each read gets the register it names.
int16_t read_register(int sda, int scl, uint8_t reg) {
    i2c_start(sda, scl);
    i2c_write_byte(sda, scl, kWriteAddress);
    i2c_write_byte(sda, scl, reg);
    i2c_start(sda, scl);
    i2c_write_byte(sda, scl, kReadAddress);
    const uint8_t high = i2c_read_byte(sda, scl, 1);
    const uint8_t low = i2c_read_byte(sda, scl, 0);
    i2c_stop(sda, scl);
    return static_cast<int16_t>(static_cast<uint16_t>((high << 8) | low));
}
}  // namespace

void i2c_delay() { delayMicroseconds(5); }

void i2c_start(int sda, int scl) {
    pinMode(sda, OUTPUT);
    digitalWrite(sda, HIGH);
    digitalWrite(scl, HIGH);
    i2c_delay();
    digitalWrite(sda, LOW);
    i2c_delay();
    digitalWrite(scl, LOW);
    i2c_delay();
}

void i2c_stop(int sda, int scl) {
    pinMode(sda, OUTPUT);
    digitalWrite(sda, LOW);
    digitalWrite(scl, LOW);
    i2c_delay();
    digitalWrite(scl, HIGH);
    i2c_delay();
    digitalWrite(sda, HIGH);
    i2c_delay();
}

void i2c_write_byte(int sda, int scl, uint8_t byte) {
    for (int bit = 7; bit >= 0; --bit) {
        digitalWrite(sda, (byte >> bit) & 1);
        i2c_delay();
        digitalWrite(scl, HIGH);
        i2c_delay();
        digitalWrite(scl, LOW);
        i2c_delay();
    }
    // The slave's acknowledge is clocked but not read.
    pinMode(sda, INPUT);
    digitalWrite(scl, HIGH);
    i2c_delay();
    digitalWrite(scl, LOW);
    pinMode(sda, OUTPUT);
}

uint8_t i2c_read_byte(int sda, int scl, int ack) {
    pinMode(sda, INPUT);
    uint8_t result = 0;
    for (int bit = 7; bit >= 0; --bit) {
        digitalWrite(scl, HIGH);
        i2c_delay();
        if (digitalRead(sda) == 1) result |= static_cast<uint8_t>(1u << bit);
        digitalWrite(scl, LOW);
        i2c_delay();
    }
    pinMode(sda, OUTPUT);
    digitalWrite(sda, ack == 1 ? LOW : HIGH);
    digitalWrite(scl, HIGH);
    i2c_delay();
    digitalWrite(scl, LOW);
    // Released for the slave's next byte; START and STOP take the line back first.
    pinMode(sda, INPUT);
    return result;
}

bool INA226_begin(int sda, int scl) {
    pinMode(sda, OUTPUT);
    pinMode(scl, OUTPUT);
    digitalWrite(sda, HIGH);
    digitalWrite(scl, HIGH);
    return true;
}

bool INA226_configure(int sda, int scl) {
    write_register(sda, scl, kConfigurationRegister, kConfiguration);
    return true;
}

bool INA226_calibrate(int sda, int scl, float shunt_ohms, float max_current_amps) {
    // 32767: the largest positive reading maps to the maximum current.
    currentLSB = max_current_amps / 32767.0f;
    const float product = currentLSB * shunt_ohms;
    const auto calibration = static_cast<unsigned int>(0.00512 / static_cast<double>(product));
    write_register(sda, scl, kCalibrationRegister, static_cast<uint16_t>(calibration & 0xFFFF));
    return true;
}

float INA226_readBusVoltage(int sda, int scl) {
    return static_cast<float>(read_register(sda, scl, kBusVoltageRegister) * kBusVoltsPerBit);
}

float INA226_readCurrent(int sda, int scl) {
    return static_cast<float>(read_register(sda, scl, kCurrentRegister)) * currentLSB;
}
