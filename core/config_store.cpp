/*
 * Holds the configuration as an immutable shared snapshot: readers copy the pointer under a short
 * lock and keep it as long as they like, while change serialises writers, edits a copy, persists
 * it and publishes it.
 */
#include "core/config_store.h"

namespace sensor {

ConfigStore::ConfigStore(Config initial, std::string path)
    : path_(std::move(path)), current_(std::make_shared<const Config>(std::move(initial))) {}

std::shared_ptr<const Config> ConfigStore::current() const {
    std::lock_guard lock(swapMutex_);
    return current_;
}

Status ConfigStore::change(const std::function<Status(Config&)>& change,
                           const std::function<Status(const Config&)>& persist) {
    std::lock_guard serial(changeMutex_);
    auto next = std::make_shared<Config>(*current());
    // A failed change leaves the snapshot as it was and persist uncalled.
    if (auto err = change(*next)) return err;
    Status written = persist(*next);
    // The copy is published even when persist failed, and that failure is returned.
    std::lock_guard lock(swapMutex_);
    current_ = std::move(next);
    return written;
}

}  // namespace sensor
