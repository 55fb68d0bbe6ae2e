#include "web/export_api.h"

#include "core/json_out.h"
#include "core/log.h"
#include "web/client_address.h"
#include "web/respond.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace sensor {

namespace {

// Rows per database page: one page is one call of the producer, on a worker.
constexpr size_t pageRows = 1000;

// The byte-order mark makes spreadsheet programs read the file as UTF-8, not in
// the system's code page, so that Chinese names survive.
constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view headerRow = "时间,温度(°C),湿度(%),类型\r\n";
constexpr std::string_view readingKind = "读数";
constexpr std::string_view hourAverageKind = "小时平均";

// Long enough for a full-range export to have ended, as a rule.
constexpr const char* retryAfterSeconds = "5";

// The real calendar date written YYYY-MM-DD, so that 2025-02-30 is refused and the
// text compares with stored times as the date it names; nothing for any other text.
std::optional<std::chrono::sys_days> calendarDate(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    auto number = [&](size_t pos, size_t n) -> std::optional<int> {
        int v = 0;
        for (char c : s.substr(pos, n)) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + (c - '0');
        }
        return v;
    };
    auto y = number(0, 4), m = number(5, 2), d = number(8, 2);
    if (!y || !m || !d) return std::nullopt;
    using namespace std::chrono;
    const year_month_day date{year{*y}, month{static_cast<unsigned>(*m)}, day{static_cast<unsigned>(*d)}};
    if (!date.ok()) return std::nullopt;
    return sys_days{date};
}

// The configured sensor with the key: its name, or the key when it has none.
std::optional<std::string> sensorName(const Config& config, const std::string& key) {
    for (const ModbusServer& server : config.ModbusServers)
        for (const SensorConfig& sensor : server.Sensors)
            if (generateSensorKey(server, sensor.SlaveID) == key) return sensor.Name.empty() ? key : sensor.Name;
    return std::nullopt;
}

// A field that holds a separator, a quote or a line break is quoted, its quotes doubled.
void appendField(std::string& out, std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += text;
        return;
    }
    out += '"';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

// The shortest text that reads back to the stored number, as the JSON API writes it.
void appendNumber(std::string& out, const std::optional<double>& value) {
    if (value && std::isfinite(*value)) appendJsonNumber(out, *value);
}

std::string csvRows(const std::vector<History::ExportRow>& rows) {
    std::string out;
    for (const History::ExportRow& row : rows) {
        appendField(out, row.time);
        out += ',';
        appendNumber(out, row.temperature);
        out += ',';
        appendNumber(out, row.humidity);
        out += ',';
        out += row.hourAverage ? hourAverageKind : readingKind;
        out += "\r\n";
    }
    return out;
}

bool unsafeInFileName(unsigned char c) { return c < 0x20 || c == 0x7f || std::strchr("/\\\":*?<>|", c); }

// The characters RFC 5987 lets stand unescaped in an extended header value.
bool attrChar(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$&+-.^_`|~", c);
}

// The export's producer: the first piece (made on the worker, so that a failure
// still answers 500), then one database page per call. It gives the export's slot
// back with its last piece; a stream broken off gives it back when the library
// frees the answer with the producer.
struct ExportStream {
    History& history;
    History::ExportCursor cursor;
    std::optional<ExportSlots::Slot> slot;
    std::string first;

    Result<std::string> next() {
        if (!first.empty()) return std::exchange(first, {});
        if (cursor.finished()) {
            slot.reset();
            return std::string();
        }
        auto rows = history.exportPage(cursor, pageRows);
        if (!rows) {
            logf("导出 %s 的读数失败: %v", cursor.key, rows.error());
            return rows.error();
        }
        return csvRows(rows.value());
    }
};

}  // namespace

struct ExportSlots::Counts {
    explicit Counts(ExportLimits l) : limits(l) {}
    const ExportLimits limits;
    std::mutex mutex;
    std::map<std::string, unsigned> byClient;
    unsigned total = 0;
};

ExportSlots::Slot::Slot(std::shared_ptr<Counts> counts, std::string client)
    : counts_(std::move(counts)), client_(std::move(client)) {}

ExportSlots::Slot::~Slot() {
    if (!counts_) return;
    std::lock_guard lock(counts_->mutex);
    --counts_->total;
    auto at = counts_->byClient.find(client_);
    if (--at->second == 0) counts_->byClient.erase(at);
}

ExportSlots::ExportSlots(ExportLimits limits) : counts_(std::make_shared<Counts>(limits)) {}

std::optional<ExportSlots::Slot> ExportSlots::take(const std::string& client) {
    std::lock_guard lock(counts_->mutex);
    auto at = counts_->byClient.find(client);
    const unsigned mine = at == counts_->byClient.end() ? 0 : at->second;
    if (counts_->total >= counts_->limits.total || mine >= counts_->limits.perClient) return std::nullopt;
    ++counts_->byClient[client];
    ++counts_->total;
    return Slot(counts_, client);
}

std::string attachmentDisposition(std::string_view fileName) {
    std::string ascii, encoded;
    for (unsigned char c : fileName) {
        if (unsafeInFileName(c)) c = '_';
        // One "_" for each character beyond ASCII: its lead byte stands for it.
        if (c < 0x80) ascii += static_cast<char>(c);
        else if (c >= 0xC0) ascii += '_';
        if (attrChar(c)) encoded += static_cast<char>(c);
        else encoded += format("%%%02X", c);
    }
    return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

void handleExport(const ConfigStore& config, History& history, ExportSlots& slots, const HttpRequest& req,
                  HttpResponse& res) {
    auto key = queryValue(req, "sensor_key");
    if (!key || key->empty()) return answerError(res, 400, "缺少 sensor_key 参数");
    auto from = queryValue(req, "from"), to = queryValue(req, "to");
    auto firstDay = from ? calendarDate(*from) : std::nullopt;
    auto lastDay = to ? calendarDate(*to) : std::nullopt;
    if (!firstDay) return answerError(res, 400, "from 参数必须为 YYYY-MM-DD 格式的日期");
    if (!lastDay) return answerError(res, 400, "to 参数必须为 YYYY-MM-DD 格式的日期");
    if (*firstDay > *lastDay) return answerError(res, 400, "from 日期不能晚于 to 日期");
    if ((*lastDay - *firstDay).count() >= maxRequestDays)
        return answerError(res, 400, format("导出范围不能超过 %d 天", maxRequestDays));
    auto name = sensorName(*config.current(), *key);
    if (!name) return answerError(res, 400, "配置中没有该传感器");
    auto slot = slots.take(clientAddress(req, *config.current()));
    if (!slot) {
        answerError(res, 429, "导出请求过多，请等当前的导出完成后再试");
        res.setHeader("Retry-After", retryAfterSeconds);
        return;
    }

    auto stream = std::make_shared<ExportStream>(
        ExportStream{history, History::exportCursor(*key, *from, *to), std::move(slot), {}});
    auto rows = history.exportPage(stream->cursor, pageRows);
    if (!rows) return answerError(res, 500, rows.error().message);
    stream->first = std::string(byteOrderMark) + std::string(headerRow) + csvRows(rows.value());

    res.status = 200;
    res.setHeader("Content-Type", "text/csv; charset=utf-8");
    res.setHeader("Content-Disposition", attachmentDisposition(*name + "_" + *from + "_" + *to + ".csv"));
    res.stream = [stream] { return stream->next(); };
}

}  // namespace sensor
