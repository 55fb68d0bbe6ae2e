// A real Mosquitto broker on loopback as a child process, and a libmosquitto
// client that stands in for Home Assistant: it subscribes with a persistent
// session, records what it receives and publishes.
#pragma once

#include "support/harness.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The broker and its files (configuration, password file, certificates, log and
// persistence database) live in a directory of their own under dir. It accepts
// only the two accounts below, on three listeners at 127.0.0.1, and keeps
// persistent sessions with their queued messages, without limit, across
// stop() and start().
struct MqttBroker {
    // Makes the test CA, the certificates and the configuration, then starts the broker
    // and waits until every listener listens. Initialises libmosquitto for the test's
    // own clients too.
    explicit MqttBroker(const TempDir& dir);
    MqttBroker(const MqttBroker&) = delete;
    MqttBroker& operator=(const MqttBroker&) = delete;

    // SIGTERM, on which the broker saves its sessions and queued messages; waits for the exit.
    void stop();
    // Starts again on the same ports with what the last stop saved, and waits until it listens.
    void start();
    bool running();
    std::string log() const;  // of every run so far

    std::string user = "site";
    std::string password = "site-secret";
    std::string subscriberUser = "home";
    std::string subscriberPassword = "home-secret";

    int port = 0;      // plain MQTT
    int tlsPort = 0;   // TLS with a server certificate for 127.0.0.1 and localhost
    int mtlsPort = 0;  // TLS that also requires a client certificate signed by the test CA

    std::string home;  // the broker's directory
    std::string caFile;  // the test CA, which signed the server's and the client's certificates
    std::string clientCert;
    std::string clientKey;

    std::unique_ptr<Process> process;
};

struct MqttMessage {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
};

// A client of the broker's plain port with the subscriber account and a
// persistent session (clean session off): the broker queues QoS 1 messages for
// it while it is away. Its network thread reconnects by itself after the broker
// went away.
struct MqttSubscriber {
    // Connects as clientId and, unless the broker still holds the session,
    // subscribes to the topic filters at QoS 1; waits until that is done. With no
    // topics it only publishes.
    MqttSubscriber(const MqttBroker& broker, const std::string& clientId, const std::vector<std::string>& topics);
    ~MqttSubscriber();
    MqttSubscriber(const MqttSubscriber&) = delete;
    MqttSubscriber& operator=(const MqttSubscriber&) = delete;

    std::vector<MqttMessage> messages() const;  // every message received, in arrival order
    // Waits until done holds for the messages so far. done runs with the subscriber
    // locked, so it must not call it.
    bool waitFor(const std::function<bool(const std::vector<MqttMessage>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Waits until at least count messages have arrived.
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    bool connected() const;
    // Leaves with a DISCONNECT; the broker keeps the session.
    void disconnect();
    // Connects again with the same client id and waits for it; what was queued meanwhile follows.
    void reconnect();
    // Publishes and waits until it is sent (QoS 0) or acknowledged.
    void publish(const std::string& topic, const std::string& payload, int qos = 1, bool retain = false);

private:
    struct State;
    // Runs the network thread after connect_async or reconnect_async returned started, and waits
    // until connected and subscribed.
    void connect(int started);
    std::unique_ptr<State> state;
};
