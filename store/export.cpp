// The queries of the CSV export: the readings of a range of days, the kept
// readings from before the oldest reading left, and the hourly averages of the
// hours whose readings are gone, a page at a time.
#include "core/format.h"
#include "store/history.h"
#include "store/schema.h"

namespace sensor {

namespace {

// The rows of one table after a position, in time order, within the days.
// Parameters: key, position time, position id (null before the first row), last
// day, limit. Every stored time of a day starts with the day's ten characters and
// goes on with a space, a "T" or nothing, so all of them sort before the day
// followed by "~"; the bound needs no next day, which SQLite cannot name after
// 9999-12-31. Ordered as the index is, rowid last, so a page is a range scan.
std::string pageSQL(const std::string& select, const std::string& table, const std::string& time,
                    const std::string& extra) {
    return format("SELECT %s FROM %s WHERE sensor_key = ?1 AND %s >= ?2 AND (?3 IS NULL OR %s > ?2 OR id > ?3) "
                  "AND %s < ?4 || '~' %sORDER BY %s, id LIMIT ?5",
                  select, table, time, time, time, extra, time);
}

const std::string readingsPageSQL = pageSQL("id, timestamp, temperature, humidity", "sensor_data", "timestamp", "");

const std::string keptPageSQL =
    pageSQL("id, timestamp, temperature, humidity", "kept_reading", "timestamp",
            "AND timestamp < coalesce((SELECT min(timestamp) FROM sensor_data WHERE sensor_key = ?1), '~') ");

// An hour counts when no reading of it is left.
const std::string hoursPageSQL = pageSQL(
    format("id, %s, temp_sum / temp_count, humi_sum / humi_count", hourlyRollup.column), hourlyRollup.table,
    hourlyRollup.column,
    format("AND NOT EXISTS (SELECT 1 FROM sensor_data WHERE sensor_key = ?1 AND timestamp >= %s.%s "
           "AND timestamp < strftime('%s', %s.%s, '%s')) ",
           hourlyRollup.table, hourlyRollup.column, hourlyRollup.format, hourlyRollup.table, hourlyRollup.column,
           hourlyRollup.step));

struct Fetched {
    long long id;
    History::ExportRow row;
};

Status fetch(Connection& c, const std::string& sql, const History::ExportCursor& cursor,
             const History::ExportPosition& at, size_t limit, bool hourAverage, std::vector<Fetched>& out) {
    if (at.done) return {};
    std::vector<SqlValue> params{cursor.key, at.time, nullptr, cursor.to, static_cast<long long>(limit)};
    if (at.id) params[2] = *at.id;
    return c.query(sql, params, [&](const SqlRow& row) {
        out.push_back({row.integer(0), {row.text(1), row.optNumber(2), row.optNumber(3), hourAverage}});
    });
}

// Moves the position past the rows of its table that were given. A table is done
// when a page finds none of its rows, not when it finds fewer than asked, so that
// a page cut short by a failure is asked for again.
void advance(History::ExportPosition& at, const std::vector<Fetched>& fetched, size_t given) {
    if (fetched.empty()) at.done = true;
    if (given == 0) return;
    at.time = fetched[given - 1].row.time;
    at.id = fetched[given - 1].id;
}

}  // namespace

History::ExportCursor History::exportCursor(const std::string& key, const std::string& from, const std::string& to) {
    return ExportCursor{key, to, {from, std::nullopt, false}, {from, std::nullopt, false}, {from, std::nullopt, false}};
}

Result<std::vector<History::ExportRow>> History::exportPage(ExportCursor& cursor, size_t limit) {
    // The tables in the order their rows go when two have the same time.
    struct Source {
        const std::string& sql;
        ExportPosition& at;
        bool hourAverage;
        std::vector<Fetched> rows;
        size_t given = 0;
    };
    Source sources[] = {{keptPageSQL, cursor.kept, false, {}},
                        {readingsPageSQL, cursor.readings, false, {}},
                        {hoursPageSQL, cursor.hours, true, {}}};
    Status err = readings_.queryCommitted([&](Connection& c) {
        for (Source& s : sources)
            if (Status e = fetch(c, s.sql, cursor, s.at, limit, s.hourAverage, s.rows)) return e;
        return Status{};
    });
    if (err) return *err;
    // Each list is in time order: the page is the first rows of their merge.
    std::vector<ExportRow> page;
    while (page.size() < limit) {
        Source* next = nullptr;
        for (Source& s : sources)
            if (s.given < s.rows.size() && (!next || s.rows[s.given].row.time < next->rows[next->given].row.time))
                next = &s;
        if (!next) break;
        page.push_back(next->rows[next->given++].row);
    }
    for (Source& s : sources) advance(s.at, s.rows, s.given);
    return page;
}

}  // namespace sensor
