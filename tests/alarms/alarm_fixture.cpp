/*
 * Backs the alarm fixture with process-wide state: a fake clock that every thread reads under
 * clockMutex, and a log sink that strips each line's timestamp prefix and files the line by
 * thread, test thread apart from all others. SetUp installs both, opens the store in the temp dir
 * and builds the engine. makeEngine wires the engine's posts to a sender that runs passes on its
 * own jthread, and sendDue hands work to that thread through the passesAsked/passesDone pair under
 * passMutex. rows() reads alarm_log back over a separate SQLite connection after committing the
 * store's queue. TearDown joins the sender thread before releasing the engine and store, then
 * restores the real clock and sink.
 */
#include "alarm_fixture.h"

#include "core/log.h"

#include <sqlite3.h>

#include <ctime>
#include <mutex>
#include <thread>

using namespace sensor;

namespace {

// Guards testThread, testLines, mailLines and logWatcher, since captureLog runs on whichever
// thread logs.
std::mutex logMutex;
// Set in SetUp; lines logged from this thread go to testLines, lines from any other thread go to
// mailLines.
std::thread::id testThread;
std::vector<std::string> testLines;
std::vector<std::string> mailLines;
// Copied out under the lock and called after it is released, so a watcher can log or call takeLog
// without blocking on logMutex.
std::function<void(const std::string&)> logWatcher;
// The sender thread reads the clock while the test moves it.
std::mutex clockMutex;
// Wall and monotonic parts move together: setTime offsets both from base by the same amount.
Instant fakeNow;

void captureLog(std::string_view line) {
    // "2025/03/07 08:05:09 " precedes every message.
    std::string text(line.substr(20));
    // Drops one trailing newline so captured lines compare equal to the tests' expected strings.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::function<void(const std::string&)> watcher;
    {
        std::lock_guard lock(logMutex);
        (std::this_thread::get_id() == testThread ? testLines : mailLines).push_back(text);
        watcher = logWatcher;
    }
    if (watcher) watcher(text);
}

}  // namespace

void PrintTo(const AlarmRow& r, std::ostream* os) {
    *os << "{" << r.sensorKey << ", " << r.alarmType << ", threshold " << r.threshold << ", value " << r.currentValue
        << ", start " << r.startTime << ", end " << (r.endTime ? *r.endTime : "NULL") << ", duration " << r.duration
        << ", mail_sent " << r.mailSent << "}";
}

void AlarmFixture::SetUp() {
    // Local 08:00 on the fixture's day; tm_isdst = -1 lets mktime decide whether daylight saving
    // applies.
    std::tm tm{};
    tm.tm_year = 2025 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 7;
    tm.tm_hour = 8;
    tm.tm_isdst = -1;
    // The steady part sits 1000 hours past the steady clock's epoch, so it differs from a
    // default-constructed Instant.
    base = Instant{std::chrono::system_clock::from_time_t(std::mktime(&tm)),
                   std::chrono::steady_clock::time_point(std::chrono::hours(1000))};
    {
        std::lock_guard lock(clockMutex);
        fakeNow = base;
    }
    // The sleep function returns at once, so any wait in the code under test never blocks on real
    // time.
    setClockSource(ClockSource{[] {
                                   std::lock_guard lock(clockMutex);
                                   return fakeNow;
                               },
                               [](std::chrono::nanoseconds, std::stop_token) {}});
    {
        std::lock_guard lock(logMutex);
        testThread = std::this_thread::get_id();
        testLines.clear();
        mailLines.clear();
        logWatcher = nullptr;
    }
    setLogSink(captureLog);

    // On failure ASSERT_TRUE returns from SetUp early, before store and engine are set.
    auto opened = Store::open(StoreOptions{.path = dir.file("data.db")});
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    store = std::move(opened.value());
    makeEngine();
}

void AlarmFixture::makeEngine(SenderOptions options) {
    // Assigning an empty jthread requests stop on the old sender thread and joins it, so no pass
    // is running while the sender is replaced.
    senderThread = std::jthread();
    publishConfig();
    // The old sender goes before the mailer is replaced because it was constructed with the old
    // mailer object.
    sender.reset();
    mailer = std::make_unique<Mailer>([this] { return current()->Email; }, mailOptions);
    sender = std::make_unique<Sender>(store->outbox(), store->alarmLog(), [this] { return current(); }, *mailer,
                                      options);
    // Each post also counts as a requested pass and wakes the sender thread, so whatever the
    // engine posts gets sent.
    EventSink post = [this](NotifyEvent e, AlarmRowRef row) {
        sender->post(std::move(e), row);
        std::lock_guard lock(passMutex);
        ++passesAsked;
        passChanged.notify_all();
    };
    engine = std::make_unique<AlarmEngine>(store->alarmLog(), store->records(), store->readings(), std::move(post));
    // Runs a pass at once, then one for every change of passesAsked; a request made during a pass
    // changes passesAsked past the snapshot, so the predicate starts another pass rather than
    // sleeping.
    senderThread = std::jthread([this](std::stop_token stop) {
        std::unique_lock lock(passMutex);
        while (!stop.stop_requested()) {
            const uint64_t asked = passesAsked;
            lock.unlock();
            sender->sendDue(stop);
            lock.lock();
            passesDone = asked;
            passChanged.notify_all();
            // The stop_token overload of condition_variable_any also returns when stop is
            // requested, which lets the join in makeEngine and TearDown finish.
            passChanged.wait(lock, stop, [&] { return passesAsked != asked; });
        }
    });
}

// passesDone reaches the bumped number only after a pass that began after this request. Example: a
// pass that snapshotted 4 is running when asked becomes 5; it sets passesDone to 4, the wait goes
// on, and the next pass sets it to 5.
void AlarmFixture::sendDue() {
    std::unique_lock lock(passMutex);
    const uint64_t asked = ++passesAsked;
    passChanged.notify_all();
    // A stalled mail server holds a pass for up to the mail's exchange bound.
    if (!passChanged.wait_for(lock, std::chrono::minutes(3), [&] { return passesDone >= asked; }))
        ADD_FAILURE() << "the sender thread made no pass";
}

void AlarmFixture::publishConfig() {
    std::lock_guard lock(publishedMutex);
    published = std::make_shared<const Config>(config);
}

void AlarmFixture::TearDown() {
    senderThread = std::jthread();
    engine.reset();
    store.reset();
    setLogSink(nullptr);
    watchLog(nullptr);
    setClockSource(systemClock());
}

void AlarmFixture::setTime(double seconds) {
    // For example 59.9 becomes 59,900,000,000 ns; the wall part is cast down to the system clock's
    // resolution.
    auto offset = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    std::lock_guard lock(clockMutex);
    fakeNow = Instant{base.wall + std::chrono::duration_cast<WallTime::duration>(offset), base.mono + offset};
}

std::vector<std::string> AlarmFixture::takeLog() {
    std::lock_guard lock(logMutex);
    // Returns the lines collected so far and empties the buffer, so each call sees only lines
    // logged since the previous one.
    return std::exchange(testLines, {});
}

std::vector<std::string> AlarmFixture::takeMailLog() {
    std::lock_guard lock(logMutex);
    return std::exchange(mailLines, {});
}

void AlarmFixture::watchLog(std::function<void(const std::string&)> watcher) {
    std::lock_guard lock(logMutex);
    logWatcher = std::move(watcher);
}

std::vector<AlarmRow> AlarmFixture::rows() {
    // Commits first so queued writes are visible to the separate connection opened below.
    store->readings().commit();
    std::vector<AlarmRow> out;
    sqlite3* c = nullptr;
    EXPECT_EQ(sqlite3_open(dir.file("data.db").c_str(), &c), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(c,
                                 "SELECT sensor_key, alarm_type, threshold, current_value, start_time, end_time, "
                                 "duration, mail_sent FROM alarm_log ORDER BY id",
                                 -1, &st, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(c);
    // Maps SQL NULL to an empty string; end_time is tested for NULL separately so an open row
    // stays nullopt rather than "".
    auto text = [&](int col) {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
        return std::string(p ? p : "");
    };
    while (sqlite3_step(st) == SQLITE_ROW) {
        out.push_back(AlarmRow{text(0), text(1), sqlite3_column_double(st, 2), sqlite3_column_double(st, 3), text(4),
                               sqlite3_column_type(st, 5) == SQLITE_NULL ? std::nullopt : std::optional(text(5)),
                               sqlite3_column_int64(st, 6), sqlite3_column_int64(st, 7)});
    }
    // The statement is finalized before its connection is closed.
    sqlite3_finalize(st);
    sqlite3_close(c);
    return out;
}
