#include "support/peers.h"

#include "acquisition/resolver.h"

#include <chrono>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

using namespace sensor;

namespace {

const std::string peerScript = std::string(SUPPORT_DIR) + "/modbus_peer.py";

// Yields the port from the first complete ready line, or 0 while there is none; the trailing
// newline in the pattern keeps a half-written port such as "50" of "5020" from being taken.
int listeningPort(const Process& p) {
    std::smatch m;
    const std::string out = p.out();
    static const std::regex ready("listening on [^\\n]*:([0-9]+)\\n");
    return std::regex_search(out, m, ready) ? std::stoi(m[1]) : 0;
}

}  // namespace

Peer startListening(const std::string& program, const std::vector<std::string>& args, const TempDir& dir) {
    Peer peer{std::make_unique<Process>(program, args, dir.path)};
    EXPECT_TRUE(peer.process->waitFor("listening on ")) << program << " did not start:\n" << peer.process->err();
    // The ready line may be seen before its end; wait for the whole line.
    for (int i = 0; i < 100 && (peer.port = listeningPort(*peer.process)) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Polling stops after at most 100 tries of 10 ms, about one second, and port stays 0 if no
    // full line came by then.
    EXPECT_NE(peer.port, 0) << peer.process->out();
    return peer;
}

Peer startSimulator(const std::vector<std::string>& args, const TempDir& dir) {
    // Port 0 goes first so the simulator picks a free port and reports it in its ready line.
    std::vector<std::string> all{"--port", "0"};
    all.insert(all.end(), args.begin(), args.end());
    return startListening(simulatorBinary, all, dir);
}

Peer startPymodbusTcp(const TempDir& dir) {
    // Serial peers keep port 0, so the TCP peer is the one read through startListening.
    return startListening("/usr/bin/python3", {peerScript, "tcp", "127.0.0.1", "0"}, dir);
}

Peer startPymodbusSerial(const std::string& device, const TempDir& dir) {
    Peer peer{std::make_unique<Process>("/usr/bin/python3", std::vector<std::string>{peerScript, "serial", device},
                                        dir.path)};
    EXPECT_TRUE(peer.process->waitFor("serving " + device)) << peer.process->err();
    return peer;
}

std::unique_ptr<Process> startPtyPair(const TempDir& dir, const std::string& a, const std::string& b) {
    auto socat = std::make_unique<Process>(
        "/usr/bin/socat",
        std::vector<std::string>{"-d", "-d", "pty,raw,echo=0,link=" + dir.file(a), "pty,raw,echo=0,link=" + dir.file(b)},
        dir.path);
    EXPECT_TRUE(socat->waitFor("starting data transfer loop")) << socat->err();
    return socat;
}

Result<ModbusConnection> openGateway(const ModbusServer& gateway) {
    Resolver resolver;
    return openModbusConnection(gateway, resolver);
}

ModbusServer tcpGateway(const std::string& name, int port, const std::vector<SensorConfig>& sensors) {
    ModbusServer g;
    g.Name = name;
    g.IP = "127.0.0.1";
    g.Port = port;
    g.ScaleTemp = 0.1;
    g.ScaleHumi = 0.1;
    for (const auto& s : sensors) g.Sensors.push_back(s);
    return g;
}

SensorConfig sensorNamed(uint8_t slaveID, const std::string& name) {
    SensorConfig s;
    s.SlaveID = slaveID;
    s.Name = name;
    return s;
}
