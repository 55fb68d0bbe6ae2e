// Daily backups of the database: at a set local time, a checked copy of data.db in
// the backup directory, one file per day (data-2026-12-16.db), and the oldest
// copies beyond a count removed. A day whose set time passed while the program was
// not running gets its copy at the next start. The last outcome is kept for the
// dashboard and /metrics.
//
// Threads: run() is the backup thread and the only caller of runDue(); outcome()
// may be called from any thread.
#pragma once

#include "core/clock.h"
#include "core/config.h"
#include "core/error.h"
#include "store/store.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace sensor {

// A local time of day.
struct DailyTime {
    int hour = 3;
    int minute = 0;
};

// "HH:MM" from 00:00 to 23:59; nothing for any other text.
std::optional<DailyTime> parseDailyTime(std::string_view text);

struct BackupSettings {
    std::string dir = "./backup";
    DailyTime at;
    size_t keep = 14;
};

// The backup settings of a configuration: dir for an absent or empty backup_dir,
// 03:00 for an absent or empty backup_time, 14 for an absent or not positive
// backup_keep. The error, the whole fatal start-up line, names a backup_time that
// is no time of day.
Result<BackupSettings> backupSettings(const Config& config, const std::string& dir);

// A failed backup is tried again this long after the failure.
inline constexpr std::chrono::hours backupRetryDelay{1};
// A day and two hours without a backup (since the last one, or since the start)
// make the dashboard's note.
inline constexpr std::chrono::hours backupOverdueAfter{26};

// "data-2026-12-16.db": the backup file of t's local date.
std::string backupFileName(WallTime t);
// Whether name has the form of a backup file's name, "data-YYYY-MM-DD.db".
bool isBackupFileName(std::string_view name);

// When the next backup is due, seen at now: today's set time while it is still to
// come; once it has passed, at once when today has no backup yet, else at
// tomorrow's set time; and not before backupRetryDelay after a failure at failedAt.
WallTime nextBackupDue(WallTime now, DailyTime at, bool doneToday, std::optional<WallTime> failedAt);

// Of these backup file names, those beyond the newest keep, oldest first.
std::vector<std::string> backupsBeyond(std::vector<std::string> names, size_t keep);

// What the dashboard and /metrics tell of the backups.
struct BackupOutcome {
    // The newest backup: made by this run, or found at start (the time of its file).
    std::optional<WallTime> lastOk;
    std::string file;  // its path; empty without one
    // The error of the last attempt, and when it failed; nothing when it succeeded.
    std::optional<std::string> lastError;
    std::optional<WallTime> failedAt;
    uint64_t failures = 0;  // since start
    // No backup for backupOverdueAfter, counted from lastOk or the start, the later.
    bool overdue = false;
};

class Backups {
public:
    // Reads which backup is the newest in the directory.
    Backups(Store& store, BackupSettings settings);
    Backups(const Backups&) = delete;
    Backups& operator=(const Backups&) = delete;

    // The backup thread: each backup when it is due, until stop is requested, which
    // also breaks off a backup under way.
    void run(std::stop_token stop);
    // Makes the backup that is due now, if one is: written under a temporary name,
    // checked, renamed, then the oldest files beyond the count removed; logs and
    // records the outcome. When the next one is due.
    WallTime runDue(std::stop_token stop = {});
    BackupOutcome outcome() const;

private:
    // Today's backup; the error of the step that failed.
    Status write(const std::string& file, std::stop_token stop);
    void removeBeyondKeep();

    Store& store_;
    const BackupSettings settings_;
    const WallTime since_;
    std::string doneDay_;  // the date of the newest backup; the backup thread's alone
    mutable std::mutex mutex_;
    BackupOutcome outcome_;  // guarded by mutex_
};

}  // namespace sensor
