// The TCP link against our simulator and against pymodbus, and the open errors.
#include "acquisition/modbus.h"
#include "support/peers.h"

#include <gtest/gtest.h>

using namespace sensor;

namespace {

struct Expected {
    std::string error;  // empty: success with the values below
    double temperature = 0;
    double humidity = 0;
};

// Checks a read against an expected outcome: success with both values within 1e-9, or failure with
// exactly the expected message; what labels every assertion so a failing case inside a loop can be
// told apart.
void expectReading(const Result<SensorValues>& r, const Expected& e, const std::string& what) {
    if (e.error.empty()) {
        ASSERT_TRUE(r) << what << ": " << r.error().message;
        EXPECT_NEAR(r.value().temperature, e.temperature, 1e-9) << what;
        EXPECT_NEAR(r.value().humidity, e.humidity, 1e-9) << what;
    } else {
        ASSERT_FALSE(r) << what;
        EXPECT_EQ(r.error().message, e.error) << what;
    }
}

TEST(OpenModbusConnection, Errors) {
    // A port from freePort with nothing listening on it, so connecting there is refused.
    const int closedPort = freePort();
    auto withType = [](std::string type, std::string ip, std::string device) {
        ModbusServer g;
        g.ConnectionType = std::move(type);
        g.IP = std::move(ip);
        g.SerialDevice = std::move(device);
        g.Port = 502;
        return g;
    };
    ModbusServer refused = withType("", "127.0.0.1", "/dev/null");
    refused.Port = closedPort;
    // A host name is looked up before the connection.
    ModbusServer byName = withType("tcp", "localhost", "");
    byName.Port = closedPort;
    ModbusServer badPort = withType("tcp", "127.0.0.1", "");
    // 70000 is beyond the 16-bit port range and is rejected as an invalid port.
    badPort.Port = 70000;

    // Type names match exactly, so "TCP" in capitals is rejected like "rtu". With no type, an
    // address selects TCP and a device alone selects serial, which on /dev/null fails at the
    // terminal set-up because it is not a terminal.
    const std::vector<std::pair<ModbusServer, std::string>> cases{
        {withType("", "", ""), "无法确定连接类型：缺少 IP 或串口设备"},
        {withType("TCP", "127.0.0.1", ""), "不支持的连接类型: TCP"},
        {withType("rtu", "", "/dev/ttyS0"), "不支持的连接类型: rtu"},
        // With both an address and a device and no type, TCP is tried.
        {refused, "dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": Connection refused"},
        {badPort, "dial tcp 127.0.0.1:70000: invalid port"},
        {byName, "dial tcp localhost:" + std::to_string(closedPort) + ": Connection refused"},
        {withType("serial", "", "/nonexistent/ttyX"), "open /nonexistent/ttyX: No such file or directory"},
        {withType("", "", "/dev/null"), "serial /dev/null: Inappropriate ioctl for device"},
    };
    for (const auto& [server, message] : cases) {
        auto conn = openGateway(server);
        ASSERT_FALSE(conn) << message;
        EXPECT_EQ(conn.error().message, message);
    }
}

// One simulator serves the whole suite: fixed values for slaves 1, 5 and 6, raw 65436 and 65535
// for 2, exception code 2 from 3, a bad CRC from 4, a reply in two writes from 5, a delayed reply
// from 6, no reply from 9, and no fixed value for 7.
class SimulatorLink : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        sim = new Peer(startSimulator({"--slaves", "1-7,9", "--value", "1,5,6=250,500", "--value", "2=65436,65535",
                                       "--exception", "3=2", "--bad-crc", "4", "--split", "5", "--delay", "6=300",
                                       "--silent", "9"},
                                      *dir));
    }
    static void TearDownTestSuite() {
        delete sim;
        // The simulator is deleted before the directory it was started in.
        delete dir;
    }
    static TempDir* dir;
    static Peer* sim;
};
TempDir* SimulatorLink::dir = nullptr;
Peer* SimulatorLink::sim = nullptr;

TEST_F(SimulatorLink, OneConnectionServesEverySlave) {
    auto conn = openGateway(tcpGateway("sim", sim->port));
    ASSERT_TRUE(conn) << conn.error().message;
    const ModbusServer input = tcpGateway("sim", sim->port);
    ModbusServer holding = input;
    holding.RegisterType = "holding";
    ModbusServer offGrid = input;
    offGrid.TempRegister = 1;

    // Raw 250 and 500 come back as 25.0 and 50.0; slave 2's 65436 reads as -10.0 because
    // temperature is signed, while 65535 stays 6553.5 because humidity is not. Register 1 as the
    // temperature register is off the simulator's map, so it answers with exception code 02.
    const std::vector<std::tuple<uint8_t, const ModbusServer*, Expected>> cases{
        {1, &input, {"", 25.0, 50.0}},
        {1, &holding, {"", 25.0, 50.0}},
        {2, &input, {"", -10.0, 6553.5}},
        {3, &input, {"设备返回异常码: 02"}},
        {4, &input, {"CRC校验失败"}},
        {5, &input, {"", 25.0, 50.0}},  // written in two pieces
        {6, &input, {"", 25.0, 50.0}},  // answered late, within the deadline
        {1, &offGrid, {"设备返回异常码: 02"}},
        {1, &input, {"", 25.0, 50.0}},  // the link still works after failures
    };
    for (const auto& [slave, server, expected] : cases) {
        expectReading(readSensorData(*conn, slave, *server), expected,
                      "slave " + std::to_string(slave) + " register " + std::to_string(server->TempRegister));
    }
    conn->close();
}

TEST_F(SimulatorLink, DriftingValuesAreInRange) {
    auto conn = openGateway(tcpGateway("sim", sim->port));
    ASSERT_TRUE(conn) << conn.error().message;
    // Slave 7 has no fixed value, so only a range is checked, with both bounds exclusive.
    auto r = readSensorData(*conn, 7, tcpGateway("sim", sim->port));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_GT(r->temperature, 15);
    EXPECT_LT(r->temperature, 35);
    EXPECT_GT(r->humidity, 30);
    EXPECT_LT(r->humidity, 75);
    conn->close();
}

TEST_F(SimulatorLink, SilentSlaveTimesOutAndTheLinkGoesOn) {
    auto conn = openGateway(tcpGateway("sim", sim->port));
    ASSERT_TRUE(conn) << conn.error().message;
    const auto start = std::chrono::steady_clock::now();
    auto r = readSensorData(*conn, 9, tcpGateway("sim", sim->port));
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "读取响应失败: read tcp 127.0.0.1:" + std::to_string(sim->port) + ": i/o timeout");
    // Slave 9 never answers, so the read waits out the deadline of about five seconds; the
    // following read on the same connection still succeeds.
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    expectReading(readSensorData(*conn, 1, tcpGateway("sim", sim->port)), {"", 25.0, 50.0}, "after the time-out");
    conn->close();
}

TEST_F(SimulatorLink, HostNameAndClosedConnection) {
    ModbusServer byName = tcpGateway("sim", sim->port);
    byName.IP = "localhost";
    auto conn = openGateway(byName);
    ASSERT_TRUE(conn) << conn.error().message;
    expectReading(readSensorData(*conn, 1, byName), {"", 25.0, 50.0}, "by host name");
    conn->close();
    // Reading after close fails at the send, and the message keeps the host name as configured
    // rather than a resolved address.
    auto r = readSensorData(*conn, 1, byName);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "发送失败: write tcp localhost:" + std::to_string(sim->port) +
                                     ": use of closed connection");
}

TEST(PymodbusLink, RtuOverTcp) {
    TempDir dir;
    Peer peer = startPymodbusTcp(dir);
    // The peer must have reported a port before any connection is tried.
    ASSERT_NE(peer.port, 0);
    const ModbusServer input = tcpGateway("pymodbus", peer.port);
    ModbusServer holding = input;
    holding.RegisterType = "holding";
    ModbusServer holding10 = holding;
    holding10.TempRegister = 10;
    ModbusServer beyond = holding;
    beyond.TempRegister = 100;

    auto conn = openGateway(input);
    ASSERT_TRUE(conn) << conn.error().message;
    // The pymodbus peer holds different values in its input and holding registers, and slave 7's
    // holding registers at 10 carry the same raw values as the simulator's slave 2; register 100
    // lies outside its map and yields exception code 02. The last case returns to input registers
    // on the same connection.
    const std::vector<std::tuple<uint8_t, const ModbusServer*, Expected>> cases{
        {1, &holding, {"", 25.1, 50.2}},
        {1, &input, {"", 12.3, 45.6}},
        {7, &holding10, {"", -10.0, 6553.5}},
        {1, &beyond, {"设备返回异常码: 02"}},
        {7, &input, {"", 12.3, 45.6}},
    };
    for (const auto& [slave, server, expected] : cases) {
        expectReading(readSensorData(*conn, slave, *server), expected,
                      "slave " + std::to_string(slave) + " " + server->RegisterType + " " +
                          std::to_string(server->TempRegister));
    }
    conn->close();
}

}  // namespace
