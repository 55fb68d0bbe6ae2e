// The Mosquitto broker and subscriber of tests/support/mqtt_broker.h as the
// uplink's tests rely on them: the broker admits only its accounts and, over TLS,
// only clients that trust the test CA; a persistent session gets every QoS 1
// message, in order, across its own absence and the broker's restart; retained
// messages are told apart from live ones. The publishing side is plain libmosquitto.

#include "support/mqtt_broker.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

namespace {

// Picks the TLS setup newClient gives a client. testCa trusts only the broker's own CA file.
// systemCas trusts the system certificate directory, which the admission table expects to be
// refused. testCaAndClientCertificate also presents the harness's client certificate and key, for
// the listener that demands one.
enum class Tls { none, testCa, systemCas, testCaAndClientCertificate };

// A fresh client with clean session; the caller destroys it.
mosquitto* newClient(const std::string& user, const std::string& password, Tls tls, const MqttBroker& broker,
                     void* userdata) {
    // A null id makes libmosquitto generate a client id, which it allows only with a clean session
    // (true here). The broker therefore keeps nothing for these clients after they leave. The
    // userdata pointer is handed to every callback set later.
    mosquitto* client = mosquitto_new(nullptr, true, userdata);
    mosquitto_username_pw_set(client, user.c_str(), password.c_str());
    switch (tls) {
        case Tls::none: break;
        case Tls::testCa: mosquitto_tls_set(client, broker.caFile.c_str(), nullptr, nullptr, nullptr, nullptr); break;
        case Tls::systemCas: mosquitto_tls_set(client, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr); break;
        case Tls::testCaAndClientCertificate:
            mosquitto_tls_set(client, broker.caFile.c_str(), nullptr, broker.clientCert.c_str(),
                              broker.clientKey.c_str(), nullptr);
            break;
    }
    return client;
}

// Outcome of one connection attempt. why is empty when accepted; otherwise it is the broker's
// CONNACK reason or the library's error text.
struct Admission {
    bool accepted = false;
    std::string why;  // of a refusal
};

// Connects and runs the client until the broker's CONNACK or the end of the connection.
Admission admission(int port, const std::string& user, const std::string& password, Tls tls,
                    const MqttBroker& broker) {
    // -1 means "no CONNACK yet", so the loop can tell that apart from code 0 (accepted). The
    // connect callback writes the broker's code through the userdata pointer.
    int connack = -1;
    mosquitto* client = newClient(user, password, tls, broker, &connack);
    // The lambda captures nothing, so it converts to the plain function pointer the C API takes;
    // all state travels through userdata.
    mosquitto_connect_callback_set(client, [](mosquitto*, void* connack, int code) { *static_cast<int*>(connack) = code; });
    // If the connect call fails, rc keeps that error and the loop below never runs mosquitto_loop.
    // waitUntil then ends at its first check, with connack still -1.
    int rc = mosquitto_connect(client, "127.0.0.1", port, 10);
    waitUntil([&] {
        // A refused handshake or a connection the broker closes makes mosquitto_loop return an
        // error. That ends the wait without a CONNACK.
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop(client, 50, 1);
        return connack != -1 || rc != MOSQ_ERR_SUCCESS;
    });
    mosquitto_destroy(client);
    if (connack == 0) return {true, ""};
    // A positive code is a refusal the broker sent, for example bad credentials. A code still at
    // -1 means no CONNACK arrived, so the last library error explains the failure.
    return {false, connack > 0 ? mosquitto_connack_string(connack) : mosquitto_strerror(rc)};
}

// Publishes the payloads to topic at QoS 1 with the site's account and waits until
// the broker has acknowledged every one.
void publishAll(const MqttBroker& broker, const std::string& topic, const std::vector<std::string>& payloads) {
    // Counts publish callbacks through userdata; at QoS 1 each one follows the broker's PUBACK.
    // Reaching payloads.size() therefore means every message was acknowledged.
    std::size_t acknowledged = 0;
    mosquitto* client = newClient(broker.user, broker.password, Tls::none, broker, &acknowledged);
    mosquitto_publish_callback_set(client, [](mosquitto*, void* n, int) { ++*static_cast<std::size_t*>(n); });
    int rc = mosquitto_connect(client, "127.0.0.1", broker.port, 10);
    ASSERT_EQ(rc, MOSQ_ERR_SUCCESS) << mosquitto_strerror(rc);
    for (const auto& p : payloads) {
        // Message ids are not needed, so mid is null; retain is off and QoS is 1. The API takes
        // the payload length as an int.
        rc = mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(p.size()), p.data(), 1, false);
        ASSERT_EQ(rc, MOSQ_ERR_SUCCESS) << mosquitto_strerror(rc);
    }
    // Queued messages only leave, and PUBACKs only arrive, while mosquitto_loop runs, each call
    // waiting up to 50 ms.
    EXPECT_TRUE(waitUntil([&] {
        rc = mosquitto_loop(client, 50, 1);
        return acknowledged == payloads.size() || rc != MOSQ_ERR_SUCCESS;
    }));
    // Checked again after the wait so that a timeout reports how many were acknowledged and the
    // last loop error.
    EXPECT_EQ(acknowledged, payloads.size()) << mosquitto_strerror(rc);
    mosquitto_destroy(client);
}

// Gives "reading i" for i from from up to but not including to. Ranges (0,100), (100,3100) and
// (3100,3200) join without overlap, and numbered(0,3200) is exactly their concatenation.
std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> payloads;
    for (int i = from; i < to; ++i) payloads.push_back("reading " + std::to_string(i));
    return payloads;
}

// One row of the admission table. port selects the plain, TLS or client-certificate listener, and
// accepted is the expected outcome.
struct AdmissionCase {
    std::string name;
    int port;
    std::string user;
    std::string password;
    Tls tls;
    bool accepted;
};

}  // namespace

TEST(BrokerHarness, AdmitsOnlyItsAccountsAndClientsThatTrustTheTestCa) {
    TempDir dir;
    MqttBroker broker(dir);
    // A short alias keeps each table row on one line.
    const MqttBroker& b = broker;
    const std::vector<AdmissionCase> cases{
        {"site account", b.port, b.user, b.password, Tls::none, true},
        {"subscriber account", b.port, b.subscriberUser, b.subscriberPassword, Tls::none, true},
        {"wrong password", b.port, b.user, b.password + "x", Tls::none, false},
        {"another account's password", b.port, b.subscriberUser, b.password, Tls::none, false},
        {"TLS trusting the test CA", b.tlsPort, b.user, b.password, Tls::testCa, true},
        {"TLS trusting only the system's CAs", b.tlsPort, b.user, b.password, Tls::systemCas, false},
        {"plain MQTT to the TLS listener", b.tlsPort, b.user, b.password, Tls::none, false},
        {"client certificate given", b.mtlsPort, b.user, b.password, Tls::testCaAndClientCertificate, true},
        {"client certificate required, none given", b.mtlsPort, b.user, b.password, Tls::testCa, false},
    };
    for (const auto& c : cases) {
        // Names the failing row in any message from the checks below, since all rows share one
        // loop.
        SCOPED_TRACE(c.name);
        const Admission a = admission(c.port, c.user, c.password, c.tls, broker);
        EXPECT_EQ(a.accepted, c.accepted) << a.why;
    }
}

TEST(BrokerHarness, PersistentSessionGetsEveryMessageInOrderAcrossItsAbsenceAndARestart) {
    TempDir dir;
    MqttBroker broker(dir);
    const std::string topic = "sensor/site/reading";
    // Both filters match the topic: away uses a single-level wildcard, stays a multi-level one.
    // Each has its own client id, so each keeps its own session.
    MqttSubscriber away(broker, "home-away", {"sensor/+/reading"});
    MqttSubscriber stays(broker, "home-stays", {"sensor/#"});

    publishAll(broker, topic, numbered(0, 100));
    // Waiting for the first 100 before disconnecting ensures those came while away was connected.
    // The next 3000 must then be queued by the broker for its absent session.
    ASSERT_TRUE(away.waitFor(100));
    away.disconnect();
    // More than the 1000 messages Mosquitto queues for an absent client by default.
    publishAll(broker, topic, numbered(100, 3100));
    // stays has everything published so far before the broker stops. The restart therefore tests
    // whether away's queue and stays' session survive it.
    ASSERT_TRUE(stays.waitFor(3100));

    broker.stop();
    // Waits until the subscriber has noticed the outage, so that coming back counts as a real
    // reconnection.
    ASSERT_TRUE(waitUntil([&] { return !stays.connected(); }));
    broker.start();
    ASSERT_TRUE(waitUntil([&] { return stays.connected(); })) << "the subscriber did not come back by itself";
    publishAll(broker, topic, numbered(3100, 3200));
    // The last 100 are published before away reconnects. Its session must then deliver 100 to 3199
    // after the restart, following 0 to 99 in one order.
    away.reconnect();

    const std::vector<std::string> expected = numbered(0, 3200);
    for (MqttSubscriber* s : {&away, &stays}) {
        SCOPED_TRACE(s == &away ? "away" : "stays");
        EXPECT_TRUE(s->waitFor(expected.size()));
        std::vector<std::string> payloads;
        for (const auto& m : s->messages()) {
            EXPECT_EQ(m.topic, topic);
            EXPECT_EQ(m.qos, 1);
            // Live deliveries must not carry the retained flag, even after queueing and a restart.
            EXPECT_FALSE(m.retain);
            payloads.push_back(m.payload);
        }
        EXPECT_EQ(payloads, expected);
    }
}

// early subscribes before the retained publish and late subscribes after it. early gets it live
// with the retain flag clear, late gets it from the broker's retained store with the flag set, and
// the last check compares exactly that. The publishing client subscribes to nothing.
TEST(BrokerHarness, RetainedMessagesReachLaterSubscribersMarkedRetained) {
    TempDir dir;
    MqttBroker broker(dir);
    MqttSubscriber early(broker, "early", {"homeassistant/status"});
    MqttSubscriber homeAssistant(broker, "home-assistant", {});
    homeAssistant.publish("homeassistant/status", "online", 1, true);
    MqttSubscriber late(broker, "late", {"homeassistant/status"});

    ASSERT_TRUE(early.waitFor(1));
    ASSERT_TRUE(late.waitFor(1));
    for (MqttSubscriber* s : {&early, &late}) {
        const MqttMessage m = s->messages().front();
        EXPECT_EQ(m.topic, "homeassistant/status");
        EXPECT_EQ(m.payload, "online");
        EXPECT_EQ(m.qos, 1);
        EXPECT_EQ(m.retain, s == &late);
    }
}
