// The report of a sensor over days: values from the daily sums, the time out of
// range and offline cut to the days, each episode with its peak and acknowledgement.
#include "store/store.h"
#include "support/harness.h"

#include <gtest/gtest.h>

using namespace sensor;

TEST(Report, ValuesEpisodesAndTheirTimeInsideTheDays) {
    TempDir dir;
    auto opened = Store::open(StoreOptions{.path = dir.file("data.db")});
    ASSERT_TRUE(opened.ok());
    Store& store = *opened.value();
    const std::string key = "10.0.0.5:1";
    for (auto [time, t] : {std::pair{"2026-11-30 23:58:00", 40.0}, {"2026-12-01 00:10:00", 31.0},
                           {"2026-12-01 00:20:00", 33.5}, {"2026-12-01 00:30:00", 29.0}, {"2026-12-15 12:00:00", 2.0},
                           {"2026-12-31 23:59:59", 20.0}, {"2027-01-01 00:00:00", -40.0}})
        store.readings().append(PendingReading{"gw", key, time, t, 50});
    store.readings().append(PendingReading{"gw", "10.0.0.5:2", "2026-12-10 00:00:00", 99, 99});
    // Began the day before; ended within the month.
    auto high = std::make_shared<std::optional<long long>>();
    store.alarmLog().openAlarm(high, key, "temperature_high", 30, 31, "2026-11-30 23:55:00");
    store.alarmLog().closeAlarm(high, "2026-12-01 00:25:00", 1800);
    // Began within the month and still open at the end of it.
    auto offline = std::make_shared<std::optional<long long>>();
    store.alarmLog().openAlarm(offline, key, "offline", 5, 0, "2026-12-31 23:00:00");
    store.readings().commit();
    ASSERT_TRUE(high->has_value());
    ASSERT_TRUE(store.alarmLog().acknowledge(**high, AlarmAck{"2026-12-01 00:12:00", "li", "开门通风"}).ok());

    auto r = store.history().report(key, "2026-12-01", "2027-01-01", "2027-01-02 00:00:00");
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->readings, 5);
    EXPECT_EQ(r->temperature.min, 2.0);
    EXPECT_EQ(r->temperature.max, 33.5);
    EXPECT_DOUBLE_EQ(*r->temperature.average, (31 + 33.5 + 29 + 2 + 20) / 5);
    EXPECT_EQ(r->outOfRangeSeconds, 25 * 60) << "from the month's first second";
    EXPECT_EQ(r->offlineSeconds, 3600) << "up to the month's end";
    ASSERT_EQ(r->excursions.size(), 2u);
    EXPECT_EQ(r->excursions[0].alarm.alarmType, "temperature_high");
    EXPECT_EQ(r->excursions[0].peak, 40.0) << "the episode's own readings, before the month too";
    ASSERT_TRUE(r->excursions[0].alarm.ack.has_value());
    EXPECT_EQ(r->excursions[0].alarm.ack->user, "li");
    EXPECT_EQ(r->excursions[1].alarm.alarmType, "offline");
    EXPECT_FALSE(r->excursions[1].peak.has_value());

    auto day = store.history().report(key, "2026-12-15", "2026-12-16", "2027-01-02 00:00:00");
    ASSERT_TRUE(day.ok());
    EXPECT_EQ(day->readings, 1);
    EXPECT_TRUE(day->excursions.empty());
    EXPECT_EQ(day->outOfRangeSeconds, 0);
}
