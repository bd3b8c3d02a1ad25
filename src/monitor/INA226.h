// Bit-banged I2C bus and the INA226 power monitor on it.
#pragma once

#include <cstdint>

// Amperes per bit of the Current register; 0 until INA226_calibrate has run.
extern float currentLSB;

void i2c_delay();
void i2c_start(int sda, int scl);
void i2c_stop(int sda, int scl);
void i2c_write_byte(int sda, int scl, uint8_t byte);
// ack 1 asks for another byte, 0 ends the read.
uint8_t i2c_read_byte(int sda, int scl, int ack);

bool INA226_begin(int sda, int scl);
bool INA226_configure(int sda, int scl);
bool INA226_calibrate(int sda, int scl, float shunt_ohms, float max_current_amps);
float INA226_readBusVoltage(int sda, int scl);
float INA226_readCurrent(int sda, int scl);
