// The configuration as immutable snapshots: readers take the current one and keep
// it as long as they work, without a lock; a change builds a new snapshot and
// swaps it in whole. Called from every thread.
#pragma once

#include "core/config.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace sensor {

class ConfigStore {
public:
    // path: the file that changes are written back to.
    explicit ConfigStore(Config initial, std::string path = "config.json");

    std::shared_ptr<const Config> current() const;
    const std::string& path() const { return path_; }

    // Runs change on a copy of the current snapshot, one change at a time; then,
    // unless change returned an error, persist (the write-back) runs on the new
    // snapshot and the snapshot is swapped in, whatever persist returns, so that a
    // failed write-back keeps the change in memory until the next start. The error of
    // change or persist is returned.
    Status change(const std::function<Status(Config&)>& change,
                  const std::function<Status(const Config&)>& persist);

private:
    const std::string path_;
    std::mutex changeMutex_;
    mutable std::mutex swapMutex_;
    std::shared_ptr<const Config> current_;
};

}  // namespace sensor
