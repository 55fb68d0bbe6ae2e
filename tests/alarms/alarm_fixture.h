// A test fixture for the alarm checks: a fake clock that tests move by hand, the
// log lines captured without their time prefix (the test's own apart from the
// sender thread's), a real SQLite file behind the store, and the configuration of
// the notifications in config (the mail settings in config.Email), which each
// check hands to the sender as it stands.
#pragma once

#include "support/harness.h"

#include "alarms/alarms.h"
#include "notify/sender.h"
#include "core/clock.h"
#include "store/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace sensor;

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
    // The test thread's log lines since the last call, without the "2025/03/07 08:05:09 " prefix.
    std::vector<std::string> takeLog();
    // The same for the lines of every other thread: the outbox's mail lines.
    std::vector<std::string> takeMailLog();
    // Called with every log line (prefix removed) as it is logged, in the logging thread.
    void watchLog(std::function<void(const std::string&)> watcher);
    // The alarm rows, once the store's queue is committed.
    std::vector<AlarmRow> rows();
    // A new engine, mailer (with mailOptions) and sender, with a sender thread that
    // sends what is due at its start and at each post or pass asked.
    void makeEngine(SenderOptions options = {});
    // Has the sender thread send what is due, and waits for that pass: whatever was
    // posted before has then been tried, unless its channel waits out a back-off.
    void sendDue();
    // Hands config to the sender and the mailer, as a change of config.json does.
    void publishConfig();

    // The checks as the collection calls them, on this fixture's engine; each returns
    // once the notifications it posted have been tried.
    void checkAlarm(const std::string& key, double temp, double humi, const SensorConfig& sensor) {
        publishConfig();
        engine->checkAlarm(key, temp, humi, sensor);
        sendDue();
    }
    void checkOfflineAlarm(const std::string& key, const std::optional<Instant>& online, const SensorConfig& sensor) {
        publishConfig();
        engine->checkOfflineAlarm(key, online, sensor);
        sendDue();
    }
    // The mails, sent at once from the test thread, having lasted as long as the clock says since start.
    Status sendAlarmEmail(const std::string& key, AlarmType type, double threshold, double value,
                          const Instant& start) {
        publishConfig();
        return mailer->send(alarmMail(key, type, threshold, value, timestampText(start.wall), elapsedSince(start)));
    }
    Status sendOfflineAlarmEmail(const std::string& key, const std::string& name, const Instant& start, long minutes) {
        publishConfig();
        return mailer->send(offlineMail(key, name, timestampText(start.wall), elapsedSince(start), minutes));
    }
    // A new engine as above, whose mailer has these options.
    void setMailOptions(MailOptions options) {
        mailOptions = std::move(options);
        makeEngine();
    }

    TempDir dir;
    Instant base;
    Config config;
    std::mutex publishedMutex;
    std::shared_ptr<const Config> published = std::make_shared<const Config>();
    std::shared_ptr<const Config> current() {
        std::lock_guard lock(publishedMutex);
        return published;
    }
    MailOptions mailOptions;
    std::unique_ptr<Mailer> mailer;
    std::unique_ptr<Store> store;
    std::unique_ptr<Sender> sender;
    std::unique_ptr<AlarmEngine> engine;
    std::mutex passMutex;
    std::condition_variable_any passChanged;
    uint64_t passesAsked = 0;
    uint64_t passesDone = 0;  // the passes asked before the latest pass began
    std::jthread senderThread;
};
