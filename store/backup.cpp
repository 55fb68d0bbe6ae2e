#include "store/backup.h"

#include "core/format.h"
#include "core/log.h"
#include "store/directory.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace sensor {

namespace {

// The longest sleep of the backup thread: a wall clock set meanwhile (by NTP at the
// boot of a board without a clock of its own) moves the next backup with it.
constexpr std::chrono::minutes longestSleep{5};

bool digitsAt(std::string_view text, size_t at, size_t count) {
    for (size_t i = at; i < at + count; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// The "YYYY-MM-DD" of a backup file's name.
std::string dateOf(std::string_view name) { return std::string(name.substr(5, 10)); }

// What a backup broken off by a crash or a power cut leaves: its temporary file and
// that file's rollback journal.
bool isLeftover(std::string_view name) {
    for (std::string_view end : {".tmp", ".tmp-journal"})
        if (name.ends_with(end) && isBackupFileName(name.substr(0, name.size() - end.size()))) return true;
    return false;
}

// The names of the regular files of dir whose name is wanted; links and directories
// are nobody's backups.
std::vector<std::string> filesIn(const std::string& dir, bool (*wanted)(std::string_view)) {
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::error_code typeError;
        if (wanted(name) && it->symlink_status(typeError).type() == fs::file_type::regular)
            names.push_back(std::move(name));
    }
    return names;
}

std::optional<struct stat> statOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

}  // namespace

std::optional<DailyTime> parseDailyTime(std::string_view text) {
    if (text.size() != 5 || text[2] != ':' || !digitsAt(text, 0, 2) || !digitsAt(text, 3, 2)) return std::nullopt;
    DailyTime t{(text[0] - '0') * 10 + (text[1] - '0'), (text[3] - '0') * 10 + (text[4] - '0')};
    if (t.hour > 23 || t.minute > 59) return std::nullopt;
    return t;
}

Result<BackupSettings> backupSettings(const Config& c, const std::string& dir) {
    BackupSettings s;
    s.dir = c.BackupDir && !c.BackupDir->empty() ? *c.BackupDir : dir;
    // The files are named dir + "/" + name, in the log too.
    while (s.dir.size() > 1 && s.dir.back() == '/') s.dir.pop_back();
    if (c.BackupTime && !c.BackupTime->empty()) {
        auto at = parseDailyTime(*c.BackupTime);
        if (!at) return Error{"配置文件中 backup_time 必须为 00:00 至 23:59 之间的时间，格式 HH:MM"};
        s.at = *at;
    }
    if (c.BackupKeep && *c.BackupKeep > 0) s.keep = static_cast<size_t>(*c.BackupKeep);
    return s;
}

std::string backupFileName(WallTime t) { return "data-" + timestampText(t).substr(0, 10) + ".db"; }

bool isBackupFileName(std::string_view name) {
    return name.size() == 18 && name.starts_with("data-") && name.ends_with(".db") && digitsAt(name, 5, 4) &&
           name[9] == '-' && digitsAt(name, 10, 2) && name[12] == '-' && digitsAt(name, 13, 2);
}

WallTime nextBackupDue(WallTime now, DailyTime at, bool doneToday, std::optional<WallTime> failedAt) {
    const WallTime today = localDayAt(now, 0, at.hour, at.minute);
    WallTime due = now < today ? today : doneToday ? localDayAt(now, 1, at.hour, at.minute) : now;
    // A failure later than now happened before the wall clock was set back: it
    // holds nothing up.
    if (failedAt && *failedAt <= now) due = std::max(due, *failedAt + backupRetryDelay);
    return due;
}

std::vector<std::string> backupsBeyond(std::vector<std::string> names, size_t keep) {
    // The dates in the names sort as texts.
    std::sort(names.begin(), names.end());
    names.resize(names.size() > keep ? names.size() - keep : 0);
    return names;
}

Backups::Backups(Store& store, BackupSettings settings)
    : store_(store), settings_(std::move(settings)), since_(nowInstant().wall) {
    const std::vector<std::string> names = filesIn(settings_.dir, isBackupFileName);
    if (names.empty()) return;
    const std::string& newest = *std::max_element(names.begin(), names.end());
    doneDay_ = dateOf(newest);
    outcome_.file = settings_.dir + "/" + newest;
    if (auto st = statOf(outcome_.file))
        outcome_.lastOk = WallTime(std::chrono::duration_cast<WallTime::duration>(
            std::chrono::seconds(st->st_mtim.tv_sec) + std::chrono::nanoseconds(st->st_mtim.tv_nsec)));
}

void Backups::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        const WallTime due = runDue(stop);
        const std::chrono::nanoseconds wait = due - nowInstant().wall;
        sleepFor(std::clamp<std::chrono::nanoseconds>(wait, std::chrono::seconds(1), longestSleep), stop);
    }
}

WallTime Backups::runDue(std::stop_token stop) {
    auto nextDue = [&](WallTime now) {
        std::optional<WallTime> failedAt;
        {
            std::lock_guard lock(mutex_);
            failedAt = outcome_.failedAt;
        }
        return nextBackupDue(now, settings_.at, doneDay_ == dateOf(backupFileName(now)), failedAt);
    };
    const Instant started = nowInstant();
    if (const WallTime due = nextDue(started.wall); due > started.wall) return due;

    const std::string name = backupFileName(started.wall);
    const std::string file = settings_.dir + "/" + name;
    Status err = write(file, stop);
    const WallTime ended = nowInstant().wall;
    if (err && stop.stop_requested()) {
        logLine("数据库备份因程序停止而中断，下次启动后补做");
    } else if (err) {
        logf("数据库备份失败: %v", *err);
        std::lock_guard lock(mutex_);
        outcome_.lastError = err->message;
        outcome_.failedAt = ended;
        ++outcome_.failures;
    } else {
        const auto st = statOf(file);
        const double megabytes = st ? static_cast<double>(st->st_size) / 1e6 : 0;
        logf("数据库备份完成: %s（%.1f MB，用时 %.1f 秒）", file, megabytes,
             std::chrono::duration<double>(elapsedSince(started)).count());
        doneDay_ = dateOf(name);
        {
            std::lock_guard lock(mutex_);
            outcome_.lastOk = ended;
            outcome_.file = file;
            outcome_.lastError.reset();
            outcome_.failedAt.reset();
        }
        removeBeyondKeep();
    }
    return nextDue(nowInstant().wall);
}

Status Backups::write(const std::string& file, std::stop_token stop) {
    const std::string& dir = settings_.dir;
    // The directory alone is made, not its parents: a disk that is not mounted fails
    // the backup instead of having it fill the disk underneath.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return systemError("无法创建备份目录 " + dir, errno);
    for (const std::string& name : filesIn(dir, isLeftover))
        if (::unlink((dir + "/" + name).c_str()) == 0) logf("已删除中断的备份留下的临时文件: %s/%s", dir, name);
    const std::string temporary = file + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return systemError("无法创建备份文件 " + temporary, errno);
    ::close(fd);
    Status err = store_.backupInto(temporary, stop);
    if (!err && ::rename(temporary.c_str(), file.c_str()) != 0) err = systemError("无法改名为 " + file, errno);
    if (err) {
        ::unlink(temporary.c_str());
        ::unlink((temporary + "-journal").c_str());
        return err;
    }
    // Synced, so that a power cut soon after does not undo the rename; a directory
    // that cannot be synced still holds the whole copy.
    (void)syncDirectory(dir);
    return {};
}

void Backups::removeBeyondKeep() {
    for (const std::string& name : backupsBeyond(filesIn(settings_.dir, isBackupFileName), settings_.keep)) {
        const std::string path = settings_.dir + "/" + name;
        if (::unlink(path.c_str()) == 0) logf("已删除旧的数据库备份: %s", path);
        else logf("删除旧的数据库备份失败: %v", systemError(path, errno));
    }
}

BackupOutcome Backups::outcome() const {
    const WallTime now = nowInstant().wall;
    std::lock_guard lock(mutex_);
    BackupOutcome o = outcome_;
    o.overdue = now - std::max(o.lastOk.value_or(since_), since_) > backupOverdueAfter;
    return o;
}

}  // namespace sensor
