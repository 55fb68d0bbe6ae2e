#include "alarms/alarms.h"

#include "core/log.h"

namespace sensor {

std::shared_ptr<AlarmEngine::Entry> AlarmEngine::entryFor(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto& slot = states_[key];
    if (!slot) slot = std::make_shared<Entry>();
    return slot;
}

std::optional<AlarmState> AlarmEngine::stateOf(const std::string& key) const {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock(mutex_);
        auto it = states_.find(key);
        if (it == states_.end()) return std::nullopt;
        entry = it->second;
    }
    std::lock_guard lock(entry->mutex);
    return entry->state;
}

size_t AlarmEngine::sensorCount() const {
    std::lock_guard lock(mutex_);
    return states_.size();
}

void AlarmEngine::forgetAll() {
    std::lock_guard lock(mutex_);
    states_.clear();
}

void AlarmEngine::checkAlarm(const std::string& key, double temp, double humi, const SensorConfig& sensor) {
    auto entry = entryFor(key);
    std::lock_guard lock(entry->mutex);
    const Instant now = nowInstant();
    for (size_t i = 0; i < alarmKinds.size(); ++i) {
        const AlarmKind& kind = alarmKinds[i];
        if (kind.watch == Watch::Answer) continue;
        // A limit switched off mid-episode leaves the episode as it stands.
        const double limit = kind.limit(sensor);
        if (!armed(kind, limit)) continue;
        const double value = kind.watch == Watch::Temperature ? temp : humi;
        step(entry->state.episodes[i], kind, Observation{kind.type, key, sensor, limit, value},
             kind.above ? value > limit : value < limit, now);
    }
}

void AlarmEngine::checkOfflineAlarm(const std::string& key, const std::optional<Instant>& onlineTime,
                                    const SensorConfig& sensor) {
    const size_t i = alarmKindIndex("offline");
    const AlarmKind& kind = alarmKinds[i];
    const double limit = kind.limit(sensor);
    if (!armed(kind, limit)) return;
    auto entry = entryFor(key);
    std::lock_guard lock(entry->mutex);
    step(entry->state.episodes[i], kind, Observation{kind.type, key, sensor, limit, 0}, !onlineTime, nowInstant());
}

void AlarmEngine::step(Episode& episode, const AlarmKind& kind, const Observation& seen, bool abnormal,
                       const Instant& now) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    const std::string type(kind.type);
    if (abnormal) {
        if (!episode.start) {
            episode = Episode{now, false};
            // Readings come before the alarm lines and rows they cause.
            store_.commitReadings();
            logLine(kind.texts->started(seen));
            return;
        }
        // Whole units against whole units: no overflow for any configured wait.
        const long long waited = duration_cast<seconds>(now.mono - episode.start->mono) / kind.waitUnit;
        if (episode.mailSent || waited < kind.wait(seen.sensor)) return;
        episode.mailSent = true;
        auto alarmId = store_.openAlarm(seen.key, type, seen.limit, seen.value, timestampText(episode.start->wall));
        logLine(kind.texts->mailed(seen));
        outbox_.post(kind.texts->mail(seen, *episode.start), alarmId);
    } else if (episode.start) {
        store_.closeAlarm(seen.key, type, timestampText(now.wall),
                          duration_cast<seconds>(now.mono - episode.start->mono).count());
        episode = Episode{};
        logLine(kind.texts->ended(seen));
    }
}

}  // namespace sensor
