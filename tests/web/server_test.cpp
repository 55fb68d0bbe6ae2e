// The server in-process: the panic catcher, and connections that idle or trickle.
#include "local_server.h"
#include "support/log_capture.h"
#include "web/server.h"
#include "web/static_dir.h"
#include "support/web_client.h"

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace sensor;

namespace {

// Holds every thread that passes it until the test opens it, and counts them.
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    // Waits until n threads wait at the gate; false when they do not within 20 s.
    bool await(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ == n; });
    }
    int waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int waiting_ = 0;
};

// Waits until the server closes the connection.
bool closedByServer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) return false;
    char c;
    return recv(fd, &c, 1, 0) <= 0;
}

}  // namespace

TEST(PanicCatcher, Answers500WithAnEmptyBodyAndReportsWithTheSecretMasked) {
    Router router;
    addRoute(router, RouteGroup{}, "GET", "/boom", [](const HttpRequest&, HttpResponse& res) {
        res.setContent("half written", "text/plain");
        throw std::runtime_error("handler failed");
    });
    addRoute(router, RouteGroup{}, "GET", "/fine", [](const HttpRequest&, HttpResponse& res) {
        res.setContent("fine", "text/plain");
    });
    LogCapture log;
    LocalServer local(std::move(router));

    HttpReply r = request(local.port, "GET", "/boom?x=1", {{"Authorization", "Basic c2VjcmV0OnNlY3JldA=="}, {"X-Trace", "t1"}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(request(local.port, "GET", "/fine").body, "fine");

    const std::string logged = log.text();
    EXPECT_NE(logged.find("GET /boom?x=1 HTTP/1.1\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Authorization: *\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("X-Trace: t1\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("handler failed"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("c2VjcmV0"), std::string::npos) << logged;
}

// A streamed body arrives chunked and whole; an error or an exception of the
// producer cuts it off before its last chunk, so the client cannot take it for
// complete; an HTTP/1.0 client gets the bytes up to the close.
TEST(StreamedBody, ChunkedWholeOrCutShort) {
    // Answers with the pieces in turn; a piece "!" throws.
    auto pieces = [](std::vector<Result<std::string>> list) -> Handler {
        return [list](const HttpRequest&, HttpResponse& res) {
            res.setHeader("Content-Type", "text/plain");
            res.stream = [list, next = size_t(0)]() mutable -> Result<std::string> {
                Result<std::string> piece = list.at(next++);
                if (piece && piece.value() == "!") throw std::runtime_error("producer failed");
                return piece;
            };
        };
    };
    Router router;
    addRoute(router, RouteGroup{}, "GET", "/whole", pieces({std::string("one,"), std::string("two"), std::string()}));
    addRoute(router, RouteGroup{}, "GET", "/error", pieces({std::string("one,"), Error{"gone"}}));
    addRoute(router, RouteGroup{}, "GET", "/throws", pieces({std::string("one,"), std::string("!")}), Runs::OnWorker);
    LogCapture log;
    LocalServer local(std::move(router));
    struct Case {
        std::string target;
        bool complete;
    } cases[] = {{"/whole", true}, {"/error", false}, {"/throws", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        HttpReply r = request(local.port, "GET", c.target);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
        EXPECT_EQ(r.complete, c.complete);
        if (c.complete) EXPECT_EQ(r.body, "one,two");
        else EXPECT_EQ(r.body.find("two"), std::string::npos);
    }
    HttpReply old = sendRaw(local.port, "GET /whole HTTP/1.0\r\n\r\n");
    EXPECT_EQ(old.header("Transfer-Encoding"), "");
    EXPECT_EQ(old.body, "one,two");
    const std::string logged = log.text();
    EXPECT_NE(logged.find("panic recovered while streaming /throws:\nproducer failed"), std::string::npos) << logged;
}

TEST(Connections, IdleAndTricklingClientsAreDroppedAndOthersServed) {
    Router router;
    addRoute(router, RouteGroup{}, "GET", "/ping", [](const HttpRequest&, HttpResponse& res) {
        res.setContent("pong", "text/plain");
    });
    ServerLimits limits;
    limits.idleTimeout = std::chrono::seconds(1);
    limits.requestTime = std::chrono::seconds(2);
    LocalServer local(std::move(router), limits);

    // Silent, trickling a little, and trickling for ever: none stands in the way of
    // others, and each is closed by the idle time-out or the request time.
    std::vector<int> idle, trickling;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(connectLoopback(local.port));
        ASSERT_GE(idle.back(), 0);
    }
    for (int i = 0; i < 3; ++i) {
        int fd = connectLoopback(local.port);
        ASSERT_GE(fd, 0);
        send(fd, "GET /pi", 7, MSG_NOSIGNAL);
        trickling.push_back(fd);
    }
    int endless = connectLoopback(local.port);
    ASSERT_GE(endless, 0);
    std::atomic<bool> closed = false;
    std::thread trickler([&] {
        std::string line = "GET /ping HTTP/1.1\r\n";
        for (int i = 0; !closed && i < 400; ++i) {
            if (send(endless, line.data(), line.size(), MSG_NOSIGNAL) < 0) break;
            line = "X-Line-" + std::to_string(i) + ": y\r\n";
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    EXPECT_EQ(request(local.port, "GET", "/ping").body, "pong");
    for (int fd : idle) EXPECT_TRUE(closedByServer(fd));
    for (int fd : trickling) EXPECT_TRUE(closedByServer(fd));
    EXPECT_TRUE(closedByServer(endless));
    closed = true;
    trickler.join();
    for (int fd : idle) close(fd);
    for (int fd : trickling) close(fd);
    close(endless);

    // A kept-alive connection serves several requests, then is closed once idle.
    int fd = connectLoopback(local.port);
    ASSERT_GE(fd, 0);
    std::string two = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\nGET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
    send(fd, two.data(), two.size(), MSG_NOSIGNAL);
    std::string in;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) in.append(buf, static_cast<size_t>(n));
    close(fd);
    size_t first = in.find("\r\n\r\npong");
    ASSERT_NE(first, std::string::npos) << in;
    EXPECT_NE(in.find("\r\n\r\npong", first + 1), std::string::npos) << in;
}

// Handlers that wait (here until the test lets them go) hold workers, never the
// event threads: the routes that run inline are answered meanwhile, and so is a
// waiting route once a worker is free.
TEST(Connections, WaitingHandlersDelayNoOtherRequest) {
    Gate gate;
    Router router;
    addRoute(
        router, RouteGroup{}, "GET", "/slow",
        [&](const HttpRequest&, HttpResponse& res) {
            gate.pass();
            res.setContent("slow", "text/plain");
        },
        Runs::OnWorker);
    addRoute(router, RouteGroup{}, "GET", "/fast", [](const HttpRequest&, HttpResponse& res) {
        res.setContent("fast", "text/plain");
    });
    ServerLimits limits;
    limits.workers = 4;
    LocalServer local(std::move(router), limits);

    std::vector<std::thread> clients;
    std::vector<HttpReply> slow(8);
    for (size_t i = 0; i < slow.size(); ++i)
        clients.emplace_back([&, i] { slow[i] = request(local.port, "GET", "/slow"); });
    ASSERT_TRUE(gate.await(4));
    // Every worker waits, four more requests wait for a worker.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(request(local.port, "GET", "/fast").body, "fast");
    EXPECT_EQ(gate.waiting(), 4);
    gate.open();
    for (auto& c : clients) c.join();
    for (const HttpReply& r : slow) EXPECT_EQ(r.body, "slow");
}

// A streamed body whose next piece waits (an export page on a locked database)
// holds only its own connection: its producer runs on a worker, not on the event
// threads that serve everybody else.
TEST(Connections, AStreamThatWaitsDelaysNoOtherRequest) {
    Gate gate;
    Router router;
    addRoute(router, RouteGroup{}, "GET", "/stream", [&](const HttpRequest&, HttpResponse& res) {
        res.stream = [&, piece = 0]() mutable -> Result<std::string> {
            if (++piece == 1) return std::string("first,");
            if (piece == 3) return std::string();
            gate.pass();
            return std::string("second");
        };
    });
    addRoute(router, RouteGroup{}, "GET", "/fast", [](const HttpRequest&, HttpResponse& res) {
        res.setContent("fast", "text/plain");
    });
    LocalServer local(std::move(router));

    // As many waiting streams as the server has event threads.
    std::vector<std::thread> clients;
    std::vector<HttpReply> streams(ServerLimits{}.eventThreads);
    for (size_t i = 0; i < streams.size(); ++i)
        clients.emplace_back([&, i] { streams[i] = request(local.port, "GET", "/stream"); });
    ASSERT_TRUE(gate.await(int(streams.size())));
    auto fast = std::async(std::launch::async, [&] {
        int answered = 0;
        for (int i = 0; i < 20; ++i) answered += request(local.port, "GET", "/fast").body == "fast";
        return answered;
    });
    EXPECT_EQ(fast.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    gate.open();
    EXPECT_EQ(fast.get(), 20);
    for (auto& c : clients) c.join();
    for (const HttpReply& r : streams) {
        EXPECT_TRUE(r.complete);
        EXPECT_EQ(r.body, "first,second");
    }
}

// Stopping while a worker is busy: a request that comes on a connection already
// open meanwhile is refused with 503 (the workers take no more), the busy one is
// answered, and stop() returns once every connection put aside is resumed.
TEST(Connections, StopWhileAWorkerIsBusyRefusesNewWork) {
    Gate gate;
    Router router;
    addRoute(
        router, RouteGroup{}, "GET", "/slow",
        [&](const HttpRequest&, HttpResponse& res) {
            gate.pass();
            res.setContent("slow", "text/plain");
        },
        Runs::OnWorker);
    addRoute(
        router, RouteGroup{}, "GET", "/quick",
        [](const HttpRequest&, HttpResponse& res) { res.setContent("quick", "text/plain"); }, Runs::OnWorker);
    HttpServer server(std::move(router));
    auto bound = server.bindLoopback();
    ASSERT_TRUE(bound.ok());
    ASSERT_FALSE(server.start());

    // A kept-alive connection, with one request answered on it.
    const int kept = connectLoopback(bound.value());
    ASSERT_GE(kept, 0);
    const std::string quick = "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n";
    auto answerOn = [&](int fd) {
        std::string in;
        char buf[4096];
        while (in.find("\r\n\r\n") == std::string::npos || in.size() < in.find("\r\n\r\n") + 4 + 5) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20000) != 1) break;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
        }
        return in;
    };
    send(kept, quick.data(), quick.size(), MSG_NOSIGNAL);
    EXPECT_NE(answerOn(kept).find("quick"), std::string::npos);

    HttpReply slow;
    std::thread client([&] { slow = request(bound.value(), "GET", "/slow"); });
    ASSERT_TRUE(gate.await(1));
    std::thread stopper([&] { server.stop(); });
    // Until stop() has quiesced the server and waits for the busy worker, a request
    // on the kept connection is still answered; from then on it is refused.
    std::string refused;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        send(kept, quick.data(), quick.size(), MSG_NOSIGNAL);
        refused = answerOn(kept);
    } while (refused.rfind("HTTP/1.1 200", 0) == 0 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
    gate.open();
    stopper.join();
    client.join();
    close(kept);
    EXPECT_EQ(slow.body, "slow");
}

// Hundreds of connections that never finish a request, or never read their answer,
// stand in nobody's way: the dashboard's request is answered among them.
TEST(Connections, HundredsOfStalledClientsLeaveTheDashboardServed) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &files);
    SensorServer server(R"({"modbus_servers":[{"ip":"127.0.0.1","port":1,"sensors":[{"slave_id":1}]}],
"auth":{"username":"admin","password":"secret"},"web":{"port":PORT}})");
    std::vector<int> open;
    // A small receive buffer makes a client that does not read stall its answer at once.
    auto connectAndSend = [&](const std::string& bytes, int receiveBuffer) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(server.port));
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
        if (!bytes.empty()) send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        open.push_back(fd);
    };
    for (int i = 0; i < 500; ++i) connectAndSend("", 0);
    for (int i = 0; i < 200; ++i) connectAndSend("GET /api/latest HTTP/1.1\r\nHost: x\r\nX-Slow: 1", 0);
    // Each asks for the dashboard page again and again and reads nothing.
    std::string pages;
    for (int i = 0; i < 40; ++i) pages += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < 200; ++i) connectAndSend(pages, 4096);

    for (int i = 0; i < 10; ++i) {
        HttpReply r = server.get("/api/latest");
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find("127.0.0.1:1"), std::string::npos) << r.body;
    }
    for (int fd : open) close(fd);
}

TEST(StaticDirectory, PathsStayBelowTheDirectory) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "/"}, {"a.js", "/a.js"}, {"/a//b/./c.js", "/a/b/c.js"}, {"../x", "/x"}, {"a/../../x", "/x"},
        {"a/b/..", "/a"}, {"..", "/"}, {"...", "/..."},
    };
    for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}
