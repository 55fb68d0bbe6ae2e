// The audit trail through the real program: who changed which setting from what
// to what, accounts, acknowledgements, throttled logins, start and stop; the
// administrators' routes; and sensor-verify on the database it leaves, intact and
// tampered with.
#include "core/password_hash.h"
#include "support/web_client.h"

#include <csignal>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace sensor;

namespace {

// The gateway's first name and the sensor's temp_high of 30 are the "from" values that the trail
// must record. The loopback that the test client connects from is a trusted proxy, so a forwarded
// address becomes the target of the throttled-login row.
std::string config() {
    return R"({"modbus_servers":[{"name":"机房","ip":"127.0.0.1","port":1,"sensors":[{"slave_id":1,"name":"s","temp_high":30}]}],
"auth":{"username":"admin","password":"secret"},
"users":[{"name":"vera","role":"viewer","password_hash":")" + hashPassword("vera-pass", HashCost::Test).value() + R"("}],
"web":{"port":PORT,"trusted_proxies":["127.0.0.1"]}})";
}

// The rows of the trail, oldest first, as "actor action target detail".
std::vector<std::string> trail(const SensorServer& server) {
    // The route lists rows newest first. Inserting each row at the front of the vector turns that
    // into oldest first.
    HttpReply r = server.get("/api/audit");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> rows;
    const auto answer = nlohmann::json::parse(r.body);
    for (const auto& row : answer["rows"])
        rows.insert(rows.begin(), row["actor"].get<std::string>() + " " + row["action"].get<std::string>() + " " +
                                      row["target"].get<std::string>() + " " + row["detail"].get<std::string>());
    return rows;
}

// Runs the verify tool on the database left in dir and returns its exit status, with stdout and
// stderr joined into output.
int runVerify(const std::string& dir, std::string& output) {
    Process tool(VERIFY_BINARY, {dir + "/data.db"}, dir);
    const int status = tool.waitExit();
    output = tool.out() + tool.err();
    return status;
}

}  // namespace

TEST(AuditTrail, RecordsWhoChangedWhatAndVerifies) {
    SensorServer server(config());
    EXPECT_EQ(server.put("/api/sensor-config", R"({"ip":"127.0.0.1","slave_id":1,"temp_high":32,"temp_low":0,"humi_high":0,"humi_low":0,"alarm_duration":0,"offline_timeout":0})")
                  .status,
              200);
    EXPECT_EQ(server.put("/api/gateway-config", R"({"ip":"127.0.0.1","name":"一号机房"})").status, 200);
    EXPECT_EQ(server.put("/api/users", R"({"name":"otto","role":"operator","password":"otto-pass"})").status, 200);
    EXPECT_EQ(server.put("/api/users", R"({"name":"vera","role":"operator"})").status, 200);
    // Five failed logins from one forwarded address are expected to leave a single login-throttled
    // row, not one row per failure.
    for (int i = 0; i < 5; ++i)
        request(server.port, "GET", "/api/latest",
                {{"Authorization", basicAuth("mallory", "guess")}, {"X-Forwarded-For", "203.0.113.7"}});

    const auto rows = trail(server);
    ASSERT_GE(rows.size(), 6u);
    // Only the actor, action, empty target and the start of the detail of the server-start row are
    // fixed.
    EXPECT_EQ(rows[0].substr(0, 26), "system server-start  {\"ver");
    EXPECT_EQ(std::vector<std::string>(rows.begin() + 1, rows.begin() + 6),
              (std::vector<std::string>{
                  R"(admin sensor-settings 127.0.0.1:1 {"temp_high":[30,32]})",
                  R"(admin gateway-settings 一号机房 {"name":["机房","一号机房"]})",
                  R"(admin account-added otto {"role":"operator"})",
                  R"(admin account-changed vera {"role":["viewer","operator"]})",
                  R"(mallory login-throttled 203.0.113.7 {})",
              }));
    // The added account's password must appear in no row.
    for (const std::string& row : rows) EXPECT_EQ(row.find("otto-pass"), std::string::npos) << row;

    EXPECT_EQ(request(server.port, "GET", "/api/audit", {{"Authorization", basicAuth("vera", "vera-pass")}}).status,
              403);
    // A limit of zero is refused, while a positive limit caps the number of rows returned.
    EXPECT_EQ(server.get("/api/audit?limit=0").status, 400);
    EXPECT_EQ(nlohmann::json::parse(server.get("/api/audit?limit=2").body)["rows"].size(), 2u);

    HttpReply verified = server.get("/api/records-verify");
    EXPECT_EQ(verified.status, 200);
    EXPECT_EQ(nlohmann::json::parse(verified.body)["intact"], true) << verified.body;

    ::kill(server.process->pid, SIGTERM);
    // SIGTERM ends the server so the tool can read its database. The count of 7 checked next fits
    // the six rows read above plus one more written after them.
    ASSERT_EQ(server.process->waitExit(), -1) << "ends by the signal";
    std::string output;
    EXPECT_EQ(runVerify(server.dir.path, output), 0) << output;
    EXPECT_NE(output.find("audit_log: 7 行，完整"), std::string::npos) << output;

    // Editing the detail of row 2, the sensor-settings row, must make verify exit 1 and report row
    // 2 as the point from which the log is no longer trusted.
    runSql(server.dir.file("data.db"), R"(UPDATE audit_log SET detail = '{"temp_high":[30,31]}' WHERE id = 2)");
    EXPECT_EQ(runVerify(server.dir.path, output), 1);
    EXPECT_NE(output.find("audit_log: 第 2 行起不可信"), std::string::npos) << output;
}

TEST(ReportRoute, PeriodsSensorsAndTheVerification) {
    SensorServer server(config());
    // Malformed periods are 400: an empty value, a month out of range, a day that does not exist,
    // an unpadded day, trailing text or words.
    for (const char* bad : {"", "2026-13", "2026-02-30", "2026-12-1", "2026-12x", "december"})
        EXPECT_EQ(server.get(std::string("/api/report?period=") + bad).status, 400) << bad;
    EXPECT_EQ(server.get("/api/report?period=2026-12&sensor_key=10.9.9.9:1").status, 404);
    // A viewer may read the report.
    HttpReply all =
        request(server.port, "GET", "/api/report?period=2026-12", {{"Authorization", basicAuth("vera", "vera-pass")}});
    ASSERT_EQ(all.status, 200) << all.body;
    const auto report = nlohmann::json::parse(all.body);
    // A month report runs from its first day to the first day of the next month, across the end of
    // a year. A single day late in the month ends at the same point, as the last line checks.
    EXPECT_EQ(report["from"], "2026-12-01");
    EXPECT_EQ(report["to"], "2027-01-01");
    ASSERT_EQ(report["sensors"].size(), 1u);
    EXPECT_EQ(report["sensors"][0]["key"], "127.0.0.1:1");
    EXPECT_EQ(report["sensors"][0]["limits"]["temp_high"], 30);
    EXPECT_EQ(report["verification"]["intact"], true);
    EXPECT_EQ(nlohmann::json::parse(server.get("/api/report?period=2026-12-31").body)["to"], "2027-01-01");
}
