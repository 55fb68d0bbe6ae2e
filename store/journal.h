// The reading journal: every reading is written to a file as it is taken, before
// it waits in memory for the next commit, so that a crash loses at most the reading
// being taken. The files are written, never synced: a power cut can still lose what
// the operating system had not yet written.
//
// Two files alternate: readings go to the active one; a commit makes the other one
// active and, once the readings it took are in the database, empties the file that
// is no longer active. Each record carries a sequence number, and the database keeps
// the number of the last one committed, in the same transaction as the readings, so
// that a record left in a file after its commit is never stored twice.
//
// Threads: append() from any thread, without a lock of the journal's own (each record
// is one write of an O_APPEND file); switchFiles() and emptyInactive() by the one
// committing thread at a time.
#pragma once

#include "core/error.h"

#include <atomic>
#include <optional>
#include <string_view>
#include <cstdint>
#include <string>
#include <vector>

namespace sensor {

// One reading as the journal keeps it. gateway names it in failure lines.
struct JournalRecord {
    uint64_t seq = 0;
    std::string gateway;
    std::string sensorKey;
    std::string timestamp;
    double temperature = 0;
    double humidity = 0;
};

class Journal {
public:
    // The two files are basePath + ".0" and basePath + ".1", created when missing.
    static Result<Journal> open(const std::string& basePath);
    Journal() = default;
    Journal(Journal&& o) noexcept;
    Journal& operator=(Journal&& o) noexcept;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    ~Journal();

    bool isOpen() const { return fds_[0] >= 0; }

    // Every whole record of both files, in sequence order; a record cut off by a
    // crash, or text that is no record, is skipped.
    Result<std::vector<JournalRecord>> readAll() const;

    // Writes the record to the active file.
    Status append(const JournalRecord& record) const;
    // Makes the other file the active one; the records written so far stay in the
    // file that is now inactive.
    void switchFiles();
    // Empties the inactive file: call once every record in it is committed.
    Status emptyInactive();
    // Puts on the disk what was written to both files before the call.
    Status sync();

    // One record as a line of the file.
    static std::string encode(const JournalRecord& record);
    // A line without its line break; nothing when it is no whole record.
    static std::optional<JournalRecord> decode(std::string_view line);

private:
    std::string paths_[2];
    int fds_[2] = {-1, -1};
    // The active file; read by append() on any thread, changed by switchFiles().
    std::atomic<int> active_{0};
};

}  // namespace sensor
