// The server in-process: the panic catcher, and connections that idle or trickle.
#include "core/log.h"
#include "web/server.h"
#include "web/static_dir.h"
#include "web_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace sensor;

namespace {

std::mutex logged_mutex;
std::string logged;

void captureLog(std::string_view line) {
    std::lock_guard lock(logged_mutex);
    logged += line;
}

// A server with its own routes on a loopback port, serving in a thread.
struct LocalServer {
    LocalServer(Router router, ConnectionLimits limits = {}) : server(limits) {
        installRouter(server, std::move(router));
        auto bound = server.bindLoopback();
        EXPECT_TRUE(bound.ok());
        port = bound.ok() ? bound.value() : 0;
        thread = std::thread([this] { server.serve(); });
    }
    ~LocalServer() {
        // stop() has no effect before serve() runs.
        for (int i = 0; i < 1000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        server.stop();
        thread.join();
    }
    HttpServer server;
    int port = 0;
    std::thread thread;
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
    addRoute(router, RouteGroup{}, "GET", "/boom", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("half written", "text/plain");
        throw std::runtime_error("handler failed");
    });
    addRoute(router, RouteGroup{}, "GET", "/fine", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("fine", "text/plain");
    });
    setLogSink(captureLog);
    LocalServer local(std::move(router));

    HttpReply r = request(local.port, "GET", "/boom?x=1", {{"Authorization", "Basic c2VjcmV0OnNlY3JldA=="}, {"X-Trace", "t1"}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(request(local.port, "GET", "/fine").body, "fine");
    setLogSink(nullptr);

    std::lock_guard lock(logged_mutex);
    EXPECT_NE(logged.find("GET /boom?x=1 HTTP/1.1\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Authorization: *\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("X-Trace: t1\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("handler failed"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("c2VjcmV0"), std::string::npos) << logged;
}

TEST(Connections, IdleAndTricklingClientsAreDroppedAndOthersServed) {
    Router router;
    addRoute(router, RouteGroup{}, "GET", "/ping", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("pong", "text/plain");
    });
    ConnectionLimits limits;
    limits.workers = 2;
    limits.keepAliveIdle = std::chrono::milliseconds(300);
    limits.requestDeadline = std::chrono::milliseconds(500);
    LocalServer local(std::move(router), limits);

    // More idle and trickling connections than workers.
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
    EXPECT_EQ(request(local.port, "GET", "/ping").body, "pong");
    for (int fd : idle) EXPECT_TRUE(closedByServer(fd));
    for (int fd : trickling) EXPECT_TRUE(closedByServer(fd));
    for (int fd : idle) close(fd);
    for (int fd : trickling) close(fd);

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

TEST(StaticDirectory, PathsStayBelowTheDirectory) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "/"}, {"a.js", "/a.js"}, {"/a//b/./c.js", "/a/b/c.js"}, {"../x", "/x"}, {"a/../../x", "/x"},
        {"a/b/..", "/a"}, {"..", "/"}, {"...", "/..."},
    };
    for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}
