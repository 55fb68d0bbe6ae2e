// The uplink's availability topics in this process, against a real Mosquitto broker:
// each sensor's topic follows what the connection-loss rule says of it, so that a
// sensor that goes offline and comes back is seen to without waiting out the rule's
// minutes (the alarm engine's tests step those on the fake clock).
#include "core/config.h"
#include "store/store.h"
#include "support/mqtt_broker.h"
#include "uplink/uplink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

using namespace sensor;

namespace {

TEST(UplinkAvailability, EachSensorsTopicFollowsItsConnectionLossRule) {
    TempDir brokerDir;
    MqttBroker broker(brokerDir);
    MqttSubscriber ha(broker, "ha", {"t/site/+/availability"});
    TempDir dir;
    auto store = Store::open(StoreOptions{.path = dir.file("data.db")});
    ASSERT_TRUE(store) << store.error().message;
    auto config = decodeConfig(R"({"modbus_servers":[{"name":"g","ip":"127.0.0.1","port":502,
        "sensors":[{"slave_id":1,"name":"冷库 1"},{"slave_id":2,"name":"冷库 2"}]}],
        "auth":{"username":"admin","password":"secret"},"web":{"port":8080}})");
    ASSERT_TRUE(config) << config.error().message;
    const auto shared = std::make_shared<const Config>(std::move(config.value()));
    MqttConfig mqtt;
    mqtt.Host = "127.0.0.1";
    mqtt.Port = broker.port;
    mqtt.Username = broker.user;
    mqtt.Password = broker.password;
    mqtt.TopicPrefix = "t/site";
    auto settings = uplinkSettings(mqtt, "box");
    ASSERT_TRUE(settings) << settings.error().message;

    // What the rule says of each sensor; a sensor not yet checked is absent.
    std::mutex mutex;
    std::map<std::string, bool> online;
    auto set = [&](const std::string& key, bool value) {
        std::lock_guard lock(mutex);
        online[key] = value;
    };
    Uplink uplink((*store)->readings(), (*store)->outbox(), std::move(settings.value()),
                  {[&] { return shared; },
                   [&](const std::string& key) -> std::optional<bool> {
                       std::lock_guard lock(mutex);
                       const auto it = online.find(key);
                       return it == online.end() ? std::nullopt : std::optional<bool>(it->second);
                   }});
    (*store)->readings().follow(uplink.follower());
    std::jthread writer([&](std::stop_token stop) { (*store)->readings().runWriter(stop); });
    ASSERT_FALSE(uplink.loadCursor());
    std::jthread thread([&](std::stop_token stop) { uplink.run(stop); });

    // The payloads of a sensor's availability topic so far, in order.
    auto said = [&](const std::string& sensor) {
        std::vector<std::string> payloads;
        for (const MqttMessage& m : ha.messages())
            if (m.topic == "t/site/" + sensor + "/availability") payloads.push_back(m.payload);
        return payloads;
    };
    auto saysLast = [&](const std::string& sensor, const std::string& payload) {
        return ha.waitFor([&](const std::vector<MqttMessage>& got) {
            const auto last = std::find_if(got.rbegin(), got.rend(), [&](const MqttMessage& m) {
                return m.topic == "t/site/" + sensor + "/availability";
            });
            return last != got.rend() && last->payload == payload;
        });
    };

    set("127.0.0.1:1", true);
    ASSERT_TRUE(saysLast("127_0_0_1_1", "online"));
    set("127.0.0.1:2", true);
    ASSERT_TRUE(saysLast("127_0_0_1_2", "online"));
    set("127.0.0.1:2", false);
    EXPECT_TRUE(saysLast("127_0_0_1_2", "offline")) << "the connection-loss alarm of sensor 2 is raised";
    set("127.0.0.1:2", true);
    EXPECT_TRUE(saysLast("127_0_0_1_2", "online")) << "sensor 2 answers again";
    EXPECT_EQ(said("127_0_0_1_1"), std::vector<std::string>{"online"}) << "a sensor that stays online is announced once";
    EXPECT_EQ(said("127_0_0_1_2"), (std::vector<std::string>{"online", "offline", "online"}));

    thread = std::jthread();
    writer = std::jthread();
}

}  // namespace
