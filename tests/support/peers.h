// Peers that tests start as child processes: our Modbus simulator, pymodbus over
// TCP and on a serial line, a socat pty pair, and any program that tells its port.
#pragma once

#include "acquisition/modbus.h"
#include "core/config.h"
#include "support/harness.h"

#include <memory>
#include <string>
#include <vector>

using namespace sensor;

// A running peer and the TCP port it listens on (0 for serial peers).
struct Peer {
    std::unique_ptr<Process> process;
    int port = 0;
};

// A program that prints "listening on <address>:<port>" once it accepts
// connections; fails the test when it does not come up.
Peer startListening(const std::string& program, const std::vector<std::string>& args, const TempDir& dir);

// sensor-sim on 127.0.0.1 with a port of its own choice; fails the test when it
// does not come up.
Peer startSimulator(const std::vector<std::string>& args, const TempDir& dir);

// tests/acquisition/modbus_peer.py serving RTU frames over TCP on 127.0.0.1.
Peer startPymodbusTcp(const TempDir& dir);

// The same peer on a serial device.
Peer startPymodbusSerial(const std::string& device, const TempDir& dir);

// socat linking two ptys, reachable as dir/<a> and dir/<b>.
std::unique_ptr<Process> startPtyPair(const TempDir& dir, const std::string& a, const std::string& b);

// The gateway's link opened as a poller opens it, with a resolver of its own.
Result<ModbusConnection> openGateway(const ModbusServer& gateway);

// A TCP gateway on 127.0.0.1:port with scale 0.1 and the given sensors.
ModbusServer tcpGateway(const std::string& name, int port, const std::vector<SensorConfig>& sensors = {});

SensorConfig sensorNamed(uint8_t slaveID, const std::string& name);
