// A test fixture for the alarm checks: a fake clock that tests move by hand, the
// log lines captured without their time prefix, and a real SQLite file holding
// alarm_log as the shared db.
#pragma once

#include "support/harness.h"

#include "core/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// One row of alarm_log, without its id.
struct AlarmRow {
    std::string sensorKey;
    std::string alarmType;
    double threshold = 0;
    double currentValue = 0;
    std::string startTime;
    std::optional<std::string> endTime;
    long long duration = 0;
    long long mailSent = 0;
    bool operator==(const AlarmRow&) const = default;
};
void PrintTo(const AlarmRow& r, std::ostream* os);

class AlarmFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Moves the fake clock to this many seconds after 2025-03-07 08:00:00 local time.
    void setTime(double seconds);
    // The log lines since the last call, without the "2025/03/07 08:05:09 " prefix.
    std::vector<std::string> takeLog();
    std::vector<AlarmRow> rows();

    TempDir dir;
    Instant base;
};
