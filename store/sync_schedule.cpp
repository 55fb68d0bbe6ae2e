/*
 * Tracks the earliest and latest times of the records not yet synced; due() is the earlier of one
 * quiet second after the newest and maxAge after the oldest.
 */
#include "store/sync_schedule.h"

#include <algorithm>

namespace sensor {

bool SyncSchedule::written(MonoTime taken) {
    const bool first = !oldest_;
    oldest_ = first ? taken : std::min(*oldest_, taken);
    newest_ = first ? taken : std::max(*newest_, taken);
    return first;
}

std::optional<MonoTime> SyncSchedule::due() const {
    if (!oldest_) return std::nullopt;
    return std::min(*newest_ + quiet, *oldest_ + maxAge_);
}

void SyncSchedule::syncing() { oldest_ = newest_ = std::nullopt; }

}  // namespace sensor
