// Alarm rows that an earlier run left open (it stopped or crashed during the
// alarm) are closed when the store opens: each at its own sensor's last stored
// reading, with its own duration, and logged.
#include "store/store.h"
#include "support/harness.h"
#include "support/log_capture.h"

#include <algorithm>
#include <gtest/gtest.h>

using namespace sensor;

namespace {

// Returns null after recording a non-fatal failure with the store's error message, so the test
// keeps running; callers that go on to use the store must expect null.
std::unique_ptr<Store> openStore(const TempDir& dir) {
    auto opened = Store::open(StoreOptions{.path = dir.file("data.db")});
    if (!opened) ADD_FAILURE() << opened.error().message;
    return opened ? std::move(opened.value()) : nullptr;
}

// One text line per alarm_log row in id order (id, sensor, type, start, end or the word open when
// end_time is NULL, duration), so the whole table compares as a list of strings.
std::vector<std::string> alarmRows(const TempDir& dir) {
    return queryColumn(dir.file("data.db"), "SELECT id || ' ' || sensor_key || ' ' || alarm_type || ' ' || start_time "
                                            "|| ' ' || coalesce(end_time, 'open') || ' ' || duration FROM alarm_log "
                                            "ORDER BY id");
}

TEST(LeftOpenAlarms, EachIsClosedAtItsSensorsLastReadingWithItsOwnDuration) {
    TempDir dir;
    // Opening and closing once creates the tables in data.db, so runSql can insert rows straight
    // into them.
    openStore(dir).reset();
    runSql(dir.file("data.db"), R"(
        INSERT INTO sensor_data (sensor_key, timestamp, temperature, humidity) VALUES
            ('10.0.0.5:1', '2025-03-07 16:23:45', 31, 50), ('10.0.0.5:1', '2025-03-07 16:26:48', 31, 50),
            ('10.0.0.5:2', '2025-03-07 16:00:00', 20, 50), ('10.0.0.5:2', '2025-03-07 16:10:00', 20, 50);
        INSERT INTO alarm_log (sensor_key, alarm_type, threshold, current_value, start_time, end_time, duration, mail_sent)
        VALUES
            -- open: its sensor read on after its start
            ('10.0.0.5:1', 'temperature_high', 30, 31, '2025-03-07 16:23:55', NULL, 0, 1),
            -- ended earlier: left as it is
            ('10.0.0.5:1', 'humidity_low', 20, 18, '2025-03-07 15:00:00', '2025-03-07 15:05:00', 300, 1),
            -- a connection loss: its sensor's last reading is older than its start
            ('10.0.0.5:2', 'offline', 5, 0, '2025-03-07 16:15:00', NULL, 0, 0),
            -- a sensor without any stored reading
            ('10.0.0.5:3', 'temperature_low', 2, 1, '2025-03-07 16:20:00', NULL, 0, 0);
    )");
    // The capture has to start before the second open, because the left-open rows are closed
    // inside Store::open.
    LogCapture log;
    auto store = openStore(dir);
    // Row 1 ends at its sensor's last reading, 16:26:48, and 16:23:55 to 16:26:48 is 173 s. Row
    // 3's sensor last read at 16:10:00, before its start, and row 4's sensor has no reading, so
    // both end at their own start with 0 s. Row 2 had ended and is unchanged.
    EXPECT_EQ(alarmRows(dir), (std::vector<std::string>{
                                  "1 10.0.0.5:1 temperature_high 2025-03-07 16:23:55 2025-03-07 16:26:48 173",
                                  "2 10.0.0.5:1 humidity_low 2025-03-07 15:00:00 2025-03-07 15:05:00 300",
                                  "3 10.0.0.5:2 offline 2025-03-07 16:15:00 2025-03-07 16:15:00 0",
                                  "4 10.0.0.5:3 temperature_low 2025-03-07 16:20:00 2025-03-07 16:20:00 0",
                              }));
    const std::vector<std::string> lines = log.lines();
    // Three log lines, one per row closed at open: rows 1, 3 and 4, but not the ended row 2.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("上次运行未结束的报警已关闭") != std::string::npos; }),
              3);
    EXPECT_NE(log.text().find("上次运行未结束的报警已关闭: 10.0.0.5:1 temperature_high，开始 2025-03-07 16:23:55，"
                              "结束于该传感器最后一条读数 2025-03-07 16:26:48，持续 173 秒"),
              std::string::npos)
        << log.text();

    // A second start finds nothing left to close.
    store.reset();
    // Clearing drops the first open's lines, so the check below sees only what the second open
    // logged.
    log.clear();
    store = openStore(dir);
    EXPECT_EQ(log.text().find("上次运行未结束的报警"), std::string::npos) << log.text();
}

}  // namespace
