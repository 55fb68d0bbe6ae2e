// The route table as the real program answers it: pages, static files, redirects,
// unrouted paths and methods, the request log, and a busy port.
#include "support/web_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char* const footer = R"(<div id="footer">© 2025 测试 &amp; <b>footer</b></div>)";

std::string routesConfig() {
    return R"({"modbus_servers":[{"name":"gw","ip":"127.0.0.1","port":1,"sensors":[{"slave_id":1,"name":"a"}]}],
"auth":{"username":"admin","password":"secret"},"web":{"port":PORT},"read_interval_sec":10,
"copyright":")" + std::string(R"(<div id=\"footer\">© 2025 测试 &amp; <b>footer</b></div>)") + R"("})";
}

class Routes : public testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new SensorServer(routesConfig());
        std::filesystem::create_directories(server->dir.file("static/sub"));
        server->dir.write("static/app.js", "console.log('app');\n");
        server->dir.write("static/sub/inner.js", "inner\n");
        server->dir.write("staticx.js", "outside the static directory\n");
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static SensorServer* server;
};

SensorServer* Routes::server = nullptr;

}  // namespace

TEST_F(Routes, MethodPathStatusTable) {
    const std::string text = "text/plain; charset=utf-8";
    struct Case {
        std::string method, target;
        int status;
        std::string contentType;  // "" when not checked
        std::string body;         // "*" when not checked
        std::string location;     // "" when none expected
    } cases[] = {
        {"GET", "/", 200, "text/html; charset=utf-8", "*", ""},
        {"GET", "/login", 200, "text/html; charset=utf-8", "*", ""},
        {"GET", "/?x=1", 200, "text/html; charset=utf-8", "*", ""},
        // HEAD has a route under /static only.
        {"HEAD", "/", 404, text, "", ""},
        {"HEAD", "/login", 404, text, "", ""},
        {"HEAD", "/api/servers", 404, text, "", ""},
        // Trailing slashes: 301 for GET, 307 otherwise, before any authentication.
        {"GET", "/login/", 301, "", "", "/login"},
        {"GET", "/login/?a=b&c", 301, "", "", "/login?a=b&c"},
        {"GET", "/api/servers/", 301, "", "", "/api/servers"},
        {"GET", "/api/history-range/?days=3", 301, "", "", "/api/history-range?days=3"},
        {"PUT", "/api/sensor-config/", 307, "", "", "/api/sensor-config"},
        {"GET", "/static", 301, "", "", "/static/"},
        {"HEAD", "/static", 307, "", "", "/static/"},
        {"PUT", "/api/servers/", 404, text, "404 page not found", ""},
        {"HEAD", "/login/", 404, text, "", ""},
        // Static files.
        {"GET", "/static/app.js", 200, "text/javascript; charset=utf-8", "console.log('app');\n", ""},
        {"HEAD", "/static/app.js", 200, "", "", ""},
        {"GET", "/static/sub/inner.js", 200, "", "inner\n", ""},
        {"GET", "/static/app.js?v=2", 200, "", "console.log('app');\n", ""},
        {"GET", "/static/", 404, text, "404 page not found", ""},
        {"GET", "/static/sub", 404, text, "404 page not found", ""},
        {"GET", "/static/sub/", 404, text, "404 page not found", ""},
        {"HEAD", "/static/sub", 404, text, "", ""},
        {"GET", "/static/missing.js", 404, text, "404 page not found", ""},
        {"GET", "/staticx.js", 404, text, "404 page not found", ""},
        {"GET", "/static/../config.json", 404, text, "404 page not found", ""},
        {"GET", "/static/%2e%2e/config.json", 404, text, "404 page not found", ""},
        {"GET", "/static/..%2fconfig.json", 404, text, "404 page not found", ""},
        {"GET", "/static/sub/../../config.json", 404, text, "404 page not found", ""},
        {"GET", "/static/sub/../app.js", 200, "text/javascript; charset=utf-8", "console.log('app');\n", ""},
        {"GET", "/static//app.js", 200, "", "console.log('app');\n", ""},
        {"GET", "/config.json", 404, text, "404 page not found", ""},
        // Unrouted paths, also under /api, answer 404 without asking for credentials.
        {"GET", "/nope", 404, text, "404 page not found", ""},
        {"GET", "/api", 404, text, "404 page not found", ""},
        {"GET", "/api/", 404, text, "404 page not found", ""},
        {"GET", "/api/unknown", 404, text, "404 page not found", ""},
        {"GET", "/API/servers", 404, text, "404 page not found", ""},
        {"GET", "/login.html", 404, text, "404 page not found", ""},
        // Methods without a route for the path.
        {"POST", "/api/servers", 404, text, "404 page not found", ""},
        {"PUT", "/api/servers", 404, text, "404 page not found", ""},
        {"GET", "/api/sensor-config", 404, text, "404 page not found", ""},
        {"DELETE", "/", 404, text, "404 page not found", ""},
        {"PATCH", "/api/sensor-config", 404, text, "404 page not found", ""},
        {"OPTIONS", "/api/servers", 404, text, "404 page not found", ""},
        {"TRACE", "/", 404, text, "404 page not found", ""},
        {"FOO", "/login", 404, text, "404 page not found", ""},
        {"PROPFIND", "/api/servers", 404, text, "404 page not found", ""},
        // Not a method at all.
        {"G@T", "/", 400, "", "*", ""},
        // The API itself asks for credentials.
        {"GET", "/api/servers", 401, "application/json; charset=utf-8", R"({"error":"Unauthorized"})", ""},
        {"PUT", "/api/gateway-config", 401, "application/json; charset=utf-8", R"({"error":"Unauthorized"})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        HttpReply r = request(server->port, c.method, c.target);
        EXPECT_EQ(r.status, c.status) << r.head;
        if (!c.contentType.empty()) {
            EXPECT_EQ(r.header("Content-Type"), c.contentType);
        }
        if (c.body != "*") {
            EXPECT_EQ(r.body, c.body);
        }
        EXPECT_EQ(r.header("Location"), c.location);
        EXPECT_FALSE(r.hasHeader("WWW-Authenticate"));
    }
}

// Every kind of answer, made by a route, by the router or by the server itself,
// carries the same security headers: a policy without inline script or style, no
// framing, no sniffing, no referrer.
TEST_F(Routes, EveryAnswerCarriesTheSecurityHeaders) {
    const std::pair<std::string, std::string> expected[] = {
        {"Content-Security-Policy",
         "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
         "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
        {"X-Frame-Options", "DENY"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
    };
    const std::string etag = request(server->port, "GET", "/app/main.js").header("ETag");
    ASSERT_NE(etag, "");
    const HeaderList authorised = {{"Authorization", server->auth}};
    struct Case {
        std::string name, method, target;
        HeaderList headers;
        int status;
    } cases[] = {
        {"dashboard page", "GET", "/", {}, 200},
        {"login page", "GET", "/login", {}, 200},
        {"module", "GET", "/app/login.js", {}, 200},
        {"stylesheet", "GET", "/app/dashboard.css", {}, 200},
        {"unchanged module", "GET", "/app/main.js", {{"If-None-Match", etag}}, 304},
        {"static file", "GET", "/static/app.js", {}, 200},
        {"static file, HEAD", "HEAD", "/static/app.js", {}, 200},
        {"API", "GET", "/api/servers", authorised, 200},
        {"API, refused parameter", "GET", "/api/history-range?sensor_key=k&days=0", authorised, 400},
        {"API without login", "GET", "/api/servers", {}, 401},
        {"no route", "GET", "/nope", {}, 404},
        {"redirect", "GET", "/login/", {}, 301},
        {"no method", "G@T", "/", {}, 400},
        {"body too large", "PUT", "/api/sensor-config", {{"Content-Length", "2000000"}}, 413},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpReply r = request(server->port, c.method, c.target, c.headers);
        EXPECT_EQ(r.status, c.status) << r.head;
        for (const auto& [name, value] : expected) {
            EXPECT_EQ(r.header(name), value) << name;
            EXPECT_EQ(occurrences(r.head, "\r\n" + name + ":"), 1) << name;
        }
    }
}

TEST_F(Routes, PagesCarryTheFooterOnceBeforeTheFirstBodyEnd) {
    for (const auto& [target, file] : {std::pair{"/", "static/index.html"}, std::pair{"/login", "static/login.html"}}) {
        SCOPED_TRACE(target);
        std::string page = sourceFile(file);
        size_t end = page.find("</body>");
        ASSERT_NE(end, std::string::npos);
        std::string expected = page.substr(0, end) + footer + page.substr(end);

        HttpReply r = request(server->port, "GET", target);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, expected);
        EXPECT_EQ(r.body.find(footer), r.body.rfind(footer));
    }
}

TEST_F(Routes, RangeHeadersAreIgnored) {
    struct Case {
        std::string target;
        bool authorised;
        int status;
        std::string body;  // "*" when not checked
    } cases[] = {
        {"/login", false, 200, "*"},
        {"/static/app.js", false, 200, "console.log('app');\n"},
        {"/api/servers", true, 200, "*"},
        {"/api/servers", false, 401, R"({"error":"Unauthorized"})"},
        {"/no-such-path", false, 404, "404 page not found"},
    };
    for (const Case& c : cases) {
        HeaderList headers;
        if (c.authorised) headers.emplace_back("Authorization", server->auth);
        HttpReply whole = request(server->port, "GET", c.target, headers);
        ASSERT_EQ(whole.status, c.status) << c.target;
        if (c.body != "*") {
            ASSERT_EQ(whole.body, c.body) << c.target;
        }
        for (std::string range : {"bytes=0-3", "bytes=5-1", "junk", "bytes=0-1,3-2", "bytes=-"}) {
            for (std::string name : {"Range", "range"}) {
                SCOPED_TRACE(c.target + " " + name + ": " + range);
                HeaderList ranged = {{name, range}};
                ranged.insert(ranged.end(), headers.begin(), headers.end());
                HttpReply r = request(server->port, "GET", c.target, ranged);
                EXPECT_EQ(r.status, c.status);
                EXPECT_EQ(r.body, whole.body);
                EXPECT_EQ(r.header("Content-Type"), whole.header("Content-Type"));
                EXPECT_FALSE(r.hasHeader("Content-Range"));
            }
        }
    }
}

TEST_F(Routes, EveryRequestIsLoggedOnStandardOutput) {
    request(server->port, "GET", "/logged-path?q=1");
    request(server->port, "BREW", "/pot");
    EXPECT_TRUE(server->process->waitFor("| 404 |"));
    std::string out = server->process->out();
    EXPECT_NE(out.find("| 127.0.0.1 | GET /logged-path?q=1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("| 127.0.0.1 | BREW /pot\n"), std::string::npos) << out;
    EXPECT_EQ(server->process->err().find("/logged-path"), std::string::npos);
}

TEST_F(Routes, KeptAliveConnectionsSeeOneAnswerPerRequest) {
    // A PUT without Content-Length has an empty body, and a GET's unread body
    // closes the connection instead of being taken for the next request.
    HttpReply r = sendRaw(server->port,
                          "PUT /api/gateway-config HTTP/1.1\r\nHost: x\r\nAuthorization: " + server->auth +
                              "\r\n\r\n"
                              "GET /login/ HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                              "GET /login/ HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string all = r.head + "\r\n\r\n" + r.body;
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(all.find(R"({"error":"EOF"})"), std::string::npos) << all;
    size_t redirects = 0;
    for (size_t at = all.find("HTTP/1.1 301"); at != std::string::npos; at = all.find("HTTP/1.1 301", at + 1))
        ++redirects;
    EXPECT_EQ(redirects, 1u) << all;
    EXPECT_EQ(all.find("HTTP/1.1 400 Bad Request", 10), std::string::npos) << all;
}

TEST_F(Routes, BodiesAboveOneMebibyteAnswer413) {
    const std::string head = "PUT /api/sensor-config HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: " +
                             server->auth + "\r\n";
    auto sized = [&](size_t n) { return head + "Content-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, ' '); };
    auto chunked = [&](size_t n) {
        char size[32];
        snprintf(size, sizeof size, "%zx", n);
        return head + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + std::string(n, ' ') + "\r\n0\r\n\r\n";
    };
    struct Case {
        std::string name, bytes;
        int status;
    } cases[] = {
        // A body of white space alone is no JSON document: the handler read it.
        {"1 MiB", sized(1 << 20), 400},
        {"1 MiB and a byte", sized((1 << 20) + 1), 413},
        {"chunked, 1 MiB", chunked(1 << 20), 400},
        {"chunked, 1 MiB and a byte", chunked((1 << 20) + 1), 413},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sendRaw(server->port, c.bytes).status, c.status);
    }
}

TEST_F(Routes, ServedOnIPv6AndIPv4) {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) GTEST_SKIP() << "no IPv6 on this machine";
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(server->port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int err = errno;
        close(fd);
        if (err == EADDRNOTAVAIL || err == ENETUNREACH || err == EAFNOSUPPORT) GTEST_SKIP() << "no IPv6 loopback";
        FAIL() << strerror(err);
    }
    const std::string get = "GET /login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    std::string in;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) in.append(buf, static_cast<size_t>(n));
    close(fd);
    EXPECT_EQ(in.rfind("HTTP/1.1 200 ", 0), 0u) << in.substr(0, 200);
    EXPECT_EQ(request(server->port, "GET", "/login").status, 200);
    EXPECT_TRUE(server->process->waitFor("| ::1 | GET /login\n"));
}

TEST(WebServer, SecondInstanceOnABusyPortExitsWithStatusOne) {
    SensorServer first(routesConfig());
    TempDir second;
    second.write("config.json", readFile(first.dir.file("config.json")));
    Process p(sensorBinary, {}, second.path);
    EXPECT_EQ(p.waitExit(), 1);
    std::string err = p.err();
    size_t start = err.find("Web 服务启动在 :" + std::to_string(first.port) + "\n");
    size_t failure = err.find("address already in use");
    if (failure == std::string::npos) failure = err.find("Address already in use");
    EXPECT_NE(start, std::string::npos) << err;
    EXPECT_NE(failure, std::string::npos) << err;
    EXPECT_LT(start, failure);
    EXPECT_EQ(first.get("/api/servers").status, 200);
}

TEST(WebServer, PortOutOfRangeIsFatal) {
    TempDir d;
    d.write("config.json", R"({"modbus_servers":[{"ip":"127.0.0.1","port":1}],"web":{"port":70000}})");
    Process p(sensorBinary, {}, d.path);
    EXPECT_EQ(p.waitExit(), 1);
    EXPECT_NE(p.err().find("Web 服务启动在 :70000\n"), std::string::npos) << p.err();
    EXPECT_NE(p.err().find("invalid port"), std::string::npos) << p.err();
}
