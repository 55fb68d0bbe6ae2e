// The statements that make the database: the two tables and the index of the
// readings and alarms, and the hourly and daily rollups with the trigger that
// keeps them, so that rows added by any program are counted.
#pragma once

#include <string>

namespace sensor {

extern const char* const createSensorDataSQL;
extern const char* const createIndexSQL;
extern const char* const createAlarmLogSQL;
// The notification outbox (an event, and its delivery per channel), the
// acknowledgements and silenced marks of alarm rows, and the sensors' silences.
extern const char* const createNotificationsSQL;
// The audit trail, the kept readings (one per sensor and 30 minutes, and every
// reading while an alarm of the sensor is open, kept for years), the state of
// their hash chains, and the index that finds the open alarms.
extern const char* const createRecordsSQL;
// The sequence number of the last journal record committed, in a table of one row.
extern const char* const createJournalPositionSQL;
// The id of the last reading that the MQTT broker acknowledged, in a table of at most one row.
extern const char* const createUplinkCursorSQL;
extern const char* const setUplinkCursorSQL;
// The readings of one sensor still waiting for their commit, as a query of readings
// sees them beside the stored ones (Readings::queryReadings): a table of a reader
// connection's temporary schema, in memory, with the columns of sensor_data.
extern const char* const createQueuedReadingSQL;
extern const char* const insertQueuedReadingSQL;

// One rollup table: its name, bucket column, the strftime format that names a
// bucket and the modifier that steps to the next one.
struct RollupKind {
    const char* table;
    const char* column;
    const char* format;
    const char* step;
};

extern const RollupKind hourlyRollup;
extern const RollupKind dailyRollup;

// The rollup tables, the trigger and the table that marks a build as pending, in
// one script; drops rollups left from an earlier schema first.
std::string createRollupsSQL();

// Sums the buckets marked by the trigger again from their raw rows, in the order
// of the index, so that their averages are those of the plain statements.
std::string settleSQL(const RollupKind& kind);

// Rebuilds the buckets of kind for one sensor and one calendar day from the raw
// rows. Parameters: sensor key, the day (YYYY-MM-DD), the next day.
std::string rebuildDaySQL(const RollupKind& kind);

}  // namespace sensor
