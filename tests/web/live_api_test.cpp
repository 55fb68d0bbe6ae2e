// The live data API: exact answers of the real program for a configuration that
// exercises every naming rule, and, in-process with a fake clock, readings and the
// online boundary.
#include "core/clock.h"
#include "web/live_api.h"
#include "support/web_client.h"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>

using namespace sensor;

namespace {

// Gateways on loopback addresses with closed ports and on absent serial devices,
// so the collection cycle fails fast and stores nothing.
const char* const namingConfig = R"({"modbus_servers":[
{"name":"","connection_type":"tcp","ip":"127.0.0.2","port":502,"sensors":[{"slave_id":1,"name":"一号","temp_high":30.5,"temp_low":-5,"humi_high":80,"humi_low":0.05,"alarm_duration":60,"offline_timeout":5}]},
{"name":"","connection_type":"serial","serial_device":"/dev/ttyNONE1","sensors":[{"slave_id":2,"name":""}]},
{"connection_type":"","ip":"","serial_device":"/dev/ttyNONE2","sensors":[{"slave_id":3,"name":"c"}]},
{"ip":"127.0.0.3","sensors":[{"slave_id":255,"name":"d"}]},
{"name":"","sensors":[{"slave_id":5,"name":"e"}]},
{"name":"网关<F>&","connection_type":"TCP","ip":"127.0.0.4","port":1,"sensors":[{"slave_id":7,"name":"f"}]},
{"name":"empty","ip":"127.0.0.5","port":1},
{"name":"both","connection_type":"tcp","ip":"127.0.0.6","port":1,"serial_device":"/dev/ttyNONE3","sensors":[]},
{"name":"again","ip":"127.0.0.2","port":503,"sensors":[{"slave_id":6,"name":"一号 again"}]}],
"auth":{"username":"admin","password":"secret"},"web":{"port":PORT},"read_interval_sec":10})";

// A sensor configured without thresholds answers all six of these fields as 0.
const std::string sensorFields0 = R"("temp_high":0,"temp_low":0,"humi_high":0,"humi_low":0,"alarm_duration":0,"offline_timeout":0)";

}  // namespace

// As the expected answers show: an unnamed TCP gateway is named "ip:port" and an unnamed serial
// one by its device. With no ip and no device, the name and connection type stay empty. Connection
// type "TCP" is answered as written, and a gateway with no sensors field lists none. Sensor keys
// are "ip:slave_id" for TCP, whatever the port, and "serial:device:slave_id" otherwise.
TEST(LiveApi, ExactAnswersBeforeTheFirstReading) {
    SensorServer server(namingConfig);

    HttpReply servers = server.get("/api/servers");
    EXPECT_EQ(servers.status, 200);
    EXPECT_EQ(servers.header("Content-Type"), "application/json; charset=utf-8");
    // Gateways keep the configured order. serial_device appears for serial gateways and for the
    // TCP gateway that also names a device.
    EXPECT_EQ(servers.body,
              R"([{"name":"127.0.0.2:502","ip":"127.0.0.2","port":502,"connection_type":"tcp","sensors":[{"key":"127.0.0.2:1","slave_id":1,"name":"一号","temp_high":30.5,"temp_low":-5,"humi_high":80,"humi_low":0.05,"alarm_duration":60,"offline_timeout":5}]},)"
              R"({"name":"/dev/ttyNONE1","ip":"","port":0,"connection_type":"serial","serial_device":"/dev/ttyNONE1","sensors":[{"key":"serial:/dev/ttyNONE1:2","slave_id":2,"name":"",)" + sensorFields0 + "}]},"
              R"({"name":"/dev/ttyNONE2","ip":"","port":0,"connection_type":"serial","serial_device":"/dev/ttyNONE2","sensors":[{"key":"serial:/dev/ttyNONE2:3","slave_id":3,"name":"c",)" + sensorFields0 + "}]},"
              R"({"name":"127.0.0.3:0","ip":"127.0.0.3","port":0,"connection_type":"tcp","sensors":[{"key":"127.0.0.3:255","slave_id":255,"name":"d",)" + sensorFields0 + "}]},"
              R"({"name":"","ip":"","port":0,"connection_type":"","sensors":[{"key":"serial::5","slave_id":5,"name":"e",)" + sensorFields0 + "}]},"
              R"({"name":"网关\u003cF\u003e\u0026","ip":"127.0.0.4","port":1,"connection_type":"TCP","sensors":[{"key":"127.0.0.4:7","slave_id":7,"name":"f",)" + sensorFields0 + "}]},"
              R"({"name":"empty","ip":"127.0.0.5","port":1,"connection_type":"tcp","sensors":[]},)"
              R"({"name":"both","ip":"127.0.0.6","port":1,"connection_type":"tcp","serial_device":"/dev/ttyNONE3","sensors":[]},)"
              R"({"name":"again","ip":"127.0.0.2","port":503,"connection_type":"tcp","sensors":[{"key":"127.0.0.2:6","slave_id":6,"name":"一号 again",)" + sensorFields0 + "}]}]");

    // Keys in byte order ("/" before ":").
    HttpReply latest = server.get("/api/latest");
    // The serial keys sort "serial:/dev/..." before "serial::5" because "/" is 0x2F and ":" is
    // 0x3A. Gateways without sensors add nothing, and no reading yet means null fields.
    EXPECT_EQ(latest.status, 200);
    EXPECT_EQ(latest.body,
              R"({"127.0.0.2:1":{"humidity":null,"name":"一号","temperature":null,"timestamp":null},)"
              R"("127.0.0.2:6":{"humidity":null,"name":"一号 again","temperature":null,"timestamp":null},)"
              R"("127.0.0.3:255":{"humidity":null,"name":"d","temperature":null,"timestamp":null},)"
              R"("127.0.0.4:7":{"humidity":null,"name":"f","temperature":null,"timestamp":null},)"
              R"("serial:/dev/ttyNONE1:2":{"humidity":null,"name":"","temperature":null,"timestamp":null},)"
              R"("serial:/dev/ttyNONE2:3":{"humidity":null,"name":"c","temperature":null,"timestamp":null},)"
              R"("serial::5":{"humidity":null,"name":"e","temperature":null,"timestamp":null}})");

    // A sensor never read is offline with 0 readings, an empty last_seen and no alarms.
    auto offline = [](const std::string& key, const std::string& name, const std::string& ip, int id) {
        return R"({"key":")" + key + R"(","name":")" + name + R"(","ip":")" + ip + R"(","slave_id":)" +
               std::to_string(id) + R"(,"online":false,"temperature":0,"humidity":0,"last_seen":"","alarms":[]})";
    };
    // An unknown parameter is ignored. Sensors are listed in configuration order, not key order.
    HttpReply status = server.get("/api/sensors-status?ignored=1");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.body, "[" + offline("127.0.0.2:1", "一号", "127.0.0.2", 1) + "," +
                               offline("serial:/dev/ttyNONE1:2", "", "", 2) + "," +
                               offline("serial:/dev/ttyNONE2:3", "c", "", 3) + "," +
                               offline("127.0.0.3:255", "d", "127.0.0.3", 255) + "," + offline("serial::5", "e", "", 5) +
                               "," + offline("127.0.0.4:7", "f", "127.0.0.4", 7) + "," +
                               offline("127.0.0.2:6", "一号 again", "127.0.0.2", 6) + "]");
}

// With no sensors, /api/latest answers an empty object while /api/sensors-status answers null.
TEST(LiveApi, NoSensorsAtAll) {
    SensorServer server(R"({"modbus_servers":[{"name":"gw","ip":"127.0.0.1","port":1}],
"auth":{"username":"admin","password":"secret"},"web":{"port":PORT}})");
    EXPECT_EQ(server.get("/api/servers").body,
              R"([{"name":"gw","ip":"127.0.0.1","port":1,"connection_type":"tcp","sensors":[]}])");
    EXPECT_EQ(server.get("/api/latest").body, "{}");
    EXPECT_EQ(server.get("/api/sensors-status").body, "null");
}

// In-process: readings put into the live state under a fake clock.
class LiveApiReadings : public testing::Test {
protected:
    // With TZ fixed, the wall instant 00:05:09 UTC formats as 08:05:09 local time, UTC+8. The
    // previous TZ is kept so TearDown can restore it.
    void SetUp() override {
        if (const char* tz = getenv("TZ")) oldTZ = tz;
        setenv("TZ", "Asia/Shanghai", 1);
        tzset();
        // The clock reads the fixture's now on every call, so a test moves time by assigning now.
        // The wait function returns at once.
        setClockSource(ClockSource{[this] { return now; }, [](std::chrono::nanoseconds, std::stop_token) {}});
        auto decoded = decodeConfig(R"({"modbus_servers":[
{"name":"gw","ip":"127.0.0.2","port":502,"sensors":[{"slave_id":1,"name":"甲"},{"slave_id":2,"name":"乙"}]},
{"connection_type":"serial","serial_device":"/dev/ttyS1","sensors":[{"slave_id":3,"name":"丙"}]}]})");
        ASSERT_TRUE(decoded.ok());
        config = decoded.value();
        // Gives a 30 s online limit, three intervals, for the online tests.
        config.ReadIntervalSec = 10;
        // 2025-03-07 08:05:09 in Shanghai.
        readingTime = Instant{std::chrono::sys_days{std::chrono::March / 7 / 2025} + std::chrono::hours(0) +
                                  std::chrono::minutes(5) + std::chrono::seconds(9),
                              MonoTime{} + std::chrono::hours(1)};
        live.update("127.0.0.2:1", SensorReading{23.5, 60, readingTime});
        live.update("serial:/dev/ttyS1:3", SensorReading{-1.25, 0.5, readingTime});
        live.update("127.0.0.9:9", SensorReading{1, 1, readingTime});  // no longer configured
    }
    // Restores the system clock and the previous TZ, or unsets TZ if there was none, so later
    // tests see the real clock.
    void TearDown() override {
        setClockSource(systemClock());
        if (oldTZ) setenv("TZ", oldTZ->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

    // The handler's answer with config as the configuration in force.
    std::string call(const std::function<void(const ConfigStore&, HttpResponse&)>& handler) {
        // A ConfigStore is built from config on every call, so a test that edits config between
        // calls is answered with the edit.
        HttpResponse res;
        handler(ConfigStore(config), res);
        EXPECT_EQ(res.status, 200);
        return res.body;
    }
    std::string latest() {
        return call([this](const ConfigStore& c, HttpResponse& res) { handleLatest(c, live, {}, res); });
    }
    std::string status() {
        // Alarm states come from the raised map, and no actions are given.
        return call([this](const ConfigStore& c, HttpResponse& res) { handleSensorsStatus(c, live, alarms, AlarmActions{}, {}, res); });
    }

    Config config;
    LiveState live;
    // The alarm types raised now, by sensor key; the other types of a sensor are not.
    std::map<std::string, std::set<std::string>> raised;
    // Yields every type of the table with whether it is raised for the key; a key missing from
    // raised gets all false.
    AlarmStates alarms = [this](const std::string& key) {
        std::vector<std::pair<AlarmType, bool>> states;
        for (const AlarmTypeInfo& t : alarmTypes) states.emplace_back(t.type, raised[key].contains(std::string(t.name)));
        return states;
    };
    Instant now;
    Instant readingTime;
    std::optional<std::string> oldTZ;
};

// Five hours on, readings still show with their local-time stamp in stored form, with a space and
// no "Z". The never-read sensor shows nulls.
TEST_F(LiveApiReadings, LatestShowsReadingsWhateverTheirAge) {
    now = Instant{readingTime.wall + std::chrono::hours(5), readingTime.mono + std::chrono::hours(5)};
    EXPECT_EQ(latest(),
              R"({"127.0.0.2:1":{"humidity":60,"name":"甲","temperature":23.5,"timestamp":"2025-03-07 08:05:09"},)"
              R"("127.0.0.2:2":{"humidity":null,"name":"乙","temperature":null,"timestamp":null},)"
              R"("serial:/dev/ttyS1:3":{"humidity":0.5,"name":"丙","temperature":-1.25,"timestamp":"2025-03-07 08:05:09"}})");
}

TEST_F(LiveApiReadings, OnlineWhileYoungerThanThreeIntervalsOnTheMonotonicClock) {
    struct Case {
        std::chrono::nanoseconds age;
        bool online;
    } cases[] = {
        {std::chrono::seconds(0), true},
        {std::chrono::seconds(29), true},
        {std::chrono::seconds(30) - std::chrono::nanoseconds(1), true},
        {std::chrono::seconds(30), false},
        {std::chrono::hours(2), false},
    };
    for (const Case& c : cases) {
        // The wall clock jumps back a day; only the monotonic time counts.
        now = Instant{readingTime.wall - std::chrono::hours(24), readingTime.mono + c.age};
        std::string first = c.online ? R"("online":true,"temperature":23.5,"humidity":60,)"
                                     : R"("online":false,"temperature":0,"humidity":0,)";
        std::string third = c.online ? R"("online":true,"temperature":-1.25,"humidity":0.5,)"
                                     : R"("online":false,"temperature":0,"humidity":0,)";
        EXPECT_EQ(status(),
                  R"([{"key":"127.0.0.2:1","name":"甲","ip":"127.0.0.2","slave_id":1,)" + first +
                      R"("last_seen":"2025-03-07 08:05:09","alarms":[]},)"
                      R"({"key":"127.0.0.2:2","name":"乙","ip":"127.0.0.2","slave_id":2,"online":false,"temperature":0,"humidity":0,"last_seen":"","alarms":[]},)"
                      R"({"key":"serial:/dev/ttyS1:3","name":"丙","ip":"","slave_id":3,)" + third +
                      R"("last_seen":"2025-03-07 08:05:09","alarms":[]}])")
            << std::chrono::duration<double>(c.age).count() << " s";
    }
}

// Alarms come in the table's order. The set holds "humidity_low" first, but "temperature_high" is
// answered first. An unconfigured key's alarms are not shown.
TEST_F(LiveApiReadings, StatusListsTheAlarmsRaisedNowInTheOrderOfTheTable) {
    now = readingTime;
    raised["127.0.0.2:1"] = {"humidity_low", "temperature_high"};
    raised["127.0.0.2:2"] = {"offline"};
    raised["127.0.0.9:9"] = {"offline"};  // no longer configured
    EXPECT_EQ(status(),
              R"([{"key":"127.0.0.2:1","name":"甲","ip":"127.0.0.2","slave_id":1,"online":true,"temperature":23.5,"humidity":60,"last_seen":"2025-03-07 08:05:09","alarms":["temperature_high","humidity_low"]},)"
              R"({"key":"127.0.0.2:2","name":"乙","ip":"127.0.0.2","slave_id":2,"online":false,"temperature":0,"humidity":0,"last_seen":"","alarms":["offline"]},)"
              R"({"key":"serial:/dev/ttyS1:3","name":"丙","ip":"","slave_id":3,"online":true,"temperature":-1.25,"humidity":0.5,"last_seen":"2025-03-07 08:05:09","alarms":[]}])");
}

// At an age of 100 s: 34 × 3 = 102 s is online, and 33 × 3 = 99 s is not. A negative interval is
// never online, and the largest native interval must still be online.
TEST_F(LiveApiReadings, TimeoutFollowsTheReadInterval) {
    now = Instant{readingTime.wall, readingTime.mono + std::chrono::seconds(100)};
    config.ReadIntervalSec = 34;  // 102 s
    EXPECT_NE(status().find(R"("online":true)"), std::string::npos);
    config.ReadIntervalSec = 33;  // 99 s
    EXPECT_EQ(status().find(R"("online":true)"), std::string::npos);
    config.ReadIntervalSec = -10;
    EXPECT_EQ(status().find(R"("online":true)"), std::string::npos);
    config.ReadIntervalSec = std::numeric_limits<NativeInt>::max();
    EXPECT_NE(status().find(R"("online":true)"), std::string::npos);
}
