// /metrics against the real program polling the simulator: the exposition checked
// by promtool, and scraped by a real Prometheus server on loopback.
#include "web/metrics.h"
#include "support/web_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

using namespace sensor;

namespace {

// escapeLabelValue escapes only backslash, double quote and newline; other bytes, including
// multi-byte UTF-8, pass through unchanged, and empty stays empty. The case with all three
// characters in a row checks that each is escaped on its own, without the backslash added for one
// being escaped again.
TEST(Metrics, LabelValuesAreEscaped) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"机柜 A", "机柜 A"},
        {R"(say "hi")", R"(say \"hi\")"},
        {R"(C:\temp)", R"(C:\\temp)"},
        {"two\nlines", R"(two\nlines)"},
        {"\\\"\n", R"(\\\"\n)"},
        {"", ""},
    };
    // The input is streamed after a failure so the failing case is named in the output.
    for (const Case& c : cases) EXPECT_EQ(escapeLabelValue(c.in), c.out) << c.in;
}

// The program with one simulated gateway: sensor 1 reads 25.3 °C and 48.1 %,
// sensor 2 -10.0 °C with an upper limit of -15 that raises its alarm at the second
// reading; the names are awkward on purpose. Its backup is made at start. Its MQTT
// uplink has no broker to reach.
struct MetricsSite {
    // Port 0 lets the simulator pick a free port. Each --value gives raw register values that the
    // config later scales by 0.1, so 253 becomes 25.3 °C and -100 becomes -10.0 °C.
    MetricsSite()
        : sim(simulatorBinary, {"--port", "0", "--slaves", "1-2", "--value", "1=253,481", "--value", "2=-100,500"},
              dir.path) {
        // The output must already hold the "listening on" line before the port is cut from it.
        EXPECT_TRUE(sim.waitFor("listening on")) << sim.err();
        const std::string listening = sim.out();
        // The port is the text after the last colon of the output so far.
        const int gatewayPort = std::stoi(listening.substr(listening.rfind(':') + 1));
        // The names carry JSON-escaped quotes, backslashes and a newline, so the exposition has to
        // escape them again. Sensor 2 gets temp_high -15 with alarm_duration 0, and its -10 °C
        // reading is above that limit. The MQTT port comes from freePort with nothing listening on
        // it, so the uplink stays disconnected.
        dir.write("config.json", R"({"modbus_servers":[{"name":"机房 \"北\" \\ 网关","ip":"127.0.0.1","port":)" +
                                     std::to_string(gatewayPort) + R"(,"scale_temp":0.1,"scale_humi":0.1,"sensors":[
 {"slave_id":1,"name":"机柜 \"A\"\n第二行"},
 {"slave_id":2,"name":"冷冻 \\ 柜","temp_high":-15,"alarm_duration":0}]}],
 "auth":{"username":"admin","password":"secret"},"web":{"port":)" +
                                     std::to_string(webPort) + R"(},"read_interval_sec":1,"backup_time":"00:00",
 "mqtt":{"host":"127.0.0.1","port":)" + std::to_string(freePort()) + "}}");
        // Started only after config.json exists, in the same temporary directory.
        sensor = std::make_unique<Process>(sensorBinary, std::vector<std::string>{}, dir.path);
        // Waiting for the alarm log line and then the backup line means the first scrape already
        // sees the active alarm and a backup timestamp.
        EXPECT_TRUE(sensor->waitFor("[127.0.0.1:2] temperature_high 报警邮件已发送")) << sensor->err();
        EXPECT_TRUE(sensor->waitFor("数据库备份完成")) << sensor->err();
        EXPECT_TRUE(waitForPort(webPort));
    }
    // Every scrape sends basic credentials that match the config's auth block.
    HttpReply scrape() const { return request(webPort, "GET", "/metrics", {{"Authorization", basicAuth("admin", "secret")}}); }

    // Members are initialised in declaration order, so dir.path exists before sim's constructor
    // uses it, and webPort is set before the constructor body writes it into the config. They are
    // destroyed in the reverse order.
    TempDir dir;
    Process sim;
    int webPort = freePort();
    std::unique_ptr<Process> sensor;
};

TEST(Metrics, ExpositionOfSensorsLinksAndProcessPassesPromtool) {
    MetricsSite site;
    // Without credentials /metrics answers 401.
    EXPECT_EQ(request(site.webPort, "GET", "/metrics").status, 401);
    HttpReply r = site.scrape();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");

    // These are the label sets as they appear after escaping. The JSON \" has become a quote,
    // which the exposition writes as \" again, and the JSON \n is written as the two characters
    // backslash and n.
    const std::string a = R"(sensor="127.0.0.1:1",name="机柜 \"A\"\n第二行",gateway="机房 \"北\" \\ 网关")";
    const std::string b = R"(sensor="127.0.0.1:2",name="冷冻 \\ 柜",gateway="机房 \"北\" \\ 网关")";
    // Each expected line is matched with its trailing newline, so a value must be exact: -10
    // passes, but -10.0 would not match.
    for (const std::string& line : {
             "sensor_temperature_celsius{" + a + "} 25.3\n",
             "sensor_humidity_percent{" + a + "} 48.1\n",
             "sensor_temperature_celsius{" + b + "} -10\n",
             "sensor_online{" + a + "} 1\n",
             "sensor_alarm_active{" + b + R"(,alarm="temperature_high"} 1)" + "\n",
             "sensor_alarm_active{" + a + R"(,alarm="temperature_high"} 0)" + "\n",
             "sensor_alarm_active{" + a + R"(,alarm="offline"} 0)" + "\n",
             std::string("sensor_gateway_connect_failures_total{gateway=\"机房 \\\"北\\\" \\\\ 网关\"} 0\n"),
             std::string("sensor_mails_sent_total 0\n"),
             std::string("sensor_backup_failures_total 0\n"),
             std::string("sensor_uplink_connected 0\n"),
             std::string("sensor_uplink_readings_published_total 0\n"),
             std::string("sensor_build_info{version=\"1.0.0\"} 1\n"),
         })
        EXPECT_NE(r.body.find(line), std::string::npos) << line << "\n" << r.body;
    // For timestamps, only the leading 1 of a current epoch-seconds value is checked. The leading
    // newline on the next two searches ties the name to the start of a line, with no labels.
    EXPECT_NE(r.body.find("sensor_last_reading_timestamp_seconds{" + a + "} 1"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\nprocess_start_time_seconds 1"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\nsensor_backup_last_success_timestamp_seconds 1"), std::string::npos) << r.body;

    // The scraped body is saved and piped to promtool. std::system returns 0 only when the command
    // exits with 0, and the report is shown on failure.
    const std::string file = site.dir.file("metrics.txt");
    std::ofstream(file) << r.body;
    const std::string report = site.dir.file("promtool.txt");
    const int status = std::system(("promtool check metrics < " + file + " > " + report + " 2>&1").c_str());
    EXPECT_EQ(status, 0) << readFile(report) << "\n" << r.body;
}

// Prometheus scrapes the program every second: with the right credentials its
// target is up and the values are queryable, with wrong ones it is down.
TEST(Metrics, ARealPrometheusScrapesTheBoard) {
    // Both jobs scrape the same target. The second sends a wrong password, so its scrapes fail and
    // its up series should read 0.
    MetricsSite site;
    TempDir prom;
    const int promPort = freePort();
    const std::string target = "127.0.0.1:" + std::to_string(site.webPort);
    prom.write("prometheus.yml", R"(global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: board
    basic_auth: {username: admin, password: secret}
    static_configs: [{targets: [')" + target + R"(']}]
  - job_name: wrong
    basic_auth: {username: admin, password: guess}
    static_configs: [{targets: [')" + target + R"(']}]
)");
    Process prometheus("/usr/bin/prometheus",
                       {"--config.file=" + prom.file("prometheus.yml"), "--storage.tsdb.path=" + prom.file("data"),
                        "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
                       prom.path);
    // ASSERT, because nothing can be queried if Prometheus never listens.
    ASSERT_TRUE(waitForPort(promPort)) << prometheus.err();

    // The first value of an instant query, nothing while there is none.
    auto query = [&](const std::string& expr) -> std::optional<double> {
        // Every byte except letters, digits and underscore is percent-encoded from its high and
        // low nibble; for example '{' becomes %7B and '"' becomes %22.
        std::string escaped;
        for (unsigned char c : expr) {
            if (std::isalnum(c) || c == '_') escaped += static_cast<char>(c);
            else escaped.append(1, '%').append(1, "0123456789ABCDEF"[c >> 4]).append(1, "0123456789ABCDEF"[c & 15]);
        }
        HttpReply r = request(promPort, "GET", "/api/v1/query?query=" + escaped);
        if (r.status != 200) return std::nullopt;
        // The JSON is parsed without exceptions. A missing result, or one that is not an array,
        // gives nothing, so the caller keeps polling.
        auto result = nlohmann::json::parse(r.body, nullptr, false)["data"]["result"];
        if (!result.is_array() || result.empty()) return std::nullopt;
        // Each element's "value" is a pair of timestamp and string value; element 1 is the number
        // as text.
        return std::stod(result[0]["value"][1].get<std::string>());
    };
    // Polls the query for up to 60 seconds until the predicate holds. It returns the last value
    // seen, or 0 if none came, and fails with that value and Prometheus's stderr.
    auto eventually = [&](const std::string& expr, const std::function<bool(double)>& holds) {
        std::optional<double> v;
        bool ok = waitUntil(
            [&] {
                v = query(expr);
                return v && holds(*v);
            },
            std::chrono::seconds(60));
        EXPECT_TRUE(ok) << expr << " = " << (v ? std::to_string(*v) : "nothing") << "\n" << prometheus.err();
        return v.value_or(0);
    };

    // up is 1 only when the scrape succeeds with the right credentials.
    eventually(R"(up{job="board"})", [](double v) { return v == 1; });
    eventually(R"(up{job="wrong"})", [](double v) { return v == 0; });
    // An exact comparison works because 25.3 and -10 come back as the same decimal text the
    // program wrote.
    eventually(R"(sensor_temperature_celsius{job="board",sensor="127.0.0.1:1"})", [](double v) { return v == 25.3; });
    eventually(R"(sensor_temperature_celsius{job="board",sensor="127.0.0.1:2"})", [](double v) { return v == -10; });
    // A second, larger value shows that Prometheus keeps scraping fresh counters, not one stored
    // answer.
    const double requests = eventually(R"(sensor_gateway_requests_total{job="board"})", [](double v) { return v > 0; });
    eventually(R"(sensor_gateway_requests_total{job="board"})", [&](double v) { return v > requests; });
}

}  // namespace
