// Daily backups: the schedule and the names on a clock the tests move, with a real
// store and real files; a copy of a database that collection keeps writing to; the
// check of a copy; and a stop in the middle of one.
#include "store/backup.h"
#include "support/fake_clock.h"
#include "support/harness.h"
#include "support/log_capture.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Central European time with its daylight-saving rules.
const char* const cet = "CET-1CEST,M3.5.0,M10.5.0/3";

// The table pins down the rules of nextBackupDue. With no backup made today and the set time
// reached, it is due at once. With today's made, it is due at tomorrow's set time, or at today's
// if now is still before it. A failure today delays the next try to one hour after it, and it may
// run past midnight. A failure from yesterday, or one later than now, has no effect. A set time
// that the spring change skips moves an hour later, so 02:30 becomes 03:30.
TEST(BackupSchedule, NextBackupDue) {
    // The zone is set before any case is built, because localTime and nextBackupDue both read
    // local time and every expected value depends on it.
    Zone zone(cet);
    // Shorthand for a local wall time, with the seconds at zero unless given.
    const auto at = [](int y, int mo, int d, int h, int mi, int s = 0) { return localTime(y, mo, d, h, mi, s); };
    struct Case {
        std::string name;
        WallTime now;
        DailyTime time;
        // Whether today's backup already exists, and, in the next field, the time of the last
        // failed attempt, if there is one.
        bool doneToday;
        std::optional<WallTime> failedAt;
        WallTime want;
    } cases[] = {
        {"before the set time", at(2026, 12, 16, 2, 0), {3, 0}, false, {}, at(2026, 12, 16, 3, 0)},
        {"at the set time", at(2026, 12, 16, 3, 0), {3, 0}, false, {}, at(2026, 12, 16, 3, 0)},
        {"started after the set time without today's backup: at once", at(2026, 12, 16, 10, 0), {3, 0}, false, {},
         at(2026, 12, 16, 10, 0)},
        {"today's made: tomorrow's", at(2026, 12, 16, 10, 0), {3, 0}, true, {}, at(2026, 12, 17, 3, 0)},
        {"today's made before the set time: again at it", at(2026, 12, 16, 2, 0), {3, 0}, true, {},
         at(2026, 12, 16, 3, 0)},
        {"the year's last day", at(2026, 12, 31, 23, 0), {3, 0}, true, {}, at(2027, 1, 1, 3, 0)},
        {"one minute before midnight", at(2026, 12, 16, 23, 59, 30), {23, 59}, false, {},
         at(2026, 12, 16, 23, 59, 30)},
        {"a failure: an hour later", at(2026, 12, 16, 3, 0, 5), {3, 0}, false, at(2026, 12, 16, 3, 0, 5),
         at(2026, 12, 16, 4, 0, 5)},
        {"a failure late in the day: past midnight", at(2026, 12, 16, 23, 30), {3, 0}, false,
         at(2026, 12, 16, 23, 30), at(2026, 12, 17, 0, 30)},
        {"yesterday's failure: the set time", at(2026, 12, 17, 0, 30), {3, 0}, false, at(2026, 12, 16, 23, 30),
         at(2026, 12, 17, 3, 0)},
        {"a failure after now, the clock set back: no delay", at(2026, 12, 16, 10, 0), {3, 0}, false,
         at(2026, 12, 16, 12, 0), at(2026, 12, 16, 10, 0)},
        {"a set time that summer time skips: an hour later", at(2026, 3, 29, 1, 0), {2, 30}, false, {},
         at(2026, 3, 29, 3, 30)},
        {"the day after the change to summer time", at(2026, 3, 29, 12, 0), {2, 30}, true, {},
         at(2026, 3, 30, 2, 30)},
    };
    for (const Case& c : cases) {
        const WallTime got = nextBackupDue(c.now, c.time, c.doneToday, c.failedAt);
        // Compared as text first, so that a failing case prints readable times. The values are
        // then compared directly as well.
        EXPECT_EQ(timestampText(got), timestampText(c.want)) << c.name;
        EXPECT_EQ(got, c.want) << c.name;
    }
}

// parseDailyTime takes only two-digit HH:MM with hours 00–23 and minutes 00–59. Single-digit
// hours, seconds, a missing colon, spaces, letters, signs and empty text are all refused.
TEST(BackupSchedule, TimesOfDayNamesAndWhatIsKept) {
    const std::pair<std::string, std::optional<std::pair<int, int>>> times[] = {
        {"03:00", std::pair{3, 0}}, {"00:00", std::pair{0, 0}}, {"23:59", std::pair{23, 59}},
        {"24:00", {}}, {"12:60", {}}, {"3:00", {}}, {"03:00:00", {}}, {"0300", {}}, {" 3:00", {}},
        {"ab:cd", {}}, {"", {}}, {"-1:00", {}},
    };
    for (const auto& [text, want] : times) {
        auto got = parseDailyTime(text);
        // A refused text gives nullopt, and an accepted one gives its hour and minute, so both
        // compare against the table's optional pair.
        EXPECT_EQ(got ? std::optional(std::pair(got->hour, got->minute)) : std::nullopt, want) << text;
    }

    Zone zone(cet);
    // The name comes from the local date, so 23:59:59 on the 16th still names the 16th.
    EXPECT_EQ(backupFileName(localTime(2026, 12, 16, 23, 59, 59)), "data-2026-12-16.db");
    EXPECT_EQ(backupFileName(localTime(2027, 1, 1, 0, 0, 0)), "data-2027-01-01.db");
    const std::pair<std::string, bool> names[] = {
        {"data-2026-12-16.db", true},      {"data-2026-12-16.db.tmp", false}, {"data-2026-1-16.db", false},
        {"Data-2026-12-16.db", false},     {"data-2026-12-16.DB", false},     {"data-2026_12_16.db", false},
        {"data-20261216.db", false},       {"xdata-2026-12-16.db", false},    {"data-2026-12-1a.db", false},
        {"data-2026-12-16.db-wal", false}, {"data.db", false},                {"", false},
    };
    // Only the exact form data-YYYY-MM-DD.db counts. Temporary files, -wal files, case variants,
    // other separators and unpadded dates do not, so cleanup never treats them as backups.
    for (const auto& [name, want] : names) EXPECT_EQ(isBackupFileName(name), want) << name;

    const std::vector<std::string> five{"data-2026-12-14.db", "data-2025-12-31.db", "data-2026-12-16.db",
                                        "data-2026-01-01.db", "data-2026-12-15.db"};
    // Sorted by name, the five are 2025-12-31, 2026-01-01, 2026-12-14, 2026-12-15 and 2026-12-16.
    // Keeping the newest three leaves the two oldest to delete, in ascending order, whatever the
    // input order.
    EXPECT_EQ(backupsBeyond(five, 3), (std::vector<std::string>{"data-2025-12-31.db", "data-2026-01-01.db"}));
    // When keep is at least the count, or the list is empty, nothing is beyond it.
    EXPECT_EQ(backupsBeyond(five, 5), std::vector<std::string>{});
    EXPECT_EQ(backupsBeyond(five, 14), std::vector<std::string>{});
    EXPECT_EQ(backupsBeyond({}, 3), std::vector<std::string>{});
}

// Empty or zero values fall back to 03:00, the given default directory and 14 kept. Keys are
// case-sensitive, so BACKUP_KEEP is ignored. Trailing slashes are stripped, but the root "/" stays
// as it is.
TEST(BackupSchedule, SettingsAndTheirDefaults) {
    struct Case {
        std::string keys;
        std::string dir;
        int hour, minute;
        size_t keep;
    } cases[] = {
        {"", "./backup", 3, 0, 14},
        {R"(,"backup_time":"","backup_dir":"","backup_keep":0)", "./backup", 3, 0, 14},
        {R"(,"backup_time":"22:15","backup_dir":"/mnt/usb/sensor","backup_keep":30)", "/mnt/usb/sensor", 22, 15, 30},
        {R"(,"BACKUP_KEEP":-3)", "./backup", 3, 0, 14},
        {R"(,"backup_dir":"/mnt/usb/sensor/backup//")", "/mnt/usb/sensor/backup", 3, 0, 14},
        {R"(,"backup_dir":"/")", "/", 3, 0, 14},
    };
    for (const Case& c : cases) {
        // Each case is a config holding only read_interval_sec plus that case's backup keys.
        auto config = decodeConfig(R"({"read_interval_sec":10)" + c.keys + "}");
        ASSERT_TRUE(config) << config.error().message;
        auto s = backupSettings(config.value(), "./backup");
        ASSERT_TRUE(s) << c.keys;
        EXPECT_EQ(s->dir, c.dir) << c.keys;
        EXPECT_EQ(std::pair(s->at.hour, s->at.minute), std::pair(c.hour, c.minute)) << c.keys;
        EXPECT_EQ(s->keep, c.keep) << c.keys;
    }
    // A badly formed time still decodes as config. It is backupSettings that refuses it, with the
    // message checked below.
    auto wrong = decodeConfig(R"({"backup_time":"3am"})");
    ASSERT_TRUE(wrong);
    auto refused = backupSettings(wrong.value(), "./backup");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "配置文件中 backup_time 必须为 00:00 至 23:59 之间的时间，格式 HH:MM");
}

// A store in its own directory on a clock that the test moves, with readings in it.
// The test sets the time zone first.
struct BackupSite {
    // The fake clock is installed before the store opens, so the store reads test time from the
    // start. The 50 readings are appended but not committed: they stay queued.
    explicit BackupSite(WallTime start) {
        // The wall time starts at the given instant, and the monotonic part starts at zero.
        clock.now = Instant{start, MonoTime{}};
        setClockSource(clock.source());
        auto opened = Store::open(StoreOptions{.path = dir.file("data.db")});
        // A constructor cannot use ASSERT, so a failed open throws, and that fails the test.
        if (!opened) throw std::runtime_error(opened.error().message);
        store = std::move(opened.value());
        for (int i = 0; i < 50; ++i)
            store->readings().append({"gw", "127.0.0.1:1", timestampText(start - minutes(i)), 20.5 + i, 40.5});
    }
    // The store is closed while the fake clock is still the source. Then the system clock is
    // restored so that later tests read real time.
    ~BackupSite() {
        store->close();
        setClockSource(systemClock());
    }
    // Moves only the wall time, under the clock's lock, as a clock set by hand would, and leaves
    // the monotonic part where it was.
    void setTime(WallTime t) {
        std::lock_guard lock(clock.mutex);
        clock.now.wall = t;
    }
    // Read through nowInstant, the same source the code under test uses.
    WallTime now() { return nowInstant().wall; }
    // The names in the backup directory, sorted.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        // directory_iterator gives no order, hence the sort below.
        for (const auto& e : fs::directory_iterator(dir.file("backup"))) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Members are destroyed in reverse order, so the store is released before dir and clock.
    FakeClock clock;
    TempDir dir;
    std::unique_ptr<Store> store;
};

// Returns only the permission bits, and fails the test if stat fails.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// Five real backups are present (10th–14th) with keep set to 3. After today's is made, the regular
// files are 10, 11, 12, 13, 14 and 16, so 10–12 are deleted. The directory named
// data-2026-11-30.db and the link named data-2026-11-29.db are older and match the pattern, yet
// they stay, so only regular files are counted.
TEST(Backups, MadeAtOnceAfterALateStartThenEachDayAtTheSetTimeKeepingTheNewest) {
    Zone zone(cet);
    BackupSite site(localTime(2026, 12, 16, 10, 0, 0));
    const std::string backups = site.dir.file("backup");
    fs::create_directory(backups);
    // Backups of earlier days, and files that only look like them.
    for (const char* name : {"data-2026-12-10.db", "data-2026-12-11.db", "data-2026-12-12.db", "data-2026-12-13.db",
                             "data-2026-12-14.db", "data-2026-12-01.db.bak", "data-2026-1-01.db", "notes.txt"})
        site.dir.write(std::string("backup/") + name, "older");
    fs::create_directory(site.dir.file("backup/data-2026-11-30.db"));
    fs::create_symlink("notes.txt", site.dir.file("backup/data-2026-11-29.db"));
    // What a backup broken off by a power cut left.
    site.dir.write("backup/data-2026-12-15.db.tmp", "half");
    site.dir.write("backup/data-2026-12-15.db.tmp-journal", "half");
    LogCapture log;
    Backups b(*site.store, BackupSettings{backups, {3, 0}, 3});
    // At construction the outcome already reports the newest existing backup, and lastOk is set
    // from it.
    EXPECT_EQ(b.outcome().file, backups + "/data-2026-12-14.db") << "the newest found at start";
    EXPECT_TRUE(b.outcome().lastOk);

    // 10:00, after the set time and no backup of today: at once.
    EXPECT_EQ(b.runDue(), localTime(2026, 12, 17, 3, 0, 0));
    const std::string today = backups + "/data-2026-12-16.db";
    EXPECT_EQ(site.files(), (std::vector<std::string>{"data-2026-1-01.db", "data-2026-11-29.db",
                                                      "data-2026-11-30.db", "data-2026-12-01.db.bak",
                                                      "data-2026-12-13.db", "data-2026-12-14.db",
                                                      "data-2026-12-16.db", "notes.txt"}));
    // 50 queued readings with temperatures 20.5 + i for i = 0..49 give 50 × 20.5 + 1225 = 2250, so
    // the copy includes the uncommitted queue.
    EXPECT_EQ(queryColumn(today, "SELECT count(*) || ' ' || sum(temperature) FROM sensor_data"),
              std::vector<std::string>{"50 2250.0"})
        << "the readings queued at the backup are in it";
    EXPECT_EQ(queryColumn(today, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    // The copy is in rollback-journal mode, so it is a single file that needs no -wal companion.
    EXPECT_EQ(queryColumn(today, "PRAGMA journal_mode"), std::vector<std::string>{"delete"});
    // The backup file is readable and writable by the owner only.
    EXPECT_EQ(modeOf(today), 0600u);
    const BackupOutcome made = b.outcome();
    EXPECT_EQ(made.file, today);
    EXPECT_EQ(made.lastOk, site.now());
    EXPECT_FALSE(made.lastError);
    EXPECT_EQ(made.failures, 0u);
    EXPECT_FALSE(made.overdue);
    const std::vector<std::string> lines = log.lines();
    const std::vector<std::string> want{
        "已删除中断的备份留下的临时文件: " + backups + "/data-2026-12-15.db.tmp",
        "已删除中断的备份留下的临时文件: " + backups + "/data-2026-12-15.db.tmp-journal",
        "数据库备份完成: " + today,
        "已删除旧的数据库备份: " + backups + "/data-2026-12-10.db",
        "已删除旧的数据库备份: " + backups + "/data-2026-12-11.db",
        "已删除旧的数据库备份: " + backups + "/data-2026-12-12.db",
    };
    ASSERT_EQ(lines.size(), want.size()) << log.text();
    // The leftovers are listed in the directory's order.
    EXPECT_EQ(std::set(lines.begin(), lines.begin() + 2), std::set(want.begin(), want.begin() + 2)) << log.text();
    // The completion line ends with a parenthesised duration whose value varies, so only its start
    // and end are checked.
    EXPECT_TRUE(lines[2].starts_with(want[2] + "（") && lines[2].ends_with(" 秒）")) << lines[2];
    EXPECT_EQ(std::vector(lines.begin() + 3, lines.end()), std::vector(want.begin() + 3, want.end()));

    // Asked again the same day: nothing more.
    log.clear();
    // Two hours later on the same day, runDue does nothing, logs nothing and returns the same due
    // time.
    site.clock.advance(hours(2));
    EXPECT_EQ(b.runDue(), localTime(2026, 12, 17, 3, 0, 0));
    EXPECT_EQ(log.lines(), std::vector<std::string>{});

    // The next day: nothing before the set time, the backup at it, and the oldest goes.
    site.setTime(localTime(2026, 12, 17, 2, 59, 59));
    EXPECT_EQ(b.runDue(), localTime(2026, 12, 17, 3, 0, 0));
    EXPECT_FALSE(fileExists(backups + "/data-2026-12-17.db"));
    site.clock.advance(seconds(1));
    site.store->readings().append({"gw", "127.0.0.1:1", timestampText(site.now()), 99, 40.5});
    EXPECT_EQ(b.runDue(), localTime(2026, 12, 18, 3, 0, 0));
    EXPECT_EQ(queryColumn(backups + "/data-2026-12-17.db", "SELECT count(*) FROM sensor_data"),
              std::vector<std::string>{"51"});
    // With 17 added and keep 3, 13 is now the oldest real backup and is removed.
    EXPECT_EQ(site.files(), (std::vector<std::string>{"data-2026-1-01.db", "data-2026-11-29.db",
                                                      "data-2026-11-30.db", "data-2026-12-01.db.bak",
                                                      "data-2026-12-14.db", "data-2026-12-16.db",
                                                      "data-2026-12-17.db", "notes.txt"}));
    // Deleting or keeping a link never writes through to its target.
    EXPECT_EQ(readFile(site.dir.file("backup/notes.txt")), "older") << "a link's target is not touched";
}

// Started at 02:00 with only yesterday's backup present, it is due at 03:00 today. Started at
// 10:00 with today's present, it is due tomorrow. In neither case are files changed or lines
// logged.
TEST(Backups, BeforeTheSetTimeOrWithTodaysMadeNothingIsDone) {
    Zone zone(cet);
    struct Case {
        std::string name;
        WallTime start;
        std::vector<std::string> present;
        WallTime due;
    } cases[] = {
        {"started before the set time", localTime(2026, 12, 16, 2, 0, 0), {"data-2026-12-15.db"},
         localTime(2026, 12, 16, 3, 0, 0)},
        {"started after it with today's made", localTime(2026, 12, 16, 10, 0, 0), {"data-2026-12-16.db"},
         localTime(2026, 12, 17, 3, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BackupSite site(c.start);
        fs::create_directory(site.dir.file("backup"));
        for (const std::string& name : c.present) site.dir.write("backup/" + name, "older");
        LogCapture log;
        Backups b(*site.store, BackupSettings{site.dir.file("backup"), {3, 0}, 14});
        EXPECT_EQ(b.runDue(), c.due);
        EXPECT_EQ(site.files(), c.present);
        EXPECT_EQ(log.text(), "");
    }
}

// The parent directory is missing, so creating the backup directory fails, and runDue returns one
// hour after the failure.
TEST(Backups, AFailureIsLoggedRecordedAndTriedAgainAnHourLater) {
    Zone zone(cet);
    BackupSite site(localTime(2026, 12, 16, 3, 0, 0));
    // A disk that is not mounted: its mount point's directory is missing.
    const std::string disk = site.dir.file("usb");
    const std::string backups = disk + "/backup";
    LogCapture log;
    Backups b(*site.store, BackupSettings{backups, {3, 0}, 14});
    const WallTime failedAt = site.now();
    EXPECT_EQ(b.runDue(), failedAt + hours(1));
    const std::string error = "无法创建备份目录 " + backups + ": No such file or directory";
    EXPECT_EQ(log.lines(), std::vector<std::string>{"数据库备份失败: " + error});
    BackupOutcome o = b.outcome();
    EXPECT_EQ(o.lastError, error);
    EXPECT_EQ(o.failedAt, failedAt);
    EXPECT_EQ(o.failures, 1u);
    EXPECT_FALSE(o.lastOk);
    EXPECT_EQ(o.file, "");
    EXPECT_FALSE(o.overdue);
    // Only the backup directory itself is created, never its parents.
    EXPECT_FALSE(fileExists(disk)) << "no parent directory is made";

    // Within the hour nothing is tried; then the disk is there and the backup is made.
    site.clock.advance(minutes(59));
    // Within the hour nothing is tried, and the failure count stays at 1.
    EXPECT_EQ(b.runDue(), failedAt + hours(1));
    EXPECT_EQ(b.outcome().failures, 1u);
    fs::create_directory(disk);
    site.clock.advance(minutes(1));
    // At exactly an hour after the failure, the retry succeeds and clears lastError and failedAt,
    // and the next due time is tomorrow's 03:00.
    EXPECT_EQ(b.runDue(), localTime(2026, 12, 17, 3, 0, 0));
    o = b.outcome();
    EXPECT_FALSE(o.lastError);
    EXPECT_FALSE(o.failedAt);
    EXPECT_EQ(o.failures, 1u) << "counted since start";
    EXPECT_EQ(o.lastOk, site.now());
    EXPECT_EQ(o.file, backups + "/data-2026-12-16.db");
    // The backup directory it creates is owner-only.
    EXPECT_EQ(modeOf(backups), 0700u);

    // Overdue once a day and two hours pass without one.
    site.clock.advance(hours(26));
    EXPECT_FALSE(b.outcome().overdue);
    site.clock.advance(seconds(1));
    EXPECT_TRUE(b.outcome().overdue);
}

// With no backup ever made, the 26 hours count from the start: 01:00 on the 16th gives 03:00 on
// the 17th as the last moment that is not overdue.
TEST(Backups, NoneYetIsOverdueOnlyADayAndTwoHoursAfterTheStart) {
    Zone zone(cet);
    BackupSite site(localTime(2026, 12, 16, 1, 0, 0));
    Backups b(*site.store, BackupSettings{site.dir.file("backup"), {3, 0}, 14});
    site.clock.advance(hours(26));
    EXPECT_FALSE(b.outcome().overdue);
    site.clock.advance(seconds(1));
    EXPECT_TRUE(b.outcome().overdue);
    EXPECT_FALSE(b.outcome().lastOk);
}

// A stop already requested makes runDue break off. It leaves no file, counts no failure, logs one
// line and returns now, since the backup is still due.
TEST(Backups, AStopBreaksOffTheBackupAndLeavesNoFile) {
    Zone zone(cet);
    BackupSite site(localTime(2026, 12, 16, 10, 0, 0));
    LogCapture log;
    Backups b(*site.store, BackupSettings{site.dir.file("backup"), {3, 0}, 14});
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(b.runDue(stop.get_token()), site.now()) << "still due";
    EXPECT_EQ(log.lines(), std::vector<std::string>{"数据库备份因程序停止而中断，下次启动后补做"});
    EXPECT_EQ(site.files(), std::vector<std::string>{});
    const BackupOutcome o = b.outcome();
    EXPECT_EQ(o.failures, 0u);
    EXPECT_FALSE(o.lastError);
    EXPECT_FALSE(o.lastOk);

    // Status is truthy when it holds an error, and it dereferences to that error and its message.
    Status broken = site.store->backupInto(site.dir.file("copy.db"), stop.get_token());
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->message, "复制数据库失败: broken off: the program is stopping");
}

// Collection goes on while the backup copies: a reading is appended and committed
// at once, again and again, between the copy's steps of one page, up to a number
// of readings far beyond what the copy takes. The copy ends while collection still
// commits (one that read each step from the newest commit would start over at each
// commit, and end only once the commits stop), and it is one state of the
// database: every reading committed before the backup began, then an unbroken run
// of the later ones, and the hourly sums of exactly those rows.
TEST(Backups, ACopyOfADatabaseBeingWrittenIsOneConsistentState) {
    TempDir dir;
    // Copying one page per step lets the poller's commits land between the steps of the copy.
    auto opened = Store::open(StoreOptions{.path = dir.file("data.db"), .backupStepPages = 1});
    ASSERT_TRUE(opened) << opened.error().message;
    Store& store = *opened.value();
    // Some MB of older readings: the copy takes a thousand steps and more.
    runSql(dir.file("data.db"), R"(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)
INSERT INTO sensor_data (sensor_key, timestamp, temperature, humidity)
SELECT '127.0.0.1:' || (i % 20), datetime('now', 'localtime', '-' || (i * 10) || ' seconds'), i * 0.01, 50 FROM n;)");

    // The cap ends the poller. If the copy restarted after each commit, it could only finish once
    // that cap stopped the commits.
    const long readingsAtMost = 50000;
    std::atomic<long> appended{0};
    std::jthread poller([&](std::stop_token stop) {
        while (!stop.stop_requested() && appended < readingsAtMost) {
            // Each reading's temperature is its index, so the copied live rows should be 0..n-1
            // with no gaps.
            store.readings().append({"gw", "live:1", timestampText(nowInstant().wall), static_cast<double>(appended.load()), 1});
            store.readings().commit();
            ++appended;
        }
    });
    // Waits until more than 100 readings are committed, so the backup starts in the middle of
    // collection.
    ASSERT_TRUE(waitUntil([&] { return appended > 100; }));
    const long before = appended;
    const std::string copy = dir.file("copy.db");
    ASSERT_FALSE(store.backupInto(copy, {}));
    const long after = appended;
    // Replacing the jthread requests its stop and joins it before the store is closed.
    poller = std::jthread();
    store.close();
    EXPECT_LT(after, readingsAtMost) << "the copy ended only once the commits stopped";

    EXPECT_EQ(queryColumn(copy, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    const auto live = queryColumn(copy, "SELECT count(*) || ' ' || min(temperature) || ' ' || max(temperature) "
                                        "FROM sensor_data WHERE sensor_key = 'live:1'");
    long count = 0;
    double first = -1, last = -1;
    // A single row of text gives the count, the lowest temperature and the highest, parsed here.
    ASSERT_EQ(std::sscanf(live.at(0).c_str(), "%ld %lf %lf", &count, &first, &last), 3) << live.at(0);
    EXPECT_EQ(first, 0);
    // The values are distinct, so a minimum of 0 and a maximum of count − 1 mean an unbroken run.
    EXPECT_EQ(last, count - 1) << "no reading missing in the middle";
    EXPECT_GE(count, before);
    // The counter is incremented only after a commit, so one reading committed but not yet counted
    // may be in the copy.
    EXPECT_LE(count, after + 1) << "at most the reading appended, not yet counted, as the copy ended";
    // The hourly sums must cover exactly the copied rows, including the 50000 inserted by SQL.
    EXPECT_EQ(
        queryColumn(copy, "SELECT (SELECT sum(readings) FROM sensor_hourly) = (SELECT count(*) FROM sensor_data)"),
        std::vector<std::string>{"1"});
    EXPECT_EQ(queryColumn(copy, "SELECT count(*) FROM sensor_data WHERE sensor_key != 'live:1'"),
              std::vector<std::string>{"50000"});
    // The copy leaves no companion -wal or -journal file behind.
    EXPECT_FALSE(fileExists(copy + "-wal"));
    EXPECT_FALSE(fileExists(copy + "-journal"));
}

TEST(Backups, TheCheckRefusesAFileThatIsNotSound) {
    TempDir dir;
    {
        auto opened = Store::open(StoreOptions{.path = dir.file("data.db")});
        ASSERT_TRUE(opened);
        runSql(dir.file("data.db"), R"(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)
INSERT INTO sensor_data (sensor_key, timestamp, temperature, humidity)
SELECT '127.0.0.1:1', datetime('now', 'localtime', '-' || i || ' minutes'), i * 0.1, 50 FROM n;)");
        ASSERT_FALSE(opened.value()->backupInto(dir.file("sound.db"), {}));
    }
    // A page in the middle of the file overwritten, as a failing card might.
    fs::copy_file(dir.file("sound.db"), dir.file("damaged.db"));
    {
        const auto size = fs::file_size(dir.file("damaged.db"));
        std::fstream f(dir.file("damaged.db"), std::ios::in | std::ios::out | std::ios::binary);
        // Rounds half the size down to a multiple of 4096. A 1,000,000-byte file gives 500,000 /
        // 4096 = 122 and 122 × 4096 = 499,712, and 4096 bytes of one repeated value are written
        // there.
        f.seekp(static_cast<std::streamoff>(size / 2 / 4096 * 4096));
        f << std::string(4096, '\x5a');
    }
    dir.write("text.db", "not a database at all, but long enough to be read as a header of one ....");
    struct Case {
        std::string file;
        bool sound;
    } cases[] = {{"sound.db", true}, {"damaged.db", false}, {"text.db", false}, {"missing.db", false}};
    for (const Case& c : cases) {
        // The check takes a path. It returns no error only for a sound file and errors for
        // damaged, non-database and missing files alike.
        Status err = Connection::checkIntegrity(dir.file(c.file));
        EXPECT_EQ(!err, c.sound) << c.file << ": " << (err ? err->message : "ok");
    }
    // Checking a missing path must not create it.
    EXPECT_FALSE(fileExists(dir.file("missing.db"))) << "the check makes no file";
}

}  // namespace
