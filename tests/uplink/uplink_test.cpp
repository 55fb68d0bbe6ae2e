// The uplink of the sensor program against a real Mosquitto broker: simulated
// gateways, the server with an mqtt block, and subscribers with persistent sessions
// that stand in for a central consumer and for Home Assistant.
#include "support/mqtt_broker.h"
#include "support/peers.h"
#include "support/web_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <sys/stat.h>

using nlohmann::json;

namespace {

// Used both in the server's mqtt block and in the subscribers' filters; receivedReadings strips it
// back off.
constexpr const char* prefix = "t/site";

// A site: its simulator, its directory and the server that runs in it.
struct Site {
    // The simulator starts first so its port can go into the config. A scale of 0.1 divides raw
    // values by ten, so "--value 1=250,500" is expected to read as 25.0 and 50.0. A one-second
    // interval makes readings pile up quickly.
    Site(const std::vector<std::string>& simArgs, const std::string& sensors, const json& mqtt)
        : sim(startSimulator(simArgs, dir)), webPort(freePort()) {
        const json config = {
            {"modbus_servers",
             {{{"name", "g"}, {"ip", "127.0.0.1"}, {"port", sim.port}, {"scale_temp", 0.1}, {"scale_humi", 0.1},
               {"sensors", json::parse(sensors)}}}},
            {"auth", {{"username", "admin"}, {"password", "secret"}}},
            {"web", {{"port", webPort}}},
            {"read_interval_sec", 1},
            {"mqtt", mqtt}};
        // The file holds the web login and the broker password; chmod leaves it readable by its
        // owner only.
        dir.write("config.json", config.dump());
        ::chmod(dir.file("config.json").c_str(), 0600);
    }
    void start() {
        // The server runs in the site directory with no arguments; an open web port is taken as
        // the sign that it is up.
        server = std::make_unique<Process>(sensorBinary, std::vector<std::string>{}, dir.path);
        ASSERT_TRUE(waitForPort(webPort)) << server->err();
    }
    // The server's log over every start.
    std::string log() const { return readFile(dir.file("all.log")) + (server ? server->err() : ""); }
    // Ends the server (SIGKILL or SIGTERM) and keeps its log.
    void end(bool kill) {
        // SIGKILL gives the server no chance to flush or to disconnect cleanly, whereas SIGTERM
        // lets it shut down.
        if (kill) server->kill();
        else {
            ::kill(server->pid, SIGTERM);
            server->waitExit();
        }
        // Appending stderr to all.log before dropping the process lets log() cover every start of
        // the site.
        dir.write("all.log", readFile(dir.file("all.log")) + server->err());
        server.reset();
    }
    // Polls the whole log until text appears or the timeout passes, by default 20 seconds.
    bool logged(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        return waitUntil([&] { return log().find(text) != std::string::npos; }, timeout);
    }
    std::string metric(const std::string& name) const {
        // The metrics page needs the dashboard login.
        const std::string body = request(webPort, "GET", "/metrics", {{"Authorization", basicAuth("admin", "secret")}}).body;
        const size_t at = body.find("\n" + name + " ");
        // For a line such as "\nname 1\n", at points to the leading newline, so the value starts
        // name.size()+2 further on and runs to the next newline. A metric not found gives "".
        return at == std::string::npos ? "" : body.substr(at + name.size() + 2, body.find('\n', at + 1) - at - name.size() - 2);
    }

    TempDir dir;
    Peer sim;
    int webPort;
    std::unique_ptr<Process> server;
};

json mqttBlock(int port, const std::string& user, const std::string& password) {
    // The smallest mqtt block the uplink accepts here: no TLS and no discovery.
    return {{"host", "127.0.0.1"}, {"port", port}, {"username", user}, {"password", password}, {"topic_prefix", prefix}};
}

// The stored readings, per sensor key made safe, as local ISO-less times "2025-03-07 08:05:09", oldest first.
std::map<std::string, std::vector<std::string>> storedReadings(const Site& site, long long upToId) {
    std::map<std::string, std::vector<std::string>> out;
    // upToId bounds the rows, so readings stored later are not demanded.
    for (const std::string& row : queryColumn(site.dir.file("data.db"),
                                              "SELECT sensor_key || '|' || timestamp FROM sensor_data WHERE id <= " +
                                                  std::to_string(upToId) + " ORDER BY id")) {
        std::string key = row.substr(0, row.find('|'));
        // Every byte other than a letter, digit, '-' or '_' becomes '_', the same mapping the
        // topics use. A key with dots and a colon thus matches the topic level it is published
        // under.
        std::replace_if(key.begin(), key.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_'; }, '_');
        out[key].push_back(row.substr(row.find('|') + 1));
    }
    return out;
}

// The readings received on the state and backlog topics, per sensor, each first arrival
// only (delivery is at least once), as stored times.
std::map<std::string, std::vector<std::string>> receivedReadings(const std::vector<MqttMessage>& messages) {
    std::map<std::string, std::vector<std::string>> out;
    std::set<std::pair<std::string, std::string>> seen;
    for (const MqttMessage& m : messages) {
        // Topics are prefix/sensor/leaf; dropping the prefix and its slash leaves sensor/leaf.
        const std::string rest = m.topic.substr(std::string(prefix).size() + 1);
        const std::string leaf = rest.substr(rest.find('/') + 1);
        if (leaf != "state" && leaf != "backlog") continue;
        const std::string sensor = rest.substr(0, rest.find('/'));
        // The payload's time looks like "YYYY-MM-DDTHH:MM:SS+hh:mm". Its first 19 characters, with
        // the 'T' at index 10 turned into a space, match the stored timestamp format.
        std::string time = json::parse(m.payload)["time"].get<std::string>().substr(0, 19);
        time[10] = ' ';
        // A repeat of the same sensor and time is a QoS 1 redelivery and counts only once.
        if (seen.insert({sensor, time}).second) out[sensor].push_back(time);
    }
    return out;
}

}  // namespace

// The broker is stopped, then the server is killed while readings wait and restarted with the
// broker still down. Every reading stored by the time the backlog is reported sent must reach
// central, each sensor in time order.
TEST(Uplink, ABrokerOutageWithAKillLosesNoReadingAndKeepsEachSensorsOrder) {
    TempDir brokerDir;
    MqttBroker broker(brokerDir);
    MqttSubscriber central(broker, "central", {std::string(prefix) + "/+/state", std::string(prefix) + "/+/backlog"});
    Site site({"--slaves", "1,2"}, R"([{"slave_id":1,"name":"A"},{"slave_id":2,"name":"B"}])",
              mqttBlock(broker.port, broker.user, broker.password));
    site.start();
    ASSERT_TRUE(site.logged("MQTT 已连接")) << site.log();
    ASSERT_TRUE(central.waitFor(4)) << site.log();

    broker.stop();
    ASSERT_TRUE(site.logged("MQTT 连接断开")) << site.log();
    // Counts a per-reading log marker over the whole log, so readings keep arriving during the
    // outage.
    ASSERT_TRUE(waitUntil([&] { return occurrences(site.log(), "温度=") >= 12; }));
    site.end(true);
    site.start();
    ASSERT_TRUE(site.logged("MQTT 无法连接")) << site.log();
    ASSERT_TRUE(waitUntil([&] { return occurrences(site.log(), "温度=") >= 20; }));
    // Only a log line written after this point counts, so one from before the outage cannot
    // satisfy the wait.
    const size_t outage = site.log().size();
    broker.start();
    ASSERT_TRUE(waitUntil([&] { return site.log().find("MQTT 已补发积压读数", outage) != std::string::npos; },
                          std::chrono::seconds(30)))
        << site.log();
    EXPECT_EQ(site.metric("sensor_uplink_connected"), "1") << site.log();

    // Everything committed by now (the backlog's hand-over commits) reaches the subscriber.
    const long long upTo = std::stoll(queryColumn(site.dir.file("data.db"), "SELECT max(id) FROM sensor_data")[0]);
    const auto stored = storedReadings(site, upTo);
    ASSERT_EQ(stored.size(), 2u);
    auto missing = [&](const std::vector<MqttMessage>& got) {
        auto received = receivedReadings(got);
        std::string list;
        for (const auto& [sensor, times] : stored)
            for (const std::string& t : times)
                if (std::find(received[sensor].begin(), received[sensor].end(), t) == received[sensor].end())
                    list += " " + sensor + "@" + t;
        return list;
    };
    // The wait's result is not checked here; the next check reports whatever is still missing.
    central.waitFor([&](const std::vector<MqttMessage>& got) { return missing(got).empty(); });
    EXPECT_EQ(missing(central.messages()), "") << site.log();
    const auto received = receivedReadings(central.messages());
    for (const auto& [sensor, times] : received)
        EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << sensor << " arrived out of time order";
    const auto messages = central.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const MqttMessage& m) {
        return m.topic.ends_with("/backlog");
    })) << "what the outage held back comes on the backlog topics";
    // The last message seen may still be a backlog one; in that case the test waits for a state
    // message to follow.
    EXPECT_TRUE(messages.back().topic.ends_with("/state") ||
                central.waitFor([](const auto& got) { return got.back().topic.ends_with("/state"); }))
        << "live publishing resumes";
    site.end(false);
}

TEST(Uplink, StatusAvailabilityEventsAndHomeAssistantDiscovery) {
    TempDir brokerDir;
    MqttBroker broker(brokerDir);
    // A sensor announced by an earlier configuration, no longer in this one.
    const std::string departed = "homeassistant/sensor/t_site/10_9_9_9_7_temperature/config";
    MqttSubscriber ha(broker, "ha", {std::string(prefix) + "/#", "homeassistant/#"});
    // A retained config from another sensor, published before the server starts, must be cleared
    // by the server with an empty retained payload.
    ha.publish(departed, R"({"name":"温度"})", 1, true);

    json mqtt = mqttBlock(broker.port, broker.user, broker.password);
    mqtt["discovery"] = true;
    // Sensor 1 reads 25.0 against a temp_high of 20 with alarm_duration 0, so its alarm can be
    // raised without waiting.
    Site site({"--slaves", "1,2", "--value", "1=250,500"},
              R"([{"slave_id":1,"name":"冷库 1","temp_high":20,"alarm_duration":0},
                  {"slave_id":2,"name":"冷库 2"}])",
              mqtt);
    site.start();
    auto has = [&](const std::string& topic, const std::function<bool(const MqttMessage&)>& also = {}) {
        return ha.waitFor([&](const std::vector<MqttMessage>& got) {
            return std::any_of(got.begin(), got.end(),
                               [&](const MqttMessage& m) { return m.topic == topic && (!also || also(m)); });
        });
    };
    const std::string t = prefix;
    EXPECT_TRUE(has(t + "/status", [](const MqttMessage& m) { return m.payload == "online"; }));
    for (const char* object : {"127_0_0_1_1_temperature", "127_0_0_1_1_humidity", "127_0_0_1_2_temperature"})
        EXPECT_TRUE(has(std::string("homeassistant/sensor/t_site/") + object + "/config", [](const MqttMessage& m) {
            // A config counts if it came from the broker's retained store or was delivered live
            // with a payload; an empty live payload would be a removal.
            return m.retain || !m.payload.empty();
        })) << object;
    EXPECT_TRUE(has(departed, [](const MqttMessage& m) { return m.payload.empty(); })) << "the departed sensor is removed";
    const auto configs = ha.messages();
    const auto config = std::find_if(configs.begin(), configs.end(), [](const MqttMessage& m) {
        return m.topic == "homeassistant/sensor/t_site/127_0_0_1_1_temperature/config";
    });
    ASSERT_NE(config, configs.end());
    const json entity = json::parse(config->payload);
    EXPECT_EQ(entity["device"]["name"], "冷库 1");
    EXPECT_EQ(entity["state_topic"], t + "/127_0_0_1_1/state");
    EXPECT_EQ(entity["unique_id"], "t_site_127_0_0_1_1_temperature");

    EXPECT_TRUE(has(t + "/127_0_0_1_1/availability", [](const MqttMessage& m) { return m.payload == "online"; }));
    EXPECT_TRUE(has(t + "/127_0_0_1_1/state", [](const MqttMessage& m) {
        return json::parse(m.payload)["temperature"] == 25.0 && json::parse(m.payload)["humidity"] == 50.0;
    }));

    // The alarm at its mail step, and its acknowledgement from the dashboard.
    json alarm;
    // The predicate also copies each payload into alarm. any_of stops at the first match, so alarm
    // ends up holding that alarm event.
    ASSERT_TRUE(has(t + "/events", [&](const MqttMessage& m) {
        alarm = json::parse(m.payload);
        return alarm["event"] == "alarm";
    })) << site.log();
    EXPECT_EQ(alarm["sensor_key"], "127.0.0.1:1");
    EXPECT_EQ(alarm["alarm_type"], "temperature_high");
    // A 'T' at index 10 shows the start time is in ISO form.
    EXPECT_EQ(alarm["start_time"].get<std::string>().find('T'), 10u) << alarm;
    // The acknowledgement goes through the dashboard API using the event's alarm_id. The uplink
    // must then publish an ack event carrying the note and the logged-in user.
    HttpReply ack = request(site.webPort, "PUT", "/api/alarm-ack", {{"Authorization", basicAuth("admin", "secret")}},
                            json({{"id", alarm["alarm_id"]}, {"note", "门已关"}}).dump());
    EXPECT_EQ(ack.status, 200) << ack.body;
    EXPECT_TRUE(has(t + "/events", [](const MqttMessage& m) {
        const json e = json::parse(m.payload);
        return e["event"] == "ack" && e["ack_note"] == "门已关" && e["ack_user"] == "admin";
    }));

    // Home Assistant starting again gets the announcements again.
    auto announcements = [&] {
        const auto got = ha.messages();
        return std::count_if(got.begin(), got.end(), [](const MqttMessage& m) {
            return m.topic == "homeassistant/sensor/t_site/127_0_0_1_1_temperature/config";
        });
    };
    const long before = announcements();
    // Publishing "online" on the discovery status topic must make the server send its config
    // topics again, raising the count.
    ha.publish("homeassistant/status", "online");
    EXPECT_TRUE(waitUntil([&] { return announcements() > before; }));

    // A sensor goes offline once its connection-loss alarm is raised, minutes on:
    // availability_test.cpp drives that topic through the rule in this process.
    const std::string published = site.metric("sensor_uplink_readings_published_total");
    EXPECT_NE(published, "");
    EXPECT_NE(published, "0");

    // A server that vanishes leaves its last will.
    site.end(true);
    EXPECT_TRUE(ha.waitFor([&](const std::vector<MqttMessage>& got) {
        return got.back().topic == t + "/status" && got.back().payload == "offline";
    }));
}

TEST(Uplink, ConnectsOnlyWithTheRightLoginAndCertificates) {
    TempDir brokerDir;
    MqttBroker broker(brokerDir);
    struct Case {
        const char* what;
        int port;
        std::string password;
        bool ca, clientCertificate;
        // Filled with the client certificate file, which the cases use as a CA that did not sign
        // the broker's certificate.
        std::string otherCa;  // a CA file that did not sign the broker's certificate
        bool connects;
    };
    const Case cases[] = {
        {"plain, right password", broker.port, broker.password, false, false, "", true},
        {"plain, wrong password", broker.port, "guess", false, false, "", false},
        {"TLS with the broker's CA", broker.tlsPort, broker.password, true, false, "", true},
        {"TLS with another CA", broker.tlsPort, broker.password, false, false, broker.clientCert, false},
        {"client certificate required and given", broker.mtlsPort, broker.password, true, true, "", true},
        {"client certificate required, none given", broker.mtlsPort, broker.password, true, false, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json mqtt = mqttBlock(c.port, broker.user, c.password);
        if (c.ca) mqtt["ca_file"] = broker.caFile;
        // Set after ca, so it replaces any CA already chosen for that row.
        if (!c.otherCa.empty()) mqtt["ca_file"] = c.otherCa;
        if (c.clientCertificate) {
            mqtt["cert_file"] = broker.clientCert;
            mqtt["key_file"] = broker.clientKey;
        }
        Site site({"--slaves", "1"}, R"([{"slave_id":1,"name":"A"}])", mqtt);
        site.start();
        if (c.connects) {
            EXPECT_TRUE(site.logged("MQTT 已连接")) << site.log();
            EXPECT_TRUE(waitUntil([&] { return site.metric("sensor_uplink_connected") == "1"; }));
        } else {
            // A failure may show in the log as a connection that could not be made, a refusal, or
            // a disconnect, depending on where TLS or login fails; any of the three is accepted.
            EXPECT_TRUE(waitUntil([&] {
                const std::string log = site.log();
                return log.find("MQTT 无法连接") != std::string::npos || log.find("MQTT 连接被拒绝") != std::string::npos ||
                       log.find("MQTT 连接断开") != std::string::npos;
            })) << site.log();
            EXPECT_EQ(site.log().find("MQTT 已连接"), std::string::npos) << site.log();
            EXPECT_EQ(site.metric("sensor_uplink_connected"), "0");
        }
        // Checked in every row, successful or not, since the password is part of the config the
        // server reads.
        EXPECT_EQ(site.log().find(c.password), std::string::npos) << "the password stays out of the log";
        site.end(false);
    }
}
