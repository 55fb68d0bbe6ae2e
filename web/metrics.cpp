/*
 * Builds the Prometheus text exposition by reading each source in MetricSources once per call and
 * appending metric families to a single string. metricsText first joins the configured sensors
 * with the live readings into SensorLine records. It then writes, in a fixed order, the sensor
 * gauges, alarm states, per-gateway link counters, mail and notification counters, storage and
 * backup figures, the optional uplink and the process facts. Each Family writes its HELP and TYPE
 * lines as soon as it is constructed, so all of a family's samples must be added before the next
 * Family is made on the same string. handleMetrics wraps the text in a 200 answer.
 */
#include "web/metrics.h"

#include "web/live_api.h"

#include <charconv>

namespace sensor {

namespace {

// The shortest text that reads back as the same double.
std::string number(double v) {
    char buf[32];
    // With no precision given, to_chars writes the shortest form that reads back exactly, so 21.5
    // becomes "21.5" and not "21.500000".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    // On any conversion error the sample reads "NaN", which the exposition format accepts as a
    // value.
    return ec == std::errc() ? std::string(buf, end) : "NaN";
}

std::string number(uint64_t v) { return std::to_string(v); }

// The count of seconds since the clock's epoch as a double, keeping the fraction, so a time 1.5 s
// after the epoch gives 1.5.
double unixSeconds(WallTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// One metric family: its HELP and TYPE lines, then its samples.
class Family {
public:
    // The header goes out immediately, so a family with no samples still appears, as its HELP and
    // TYPE lines alone.
    Family(std::string& out, std::string_view name, std::string_view type, std::string_view help)
        : out_(out), name_(name) {
        out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
        out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    }
    // labels: a text of name="value" pairs, already escaped; empty for none.
    void sample(const std::string& labels, const std::string& value) {
        out_.append(name_);
        if (!labels.empty()) out_.append("{").append(labels).append("}");
        out_.append(" ").append(value).append("\n");
    }

private:
    // A reference to the caller's string: a Family must not outlive it.
    std::string& out_;
    // Only a view: the name passed in must stay alive while samples are added. Every caller passes
    // a literal or an entry of the counters array, which outlives its Family.
    std::string_view name_;
};

// Builds one name="value" pair with the value escaped, so label("gateway", a"b) gives
// gateway="a\"b".
std::string label(std::string_view name, std::string_view value) {
    return std::string(name) + "=\"" + escapeLabelValue(value) + "\"";
}

// The labels are built once per sensor and reused by every sensor family, so all of them list the
// sensors in the same configuration order. The reading stays empty when the live state has none
// for the key.
struct SensorLine {
    std::string key;
    std::string labels;  // sensor, name, gateway
    std::optional<SensorReading> reading;
};

}  // namespace

// Each character is handled on its own, so the backslashes added for quotes are never escaped
// again. For example, a\b"c becomes a\\b\"c. Every other byte is copied unchanged.
std::string escapeLabelValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string metricsText(const MetricSources& m) {
    // Both snapshots are taken once, so every family describes the same configuration and the same
    // readings.
    const auto config = m.config.current();
    const auto readings = m.live.all();
    std::vector<SensorLine> sensors;
    for (const ModbusServer& gateway : config->ModbusServers) {
        const std::string gatewayName = gatewayLabel(gateway);
        for (const SensorConfig& sensor : gateway.Sensors) {
            // Labels always come in the order sensor, name, gateway.
            SensorLine line{generateSensorKey(gateway, sensor.SlaveID), "", std::nullopt};
            line.labels = label("sensor", line.key) + "," + label("name", sensor.Name) + "," +
                          label("gateway", gatewayName);
            // A sensor without a live reading keeps nullopt. It is skipped by the first three
            // families but still gets a sensor_online sample.
            if (auto it = readings.find(line.key); it != readings.end()) line.reading = it->second;
            sensors.push_back(std::move(line));
        }
    }
    // A single instant for all sensors, so each one is judged for being online against the same
    // time.
    const MonoTime now = nowInstant().mono;

    std::string out;
    // About 900 bytes per sensor and 1 KB per gateway: one allocation instead of a dozen copies.
    out.reserve(4096 + 1024 * sensors.size() + 1024 * config->ModbusServers.size());
    {
        // The braces end each Family before the next one writes its header.
        Family f(out, "sensor_temperature_celsius", "gauge", "Temperature of the newest reading.");
        for (const auto& s : sensors)
            if (s.reading) f.sample(s.labels, number(s.reading->Temperature));
    }
    {
        Family f(out, "sensor_humidity_percent", "gauge", "Relative humidity of the newest reading.");
        for (const auto& s : sensors)
            if (s.reading) f.sample(s.labels, number(s.reading->Humidity));
    }
    {
        Family f(out, "sensor_last_reading_timestamp_seconds", "gauge", "Unix time of the newest reading.");
        for (const auto& s : sensors)
            if (s.reading) f.sample(s.labels, number(unixSeconds(s.reading->Timestamp.wall)));
    }
    {
        Family f(out, "sensor_online", "gauge",
                 "1 while the newest reading is younger than three read intervals, else 0.");
        // Every configured sensor gets a 0 or a 1 here, including those with no reading at all.
        for (const auto& s : sensors)
            f.sample(s.labels, isOnline(s.reading, config->ReadIntervalSec, now) ? "1" : "0");
    }
    {
        Family f(out, "sensor_alarm_active", "gauge",
                 "1 while the alarm of that type is raised (recorded and mailed, not yet ended), else 0.");
        // One sample per alarm type that m.alarms reports for the key, with an alarm label added
        // after the sensor's own labels.
        for (const auto& s : sensors)
            for (const auto& [type, raised] : m.alarms(s.key))
                f.sample(s.labels + "," + label("alarm", wireName(type)), raised ? "1" : "0");
    }

    const auto links = m.links.all();
    struct Counter {
        std::string_view name, help;
        // A pointer to a LinkStats member. The loop below reads stats.*field, so a single loop
        // writes all eight counter families.
        uint64_t LinkStats::*field;
    };
    const Counter counters[] = {
        {"sensor_gateway_requests_total", "Requests sent to sensors through the gateway.", &LinkStats::Requests},
        {"sensor_gateway_answers_total", "Correct answers.", &LinkStats::Answers},
        {"sensor_gateway_timeouts_total", "Requests without an answer before the deadline.", &LinkStats::Timeouts},
        {"sensor_gateway_crc_failures_total", "Answers with a wrong CRC.", &LinkStats::CrcFailures},
        {"sensor_gateway_exception_answers_total", "Modbus exception answers.", &LinkStats::Exceptions},
        {"sensor_gateway_wrong_address_answers_total", "Answers from another slave address.",
         &LinkStats::WrongAddresses},
        {"sensor_gateway_other_failures_total", "Requests that failed otherwise (sending, malformed answers).",
         &LinkStats::OtherFailures},
        {"sensor_gateway_connect_failures_total", "Connections to the gateway that could not be opened.",
         &LinkStats::ConnectFailures},
    };
    for (const Counter& c : counters) {
        Family f(out, c.name, "counter", c.help);
        // One sample per entry of the link book, labelled by gateway alone. A gateway that is
        // absent from the book has no sample.
        for (const auto& [gateway, stats] : links) f.sample(label("gateway", gateway), number(stats.*(c.field)));
    }

    Family(out, "sensor_mails_sent_total", "counter", "Alarm mails the mail server accepted.")
        .sample("", number(m.mailsSent()));
    Family(out, "sensor_mails_failed_total", "counter", "Alarm mails that could not be sent.")
        .sample("", number(m.mailsFailed()));
    const std::vector<ChannelCounts> channels = m.channels();
    // Writes one family over the channel list fetched once above, so the three notification
    // families list the same channels in the same order. The value argument picks the field to
    // report.
    auto channelFamily = [&](std::string_view name, std::string_view type, std::string_view help, auto value) {
        Family f(out, name, type, help);
        for (const ChannelCounts& c : channels)
            f.sample(label("channel", c.name) + "," + label("type", c.type), number(value(c)));
    };
    channelFamily("sensor_notifications_sent_total", "counter", "Notification messages a channel took.",
                  [](const ChannelCounts& c) { return c.sent; });
    channelFamily("sensor_notifications_failed_total", "counter", "Notification sends that failed (tried again later).",
                  [](const ChannelCounts& c) { return c.failed; });
    channelFamily("sensor_notifications_waiting", "gauge", "Notifications waiting in the outbox for a channel.",
                  [](const ChannelCounts& c) { return static_cast<uint64_t>(std::max(0LL, c.waiting)); });
    Family(out, "sensor_readings_stored_total", "counter", "Readings committed to the database.")
        .sample("", number(m.readings.stored()));
    Family(out, "sensor_database_write_failures_total", "counter", "Readings that could not be stored.")
        .sample("", number(m.readings.writeFailures()));
    const BackupOutcome backup = m.backup();
    {
        Family f(out, "sensor_backup_last_success_timestamp_seconds", "gauge",
                 "Unix time of the newest backup of the database.");
        // Until a backup succeeds, this family has only its header.
        if (backup.lastOk) f.sample("", number(unixSeconds(*backup.lastOk)));
    }
    Family(out, "sensor_backup_failures_total", "counter", "Backups of the database that failed.")
        .sample("", number(backup.failures));
    // The uplink function defaults to empty. Then, as when it returns nullopt, the three uplink
    // families are left out entirely.
    if (auto uplink = m.uplink ? m.uplink() : std::nullopt) {
        Family(out, "sensor_uplink_connected", "gauge", "1 while the MQTT uplink is connected to its broker, else 0.")
            .sample("", uplink->connected ? "1" : "0");
        Family(out, "sensor_uplink_readings_published_total", "counter",
               "Readings the MQTT broker acknowledged since the start.")
            .sample("", number(uplink->published));
        Family(out, "sensor_uplink_backlog_readings", "gauge",
               "Readings taken and not yet acknowledged by the MQTT broker.")
            .sample("", number(static_cast<uint64_t>(std::max(0LL, uplink->waiting))));
    }
    Family(out, "process_start_time_seconds", "gauge", "Unix time at which the server started.")
        .sample("", number(unixSeconds(m.started)));
    // The value is constant; the information lives in the version label.
    Family(out, "sensor_build_info", "gauge", "Always 1; the version of the server in a label.")
        .sample(label("version", SENSOR_VERSION), "1");
    return out;
}

void handleMetrics(const MetricSources& sources, const HttpRequest&, HttpResponse& res) {
    res.status = 200;
    // The content type names version 0.0.4 of the text format, which scrapers use to choose their
    // parser.
    res.setContent(metricsText(sources), "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace sensor
