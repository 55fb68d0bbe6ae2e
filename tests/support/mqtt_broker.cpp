/*
 * Runs a private mosquitto broker for a test and connects subscribers to it. The broker's
 * constructor makes a CA, a server and a client certificate with openssl, a password file with two
 * users, three loopback listeners (plain, TLS, and TLS that requires a client certificate) and a
 * config, then starts the process; stop and start can be called again to make outages, since
 * persistence carries sessions across restarts. A subscriber's State sits behind a mutex:
 * libmosquitto's network thread fills it through static callbacks and the test thread polls it
 * with waitUntil. A connect subscribes only when the broker holds no session for the client, so a
 * reconnect relies on the earlier subscription.
 */
#include "support/mqtt_broker.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <pwd.h>
#include <set>
#include <unistd.h>

namespace {

const std::string openssl = "/usr/bin/openssl";

void initLibrary() {
    // A function-local static runs mosquitto_lib_init once per process, with thread-safe
    // initialization by the language rules; later calls do nothing.
    [[maybe_unused]] static const int done = mosquitto_lib_init();
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::trunc);
    f << text;
}

// Runs a tool to its end in dir; fails the test when it does not succeed.
void runTool(const std::string& program, const std::vector<std::string>& args, const std::string& dir) {
    // The tool runs in dir, so relative names such as ca.pem resolve there.
    Process tool(program, args, dir);
    EXPECT_EQ(tool.waitExit(), 0) << program << " failed:\n" << tool.err();
}

// P-256 keys, which openssl makes at once where RSA keys take a while.
const std::vector<std::string> newKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

// A key and a certificate signed by the test CA in dir: <name>-key.pem and <name>.pem.
void signedCertificate(const std::string& dir, const std::string& name, const std::string& subject,
                       const std::string& extensions) {
    // Signing needs ca.pem and ca-key.pem already in dir, so the constructor makes the CA before
    // any signed certificate.
    std::vector<std::string> request = {"req", "-new", "-subj", subject, "-keyout", name + "-key.pem", "-out",
                                        name + ".csr"};
    request.insert(request.end(), newKey.begin(), newKey.end());
    runTool(openssl, request, dir);
    // x509 -req takes the extensions only from a file, hence the .ext file next to the request.
    writeText(dir + "/" + name + ".ext", extensions + "\n");
    runTool(openssl,
            {"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca-key.pem", "-days", "2", "-extfile",
             name + ".ext", "-out", name + ".pem"},
            dir);
}

std::string currentUser() {
    const passwd* entry = getpwuid(geteuid());
    // A uid without a passwd entry falls back to "root".
    return entry ? entry->pw_name : "root";
}

}  // namespace

MqttBroker::MqttBroker(const TempDir& dir) {
    initLibrary();
    static int counter = 0;
    // Each broker gets its own subdirectory, so two brokers in one TempDir share no certificates,
    // passwords or saved sessions.
    home = dir.file("mosquitto-" + std::to_string(counter++));
    std::filesystem::create_directory(home);

    std::vector<std::string> ca = {"req", "-x509", "-days", "2", "-subj", "/CN=sensor test CA", "-keyout",
                                   "ca-key.pem", "-out", "ca.pem"};
    ca.insert(ca.end(), newKey.begin(), newKey.end());
    runTool(openssl, ca, home);
    signedCertificate(home, "server", "/CN=localhost", "subjectAltName=IP:127.0.0.1,DNS:localhost");
    // clientAuth usage lets this certificate pass the listener that requires client certificates.
    signedCertificate(home, "client", "/CN=sensor", "extendedKeyUsage=clientAuth");
    caFile = home + "/ca.pem";
    clientCert = home + "/client.pem";
    clientKey = home + "/client-key.pem";

    const std::string passwords = home + "/passwd";
    // -c creates the password file, so only the first call has it and the second adds the
    // subscriber to that file; -b takes the password from the command line.
    runTool("/usr/bin/mosquitto_passwd", {"-b", "-c", passwords, user, password}, home);
    runTool("/usr/bin/mosquitto_passwd", {"-b", passwords, subscriberUser, subscriberPassword}, home);

    // freePort may hand out a port twice when nothing holds the first one.
    std::set<int> taken;
    for (int* p : {&port, &tlsPort, &mtlsPort}) {
        // A port already taken is drawn again: if freePort returns 40001 for both port and
        // tlsPort, tlsPort is drawn until a different one comes.
        do *p = freePort();
        while (!taken.insert(*p).second);
    }
    const std::string tls = "cafile " + caFile + "\ncertfile " + home + "/server.pem\nkeyfile " + home +
                            "/server-key.pem\n";
    writeText(home + "/mosquitto.conf",
              // Run as root, mosquitto would switch to its own user, who may not enter the temporary directory.
              "user " + currentUser() + "\n" +
              "per_listener_settings false\n"
              "allow_anonymous false\n"
              "password_file " + passwords + "\n"
              // Sessions and their queued messages are saved when the broker stops and read when it starts,
              // so that an outage loses nothing; saving only then keeps long runs from stalling on it.
              "persistence true\n"
              "persistence_location " + home + "/\n"
              "autosave_interval 0\n"
              // The default keeps 1000 messages for a client that is away and drops the rest.
              "max_queued_messages 0\n"
              "set_tcp_nodelay true\n"
              "log_dest file " + home + "/mosquitto.log\n"
              "listener " + std::to_string(port) + " 127.0.0.1\n"
              "listener " + std::to_string(tlsPort) + " 127.0.0.1\n" + tls +
              "listener " + std::to_string(mtlsPort) + " 127.0.0.1\n" + tls +
              "require_certificate true\n");
    start();
}

void MqttBroker::start() {
    if (running()) return;
    // Mosquitto logs that it runs once every listener listens. Probing the ports instead
    // would fill the log with failed TLS handshakes.
    const std::string ready = " running\n";
    // Lines of earlier runs stay in the same log file, so a restart waits for one more " running"
    // line than there already was, not for any.
    const long runs = occurrences(log(), ready);
    // Replacing the pointer destroys the previous Process, which has already exited because
    // running() was false above.
    process = std::make_unique<Process>("/usr/sbin/mosquitto", std::vector<std::string>{"-c", home + "/mosquitto.conf"},
                                        home);
    // Reading back millions of saved messages takes a while.
    const bool up = waitUntil([&] { return !process->running() || occurrences(log(), ready) > runs; },
                              std::chrono::minutes(2)) &&
                    process->running();
    if (!up) {
        ADD_FAILURE() << "mosquitto did not start:\n" << process->err() << log();
    }
}

void MqttBroker::stop() {
    if (!running()) return;
    ::kill(process->pid, SIGTERM);
    // Saving millions of queued messages takes a while.
    if (process->waitExit(std::chrono::minutes(2)) != 0) {
        ADD_FAILURE() << "mosquitto did not stop cleanly:\n" << process->err() << log();
    }
}

// Before the first start there is no process, which counts as not running.
bool MqttBroker::running() { return process && process->running(); }

std::string MqttBroker::log() const { return readFile(home + "/mosquitto.log"); }

struct MqttSubscriber::State {
    std::string clientId;
    std::vector<std::string> topics;
    mosquitto* client = nullptr;
    bool looping = false;

    mutable std::mutex mutex;
    std::vector<MqttMessage> received;
    bool connected = false;
    bool subscribed = false;
    int subscription = -1;  // the message id of the SUBSCRIBE
    std::string failure;
    // Message ids whose publish the library has confirmed; publish() removes its own id when it
    // sees it.
    std::set<int> published;

    static void onConnect(mosquitto* client, void* self, int code, int flags) {
        auto& s = *static_cast<State*>(self);
        // Bit 0 of the CONNACK flags tells that the broker kept this client's session,
        // subscriptions included.
        const bool sessionPresent = flags & 1;
        // With a kept session, no topics or a refused connection there is nothing to subscribe, so
        // subscribed is settled here at once.
        if (code != 0 || sessionPresent || s.topics.empty()) {
            std::lock_guard lock(s.mutex);
            s.connected = code == 0;
            s.subscribed = code == 0;
            if (code != 0) s.failure = mosquitto_connack_string(code);
            return;
        }
        std::vector<char*> filters;
        for (auto& t : s.topics) filters.push_back(t.data());
        int mid = 0;
        // Every filter is subscribed with QoS 1, so the broker queues messages for this client
        // while it is away.
        const int rc = mosquitto_subscribe_multiple(client, &mid, static_cast<int>(filters.size()), filters.data(), 1,
                                                    0, nullptr);
        std::lock_guard lock(s.mutex);
        s.connected = true;
        // onConnect runs on the network thread that also delivers the SUBACK, so storing mid after
        // the call cannot miss onSubscribe.
        s.subscription = mid;
        if (rc != MOSQ_ERR_SUCCESS) s.failure = std::string("subscribe: ") + mosquitto_strerror(rc);
    }

    static void onDisconnect(mosquitto*, void* self, int) {
        auto& s = *static_cast<State*>(self);
        std::lock_guard lock(s.mutex);
        s.connected = false;
    }

    static void onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
        auto& s = *static_cast<State*>(self);
        std::lock_guard lock(s.mutex);
        // SUBACKs of any other subscription are ignored.
        if (mid != s.subscription) return;
        s.subscribed = true;
        for (int i = 0; i < count; ++i) {
            // A granted value above 2 is the broker's refusal; granted[i] answers topics[i]
            // because the filters were sent in that order.
            if (granted[i] > 2) s.failure = "the broker refused the subscription to " + s.topics[i];
        }
    }

    static void onMessage(mosquitto*, void* self, const mosquitto_message* m) {
        auto& s = *static_cast<State*>(self);
        // The payload is copied because the library's message is valid only during the callback;
        // the copy is made before taking the lock.
        MqttMessage message{m->topic, std::string(static_cast<const char*>(m->payload), m->payloadlen), m->qos,
                            m->retain};
        std::lock_guard lock(s.mutex);
        s.received.push_back(std::move(message));
    }

    static void onPublish(mosquitto*, void* self, int mid) {
        auto& s = *static_cast<State*>(self);
        std::lock_guard lock(s.mutex);
        s.published.insert(mid);
    }
};

MqttSubscriber::MqttSubscriber(const MqttBroker& broker, const std::string& clientId,
                               const std::vector<std::string>& topics)
    : state(std::make_unique<State>()) {
    initLibrary();
    state->clientId = clientId;
    state->topics = topics;
    // Clean session is off, so the broker keeps the subscriptions and queues messages while the
    // client is away; state.get() is handed back to every callback, and the heap allocation keeps
    // that address fixed.
    state->client = mosquitto_new(clientId.c_str(), false, state.get());
    if (!state->client) {
        ADD_FAILURE() << "mosquitto_new failed";
        return;
    }
    mosquitto_username_pw_set(state->client, broker.subscriberUser.c_str(), broker.subscriberPassword.c_str());
    mosquitto_int_option(state->client, MOSQ_OPT_TCP_NODELAY, 1);
    // Back within a second of the broker's restart.
    mosquitto_reconnect_delay_set(state->client, 1, 1, false);
    mosquitto_connect_with_flags_callback_set(state->client, &State::onConnect);
    mosquitto_disconnect_callback_set(state->client, &State::onDisconnect);
    mosquitto_subscribe_callback_set(state->client, &State::onSubscribe);
    mosquitto_message_callback_set(state->client, &State::onMessage);
    mosquitto_publish_callback_set(state->client, &State::onPublish);
    // 30 s keepalive; the network thread makes the connection after loop_start.
    connect(mosquitto_connect_async(state->client, "127.0.0.1", broker.port, 30));
}

MqttSubscriber::~MqttSubscriber() {
    if (!state->client) return;
    // loop_stop without force waits for the network thread to end, which happens once the
    // disconnect has gone out.
    if (state->looping) {
        mosquitto_disconnect(state->client);
        mosquitto_loop_stop(state->client, false);
    }
    mosquitto_destroy(state->client);
}

void MqttSubscriber::connect(int started) {
    // A refused TCP connection (MOSQ_ERR_ERRNO) is tried again by the network thread.
    if (started != MOSQ_ERR_SUCCESS && started != MOSQ_ERR_ERRNO) {
        ADD_FAILURE() << "MQTT subscriber " << state->clientId << ": " << mosquitto_strerror(started);
        return;
    }
    mosquitto_loop_start(state->client);
    state->looping = true;
    // Settles on connected and subscribed, or on any recorded failure, within waitUntil's default
    // 20 s.
    const bool settled = waitUntil([this] {
        std::lock_guard lock(state->mutex);
        return (state->connected && state->subscribed) || !state->failure.empty();
    });
    std::lock_guard lock(state->mutex);
    if (!settled || !state->failure.empty()) {
        ADD_FAILURE() << "MQTT subscriber " << state->clientId << " did not connect and subscribe: " << state->failure;
    }
}

std::vector<MqttMessage> MqttSubscriber::messages() const {
    std::lock_guard lock(state->mutex);
    return state->received;
}

bool MqttSubscriber::waitFor(const std::function<bool(const std::vector<MqttMessage>&)>& done,
                             std::chrono::milliseconds timeout) const {
    return waitUntil(
        [&] {
            std::lock_guard lock(state->mutex);
            // done runs under the lock, so it sees a steady vector but must not call back into
            // this subscriber, whose mutex is not recursive.
            return done(state->received);
        },
        timeout);
}

bool MqttSubscriber::waitFor(std::size_t count, std::chrono::milliseconds timeout) const {
    return waitFor([count](const std::vector<MqttMessage>& m) { return m.size() >= count; }, timeout);
}

bool MqttSubscriber::connected() const {
    std::lock_guard lock(state->mutex);
    return state->connected;
}

void MqttSubscriber::disconnect() {
    if (!state->looping) return;
    mosquitto_disconnect(state->client);
    // The network thread ends once the DISCONNECT is out.
    mosquitto_loop_stop(state->client, false);
    state->looping = false;
    std::lock_guard lock(state->mutex);
    state->connected = false;
}

void MqttSubscriber::reconnect() {
    // subscribed and failure are reset so that connect waits for the new connection's outcome and
    // not the old one's.
    if (state->looping) return;
    {
        std::lock_guard lock(state->mutex);
        state->subscribed = false;
        state->failure.clear();
    }
    connect(mosquitto_reconnect_async(state->client));
}

void MqttSubscriber::publish(const std::string& topic, const std::string& payload, int qos, bool retain) {
    int mid = 0;
    const int rc = mosquitto_publish(state->client, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        ADD_FAILURE() << "MQTT publish to " << topic << ": " << mosquitto_strerror(rc);
        return;
    }
    const bool sent = waitUntil([&] {
        std::lock_guard lock(state->mutex);
        // Erasing the id means a later publish that reuses it does not take this confirmation for
        // its own.
        return state->published.erase(mid) > 0;
    });
    if (!sent) ADD_FAILURE() << "MQTT publish to " << topic << " was not acknowledged";
}
