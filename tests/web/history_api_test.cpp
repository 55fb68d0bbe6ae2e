// The history and alarm API against the real program and a real data.db seeded
// with rows relative to the present.
#include "web/history_api.h"
#include "support/web_client.h"

#include <charconv>
#include <gtest/gtest.h>
#include <map>

using namespace sensor;

namespace {

const char* const historyConfig = R"({"modbus_servers":[{"name":"gw","ip":"127.0.0.1","port":1,"sensors":[]}],
"auth":{"username":"admin","password":"secret"},"web":{"port":PORT},"read_interval_sec":10})";

const std::string key = "127.0.0.2:1";

// Readings of the sensor, by age; two pairs share an hour so that averages show.
const char* const seedRows = R"(
INSERT INTO sensor_data (sensor_key, timestamp, temperature, humidity) VALUES
 ('127.0.0.2:1', datetime('now','localtime','-10 minutes'), 21.5, 40),
 ('127.0.0.2:1', datetime('now','localtime','-20 minutes'), NULL, 41),
 ('127.0.0.2:1', datetime('now','localtime','-2 hours'), 22, 42.25),
 ('127.0.0.2:1', datetime('now','localtime','-30 hours'), 23, 43),
 ('127.0.0.2:1', datetime('now','localtime','-50 hours'), 24, 44),
 ('127.0.0.2:1', strftime('%Y-%m-%d %H:00:10','now','localtime','-4 days'), 20, 50),
 ('127.0.0.2:1', strftime('%Y-%m-%d %H:00:50','now','localtime','-4 days'), 21, 51),
 ('127.0.0.2:1', datetime('now','localtime','-6 days'), 25, 45),
 ('127.0.0.2:1', strftime('%Y-%m-%d %H:00:10','now','localtime','-10 days'), 10, 10),
 ('127.0.0.2:1', strftime('%Y-%m-%d %H:00:50','now','localtime','-10 days'), 11, 12),
 ('127.0.0.2:1', datetime('now','localtime','-25 days'), 26, 46),
 ('127.0.0.2:9', datetime('now','localtime','-10 minutes'), 99, 99);
)";

// One reading as read back from data.db. The temperature is optional because the seed stores a
// NULL one; every humidity seeded for the key is present.
struct Row {
    std::string timestamp;
    std::optional<double> temperature;
    double humidity;
};

// The seeded readings of the sensor in the window, oldest first.
std::vector<Row> seededRows(const std::string& db, const std::string& window) {
    // The three queries share this clause so that their columns line up row by row. The window is
    // an SQL expression, e.g. window("-1 day"), compared as text against stored times of the form
    // 'YYYY-MM-DD HH:MM:SS', which sort in time order. Every seeded time for the key is distinct,
    // so the shared ORDER BY gives all three queries the same order.
    std::string where = " FROM sensor_data WHERE sensor_key='" + key + "' AND timestamp >= " + window + " ORDER BY timestamp";
    // The columns come back as text, one query per column, and a NULL comes back as the text
    // "NULL".
    auto ts = queryColumn(db, "SELECT timestamp" + where);
    auto t = queryColumn(db, "SELECT temperature" + where);
    auto h = queryColumn(db, "SELECT humidity" + where);
    std::vector<Row> rows;
    // The three column lists are the same length because they use the same WHERE clause.
    for (size_t i = 0; i < ts.size(); ++i)
        rows.push_back({ts[i], t[i] == "NULL" ? std::nullopt : std::optional<double>(std::stod(t[i])), std::stod(h[i])});
    return rows;
}

// The shortest text that reads back to d; the values here need no exponent.
std::string numberText(double d) {
    // Shortest round-trip text of the averages seen here, e.g. 22 gives "22", 42.25 gives "42.25",
    // (20+21)/2 gives "20.5"; 32 bytes is room enough for such values.
    char buf[32];
    auto end = std::to_chars(buf, buf + sizeof buf, d).ptr;
    return std::string(buf, end);
}

// The series answer for rows, with each row's time turned into its answered form.
// Rows that share a form are averaged column by column, nulls left out, as SQL's
// AVG does; a point without a temperature is not answered.
std::string series(const std::vector<Row>& rows, const std::function<std::string(const std::string&)>& form) {
    // The map sorts its groups by form, so the order vector keeps the groups in first-seen order,
    // which is oldest first for oldest-first rows.
    std::vector<std::string> order;
    std::map<std::string, std::vector<Row>> groups;
    for (const Row& r : rows) {
        std::string f = form(r.timestamp);
        if (!groups.count(f)) order.push_back(f);
        groups[f].push_back(r);
    }
    std::string t, h, ts;
    for (const std::string& f : order) {
        // Temperature is averaged over its non-null readings only, humidity over every row of the
        // group. If the -10 and -20 minute rows share an hour, that hourly point is temperature
        // 21.5/1 = 21.5 and humidity (40+41)/2 = 40.5.
        double st = 0, sh = 0;
        int nt = 0;
        for (const Row& r : groups[f]) {
            if (r.temperature) st += *r.temperature, ++nt;
            sh += r.humidity;
        }
        // A group whose temperatures are all NULL gives no point at all, not even its humidity.
        // The lone -20 minute reading is dropped this way.
        if (nt == 0) continue;
        // The first value gets no leading comma. The three lists grow in step because they skip
        // the same groups.
        t += (t.empty() ? "" : ",") + numberText(st / nt);
        h += (h.empty() ? "" : ",") + numberText(sh / groups[f].size());
        // Timestamps are JSON strings, so each form is quoted.
        ts += (ts.empty() ? "\"" : ",\"") + f + "\"";
    }
    // With no point left, each field is null rather than an empty array.
    if (ts.empty()) return R"({"humidity":null,"temperature":null,"timestamps":null})";
    // The keys come in name order: humidity, temperature, timestamps.
    return R"({"humidity":[)" + h + R"(],"temperature":[)" + t + R"(],"timestamps":[)" + ts + "]}";
}

// The answered forms of a stored time: single reading, hourly point, daily point.
std::string reading(const std::string& t) { return t.substr(0, 10) + "T" + t.substr(11) + "Z"; }
// "2025-03-07 08:05:09" becomes "2025-03-07 08:00:00": the hourly form keeps the space and has no
// T or Z.
std::string hour(const std::string& t) { return t.substr(0, 13) + ":00:00"; }
// "2025-03-07 08:05:09" becomes "2025-03-07".
std::string day(const std::string& t) { return t.substr(0, 10); }

// Builds SQL text, not a time: window("-5 days") gives datetime('now','localtime','-5 days'),
// which is spliced into seededRows' WHERE clause.
std::string window(const std::string& modifier) { return "datetime('now','localtime','" + modifier + "')"; }

// One server and one seeded data.db serve every test of the suite. A test here must not change the
// data, and each expectation is read from the same database at test time.
class HistoryApi : public testing::Test {
protected:
    // Runs once for the suite, before its first test. The seed SQL is handed in with the
    // configuration.
    static void SetUpTestSuite() { server = new SensorServer(historyConfig, seedRows); }
    // Nulling the pointer after delete leaves no dangling pointer for a later suite run in the
    // same process.
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    // Lets a test read the same data.db the server answers from.
    static std::string db() { return server->dir.file("data.db"); }
    static SensorServer* server;
};

// Out-of-class definition of the static member; it starts null until SetUpTestSuite runs.
SensorServer* HistoryApi::server = nullptr;

}  // namespace

// Without since, /api/recent answers every reading of the last day as its own point, in the
// reading form "YYYY-MM-DDTHH:MM:SSZ".
TEST_F(HistoryApi, RecentIsTheLast24HoursOfSingleReadings) {
    HttpReply r = server->get("/api/recent?sensor_key=" + key);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    auto rows = seededRows(db(), window("-1 day"));
    // The -10 minute, -20 minute and -2 hour rows; the -30 hour row falls outside. The answer
    // holds two points, because series drops the temperature-less one.
    ASSERT_EQ(rows.size(), 3u);  // one without temperature
    EXPECT_EQ(r.body, series(rows, reading));
}

TEST_F(HistoryApi, RecentSinceATimeOfAnAnswerHoldsTheReadingsAfterIt) {
    auto rows = seededRows(db(), window("-1 day"));
    ASSERT_EQ(rows.size(), 3u);  // the one of them without temperature is not answered
    // The readings of the window after the time of a reading.
    auto after = [&](const std::string& since) {
        std::vector<Row> later;
        for (const Row& r : rows)
            if (r.timestamp > since) later.push_back(r);
        return later;
    };
    // The answer when since excludes everything: all three fields are null.
    const std::string none = R"({"humidity":null,"temperature":null,"timestamps":null})";
    struct Case {
        std::string since, body;
    } cases[] = {
        {reading(rows[0].timestamp), series(after(rows[0].timestamp), reading)},
        {reading(rows[1].timestamp), series(after(rows[1].timestamp), reading)},
        {reading(rows[2].timestamp), none},
        // A reserved character escaped reaches the parameter decoded.
        {rows[0].timestamp.substr(0, 10) + "T" + rows[0].timestamp.substr(11, 2) + "%3A" + rows[0].timestamp.substr(14) + "Z",
         series(after(rows[0].timestamp), reading)},
        // Still only the last 24 hours.
        {"2000-01-01T00:00:00Z", series(rows, reading)},
        {"2999-12-31T23:59:59.999Z", none},
    };
    // Since rows[0] (-2 h) leaves the -20 and -10 minute rows, but only the -10 minute one is
    // answered. Since rows[1] leaves the -10 minute row, and since rows[2] leaves none. A since of
    // 2000 still answers only the last day, and a since with a fractional second is accepted.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.since);
        HttpReply r = server->get("/api/recent?sensor_key=" + key + "&since=" + c.since);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(r.body, c.body);
    }
}

// Two rows an hour old in one minute, at :09.500 and :10. As text "09.5" sorts before "09.500",
// yet as a time it equals it, so since :09.5 must exclude the first row, because only strictly
// later rows count. Since :09.5001 still keeps the :10 row, and since :10 excludes both.
TEST(RecentSince, ComparesTimesNotTexts) {
    SensorServer server(historyConfig, R"(
INSERT INTO sensor_data (sensor_key, timestamp, temperature, humidity) VALUES
 ('s:1', strftime('%Y-%m-%d %H:%M:09.500','now','localtime','-1 hours'), 1, 1),
 ('s:1', strftime('%Y-%m-%d %H:%M:10','now','localtime','-1 hours'), 2, 2);
)");
    // "2025-03-07T08:05:" of the rows.
    const std::string minute = reading(queryColumn(server.dir.file("data.db"),
                                                   "SELECT substr(timestamp, 1, 17) FROM sensor_data LIMIT 1").at(0));
    // reading() on the 17-character prefix "2025-03-07 08:05:" gives "2025-03-07T08:05:Z".
    // Dropping its last character leaves "2025-03-07T08:05:", to which each case appends seconds
    // and "Z".
    const std::string prefix = minute.substr(0, minute.size() - 1);
    struct Case {
        std::string seconds;
        std::string temperatures;  // of the answer
    } cases[] = {
        {"09", "[1,2]"}, {"09.4", "[1,2]"}, {"09.5", "[2]"}, {"09.500", "[2]"}, {"09.5001", "[2]"}, {"10", "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        HttpReply r = server.get("/api/recent?sensor_key=s:1&since=" + prefix + c.seconds + "Z");
        EXPECT_EQ(r.status, 200);
        // Only the temperature list is checked. The trailing comma pins its end, since timestamps
        // follows it in the answer; "null" means no row was later.
        EXPECT_NE(r.body.find(R"("temperature":)" + c.temperatures + ","), std::string::npos) << r.body;
    }
}

// As the table expects, days picks both the window and the grouping: 1 to 2 days give single
// readings, 3 to 30 hourly points, 31 to 3660 daily points, and no days means 7. The two -4 day
// rows share an hour, so hourly they average to 20.5 and 50.5. The two -10 day rows share a day,
// so daily they give 10.5 and 11.
TEST_F(HistoryApi, RangeStatementByDays) {
    struct Case {
        std::string days;  // query text; "absent" for none
        std::string modifier;
        // One of reading, hour or day: the form the answer is expected to group by.
        std::string (*form)(const std::string&);
    } cases[] = {
        {"absent", "-7 days", hour}, {"%2B5", "-5 days", hour}, {"005", "-5 days", hour},
        {"1", "-1 days", reading},   {"2", "-2 days", reading}, {"3", "-3 days", hour},
        {"30", "-30 days", hour},    {"31", "-31 days", day},   {"365", "-365 days", day},
        {"3660", "-3660 days", day},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("days=" + c.days);
        // "%2B5" reaches the server as "+5" and is taken as 5. A raw "+" would decode to a space
        // and be refused, as ParameterErrors shows.
        std::string target = "/api/history-range?sensor_key=" + key + (c.days == "absent" ? "" : "&days=" + c.days);
        HttpReply r = server->get(target);
        EXPECT_EQ(r.status, 200);
        // The expectation is rebuilt from data.db with the same window, so the rows' ages relative
        // to now need not be hard-coded.
        EXPECT_EQ(r.body, series(seededRows(db(), window(c.modifier)), c.form));
    }
}

// Each case must give status 400 and exactly this body. The checks come in order: the key first
// (days=abc without a key reports the key), then days or since. "sensor_key" with no "=" counts as
// missing. An overflowing days counts as malformed, while 3661 and 999999999 report the upper
// limit. history-day reports one message whether the key or the date is missing or empty, and a
// since holding quotes and an OR clause fails as a malformed time.
TEST_F(HistoryApi, ParameterErrors) {
    const std::string missingKey = R"({"error":"缺少 sensor_key 参数"})";
    const std::string badDays = R"({"error":"days 参数必须为正整数"})";
    const std::string tooManyDays = R"({"error":"days 参数不能超过 3660"})";
    const std::string missing = R"({"error":"缺少参数"})";
    const std::string badSince = R"({"error":"since 参数必须为接口返回的时间，如 2025-03-07T08:05:09Z"})";
    struct Case {
        std::string target, body;
    } cases[] = {
        {"/api/recent", missingKey},
        {"/api/recent?sensor_key=", missingKey},
        {"/api/alarms?sensor_key", missingKey},
        {"/api/history-range?days=3", missingKey},
        {"/api/history-range?days=abc", missingKey},  // the key is checked first
        {"/api/history-range?sensor_key=k&days=0", badDays},
        {"/api/history-range?sensor_key=k&days=-1", badDays},
        {"/api/history-range?sensor_key=k&days=-0", badDays},
        {"/api/history-range?sensor_key=k&days=abc", badDays},
        {"/api/history-range?sensor_key=k&days=", badDays},
        {"/api/history-range?sensor_key=k&days", badDays},
        {"/api/history-range?sensor_key=k&days=1.5", badDays},
        {"/api/history-range?sensor_key=k&days=+5", badDays},  // "+" is a space in a query
        {"/api/history-range?sensor_key=k&days=%2B", badDays},
        {"/api/history-range?sensor_key=k&days=5x", badDays},
        {"/api/history-range?sensor_key=k&days=99999999999999999999", badDays},
        {"/api/history-range?sensor_key=k&days=3661", tooManyDays},
        {"/api/history-range?sensor_key=k&days=999999999", tooManyDays},
        {"/api/history-day?sensor_key=k", missing},
        {"/api/history-day?date=2025-03-07", missing},
        {"/api/history-day?sensor_key=&date=2025-03-07", missing},
        {"/api/recent?since=2025-03-07T08:05:09Z", missingKey},
        {"/api/recent?sensor_key=k&since=", badSince},
        {"/api/recent?sensor_key=k&since", badSince},
        {"/api/recent?sensor_key=k&since=2025-03-07T08:05:60Z", badSince},
        {"/api/recent?sensor_key=k&since=x%27%20OR%20%271%27%3D%271", badSince},
    };
    // Each target is traced so a failing case names itself.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        HttpReply r = server->get(c.target);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, c.body);
    }
}

// The days rule on its own: absent means 7. One leading "+" and leading zeros are allowed, and the
// value must be 1 to 3660. Whitespace, a bare sign, a double sign, exponents and hex are refused.
// 2147483647 parses but is over the limit, and 2147483648 fails either way.
TEST(HistoryDays, Rule) {
    struct Case {
        std::optional<std::string> text;
        std::optional<long> days;
    } cases[] = {
        {std::nullopt, 7}, {"5", 5}, {"+5", 5}, {"005", 5}, {"3660", 3660}, {"03660", 3660},
        {"0", {}},         {"-1", {}}, {"", {}}, {"+", {}}, {"-", {}}, {"+-5", {}}, {" 5", {}}, {"5 ", {}},
        {"1e3", {}},       {"0x10", {}}, {"3661", {}}, {"999999999", {}}, {"2147483647", {}},
        {"2147483648", {}},
    };
    for (const Case& c : cases) {
        // A result that either holds the days or reports failure.
        auto d = parseDays(c.text);
        // A case with a value must parse to exactly that value.
        if (c.days) {
            // ASSERT stops the case before value() is read from a failed result.
            ASSERT_TRUE(d.ok()) << *c.text;
            EXPECT_EQ(d.value(), *c.days);
        } else {
            // A case without a value must be refused.
            EXPECT_FALSE(d.ok()) << *c.text;
        }
    }
    // Beyond the native range, whatever its width.
    EXPECT_FALSE(parseDays(std::to_string(std::numeric_limits<NativeInt>::max()) + "0").ok());
}

// history-day answers every reading of one local calendar day as single readings. The day four
// days back holds the two seeded readings at :00:10 and :00:50 of one hour, which are not averaged
// here.
TEST_F(HistoryApi, OneCalendarDay) {
    // SQLite computes the date, so it uses the same local day the seed was written with.
    std::string date = queryColumn(db(), "SELECT date('now','localtime','-4 days')").at(0);
    // Every timestamp sorts at or after the empty text, so this window takes all of the key's
    // rows.
    auto all = seededRows(db(), "''");
    std::vector<Row> ofDay;
    for (const Row& r : all)
        if (r.timestamp.substr(0, 10) == date) ofDay.push_back(r);
    // Guards against an empty day, which would pass trivially as none.
    ASSERT_FALSE(ofDay.empty());
    EXPECT_EQ(server->get("/api/history-day?sensor_key=" + key + "&date=" + date).body, series(ofDay, reading));

    const std::string none = R"({"humidity":null,"temperature":null,"timestamps":null})";
    // The same date written "2025/03/07" style matches no stored time, and the answer is the empty
    // series rather than an error.
    std::string other = date.substr(0, 4) + "/" + date.substr(5, 2) + "/" + date.substr(8);
    EXPECT_EQ(server->get("/api/history-day?sensor_key=" + key + "&date=" + other).body, none);
    // An unknown key is not an error either; both endpoints answer the null series.
    EXPECT_EQ(server->get("/api/history-day?sensor_key=no-such-key&date=" + date).body, none);
    EXPECT_EQ(server->get("/api/recent?sensor_key=no-such-key").body, none);
}

// A key made of a quote and "OR '1'='1'" matches nothing, though other rows exist. With "%3A" for
// the colon, the key must give the same answer as the plain key.
TEST_F(HistoryApi, SensorKeyIsBoundNotSpliced) {
    const std::string none = R"({"humidity":null,"temperature":null,"timestamps":null})";
    EXPECT_EQ(server->get("/api/recent?sensor_key=x%27%20OR%20%271%27%3D%271").body, none);
    // A key with reserved characters reaches the query decoded.
    EXPECT_EQ(server->get("/api/recent?sensor_key=127.0.0.2%3A1").body, server->get("/api/recent?sensor_key=" + key).body);
}

// Rows added while the server runs: it closes the rows an earlier run left open
// when it opens the database.
TEST(AlarmsApi, FiveNewestEpisodesNewestFirst) {
    // Rows are inserted after the server has started, so the open episodes (NULL end_time) stay
    // open. The answer holds the five newest of s:1 (7, 6, 5, 4, 3), newest first. Closed episodes
    // carry a duration and open ones none, and mail_sent 0 or 1 becomes false or true. Ids and
    // start times rise together here, so either could give the order.
    SensorServer server(historyConfig);
    runSql(server.dir.file("data.db"), R"(
INSERT INTO alarm_log (id, sensor_key, alarm_type, threshold, current_value, start_time, end_time, duration, mail_sent) VALUES
 (1, 's:1', 'temperature_high', 30, 31.5, '2025-03-01 08:00:00', '2025-03-01 08:10:00', 600, 1),
 (2, 's:1', 'temperature_low', 5, 4.5, '2025-03-02 08:00:00', '2025-03-02 08:00:30', 30, 1),
 (3, 's:1', 'humidity_high', 80, 85.25, '2025-03-03 08:00:00', NULL, 0, 1),
 (4, 's:1', 'humidity_low', 20, 15, '2025-03-04 08:00:00', '2025-03-04 09:00:00', 3600, 0),
 (5, 's:1', 'offline', 5, 0, '2025-03-05 08:00:00', NULL, 0, 1),
 (6, 's:1', 'temperature_high', 30, 32, '2025-03-06 08:00:00', '2025-03-06 08:01:00', 60, 1),
 (7, 's:1', 'temperature_high', 30, 33, '2025-03-07 08:05:09', NULL, 0, 1),
 (8, 's:2', 'offline', 10, 0, '2025-03-08 08:00:00', NULL, 0, 1);
)");
    HttpReply r = server.get("/api/alarms?sensor_key=s:1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              R"([{"ack":null,"alarm_type":"temperature_high","current_value":33,"deliveries":[],"end_time":null,"id":7,"mail_sent":true,"silenced":false,"start_time":"2025-03-07T08:05:09Z","threshold":30},)"
              R"({"ack":null,"alarm_type":"temperature_high","current_value":32,"deliveries":[],"duration":60,"end_time":"2025-03-06T08:01:00Z","id":6,"mail_sent":true,"silenced":false,"start_time":"2025-03-06T08:00:00Z","threshold":30},)"
              R"({"ack":null,"alarm_type":"offline","current_value":0,"deliveries":[],"end_time":null,"id":5,"mail_sent":true,"silenced":false,"start_time":"2025-03-05T08:00:00Z","threshold":5},)"
              R"({"ack":null,"alarm_type":"humidity_low","current_value":15,"deliveries":[],"duration":3600,"end_time":"2025-03-04T09:00:00Z","id":4,"mail_sent":false,"silenced":false,"start_time":"2025-03-04T08:00:00Z","threshold":20},)"
              R"({"ack":null,"alarm_type":"humidity_high","current_value":85.25,"deliveries":[],"end_time":null,"id":3,"mail_sent":true,"silenced":false,"start_time":"2025-03-03T08:00:00Z","threshold":80}])");
    // A sensor without episodes answers null, not an empty list.
    EXPECT_EQ(server.get("/api/alarms?sensor_key=nobody").body, "null");
}

// Rows whose fields cannot be read are left out, not reported. Here that means a NULL duration, a
// mail_sent of 2 or NULL, a temperature of 'warm', and a NULL humidity. The readable row shows a
// stored ".250" second coming out as ".25".
TEST(AlarmsApi, UnreadableRowsAreSkipped) {
    SensorServer server(historyConfig);
    runSql(server.dir.file("data.db"), R"(
INSERT INTO alarm_log (id, sensor_key, alarm_type, threshold, current_value, start_time, end_time, duration, mail_sent) VALUES
 (1, 's:1', 'offline', 5, 0, '2025-03-01 08:00:00', NULL, NULL, 1),
 (2, 's:1', 'offline', 5, 0, '2025-03-02 08:00:00', NULL, 0, 2),
 (3, 's:1', 'offline', 5, 0, '2025-03-03 08:00:00', NULL, 0, NULL),
 (4, 's:1', 'offline', 5, 0, '2025-03-04 08:00:00', '2025-03-04 08:00:07.250', 7, 0);
INSERT INTO sensor_data (sensor_key, timestamp, temperature, humidity) VALUES
 ('s:1', datetime('now','localtime','-1 minutes'), 'warm', 1),
 ('s:1', datetime('now','localtime','-2 minutes'), 20, NULL);
)");
    EXPECT_EQ(server.get("/api/alarms?sensor_key=s:1").body,
              R"([{"ack":null,"alarm_type":"offline","current_value":0,"deliveries":[],"duration":7,"end_time":"2025-03-04T08:00:07.25Z","id":4,"mail_sent":false,"silenced":false,"start_time":"2025-03-04T08:00:00Z","threshold":5}])");
    EXPECT_EQ(server.get("/api/recent?sensor_key=s:1").body, R"({"humidity":null,"temperature":null,"timestamps":null})");
}

// A delivery tells why its last try failed while it waits again or since it was given
// up, as the outbox stored it: the cause is outside text, so it goes out escaped.
TEST(AlarmsApi, DeliveriesCarryTheCauseOfTheirLastFailure) {
    SensorServer server(historyConfig);
    runSql(server.dir.file("data.db"), R"(
INSERT INTO alarm_log (id, sensor_key, alarm_type, threshold, current_value, start_time, end_time, duration, mail_sent) VALUES
 (1, 's:1', 'temperature_high', 30, 31, '2025-03-01 08:00:00', NULL, 0, 0);
INSERT INTO notify_event (id, kind, alarm_id, sensor_key, created, payload) VALUES
 (1, 'alarm', 1, 's:1', '2025-03-01 08:00:00', '{}'),
 (2, 'reminder', 1, 's:1', '2025-03-01 09:00:00', '{}');
INSERT INTO notify_delivery (event_id, channel, state, attempts, last_try, sent_time, last_error) VALUES
 (1, '值班群', 'sent', 2, '2025-03-01 08:01:00', '2025-03-01 08:01:00', NULL),
 (1, 'email', 'waiting', 1, '2025-03-01 08:00:05', NULL,
  'RCPT failed: 550 (550 5.1.1 <gone@example.com>: Recipient address rejected)'),
 (1, '钉钉', 'failed', 9, '2025-03-02 08:00:00', NULL, 'errcode 310000: "关键词不匹配"'),
 (1, 'webhook', 'waiting', 0, NULL, NULL, NULL),
 (2, 'email', 'failed', 3, '2025-03-01 09:00:05', NULL, 'the reminder''s own failure');
)");
    // The one episode is open, with mail_sent 0, so it has no duration and mail_sent false.
    HttpReply r = server.get("/api/alarms?sensor_key=s:1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              R"([{"ack":null,"alarm_type":"temperature_high","current_value":31,"deliveries":[)"
              R"({"channel":"值班群","state":"sent","time":"2025-03-01T08:01:00Z"},)"
              R"j({"channel":"email","error":"RCPT failed: 550 (550 5.1.1 \u003cgone@example.com\u003e: Recipient address rejected)","state":"waiting","time":null},)j"
              R"({"channel":"钉钉","error":"errcode 310000: \"关键词不匹配\"","state":"failed","time":null},)"
              R"({"channel":"webhook","state":"waiting","time":null}],)"
              R"("end_time":null,"id":1,"mail_sent":false,"silenced":false,"start_time":"2025-03-01T08:00:00Z","threshold":30}])");
}

// Once sensor_data is gone, every history endpoint answers 500 with SQLite's message as the error.
// That covers /api/recent, /api/history-day, and history-range with single, hourly (days absent)
// and daily grouping. The alarm endpoint keeps working until its own table goes, and /api/servers
// does not touch the database.
TEST(HistoryFailures, QueryErrorsAnswer500WithTheMessage) {
    SensorServer server(historyConfig, "INSERT INTO alarm_log (sensor_key, alarm_type, threshold, current_value, "
                                       "start_time) VALUES ('k', 'offline', 5, 0, '2025-03-01 08:00:00');");
    // Proves the table worked before the drop, so the 500 below comes from the drop.
    ASSERT_EQ(server.get("/api/recent?sensor_key=k").status, 200);
    runSql(server.dir.file("data.db"), "DROP TABLE sensor_data;");
    for (std::string target : {"/api/recent?sensor_key=k", "/api/history-range?sensor_key=k&days=2",
                               "/api/history-range?sensor_key=k", "/api/history-range?sensor_key=k&days=31",
                               "/api/history-day?sensor_key=k&date=2025-03-01"}) {
        HttpReply r = server.get(target);
        EXPECT_EQ(r.status, 500) << target;
        EXPECT_EQ(r.body, R"({"error":"no such table: sensor_data"})") << target;
    }
    // alarm_log is still present, so the alarm endpoint must not be affected by the missing
    // sensor_data.
    EXPECT_EQ(server.get("/api/alarms?sensor_key=k").status, 200);
    runSql(server.dir.file("data.db"), "DROP TABLE alarm_log;");
    EXPECT_EQ(server.get("/api/alarms?sensor_key=k").body, R"({"error":"no such table: alarm_log"})");
    // The configuration answer is not read from data.db.
    EXPECT_EQ(server.get("/api/servers").status, 200);
}

// Stored time to answer form: a space or "T" becomes "T" and "Z" is appended. Trailing fractional
// zeros go (".500" gives ".5", ".000" nothing), missing seconds or time become zeros, and text
// that is not a time passes through unchanged.
TEST(ApiTimestamp, Forms) {
    struct Case {
        std::string stored, answered;
    } cases[] = {
        {"2025-03-07 08:05:09", "2025-03-07T08:05:09Z"},
        {"2025-03-07T08:05:09", "2025-03-07T08:05:09Z"},
        {"2025-03-07 08:05:09.500", "2025-03-07T08:05:09.5Z"},
        {"2025-03-07 08:05:09.000", "2025-03-07T08:05:09Z"},
        {"2025-03-07 08:05", "2025-03-07T08:05:00Z"},
        {"2025-03-07", "2025-03-07T00:00:00Z"},
        {"yesterday", "yesterday"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(apiTimestamp(c.stored), c.answered) << c.stored;
}

// Answer form back to stored form: only "YYYY-MM-DDTHH:MM:SS[.digits]Z" is accepted. "T" becomes a
// space, "Z" is dropped and any fraction is kept as written, so ".500" stays ".500". Leap days are
// checked (2024-02-29 yes, 2025-02-29 no), and hour 24, minute 60 and second 60 are refused.
TEST(ApiTimestamp, ReadBack) {
    struct Case {
        std::string api;
        std::optional<std::string> stored;
    } cases[] = {
        {"2025-03-07T08:05:09Z", "2025-03-07 08:05:09"},
        {"2025-03-07T08:05:09.5Z", "2025-03-07 08:05:09.5"},
        {"2025-03-07T08:05:09.500Z", "2025-03-07 08:05:09.500"},
        {"2024-02-29T23:59:59Z", "2024-02-29 23:59:59"},
        {"0000-01-01T00:00:00Z", "0000-01-01 00:00:00"},
        // Only the form the answers have.
        {"2025-03-07 08:05:09", {}},
        {"2025-03-07T08:05:09", {}},
        {"2025-03-07 08:05:09Z", {}},
        {"2025-03-07t08:05:09z", {}},
        {"2025-03-07T08:05Z", {}},
        {"2025-03-07", {}},
        {"2025-3-7T08:05:09Z", {}},
        {"2025-03-07T08:05:09.Z", {}},
        {"2025-03-07T08:05:09.5xZ", {}},
        {"2025-03-07T08:05:09+08:00", {}},
        {"2025-03-07T08:05:09Z ", {}},
        {" 2025-03-07T08:05:09Z", {}},
        {"+025-03-07T08:05:09Z", {}},
        {"", {}},
        {"Z", {}},
        // Days and times that do not exist.
        {"2025-02-29T08:05:09Z", {}},
        {"2025-13-01T08:05:09Z", {}},
        {"2025-00-10T08:05:09Z", {}},
        {"2025-04-31T08:05:09Z", {}},
        {"2025-03-07T24:00:00Z", {}},
        {"2025-03-07T08:60:00Z", {}},
        {"2025-03-07T08:05:60Z", {}},
    };
    // A case with a stored form must give exactly that text; the others must fail.
    for (const Case& c : cases) {
        auto stored = storedTimestamp(c.api);
        if (c.stored) {
            ASSERT_TRUE(stored.ok()) << c.api;
            EXPECT_EQ(stored.value(), *c.stored);
        } else {
            EXPECT_FALSE(stored.ok()) << c.api;
        }
    }
    // What the program stores comes back unchanged.
    for (std::string stored : {"2025-03-07 08:05:09", "2025-03-07 08:05:09.25"})
        EXPECT_EQ(storedTimestamp(apiTimestamp(stored)).value(), stored);
}
