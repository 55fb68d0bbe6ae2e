// The serial link over a socat pty pair, with pymodbus answering on the far end.
#include "acquisition/modbus.h"
#include "support/peers.h"

#include <gtest/gtest.h>

using namespace sensor;

namespace {

// Each test gets its own pty pair from socat, with pymodbus serving the device end and the gateway
// pointed at the other end, so no state carries over from one test to the next.
class SerialLink : public testing::Test {
protected:
    void SetUp() override {
        socat = startPtyPair(dir, "gateway", "device");
        peer = startPymodbusSerial(dir.file("device"), dir);
        server.Name = "串口";
        server.SerialDevice = dir.file("gateway");
        server.ScaleTemp = 0.1;
        server.ScaleHumi = 0.1;
    }

    TempDir dir;
    std::unique_ptr<Process> socat;
    Peer peer;
    ModbusServer server;
};

TEST_F(SerialLink, ReadsWithDefaultAndExplicitLineSettings) {
    // A copy that spells out the line settings and asks for holding registers; the other pass
    // leaves them unset and reads input registers, and the peer holds different values in the two
    // register sets.
    ModbusServer explicitSettings = server;
    explicitSettings.ConnectionType = "serial";
    explicitSettings.BaudRate = 19200;
    explicitSettings.DataBits = 8;
    explicitSettings.StopBits = 2;
    explicitSettings.Parity = 'e';
    explicitSettings.RegisterType = "holding";

    for (const ModbusServer* g : {&server, &explicitSettings}) {
        auto conn = openGateway(*g);
        ASSERT_TRUE(conn) << conn.error().message;
        // Serial connections are expected to leave setReadDeadline unset.
        EXPECT_FALSE(conn->setReadDeadline);
        auto r = readSensorData(*conn, 1, *g);
        ASSERT_TRUE(r) << r.error().message;
        if (g->RegisterType == "holding") {
            EXPECT_NEAR(r->temperature, 25.1, 1e-9);
            EXPECT_NEAR(r->humidity, 50.2, 1e-9);
        } else {
            EXPECT_NEAR(r->temperature, 12.3, 1e-9);
            EXPECT_NEAR(r->humidity, 45.6, 1e-9);
        }
        conn->close();
    }
}

TEST_F(SerialLink, UnsupportedLineSettings) {
    const std::string device = server.SerialDevice;
    // Each case sets one field wrong and leaves the others at 0, which opening accepts; a negative
    // baud rate is rejected like an unlisted one, and every message names the device.
    const std::vector<std::tuple<NativeInt, NativeInt, NativeInt, std::string>> cases{
        {12345, 0, 0, "serial " + device + ": unsupported baud rate 12345"},
        {-9600, 0, 0, "serial " + device + ": unsupported baud rate -9600"},
        {0, 9, 0, "serial " + device + ": unsupported data bits 9"},
        {0, 0, 3, "serial " + device + ": unsupported stop bits 3"},
    };
    for (const auto& [baud, dataBits, stopBits, message] : cases) {
        ModbusServer g = server;
        g.BaudRate = baud;
        g.DataBits = dataBits;
        g.StopBits = stopBits;
        auto conn = openGateway(g);
        ASSERT_FALSE(conn) << message;
        EXPECT_EQ(conn.error().message, message);
    }
}

TEST_F(SerialLink, SilentSlaveTimesOutAfterFiveSeconds) {
    auto conn = openGateway(server);
    ASSERT_TRUE(conn) << conn.error().message;
    const auto start = std::chrono::steady_clock::now();
    auto r = readSensorData(*conn, 2, server);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "读取响应失败: read " + server.SerialDevice + ": i/o timeout");
    // Slave 2 never answers; 4900 ms rather than 5000 leaves a little slack under the five
    // seconds, and the read of slave 7 afterwards shows the link still serves.
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    auto next = readSensorData(*conn, 7, server);
    EXPECT_TRUE(next) << next.error().message;
    conn->close();
}

}  // namespace
