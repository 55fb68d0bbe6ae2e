// The CSV export against the real program and a real data.db: readings, the hourly
// averages of hours whose readings are gone, the refusals, a large export that
// streams in little memory, and the limits of exports at once.
#include "local_server.h"
#include "store/schema.h"
#include "store/store.h"
#include "web/export_api.h"
#include "support/web_client.h"

#include <arpa/inet.h>
#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace sensor;

namespace {

const char* const exportConfig = R"({"modbus_servers":[{"name":"gw","ip":"127.0.0.2","port":1,"sensors":[
{"slave_id":1,"name":"冷冻柜"},{"slave_id":2,"name":"B"}]}],
"auth":{"username":"admin","password":"secret"},"web":{"port":PORT},"read_interval_sec":10})";

const std::string key = "127.0.0.2:1";
const std::string bom = "\xEF\xBB\xBF";
const std::string headerRow = "时间,温度(°C),湿度(%),类型\r\n";

// The local time at clock on the day `days` from today, as an SQL expression.
std::string at(int days, const std::string& clock) {
    return "strftime('%Y-%m-%d " + clock + "','now','localtime','" + std::to_string(days) + " days')";
}

// The day `days` from today, "2025-03-07".
std::string dayText(int days) {
    return queryColumn(":memory:", "SELECT date('now','localtime','" + std::to_string(days) + " days')").at(0);
}

// The rollup tables and their trigger, already built, so that the seeded readings
// are summed as the server sums them.
std::string withRollups(const std::string& sql) { return createRollupsSQL() + "DROP TABLE rollup_build;" + sql; }

// Hours of the sensor 40 and 50 days ago whose readings are gone, only in the
// rollup, and one of another sensor.
// Readings of the last days, the later ones inserted first, two at the same time;
// the trigger adds their hours to the rollup, where the export must not take them.
const std::string seed = withRollups(
    "INSERT INTO sensor_hourly (sensor_key, hour, readings, last_time, temp_count, temp_sum, humi_count, humi_sum) "
    "VALUES ('127.0.0.2:1', " + at(-40, "08:00:00") + ", 4, " + at(-40, "08:59:00") + ", 4, -42, 4, 101.2),"
    " ('127.0.0.2:1', " + at(-40, "09:00:00") + ", 2, " + at(-40, "09:30:00") + ", 2, 7, 0, 0),"
    " ('127.0.0.2:1', " + at(-50, "08:00:00") + ", 1, " + at(-50, "08:00:00") + ", 1, 5, 1, 5),"
    " ('127.0.0.2:2', " + at(-40, "08:00:00") + ", 1, " + at(-40, "08:00:00") + ", 1, 5, 1, 5);"
    "INSERT INTO sensor_data (sensor_key, timestamp, temperature, humidity) VALUES"
    " ('127.0.0.2:1', " + at(-1, "12:00:00") + ", 1, 2),"
    " ('127.0.0.2:1', " + at(-1, "12:00:00") + ", 3, 4),"
    " ('127.0.0.2:1', " + at(-1, "06:00:00") + ", NULL, 50.5),"
    " ('127.0.0.2:1', " + at(-2, "10:00:05") + ", -10.5, 25.3),"
    " ('127.0.0.2:1', " + at(-2, "10:30:00") + ", 21, NULL),"
    " ('127.0.0.2:1', " + at(1, "00:00:00") + ", 99, 99),"
    " ('127.0.0.2:2', " + at(-1, "12:00:00") + ", 77, 77);");

struct Line {
    int days;
    std::string clock, temperature, humidity, kind;
};

// Every row of the sensor's export in time order.
const std::vector<Line> allLines = {
    {-50, "08:00:00", "5", "5", "小时平均"},       {-40, "08:00:00", "-10.5", "25.3", "小时平均"},
    {-40, "09:00:00", "3.5", "", "小时平均"},
    {-2, "10:00:05", "-10.5", "25.3", "读数"},     {-2, "10:30:00", "21", "", "读数"},
    {-1, "06:00:00", "", "50.5", "读数"},          {-1, "12:00:00", "1", "2", "读数"},
    {-1, "12:00:00", "3", "4", "读数"},
};

std::string csv(const std::vector<Line>& lines) {
    std::string out = bom + headerRow;
    for (const Line& l : lines)
        out += queryColumn(":memory:", "SELECT " + at(l.days, l.clock)).at(0) + "," + l.temperature + "," +
               l.humidity + "," + l.kind + "\r\n";
    return out;
}

std::string exportTarget(const std::string& k, const std::string& from, const std::string& to) {
    return "/api/export?sensor_key=" + k + "&from=" + from + "&to=" + to;
}

class Export : public testing::Test {
protected:
    static void SetUpTestSuite() { server = new SensorServer(exportConfig, seed); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static SensorServer* server;
};

SensorServer* Export::server = nullptr;

// The resident memory of a process in kB, from /proc; 0 when it cannot be read.
long residentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

}  // namespace

TEST_F(Export, StreamsTheReadingsAsCsvWithTheSensorsNameInTheFileName) {
    const std::string from = dayText(-60), to = dayText(0);
    HttpReply r = server->get(exportTarget(key, from, to));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"____" + from + "_" + to +
                                                   ".csv\"; filename*=UTF-8''%E5%86%B7%E5%86%BB%E6%9F%9C_" + from +
                                                   "_" + to + ".csv");
    EXPECT_EQ(r.body.substr(0, 3), bom);
    EXPECT_EQ(r.body, csv(allLines));
}

TEST_F(Export, RowsOfTheChosenDaysOnly) {
    struct Case {
        int from, to;
        std::vector<size_t> lines;  // of allLines
    } cases[] = {
        {-60, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
        {-45, 0, {1, 2, 3, 4, 5, 6, 7}},
        {-1, -1, {5, 6, 7}},
        {-2, -2, {3, 4}},
        {-40, -40, {1, 2}},
        {-39, -3, {}},
        {-60, -41, {0}},
        {-49, -41, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
        std::vector<Line> lines;
        for (size_t i : c.lines) lines.push_back(allLines[i]);
        HttpReply r = server->get(exportTarget(key, dayText(c.from), dayText(c.to)));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, csv(lines));
    }
}

TEST_F(Export, RowCountMatchesTheDatabase) {
    const std::string db = server->dir.file("data.db"), from = dayText(-45), to = dayText(0);
    const long readings = std::stol(queryColumn(db, "SELECT count(*) FROM sensor_data WHERE sensor_key = '" + key +
                                                        "' AND date(timestamp) BETWEEN '" + from + "' AND '" + to + "'")
                                        .at(0));
    const long goneHours = std::stol(
        queryColumn(db, "SELECT count(*) FROM sensor_hourly WHERE sensor_key = '" + key + "' AND hour >= '" + from +
                            "' AND hour < date('now','localtime','-30 days')")
            .at(0));
    HttpReply r = server->get(exportTarget(key, from, to));
    EXPECT_EQ(occurrences(r.body, "\r\n"), 1 + readings + goneHours);
    EXPECT_EQ(occurrences(r.body, ",小时平均\r\n"), goneHours);
}

TEST_F(Export, BadParametersAnswer400WithTheErrorObject) {
    const std::string noKey = R"({"error":"缺少 sensor_key 参数"})";
    const std::string badFrom = R"({"error":"from 参数必须为 YYYY-MM-DD 格式的日期"})";
    const std::string badTo = R"({"error":"to 参数必须为 YYYY-MM-DD 格式的日期"})";
    const std::string reversed = R"({"error":"from 日期不能晚于 to 日期"})";
    const std::string unknown = R"({"error":"配置中没有该传感器"})";
    const std::string tooLong = R"({"error":"导出范围不能超过 3660 天"})";
    struct Case {
        std::string query, body;
    } cases[] = {
        {"from=2025-03-01&to=2025-03-07", noKey},
        {"sensor_key=&from=2025-03-01&to=2025-03-07", noKey},
        {"sensor_key=127.0.0.2:1&to=2025-03-07", badFrom},
        {"sensor_key=127.0.0.2:1&from=&to=2025-03-07", badFrom},
        {"sensor_key=127.0.0.2:1&from=2025-03-01", badTo},
        {"sensor_key=127.0.0.2:1&from=2025-3-01&to=2025-03-07", badFrom},
        {"sensor_key=127.0.0.2:1&from=2025/03/01&to=2025-03-07", badFrom},
        {"sensor_key=127.0.0.2:1&from=20250301&to=2025-03-07", badFrom},
        {"sensor_key=127.0.0.2:1&from=2025-03-01x&to=2025-03-07", badFrom},
        {"sensor_key=127.0.0.2:1&from=2025-03-01+08:00&to=2025-03-07", badFrom},
        {"sensor_key=127.0.0.2:1&from=+2025-03-01&to=2025-03-07", badFrom},
        {"sensor_key=127.0.0.2:1&from=2025-02-30&to=2025-03-07", badFrom},
        {"sensor_key=127.0.0.2:1&from=2023-02-29&to=2025-03-07", badFrom},
        {"sensor_key=127.0.0.2:1&from=2025-13-01&to=2025-03-07", badFrom},
        {"sensor_key=127.0.0.2:1&from=2025-00-10&to=2025-03-07", badFrom},
        {"sensor_key=127.0.0.2:1&from=2025-01-00&to=2025-03-07", badFrom},
        {"sensor_key=127.0.0.2:1&from=2025-03-01&to=2025-04-31", badTo},
        {"sensor_key=127.0.0.2:1&from=2025-03-01&to=tomorrow", badTo},
        {"sensor_key=127.0.0.2:1&from=2025-03-08&to=2025-03-07", reversed},
        {"sensor_key=127.0.0.2:9&from=2025-03-01&to=2025-03-07", unknown},
        {"sensor_key=gw&from=2025-03-01&to=2025-03-07", unknown},
        {"sensor_key=127.0.0.2:1&from=2000-01-01&to=2010-01-08", tooLong},
        {"sensor_key=127.0.0.2:1&from=0001-01-01&to=9999-12-31", tooLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        HttpReply r = server->get("/api/export?" + c.query);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(r.body, c.body);
    }
    // A leap day and a single day are real ranges, and so are 3660 days.
    EXPECT_EQ(server->get(exportTarget(key, "2024-02-29", "2024-02-29")).body, bom + headerRow);
    EXPECT_EQ(server->get(exportTarget(key, "2000-01-01", "2010-01-07")).body, bom + headerRow);
}

TEST_F(Export, NeedsTheCredentials) {
    const std::string target = exportTarget(key, dayText(-1), dayText(0));
    EXPECT_EQ(request(server->port, "GET", target).status, 401);
    EXPECT_EQ(request(server->port, "GET", target, {{"Authorization", basicAuth("admin", "wrong")}}).status, 401);
}

TEST(ExportFailure, DatabaseErrorBeforeTheFirstByteAnswers500) {
    SensorServer server(exportConfig, withRollups(""));
    const std::string target = exportTarget(key, dayText(-1), dayText(0));
    ASSERT_EQ(server.get(target).status, 200);
    runSql(server.dir.file("data.db"), "DROP TABLE sensor_data;");
    HttpReply r = server.get(target);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"no such table: sensor_data"})");
}

TEST(ExportDisposition, UnsafeCharactersAreReplaced) {
    struct Case {
        std::string name, ascii, encoded;
    } cases[] = {
        {"冷冻柜_2025-03-01_2025-03-07.csv", "____2025-03-01_2025-03-07.csv",
         "%E5%86%B7%E5%86%BB%E6%9F%9C_2025-03-01_2025-03-07.csv"},
        {"a/b\\c\"d:e*f?g<h>i|j.csv", "a_b_c_d_e_f_g_h_i_j.csv", "a_b_c_d_e_f_g_h_i_j.csv"},
        {"tab\there\r\nx\x7f.csv", "tab_here__x_.csv", "tab_here__x_.csv"},
        {"50% rh (B1);x.csv", "50% rh (B1);x.csv", "50%25%20rh%20%28B1%29%3Bx.csv"},
        {"Ü.csv", "_.csv", "%C3%9C.csv"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(attachmentDisposition(c.name),
                  "attachment; filename=\"" + c.ascii + "\"; filename*=UTF-8''" + c.encoded);
}

// A month of readings every 9 seconds streams page by page: the server's resident
// memory stays small and grows by less than the size of the answer. The bounds are
// fault checks only.
TEST(ExportStreaming, LargeExportInLittleMemory) {
    constexpr long rows = 260000;
    SensorServer server(exportConfig, withRollups(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows - 1) + ") "
        "INSERT INTO sensor_data (sensor_key, timestamp, temperature, humidity) "
        "SELECT '127.0.0.2:1', datetime('now', 'localtime', '-' || (i * 9) || ' seconds'), "
        "-20 + (i % 400) / 10.0, 40 + (i % 300) / 10.0 FROM n;"));
    const pid_t pid = server.process->pid;
    const long before = residentKb(pid);
    std::atomic<bool> running{true};
    std::atomic<long> peak{before};
    std::thread sampler([&] {
        while (running) {
            peak = std::max(peak.load(), residentKb(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    HttpReply r = server.get(exportTarget(key, dayText(-28), dayText(0)));
    running = false;
    sampler.join();

    std::cout << "server VmRSS: " << before << " kB before, " << peak << " kB at most during an export of "
              << r.body.size() / 1024 << " kB\n";
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(occurrences(r.body, "\r\n"), 1 + rows);
    EXPECT_EQ(occurrences(r.body, ",读数\r\n"), rows);
    const std::string db = server.dir.file("data.db");
    const std::string first = queryColumn(db, "SELECT min(timestamp) FROM sensor_data").at(0);
    const std::string last = queryColumn(db, "SELECT max(timestamp) FROM sensor_data").at(0);
    EXPECT_EQ(r.body.substr(bom.size() + headerRow.size(), first.size()), first);
    EXPECT_NE(r.body.rfind("\r\n" + last + ","), std::string::npos);
    EXPECT_LT(peak, 64 * 1024);
    // A body held whole would grow the process by its size at least.
    EXPECT_LT(peak - before, static_cast<long>(r.body.size() / 1024));
}

namespace {

// One export request from the loopback address `from` (127.0.0.N) with its answer's
// head read; the body is left unread, so a long one stalls its stream.
struct ExportRequest {
    ExportRequest(int port, const std::string& from, const std::string& target) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        // A small receive buffer: the stream stalls once the server's buffers are full.
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        timeval limit{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &a.sin_addr);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << from;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << from;
        const std::string bytes = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head += c;
        status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
    }
    ~ExportRequest() { breakOff(); }

    // The rest of the answer, to its end.
    std::string rest() {
        std::string in;
        char buf[65536];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) in.append(buf, static_cast<size_t>(n));
        return in;
    }
    // Closes the connection with a reset, as a client that dies or gives up does.
    void breakOff() {
        if (fd < 0) return;
        linger abort{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(fd);
        fd = -1;
    }

    int fd = -1;
    std::string head;
    int status = 0;
};

}  // namespace

// Exports under way at once: two per client address and four in all; beyond them,
// 429 with the error object and Retry-After. A slot is held as long as the stream
// is, and given back when its body has ended or its client has gone. The server
// keeps idle connections, so that only those two end a stalled export.
TEST(ExportLimits, TwoPerClientFourInAllUntilTheBodyEndsOrTheClientGoes) {
    TempDir dir;
    auto opened = Store::open(StoreOptions{.path = dir.file("data.db")});
    ASSERT_TRUE(opened) << opened.error().message;
    std::unique_ptr<Store> store = std::move(opened.value());
    // About 8 MB of CSV, more than the socket buffers between server and client hold.
    runSql(dir.file("data.db"),
           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199999) "
           "INSERT INTO sensor_data (sensor_key, timestamp, temperature, humidity) "
           "SELECT '127.0.0.2:1', datetime('now', 'localtime', '-' || (i * 12) || ' seconds'), "
           "-20 + (i % 400) / 10.0, 40 + (i % 300) / 10.0 FROM n;");
    ModbusServer gateway;
    gateway.IP = "127.0.0.2";
    gateway.Port = 1;
    SensorConfig freezer;
    freezer.SlaveID = 1;
    freezer.Name = "冷冻柜";
    gateway.Sensors.push_back(freezer);
    Config config;
    config.ModbusServers.push_back(gateway);
    ConfigStore configStore(config);
    ExportSlots slots;
    Router router;
    RouteGroup api;
    api.prefix = "/api";
    addRoute(router, api, "GET", "/export",
             [&](const HttpRequest& q, HttpResponse& r) { handleExport(configStore, store->history(), slots, q, r); },
             Runs::OnWorker);
    ServerLimits limits;
    limits.idleTimeout = std::chrono::hours(1);
    limits.requestTime = std::chrono::hours(1);
    LocalServer local(std::move(router), limits);

    const std::string whole = exportTarget(key, dayText(-30), dayText(0));
    const std::string empty = exportTarget(key, "2000-01-01", "2000-01-01");
    // Whether an export from the address is taken now (and read to its end).
    auto taken = [&](const std::string& from) {
        ExportRequest r(local.port, from, empty);
        r.rest();
        return r.status == 200;
    };

    ExportRequest a1(local.port, "127.0.0.1", whole), a2(local.port, "127.0.0.1", whole);
    EXPECT_EQ(a1.status, 200);
    EXPECT_EQ(a2.status, 200);
    {
        ExportRequest refused(local.port, "127.0.0.1", empty);
        EXPECT_EQ(refused.status, 429) << refused.head;
        EXPECT_NE(refused.head.find("\r\nRetry-After: 5\r\n"), std::string::npos) << refused.head;
        EXPECT_NE(refused.head.find("\r\nContent-Type: application/json; charset=utf-8\r\n"), std::string::npos);
        EXPECT_NE(refused.head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
        EXPECT_EQ(refused.rest(), R"({"error":"导出请求过多，请等当前的导出完成后再试"})");
    }
    ExportRequest b1(local.port, "127.0.0.2", whole), c1(local.port, "127.0.0.3", whole);
    EXPECT_EQ(b1.status, 200);
    EXPECT_EQ(c1.status, 200);
    // Four in all: another address, and one with a single export, wait as well.
    EXPECT_FALSE(taken("127.0.0.4"));
    EXPECT_FALSE(taken("127.0.0.2"));

    // A client that goes gives its slot back.
    a1.breakOff();
    EXPECT_TRUE(waitUntil([&] { return taken("127.0.0.4"); }));
    // So does an export read to its end, and the client's two slots serve again.
    const std::optional<std::string> body = dechunk(a2.rest());
    ASSERT_TRUE(body);
    EXPECT_EQ(occurrences(*body, ",读数\r\n"), 200000);
    EXPECT_TRUE(waitUntil([&] { return taken("127.0.0.1"); }));
    ExportRequest a3(local.port, "127.0.0.1", whole), a4(local.port, "127.0.0.1", whole);
    EXPECT_EQ(a3.status, 200);
    EXPECT_EQ(a4.status, 200);
    EXPECT_FALSE(taken("127.0.0.4"));
}
