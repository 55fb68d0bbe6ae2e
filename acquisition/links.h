// The two kinds of gateway link behind openModbusConnection.
#pragma once

#include "acquisition/modbus.h"

#include <string>

namespace sensor {

class Resolver;

// Connects to host:port (an address, or a host name that resolver looks up), giving
// up after 5 seconds.
Result<ModbusConnection> openTcpConnection(const std::string& host, NativeInt port, Resolver& resolver);

// Opens serial_device raw with the gateway's speed, character size, stop bits and
// parity (defaults 9600, 8, 1, N); each read waits at most 5 seconds for data.
Result<ModbusConnection> openSerialConnection(const ModbusServer& server);

}  // namespace sensor
