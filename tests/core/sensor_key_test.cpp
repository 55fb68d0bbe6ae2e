#include "core/config.h"

#include <gtest/gtest.h>

using namespace sensor;

TEST(GatewayRules, ConnectionTypeAndSensorKey) {
    struct Case {
        std::string connectionType, ip, device;
        const char* type;  // effective connection type; empty: cannot be opened
        const char* key;   // sensor key for slave id 3
    } cases[] = {
        {"", "10.0.0.5", "", "tcp", "10.0.0.5:3"},
        {"", "", "/dev/ttyS1", "serial", "serial:/dev/ttyS1:3"},
        {"tcp", "10.0.0.5", "", "tcp", "10.0.0.5:3"},
        {"serial", "10.0.0.5", "/dev/ttyUSB0", "serial", "serial:/dev/ttyUSB0:3"},
        // Empty type with both set: opened over TCP and keyed by the address.
        {"", "10.0.0.5", "/dev/ttyS1", "tcp", "10.0.0.5:3"},
        // Neither set: cannot be opened, yet keyed in the serial form with an empty device.
        {"", "", "", "", "serial::3"},
        // An unsupported type is passed on unchanged and keyed in the address form.
        {"TCP", "10.0.0.5", "", "TCP", "10.0.0.5:3"},
        {"modbus", "", "/dev/ttyS1", "modbus", ":3"},
    };
    for (auto& c : cases) {
        ModbusServer s;
        s.ConnectionType = c.connectionType;
        s.IP = c.ip;
        s.SerialDevice = c.device;
        EXPECT_EQ(connectionTypeOf(s), c.type) << c.connectionType << "|" << c.ip << "|" << c.device;
        EXPECT_EQ(generateSensorKey(s, 3), c.key) << c.connectionType << "|" << c.ip << "|" << c.device;
    }
}

TEST(GatewayRules, SlaveIdIsDecimalWithoutPadding) {
    ModbusServer s;
    s.IP = "h";
    EXPECT_EQ(generateSensorKey(s, 0), "h:0");
    EXPECT_EQ(generateSensorKey(s, 255), "h:255");
}
