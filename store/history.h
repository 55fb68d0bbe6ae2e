// The history of the readings: the queries of the API (the last day, ranges of days
// from the readings or the hourly and daily rollups, one day), the printable report,
// the CSV export a page at a time, the retention of readings and rollups, and the
// one-time build of the rollups from the readings stored before they existed.
//
// Threads: every member function may be called from any thread. A query of readings
// (recent, range up to 2 days, day) reads the stored ones and those still queued on a
// reader connection, taking the writer's lock only while its snapshot is taken. The
// averages of longer ranges come from what is committed: a dashboard that asks for
// them often must not make the readings' batches short, and an hour's average lacks
// at most the readings of one batch. The report and the export commit the readings'
// queue first. A query of the rollups, the retention and each day of the build take
// the writer connection under its lock.
#pragma once

#include "core/error.h"
#include "store/alarm_log.h"
#include "store/database.h"
#include "store/readings.h"

#include <atomic>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace sensor {

class RecordChains;

// Parallel lists, oldest first. storedTimes: the times are stored date-times
// (single readings); otherwise they are the texts of hourly or daily buckets.
struct Series {
    bool storedTimes = true;
    std::vector<std::string> timestamps;
    std::vector<double> temperature;
    std::vector<double> humidity;
};

// Lowest, highest and average of one value over a time.
struct ValueStats {
    std::optional<double> min, max, average;
};

// An alarm episode as a report shows it: the row, and the extreme value of the
// readings during it (the highest for an upper limit, the lowest for a lower one).
struct Excursion {
    AlarmEntry alarm;
    std::optional<double> peak;
};

// One sensor over a time, for the printable report.
struct SensorReport {
    long long readings = 0;
    ValueStats temperature, humidity;
    long long outOfRangeSeconds = 0;  // inside the time, in the episodes of limit alarms
    long long offlineSeconds = 0;     // inside the time, in connection losses
    std::vector<Excursion> excursions;  // the episodes that overlap the time, oldest first
};

class History {
public:
    // Reads whether the rollups are complete or still to be built (buildRollups).
    History(Database& db, Readings& readings, RecordChains& chains);
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // The readings of the last 24 hours; with after (a stored date-time), only
    // those later than it.
    Result<Series> recent(const std::string& key, const std::optional<std::string>& after = std::nullopt);
    // The last days: readings up to 2 days, hourly averages up to 30, daily beyond;
    // the averages of the readings committed.
    Result<Series> range(const std::string& key, long days);
    // The readings of one calendar day, "2025-03-07"; once they are gone, its kept readings.
    Result<Series> day(const std::string& key, const std::string& date);
    // The sensor over the calendar days from from up to (not including) to, both
    // "2025-03-01"; an episode still open lasts until now (a stored date-time).
    // The values come from the daily sums, which count every reading ever stored.
    Result<SensorReport> report(const std::string& key, const std::string& from, const std::string& to,
                                const std::string& now);

    // The export of one sensor's calendar days: every stored reading in time order,
    // the kept readings from before the oldest reading left of the sensor, and, in
    // its place among them, the average of each hour the rollup knows but no reading
    // is left of (those gone after 30 days). Read a page at a time with
    // a cursor, so that no connection is held between pages.
    struct ExportRow {
        std::string time;                   // as stored; an hour as "2025-03-07 08:00:00"
        std::optional<double> temperature;  // nothing for a null or text that is no number
        std::optional<double> humidity;
        bool hourAverage = false;
    };
    // The last row given from one table; nothing given yet without an id.
    struct ExportPosition {
        std::string time;
        std::optional<long long> id;
        bool done = false;
    };
    struct ExportCursor {
        std::string key;
        std::string to;  // the last day, "2025-03-07"
        ExportPosition readings, hours, kept;
        bool finished() const { return readings.done && hours.done && kept.done; }
    };
    // The cursor before the first row of the days from to to (both "2025-03-01").
    static ExportCursor exportCursor(const std::string& key, const std::string& from, const std::string& to);
    // The next rows after the cursor, at most limit, and the cursor moved past them;
    // no rows once the export is finished.
    Result<std::vector<ExportRow>> exportPage(ExportCursor& cursor, size_t limit);

    // Deletes readings older than 30 days, kept readings older than their setting
    // and rollups older than theirs; logs what went, or the failure.
    void cleanOldData();
    // Sums the rows stored before the rollups existed, a day at a time, with a log
    // line at the start and the end; returns at once when nothing is pending, and
    // between two days when stop is requested (the next start goes on from there).
    void buildRollups(std::stop_token stop = {});

private:
    // The rows of sql over what is committed.
    Result<Series> series(const std::string& sql, const std::vector<SqlValue>& params, bool storedTimes);
    // The rows of sql over sensor_data and temp.queued_reading, the readings of key
    // still queued (Readings::queryReadings).
    Result<Series> readingSeries(const std::string& key, const std::string& sql, const std::vector<SqlValue>& params);

    Database& db_;
    Readings& readings_;
    RecordChains& chains_;  // the retention of the kept readings
    std::atomic<bool> rollupsReady_{false};  // every stored row is in the rollups
};

// Runs the rollup build, then cleanOldData now and at every local midnight, until
// stop is requested.
void cleanOldDataRoutine(History& history, std::stop_token stop);

}  // namespace sensor
