// The reading journal: every reading is written to a file as it is taken, before
// it waits in memory for the next commit, so that a crash loses at most the reading
// being taken, and a power cut at most what was appended since the last sync().
//
// Two files alternate: readings go to the active one; a commit makes the other one
// active and, once the readings it took are in the database, empties the file that
// is no longer active. Each record carries a sequence number, and the database keeps
// the number of the last one committed, in the same transaction as the readings, so
// that a record left in a file after its commit is never stored twice.
//
// The files are written in place: each is filled with zeros when it is created or
// grown, and synced then, so that a sync of the records writes their data pages and
// no metadata (no size, no block allocation). A file holds a header and then one
// lap of records, each followed by a zero byte that the next record overwrites and
// that tells the reader where the lap ends; emptying a file starts a new lap at its
// start, numbered in the header, and whatever an earlier lap left behind the end
// is never read. The layout, all integers little-endian:
//   header  "snsrjrnl", u32 format version (1), u32 lap
//   record  u8 0xA5, u32 n, then n bytes: u64 seq, f64 temperature, f64 humidity,
//           and sensorKey, timestamp, gateway each as u16 length + bytes;
//           then u32 CRC-32C of the lap (u32) and the record's bytes before it.
// A file of the earlier format (a JSON array per line, no header) is read at open and
// rewritten in this one with its records.
//
// Threads: append() from any thread; sync() by one thread (the writer) while others
// append; switchFiles() and emptyInactive() by the one committing thread at a time;
// open() and readAll() before any thread appends. An append holds the journal's
// lock over the placing and writing of its record (a write to the page cache; a
// growth of the file, rare, also its sync), never over database I/O or a sync().
#pragma once

#include "core/error.h"

#include <cstdint>
#include <memory>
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
    bool operator==(const JournalRecord&) const = default;
};

// What the files hold: each sequence number once, in order; damaged counts the
// records that fail their checksum or cannot be read (a stretch that cannot be
// read at all counts as one), and a second, different record with a number already
// read.
struct JournalContents {
    std::vector<JournalRecord> records;
    size_t damaged = 0;
};

class Journal {
public:
    // The two files are basePath + ".0" and basePath + ".1", created (filled and
    // synced, with their directory) when missing, converted when of the earlier format.
    static Result<Journal> open(const std::string& basePath);
    Journal();
    Journal(Journal&&) noexcept;
    Journal& operator=(Journal&&) noexcept;
    ~Journal();

    bool isOpen() const { return s_ != nullptr; }

    // The records of both files.
    Result<JournalContents> readAll() const;

    // Writes the record to the active file, growing the file when its lap is full.
    Status append(const JournalRecord& record);
    // Syncs the data of each file written since its last sync: every append that
    // returned before the call is then on the disk.
    Status sync();
    // Makes the other file the active one; the records written so far stay in the
    // file that is now inactive. Call where the committing thread takes its batch,
    // so that every record in the inactive file is in the batch or committed before.
    void switchFiles();
    // Empties the inactive file (a new lap at its start): call once every record in
    // it is committed.
    Status emptyInactive();

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace sensor
