// The configuration update API against the real program: the change in
// "/api/servers" and the exact bytes of config.json afterwards.
#include "core/config.h"
#include "support/web_client.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

using namespace sensor;

namespace {

// Written in the program's own form, with every load-time default already in
// place, so an unchanged configuration writes back the same bytes.
std::string baseConfig(int port) {
    auto c = decodeConfig(R"({"modbus_servers":[
{"name":"","connection_type":"tcp","ip":"127.0.0.2","port":1,"sensors":[{"slave_id":1,"name":"a","temp_high":30,"temp_low":5,"humi_high":80,"humi_low":20,"alarm_duration":60,"offline_timeout":5},{"slave_id":2,"name":"b","temp_high":31}]},
{"name":"serial","connection_type":"serial","serial_device":"/dev/ttyNONE1","sensors":[{"slave_id":3,"name":"c","temp_high":32}]},
{"name":"","connection_type":"","serial_device":"/dev/ttyNONE2","sensors":[{"slave_id":4,"name":"d","temp_high":33}]},
{"name":"twin","ip":"127.0.0.2","port":2,"sensors":[{"slave_id":9,"name":"e"}]}],
"auth":{"username":"admin","password":"secret"},"read_interval_sec":10,"copyright":"<p>footer</p>"})");
    EXPECT_TRUE(c.ok());
    // The port is set after decoding, so the encoded text carries the port the server actually
    // listens on.
    c.value().Web.Port = port;
    return encodeConfig(c.value());
}

// On a decode failure this records the failure and returns an empty Config, so the test goes on
// and reports the mismatch instead of stopping.
Config decoded(const std::string& text) {
    auto c = decodeConfig(text);
    EXPECT_TRUE(c.ok()) << text;
    return c.ok() ? c.value() : Config{};
}

class ConfigApi : public testing::Test {
protected:
    void SetUp() override {
        // baseConfig is handed over as a function, so the server can build its configuration once
        // it has a port.
        server = std::make_unique<SensorServer>(baseConfig);
        // The same function, called again with the server's port, rebuilds the bytes the server
        // started from. Every test compares config.json against this text to prove that a refused
        // request wrote nothing.
        original = baseConfig(server->port);
    }
    // Reads config.json from disk on every call, so it shows what the last request wrote, not a
    // cached copy.
    std::string file() const { return readFile(server->dir.file("config.json")); }

    std::unique_ptr<SensorServer> server;
    std::string original;
};

const std::string ok = R"({"status":"ok"})";

}  // namespace

// The cases run in order against one server, so expected gathers every change. Each change
// replaces the whole Alarms, because members left out of a request become zero.
TEST_F(ConfigApi, SensorSettingsAreFoundAndReplaced) {
    struct Case {
        std::string name, body;
        size_t gateway, sensor;
        std::function<void(SensorConfig&)> change;
    } cases[] = {
        {"by ip", R"({"ip":"127.0.0.2","connection_type":"tcp","slave_id":2,"temp_high":35.5,"temp_low":-2,"humi_high":90,"humi_low":10.25,"alarm_duration":120,"offline_timeout":3})",
         0, 1,
         [](SensorConfig& s) {
             // This request sends all six settings, so all six are replaced. The other cases set
             // only the members they name and zero the rest.
             s.Alarms = {.TempHigh = 35.5,
                         .TempLow = -2,
                         .HumiHigh = 90,
                         .HumiLow = 10.25,
                         .AlarmDuration = 120,
                         .OfflineTimeout = 3};
         }},
        {"absent members become zero", R"({"ip":"127.0.0.2","slave_id":1})", 0, 0,
         [](SensorConfig& s) { s.Alarms = {}; }},
        {"keys in other letter case, last one counts, null untouched, text after the value",
         R"({"IP":"127.0.0.2","Slave_ID":1,"TEMP_HIGH":1,"temp_high":2,"temp_low":null} trailing)", 0, 0,
         [](SensorConfig& s) { s.Alarms = {.TempHigh = 2}; }},
        {"serial gateway by its device", R"({"connection_type":"serial","serial_device":"/dev/ttyNONE1","slave_id":3,"temp_high":40})",
         1, 0, [](SensorConfig& s) { s.Alarms = {.TempHigh = 40}; }},
        {"serial gateway without a configured type", R"({"connection_type":"serial","serial_device":"/dev/ttyNONE2","slave_id":4,"humi_low":1})",
         2, 0, [](SensorConfig& s) { s.Alarms = {.HumiLow = 1}; }},
        {"serial type without a device searches by the empty ip", R"({"connection_type":"serial","slave_id":3,"temp_low":7})",
         1, 0, [](SensorConfig& s) { s.Alarms = {.TempLow = 7}; }},
        // Two gateways at 127.0.0.2: the one with the slave id, or the one at the port.
        {"of two gateways at the ip, the one with the slave id", R"({"ip":"127.0.0.2","slave_id":9,"temp_high":3})", 3,
         0, [](SensorConfig& s) { s.Alarms = {.TempHigh = 3}; }},
        {"the gateway at the port", R"({"ip":"127.0.0.2","port":2,"slave_id":9,"temp_high":4})", 3, 0,
         [](SensorConfig& s) { s.Alarms = {.TempHigh = 4}; }},
        {"the first gateway at its port", R"({"ip":"127.0.0.2","port":1,"slave_id":2,"temp_high":5})", 0, 1,
         [](SensorConfig& s) { s.Alarms = {.TempHigh = 5}; }},
    };
    // Starts from the file as written at start-up. Each case's change is then applied here, in the
    // same order as on the server.
    Config expected = decoded(original);
    // After the loop, sensor 3 shows temp_high 0. The last case that reached it sent only temp_low
    // 7, and that replaced the earlier temp_high of 40.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpReply r = server->put("/api/sensor-config", c.body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, ok);
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
        // The whole file is compared byte for byte, so a stray change to any other gateway or
        // sensor would fail the case, not just a wrong value in the target.
        c.change(expected.ModbusServers[c.gateway].Sensors[c.sensor]);
        EXPECT_EQ(file(), encodeConfig(expected));
        // Also decodes the written file, so a value that is encoded but unreadable is caught, not
        // only a difference in text.
        EXPECT_EQ(decoded(file()).ModbusServers[c.gateway].Sensors[c.sensor].Alarms.TempHigh,
                  expected.ModbusServers[c.gateway].Sensors[c.sensor].Alarms.TempHigh);
    }
    // "/api/servers" shows the last change at once.
    EXPECT_NE(server->get("/api/servers").body.find(
                  R"({"key":"serial:/dev/ttyNONE1:3","slave_id":3,"name":"c","temp_high":0,"temp_low":7,)"),
              std::string::npos);
}

// The error text shows which stage failed. "未找到网关" means no gateway matched the address. "未找到传感器"
// means a gateway matched but did not hold the slave id.
TEST_F(ConfigApi, NothingFoundAnswers404AndLeavesTheFile) {
    struct Case {
        std::string target, body, error;
    } cases[] = {
        {"/api/sensor-config", R"({"ip":"127.0.0.9","slave_id":1,"temp_high":1})", "未找到网关"},
        {"/api/sensor-config", R"({"ip":"127.0.0.2","slave_id":7,"temp_high":1})", "未找到传感器"},
        // Only the gateway at the port is searched.
        {"/api/sensor-config", R"({"ip":"127.0.0.2","port":1,"slave_id":9,"temp_high":1})", "未找到传感器"},
        {"/api/sensor-config", R"({"ip":"127.0.0.2","port":3,"slave_id":9,"temp_high":1})", "未找到网关"},
        {"/api/gateway-config", R"({"ip":"127.0.0.2","port":3,"name":"x"})", "未找到网关"},
        {"/api/sensor-config", R"({"connection_type":"serial","serial_device":"/dev/ttyNONE9","slave_id":3})", "未找到网关"},
        {"/api/sensor-config", R"({"slave_id":4})", "未找到传感器"},
        {"/api/gateway-config", R"({"name":"x"})", "未找到网关"},
        {"/api/gateway-config", R"({"ip":"127.0.0.9","name":"x"})", "未找到网关"},
        {"/api/gateway-config", R"({"serial_device":"/dev/ttyNONE9","name":"x"})", "未找到网关"},
    };
    // Each refusal must answer 404 with exactly the error object and nothing else.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        HttpReply r = server->put(c.target, c.body);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, R"({"error":")" + c.error + R"("})");
    }
    // Checked once, after every refusal, against the start-up bytes: no 404 may write the file.
    EXPECT_EQ(file(), original);
}

TEST_F(ConfigApi, UnreadableBodiesAnswer400AndChangeNothing) {
    // Names the native integer type by the width of long. Where long is 8 bytes this is "int" +
    // "64", giving "int64", the type the error messages expect.
    const std::string nativeInt = "int" + std::to_string(sizeof(long) * 8);
    struct Case {
        std::string target, body, error;
    } cases[] = {
        {"/api/sensor-config", "", "EOF"},
        {"/api/sensor-config", "  \n", "EOF"},
        {"/api/sensor-config", "{", "unexpected EOF"},
        {"/api/sensor-config", R"({"ip":"127.0.0.2","slave_id":256})",
         "json: slave_id: cannot unmarshal number 256 into uint8"},
        {"/api/sensor-config", R"({"ip":"127.0.0.2","slave_id":-1})",
         "json: slave_id: cannot unmarshal number -1 into uint8"},
        {"/api/sensor-config", R"({"ip":"127.0.0.2","slave_id":"1"})",
         "json: slave_id: cannot unmarshal string into uint8"},
        {"/api/sensor-config", R"({"ip":"127.0.0.2","slave_id":1.5})",
         "json: slave_id: cannot unmarshal number 1.5 into uint8"},
        {"/api/sensor-config", R"({"ip":"127.0.0.2","slave_id":1,"alarm_duration":2.5})",
         "json: alarm_duration: cannot unmarshal number 2.5 into " + nativeInt},
        {"/api/sensor-config", R"({"ip":"127.0.0.2","slave_id":1,"temp_high":"hot"})",
         "json: temp_high: cannot unmarshal string into float64"},
        {"/api/sensor-config", R"({"ip":5,"slave_id":1})", "json: ip: cannot unmarshal number into string"},
        {"/api/sensor-config", "[]", "json: cannot unmarshal array into SensorConfigRequest"},
        {"/api/sensor-config", "not json", "syntax error at line 1, column 2: invalid literal"},
        {"/api/gateway-config", R"({"ip":"127.0.0.2","name":7})", "json: name: cannot unmarshal number into string"},
        {"/api/gateway-config", R"({"ip":"127.0.0.2","port":"1","name":"x"})",
         "json: port: cannot unmarshal string into " + nativeInt},
        // Two gateways at the ip: a rename must say which.
        {"/api/gateway-config", R"({"ip":"127.0.0.2","name":"x"})", "有 2 个网关的 IP 为 127.0.0.2，请同时给出 port"},
        {"/api/gateway-config", "", "EOF"},
    };
    // Every case must answer 400 with exactly the error object; the file check follows the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        HttpReply r = server->put(c.target, c.body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, R"({"error":")" + c.error + R"("})");
    }
    EXPECT_EQ(file(), original);
}

TEST_F(ConfigApi, SettingsThatCannotBeMeantAnswer400NamingTheField) {
    // Pins gateway 0 by ip and port and selects sensor 1. The trailing comma lets each case's
    // settings follow directly inside the braces.
    const std::string sensor = R"("ip":"127.0.0.2","port":1,"slave_id":1,)";
    const std::string tempOrder = "温度下限 (temp_low) 必须低于温度上限 (temp_high)";
    const std::string humiOrder = "湿度下限 (humi_low) 必须低于湿度上限 (humi_high)";
    const std::string humiHigh = "湿度上限 (humi_high) 必须在 0 到 100 之间";
    const std::string humiLow = "湿度下限 (humi_low) 必须在 0 到 100 之间";
    struct Case {
        std::string settings, field, error;
    } cases[] = {
        {R"("temp_low":30,"temp_high":30)", "temp_low", tempOrder},
        {R"("temp_low":31,"temp_high":30)", "temp_low", tempOrder},
        // Below zero both limits are armed.
        {R"("temp_low":-5,"temp_high":-10)", "temp_low", tempOrder},
        {R"("temp_low":5,"temp_high":-5)", "temp_low", tempOrder},
        {R"("humi_high":100.5)", "humi_high", humiHigh},
        {R"("humi_high":-1)", "humi_high", humiHigh},
        {R"("humi_low":101)", "humi_low", humiLow},
        {R"("humi_low":-0.5,"humi_high":50)", "humi_low", humiLow},
        {R"("humi_low":60,"humi_high":60)", "humi_low", humiOrder},
        {R"("humi_low":70,"humi_high":60)", "humi_low", humiOrder},
        {R"("alarm_duration":-1)", "alarm_duration", "超限持续时间 (alarm_duration) 不能为负数"},
        {R"("offline_timeout":-5)", "offline_timeout", "连接中断超时 (offline_timeout) 不能为负数"},
        {R"("temp_deadband":-0.5)", "temp_deadband", "温度回差 (temp_deadband) 不能为负数"},
        {R"("humi_deadband":-1)", "humi_deadband", "湿度回差 (humi_deadband) 不能为负数"},
        // The first problem, in the order of the fields.
        {R"("temp_low":40,"temp_high":30,"humi_high":200,"alarm_duration":-1)", "temp_low", tempOrder},
        {R"("humi_low":200,"offline_timeout":-1)", "humi_low", humiLow},
    };
    // Only the first problem is reported, with the field that caused it, and the file is compared
    // after each case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        HttpReply r = server->put("/api/sensor-config", "{" + sensor + c.settings + "}");
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, R"({"error":")" + c.error + R"(","field":")" + c.field + R"("})");
        EXPECT_EQ(file(), original);
    }
    // Refused before the sensor is looked for.
    HttpReply r = server->put("/api/sensor-config", R"({"ip":"127.0.0.9","slave_id":1,"humi_high":200})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":")" + humiHigh + R"(","field":"humi_high"})");
    EXPECT_EQ(file(), original);
}

// Every case writes to gateway 0, sensor 0. Members a case does not send read back as 0, which the
// default-initialized stored values expect. For example, temp_low 0 with temp_high -10 passes
// because a limit of 0 is off, so only TempHigh -10 is stored.
TEST_F(ConfigApi, SettingsThatCanStandAreStoredAsSent) {
    struct Case {
        std::string body;
        AlarmSettings stored;
    } cases[] = {
        // A limit of 0 is off, so any other limit goes with it.
        {R"("temp_low":0,"temp_high":-10)", {.TempHigh = -10}},
        {R"("temp_low":50,"temp_high":0)", {.TempLow = 50}},
        {R"("temp_low":-25,"temp_high":-15)", {.TempHigh = -15, .TempLow = -25}},
        {R"("temp_low":-0.1,"temp_high":0.1)", {.TempHigh = 0.1, .TempLow = -0.1}},
        {R"("humi_low":0,"humi_high":100)", {.HumiHigh = 100}},
        {R"("humi_low":50,"humi_high":0)", {.HumiLow = 50}},
        {R"("humi_low":99.9,"humi_high":100)", {.HumiHigh = 100, .HumiLow = 99.9}},
        {R"("temp_high":30,"temp_deadband":0.5,"humi_high":80,"humi_deadband":2)",
         {.TempHigh = 30, .HumiHigh = 80, .TempDeadband = 0.5, .HumiDeadband = 2}},
        {R"("temp_low":10,"temp_high":35,"humi_low":20,"humi_high":70,"alarm_duration":0,"offline_timeout":0)",
         {.TempHigh = 35, .TempLow = 10, .HumiHigh = 70, .HumiLow = 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        HttpReply r = server->put("/api/sensor-config", R"({"ip":"127.0.0.2","port":1,"slave_id":1,)" + c.body + "}");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, ok);
        // Decoded from the file on disk, so this checks what was written back, not the server's
        // in-memory state.
        const AlarmSettings a = decoded(file()).ModbusServers[0].Sensors[0].Alarms;
        EXPECT_EQ(a.TempHigh, c.stored.TempHigh);
        EXPECT_EQ(a.TempLow, c.stored.TempLow);
        EXPECT_EQ(a.HumiHigh, c.stored.HumiHigh);
        EXPECT_EQ(a.HumiLow, c.stored.HumiLow);
        EXPECT_EQ(a.AlarmDuration, c.stored.AlarmDuration);
        EXPECT_EQ(a.OfflineTimeout, c.stored.OfflineTimeout);
        EXPECT_EQ(a.TempDeadband, c.stored.TempDeadband);
        EXPECT_EQ(a.HumiDeadband, c.stored.HumiDeadband);
    }
    // The last one set the duration of 60 to 0, which reads back as 0, and sent no dead
    // bands, which are then not written at all.
    EXPECT_NE(server->get("/api/servers").body.find(
                  R"({"key":"127.0.0.2:1","slave_id":1,"name":"a","temp_high":35,"temp_low":10,"humi_high":70,"humi_low":20,"alarm_duration":0,"offline_timeout":0})"),
              std::string::npos);
}

// The renames accumulate in expected, so each case checks the whole file with every earlier rename
// still in place.
TEST_F(ConfigApi, GatewayRenames) {
    Config expected = decoded(original);
    struct Case {
        std::string body;
        size_t gateway;
        std::string name, shownName;
    } cases[] = {
        {R"({"ip":"127.0.0.2","port":1,"name":"一号网关 <A&B>"})", 0, "一号网关 <A&B>", R"("name":"一号网关 \u003cA\u0026B\u003e")"},
        {R"({"ip":"127.0.0.2","port":2,"name":"二号"})", 3, "二号", R"("name":"二号")"},
        {R"({"serial_device":"/dev/ttyNONE1","name":"串口"})", 1, "串口", R"("name":"串口")"},
        {R"({"serial_device":"/dev/ttyNONE2","name":"no type"})", 2, "no type", R"("name":"no type")"},
        // The empty name shows the derived one again.
        {R"({"ip":"127.0.0.2","port":1,"name":""})", 0, "", R"("name":"127.0.0.2:1")"},
        {R"({"serial_device":"/dev/ttyNONE1","name":""})", 1, "", R"("name":"/dev/ttyNONE1")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        HttpReply r = server->put("/api/gateway-config", c.body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, ok);
        // Only the name changes, so comparing the whole file proves that the rename touched
        // nothing else.
        expected.ModbusServers[c.gateway].Name = c.name;
        EXPECT_EQ(file(), encodeConfig(expected));
        EXPECT_NE(server->get("/api/servers").body.find(c.shownName), std::string::npos);
    }
}

// Each round sends a sensor change and a gateway rename at the same time, on different gateways.
// The final file must hold both, so neither write may overwrite the other with a stale copy.
TEST_F(ConfigApi, ConcurrentUpdatesLeaveTheFileEqualToTheFinalState) {
    for (int round = 0; round < 5; ++round) {
        // The values change each round (40+round, 50+round), so a file left over from an earlier
        // round cannot match.
        std::string t1 = std::to_string(40 + round), t2 = std::to_string(50 + round);
        HttpReply a, b;
        // The threads capture a, b, t1 and t2 by reference. They are read only after both join
        // below.
        std::thread first([&] {
            a = server->put("/api/sensor-config", R"({"ip":"127.0.0.2","slave_id":1,"temp_high":)" + t1 + "}");
        });
        std::thread second([&] {
            b = server->put("/api/gateway-config", R"({"serial_device":"/dev/ttyNONE1","name":"round )" + t2 + R"("})");
        });
        first.join();
        second.join();
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(b.status, 200);
        Config expected = decoded(original);
        // expected is rebuilt from original each round, because each round's two changes replace
        // the previous round's. Only temp_high is sent, so the rest of Alarms is zero.
        expected.ModbusServers[0].Sensors[0].Alarms = {.TempHigh = std::stod(t1)};
        expected.ModbusServers[1].Name = "round " + t2;
        EXPECT_EQ(file(), encodeConfig(expected));
    }
}

TEST_F(ConfigApi, FailedWriteBackAnswers500AndKeepsTheChangeInMemory) {
    // A directory where config.json was: no process, not even root, can replace it.
    std::filesystem::remove(server->dir.file("config.json"));
    // A directory now stands at the config path, so writing config.json back must fail.
    std::filesystem::create_directory(server->dir.file("config.json"));
    HttpReply r = server->put("/api/sensor-config", R"({"ip":"127.0.0.2","slave_id":2,"temp_high":77})");
    // The failed write answers 500 with an error that starts with the save-failure text, and the
    // same text is logged.
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.starts_with(R"({"error":"保存配置文件失败: )")) << r.body;
    EXPECT_TRUE(server->process->waitFor("保存配置文件失败: "));
    // The change still reaches the in-memory configuration: sensor b shows temp_high 77 even
    // though the file was not written.
    EXPECT_NE(server->get("/api/servers").body.find(R"("slave_id":2,"name":"b","temp_high":77,)"), std::string::npos);
}
