// The Modbus RTU link to a gateway: a byte stream over TCP or a serial port, and the
// one transaction the system performs, reading two consecutive registers of a sensor.
#pragma once

#include "core/config.h"
#include "core/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace sensor {

using Deadline = std::chrono::steady_clock::time_point;

// An open byte stream to one gateway. TCP connections carry deadlines; a serial
// port has none and relies on its own 5-second read time-out.
struct ModbusConnection {
    // Writes all bytes or fails.
    std::function<Status(const uint8_t* data, size_t size)> write;
    // Reads up to size bytes, at least one; fails on time-out, end of data or a broken link.
    std::function<Result<size_t>(uint8_t* buffer, size_t size)> read;
    std::function<void()> close;
    // Drops the bytes that have arrived and not been read: the late answer to an
    // earlier request must not pass for the answer to the next one.
    std::function<void()> discardInput;
    // Empty when the link has no deadlines. A deadline holds for every later
    // operation until it is set again.
    std::function<void(Deadline)> setWriteDeadline;
    std::function<void(Deadline)> setReadDeadline;
};

class Resolver;

// Opens the gateway by its connection type: TCP within 5 seconds (a host name looked
// up by resolver), or the serial port. Errors are of kind Connection (Timeout when
// the host name's lookup took too long, Denied for a port the process may not open).
Result<ModbusConnection> openModbusConnection(const ModbusServer& server, Resolver& resolver);

struct SensorValues {
    double temperature = 0;
    double humidity = 0;
};

// One request for the two registers at the gateway's temp_register and the checked,
// scaled answer. Neither opens nor closes the connection. The error's kind tells how
// the request failed: Timeout, Crc, Exception (code: the answer's exception code),
// WrongAddress, Connection (the link broke or ended) or Other (a short or malformed
// answer).
Result<SensorValues> readSensorData(ModbusConnection& rw, uint8_t slaveID, const ModbusServer& server);

// CRC-16/MODBUS: initial 0xFFFF, reflected polynomial 0xA001, no final XOR.
uint16_t crc16(const uint8_t* data, size_t size);

enum class Parity : char { None = 'N', Even = 'E', Odd = 'O' };

// "E" or "O" in either letter case select even or odd parity; anything else, none.
Parity parseParity(std::string_view p);

}  // namespace sensor
