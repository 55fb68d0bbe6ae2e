/*
 * Runs the built sensor program in scratch directories and checks its start-up. It covers fatal
 * configuration and database problems, the --version switch, the SQLite schema, the warning about
 * a readable config.json, and retention cleaning. Process starts the binary with a working
 * directory holding config.json and data.db, then collects its output. waitFor reports whether a
 * given text shows up, and waitExit returns the exit status. The retention tests open a Store
 * directly instead and capture log lines by swapping the log sink. They restore it with nullptr
 * afterwards.
 */
#include "core/log.h"
#include "store/store.h"
#include "support/harness.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <thread>

using namespace sensor;

namespace {

// The alarm_log statement as SQLite keeps it in sqlite_master.
const char* const alarmLogSchema =
    "CREATE TABLE alarm_log (\n\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "\t\tsensor_key TEXT NOT NULL,\n\t\talarm_type TEXT NOT NULL,\n\t\tthreshold REAL NOT NULL,\n"
    "\t\tcurrent_value REAL NOT NULL,\n\t\tstart_time DATETIME NOT NULL,\n\t\tend_time DATETIME,\n"
    "\t\tduration INTEGER DEFAULT 0,\n\t\tmail_sent BOOLEAN DEFAULT 0\n\t)";

// A minimal valid configuration: one TCP gateway with no sensors, plus the web port from the
// caller. Every caller takes that port from freePort().
std::string configText(int webPort) {
    return R"({"modbus_servers":[{"name":"gw","ip":"127.0.0.1","port":1,"sensors":[]}],"web":{"port":)" +
           std::to_string(webPort) + "}}";
}

}  // namespace

TEST(Startup, FatalConditionsExitWithStatusOne) {
    struct Case {
        std::string name;
        std::function<void(const TempDir&)> prepare;
        std::string line;  // the whole message after the time prefix, or its fixed start
        // Whether data.db exists after the run. It is false for every configuration failure, which
        // shows the configuration is checked before the database is opened.
        bool dbCreated;
    } cases[] = {
        {"no config.json", [](const TempDir&) {}, "配置文件打开失败:open config.json: ", false},
        {"undecodable config", [](const TempDir& d) { d.write("config.json", R"({"modbus_servers":[{"port":"x"}]})"); },
         "解析配置文件失败:", false},
        {"config.json is a directory",
         [](const TempDir& d) { std::filesystem::create_directory(d.file("config.json")); },
         "解析配置文件失败:read config.json: Is a directory\n", false},
        {"empty config file", [](const TempDir& d) { d.write("config.json", ""); }, "解析配置文件失败:EOF\n", false},
        {"slave id out of range",
         [](const TempDir& d) { d.write("config.json", R"({"modbus_servers":[{"ip":"h","sensors":[{"slave_id":256}]}]})"); },
         "解析配置文件失败:", false},
        {"no gateways", [](const TempDir& d) { d.write("config.json", R"({"modbus_servers":[]})"); },
         "配置文件中未定义任何 Modbus 服务器\n", false},
        {"absent gateway list", [](const TempDir& d) { d.write("config.json", "{}"); },
         "配置文件中未定义任何 Modbus 服务器\n", false},
        // One device server, two of its ports: the same slave id would store two
        // sensors' readings under one key.
        {"two sensors with one key",
         [](const TempDir& d) {
             // Sensor keys are address and slave id without the port, so slave 2 behind both ports
             // gives the same key. The message names the first gateway by its name and the unnamed
             // one by address and port.
             d.write("config.json", R"({"modbus_servers":[
                 {"name":"一号口","ip":"10.0.0.5","port":4001,"sensors":[{"slave_id":1},{"slave_id":2}]},
                 {"ip":"10.0.0.5","port":4002,"sensors":[{"slave_id":3},{"slave_id":2}]}]})");
         },
         "配置文件中网关 一号口 与网关 10.0.0.5:4002 的从站 2 得到相同的传感器标识 10.0.0.5:2，请改用不同的从站地址\n",
         false},
        {"one slave id twice on a serial line",
         [](const TempDir& d) {
             // The same slave id twice in one serial gateway collides too. With no name, the
             // gateway is shown by its device path on both sides of the message.
             d.write("config.json",
                     R"({"modbus_servers":[{"serial_device":"/dev/ttyS9","sensors":[{"slave_id":7},{"slave_id":7}]}]})");
         },
         "配置文件中网关 /dev/ttyS9 与网关 /dev/ttyS9 的从站 7 得到相同的传感器标识 serial:/dev/ttyS9:7，请改用不同的从站地址\n",
         false},
        {"database is a directory",
         [](const TempDir& d) {
             // With a directory in place of the database file, SQLite's open error surfaces at the
             // first table creation. The directory itself counts as data.db existing.
             d.write("config.json", configText(freePort()));
             std::filesystem::create_directory(d.file("data.db"));
         },
         "创建 sensor_data 表失败:unable to open database file\n", true},
        {"sensor_data cannot be created",
         [](const TempDir& d) {
             d.write("config.json", configText(freePort()));
             // 200 bytes of 'x' are no SQLite header, so the first statement fails with "file is
             // not a database".
             d.write("data.db", std::string(200, 'x'));
         },
         "创建 sensor_data 表失败:file is not a database\n", true},
        {"alarm_log cannot be created",
         [](const TempDir& d) {
             d.write("config.json", configText(freePort()));
             // An index already named alarm_log holds the name, so only the alarm_log creation
             // fails, while the existing sensor_data is accepted.
             runSql(d.file("data.db"), "CREATE TABLE sensor_data(x); CREATE INDEX alarm_log ON sensor_data(x);");
         },
         "创建 alarm_log 表失败:there is already an index named alarm_log\n", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.prepare(dir);
        // As the program writes it, so that the fatal line is all it logs.
        chmod(dir.file("config.json").c_str(), 0600);
        Process p(sensorBinary, {}, dir.path, "/tmp");
        EXPECT_EQ(p.waitExit(), 1);
        std::string err = p.err();
        // Each log line starts with a YYYY/MM/DD HH:MM:SS time and a space. That is why the
        // expected text is searched for with a leading space.
        std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
        EXPECT_TRUE(std::regex_search(err, prefix)) << err;
        EXPECT_NE(err.find(" " + c.line), std::string::npos) << err;
        // Exactly one newline means that exactly one line, the fatal one, was logged.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(fileExists(dir.file("data.db")), c.dbCreated);
        std::filesystem::remove(p.outPath);
        std::filesystem::remove(p.errPath);
    }
}

// --version answers without a configuration and touches nothing; every other
// argument is ignored, so that the program starts (here: fails for want of config.json).
TEST(Startup, VersionIsTheOneArgument) {
    // The exact standard output is the program name, a space, PROJECT_VERSION and a newline.
    const std::string version = std::string("sensor ") + PROJECT_VERSION + "\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string errPart;
    } cases[] = {
        {{"--version"}, 0, version, ""},
        {{"-v", "--version"}, 0, version, ""},
        {{"--help"}, 1, "", "配置文件打开失败:open config.json: "},
        {{"version"}, 1, "", "配置文件打开失败:open config.json: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        TempDir dir, output;
        // A second scratch directory is passed so that dir can be checked to stay empty
        // afterwards.
        Process p(sensorBinary, c.args, dir.path, output.path);
        EXPECT_EQ(p.waitExit(), c.status);
        EXPECT_EQ(p.out(), c.out);
        // The second case shows that a leading -v does not stop --version from answering. --help
        // and version start the program normally, which then fails for want of config.json.
        if (c.errPart.empty()) EXPECT_EQ(p.err(), "");
        else EXPECT_NE(p.err().find(c.errPart), std::string::npos) << p.err();
        EXPECT_TRUE(std::filesystem::is_empty(dir.path));
    }
}

TEST(Startup, FirstStartCreatesTheSchemaAndRetentionRuns) {
    TempDir dir;
    dir.write("config.json", configText(freePort()));
    // A database that already holds readings around the 30-day limit.
    runSql(dir.file("data.db"),
        "CREATE TABLE sensor_data (id INTEGER PRIMARY KEY AUTOINCREMENT, sensor_key TEXT NOT NULL, "
        "timestamp DATETIME NOT NULL, temperature REAL, humidity REAL);"
        "INSERT INTO sensor_data(sensor_key, timestamp) VALUES"
        "('old', datetime('now','localtime','-31 days')),"
        "('recent', datetime('now','localtime','-29 days','-23 hours')),"
        "('today', datetime('now','localtime'));");
    // Start-up runs retention at once. Of the three rows, only the one 31 days back is past the
    // 30-day limit, so one deletion is logged. The row 29 days and 23 hours back stays.
    Process p(sensorBinary, {}, dir.path);
    ASSERT_TRUE(p.waitFor("已清理 1 条超过30天的旧数据\n")) << p.err();
    EXPECT_EQ(queryColumn(dir.file("data.db"), "SELECT sensor_key FROM sensor_data ORDER BY id"),
              (std::vector<std::string>{"recent", "today"}));
    // The existing table is kept as it was; the index and alarm_log are created.
    EXPECT_EQ(queryColumn(dir.file("data.db"), "SELECT sql FROM sqlite_master WHERE name IN "
                                               "('alarm_log', 'idx_sensor_key_timestamp', 'sensor_data') ORDER BY name"),
              (std::vector<std::string>{alarmLogSchema,
                                        "CREATE INDEX idx_sensor_key_timestamp ON sensor_data(sensor_key, timestamp)",
                                        "CREATE TABLE sensor_data (id INTEGER PRIMARY KEY AUTOINCREMENT, sensor_key TEXT "
                                        "NOT NULL, timestamp DATETIME NOT NULL, temperature REAL, humidity REAL)"}));
}

TEST(Startup, ExactSchemaOnAFreshDirectory) {
    TempDir dir;
    dir.write("config.json", configText(freePort()));
    Process p(sensorBinary, {}, dir.path);
    ASSERT_TRUE(p.waitFor("Web 服务启动在 :")) << p.err();
    // Ordering by rowid lists the objects in creation order: sensor_data, its index, then
    // alarm_log.
    EXPECT_EQ(queryColumn(dir.file("data.db"),
                     "SELECT type || ' ' || name || ' ' || sql FROM sqlite_master WHERE name IN "
                     "('alarm_log', 'idx_sensor_key_timestamp', 'sensor_data') ORDER BY rowid"),
              (std::vector<std::string>{
                  "table sensor_data CREATE TABLE sensor_data (\n\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                  "\t\tsensor_key TEXT NOT NULL,\n\t\ttimestamp DATETIME NOT NULL,\n\t\ttemperature REAL,\n"
                  "\t\thumidity REAL\n\t)",
                  "index idx_sensor_key_timestamp CREATE INDEX idx_sensor_key_timestamp ON sensor_data(sensor_key, timestamp)",
                  "table alarm_log " + std::string(alarmLogSchema)}));
    // The database is left in write-ahead-log journal mode.
    EXPECT_EQ(queryColumn(dir.file("data.db"), "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    // Nothing to clean: no line.
    EXPECT_EQ(p.err().find("已清理"), std::string::npos);
}

namespace {

// captureLog is handed to setLogSink and appends each line here. Each test clears the vector
// before installing the sink and passes nullptr afterwards.
std::vector<std::string> logged;
void captureLog(std::string_view line) { logged.emplace_back(line); }

}  // namespace

// The program warns at start when config.json, which holds the passwords, may be
// read by other users, and serves all the same.
TEST(Startup, WarnsOfAConfigFileOthersMayRead) {
    // The warning gives the path as relative, as the program opens config.json from its working
    // directory, and the mode as 0644.
    const std::string warning = " config.json 的权限为 0644，其他用户可以读取其中的密码，建议执行 chmod 600 config.json\n";
    for (mode_t mode : {0644, 0600}) {
        SCOPED_TRACE(testing::Message() << std::oct << mode);
        TempDir dir;
        dir.write("config.json", configText(freePort()));
        ASSERT_EQ(chmod(dir.file("config.json").c_str(), mode), 0);
        Process p(sensorBinary, {}, dir.path);
        ASSERT_TRUE(p.waitFor("Web 服务启动在 :")) << p.err();
        // Counting the chmod advice shows it appears once for 0644 and never for 0600.
        EXPECT_EQ(occurrences(p.err(), "chmod 600"), mode == 0644 ? 1 : 0) << p.err();
        if (mode == 0644) {
            EXPECT_NE(p.err().find(warning), std::string::npos) << p.err();
        }
    }
}

TEST(Retention, ExactlyThirtyDaysOldIsKeptOneSecondOlderIsDeleted) {
    TempDir dir;
    auto opened = Store::open(StoreOptions{.path = dir.file("data.db")});
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    Store& store = *opened.value();
    // Seed and clean within one wall-clock second, so that 'now' is the same for both.
    auto frac = [] {
        auto t = std::chrono::system_clock::now().time_since_epoch();
        return t - std::chrono::duration_cast<std::chrono::seconds>(t);
    };
    while (frac() > std::chrono::milliseconds(300)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    runSql(dir.file("data.db"), "INSERT INTO sensor_data(sensor_key, timestamp) VALUES"
                                "('edge', datetime('now','localtime','-30 days')),"
                                "('past', datetime('now','localtime','-30 days','-1 second'))");
    logged.clear();
    setLogSink(captureLog);
    // 'edge' lies exactly on the limit and is kept. The second run finds nothing to delete, so the
    // single logged line shows that an empty run is silent.
    store.history().cleanOldData();
    store.history().cleanOldData();
    setLogSink(nullptr);
    EXPECT_EQ(queryColumn(dir.file("data.db"), "SELECT sensor_key FROM sensor_data"), std::vector<std::string>{"edge"});
    ASSERT_EQ(logged.size(), 1u) << "a run that deletes nothing logs nothing";
    EXPECT_NE(logged[0].find(" 已清理 1 条超过30天的旧数据\n"), std::string::npos);
}

TEST(Retention, RollupsAreKeptForTheirOwnNumberOfDays) {
    TempDir dir;
    // Raw rows keep the fixed 30 days. The hourly and daily sums are given 40 and 60 days here.
    auto opened = Store::open(StoreOptions{.path = dir.file("data.db"), .hourlyRetentionDays = 40,
                                           .dailyRetentionDays = 60});
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    Store& store = *opened.value();
    store.history().buildRollups();  // nothing to sum in a new file
    // One reading 20, 50 and 70 days back: their raw rows go after 30 days, their
    // hourly sums after 40 and their daily sums after 60.
    runSql(dir.file("data.db"), "INSERT INTO sensor_data(sensor_key, timestamp, temperature, humidity) VALUES"
                                "('k', datetime('now','localtime','-20 days'), 1, 2),"
                                "('k', datetime('now','localtime','-50 days'), 3, 4),"
                                "('k', datetime('now','localtime','-70 days'), 5, 6)");
    logged.clear();
    setLogSink(captureLog);
    // The sums are read after this call, though buildRollups ran before these rows existed. The
    // three log lines come in the order raw rows, hourly sums, daily sums.
    store.history().cleanOldData();
    setLogSink(nullptr);
    const std::string db = dir.file("data.db");
    EXPECT_EQ(queryColumn(db, "SELECT temperature FROM sensor_data"), std::vector<std::string>{"1.0"});
    EXPECT_EQ(queryColumn(db, "SELECT temp_sum FROM sensor_hourly ORDER BY hour"), std::vector<std::string>{"1.0"});
    // ORDER BY day puts the 50-day sum (3.0) before the 20-day one (1.0). The 70-day sum is gone
    // past 60 days.
    EXPECT_EQ(queryColumn(db, "SELECT temp_sum FROM sensor_daily ORDER BY day"),
              (std::vector<std::string>{"3.0", "1.0"}));
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_NE(logged[0].find(" 已清理 2 条超过30天的旧数据\n"), std::string::npos) << logged[0];
    EXPECT_NE(logged[1].find(" 已清理 2 条超过40天的小时汇总\n"), std::string::npos) << logged[1];
    EXPECT_NE(logged[2].find(" 已清理 1 条超过60天的每日汇总\n"), std::string::npos) << logged[2];
}

TEST(Retention, FailureIsLogged) {
    TempDir dir;
    auto opened = Store::open(StoreOptions{.path = dir.file("data.db")});
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    // Dropping sensor_data after Store::open makes the cleanup fail. Only the first logged line is
    // checked, since more may follow.
    runSql(dir.file("data.db"), "DROP TABLE sensor_data");
    logged.clear();
    setLogSink(captureLog);
    opened.value()->history().cleanOldData();
    setLogSink(nullptr);
    ASSERT_GE(logged.size(), 1u);
    EXPECT_NE(logged[0].find(" 清理旧数据失败: no such table: sensor_data\n"), std::string::npos) << logged[0];
}
