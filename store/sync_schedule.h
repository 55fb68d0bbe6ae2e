// When the reading journal is due for a sync. The pollers of all gateways take their
// readings in a burst at the start of each interval, so one sync once the burst is
// over (no record written for a second) puts the whole cycle on the disk; in a burst
// that goes on (many sensors, slow gateways) a sync comes once the oldest record not
// yet synced is maxAge old, so that no reading waits longer than that for the disk.
//
// Threads: a plain record; Readings keeps it under its queue's lock.
#pragma once

#include "core/clock.h"

#include <chrono>
#include <optional>

namespace sensor {

class SyncSchedule {
public:
    // The time without a record after which a burst counts as over.
    static constexpr std::chrono::seconds quiet{1};

    explicit SyncSchedule(std::chrono::nanoseconds maxAge) : maxAge_(maxAge) {}

    // A record taken at the time was written (its write returned); true when it is
    // the first since the last sync, which may bring the next sync forward.
    bool written(MonoTime taken);
    // When the next sync is due; nothing while every record written is synced.
    std::optional<MonoTime> due() const;
    // A sync starts: it covers every record written so far, and none written later.
    void syncing();

private:
    std::chrono::nanoseconds maxAge_;
    std::optional<MonoTime> oldest_, newest_;  // of the records not yet synced
};

}  // namespace sensor
