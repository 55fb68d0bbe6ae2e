#include "alarms/alarms.h"

#include "core/log.h"

#include <vector>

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
    std::vector<Decision> decided;
    {
        std::lock_guard lock(entry->mutex);
        const Instant now = nowInstant();
        for (size_t i = 0; i < alarmKinds.size(); ++i) {
            const AlarmKind& kind = alarmKinds[i];
            if (kind.watch == Watch::Answer) continue;
            // A limit switched off mid-episode leaves the episode as it stands.
            const double limit = kind.limit(sensor);
            if (!armed(kind, limit)) continue;
            const double value = kind.watch == Watch::Temperature ? temp : humi;
            Episode& episode = entry->state.episodes[i];
            // A running alarm ends only once the value is back inside by the dead band,
            // so that a value hovering at the limit makes one episode, not one per crossing.
            const double band = episode.start ? kind.deadband(sensor) : 0;
            const bool abnormal = kind.above ? value > limit - band : value < limit + band;
            if (auto d = step(episode, kind, Observation{kind.type, key, sensor, limit, value}, abnormal, now))
                decided.push_back(*d);
        }
    }
    for (const Decision& d : decided) carryOut(d);
}

void AlarmEngine::checkOfflineAlarm(const std::string& key, const std::optional<Instant>& onlineTime,
                                    const SensorConfig& sensor) {
    const size_t i = alarmKindIndex("offline");
    const AlarmKind& kind = alarmKinds[i];
    const double limit = kind.limit(sensor);
    if (!armed(kind, limit)) return;
    auto entry = entryFor(key);
    const std::optional<Decision> decided = [&] {
        std::lock_guard lock(entry->mutex);
        return step(entry->state.episodes[i], kind, Observation{kind.type, key, sensor, limit, 0}, !onlineTime,
                    nowInstant());
    }();
    if (decided) carryOut(*decided);
}

std::optional<AlarmEngine::Decision> AlarmEngine::step(Episode& episode, const AlarmKind& kind,
                                                       const Observation& seen, bool abnormal, const Instant& now) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    if (abnormal) {
        if (!episode.start) {
            episode = Episode{now, false, nullptr};
            return Decision{Decision::Started, &kind, seen, now, now, nullptr};
        }
        // Whole units against whole units: no overflow for any configured wait.
        const long long waited = duration_cast<seconds>(now.mono - episode.start->mono) / kind.waitUnit;
        if (episode.mailSent || waited < kind.wait(seen.sensor)) return std::nullopt;
        episode.mailSent = true;
        episode.row = std::make_shared<std::optional<long long>>();
        return Decision{Decision::Mailed, &kind, seen, *episode.start, now, episode.row};
    }
    if (!episode.start) return std::nullopt;
    Decision ended{Decision::Ended, &kind, seen, *episode.start, now, episode.row};
    episode = Episode{};
    return ended;
}

void AlarmEngine::carryOut(const Decision& d) {
    const AlarmTexts& texts = *d.kind->texts;
    const std::string type(d.kind->type);
    switch (d.what) {
    case Decision::Started:
        logLine(texts.started(d.seen));
        break;
    case Decision::Mailed: {
        store_.openAlarm(d.row, d.seen.key, type, d.seen.limit, d.seen.value, timestampText(d.start.wall));
        logLine(texts.mailed(d.seen));
        outbox_.post(texts.mail(d.seen, d.start), d.row);
        break;
    }
    case Decision::Ended:
        store_.closeAlarm(d.row, timestampText(d.now.wall),
                          std::chrono::duration_cast<std::chrono::seconds>(d.now.mono - d.start.mono).count());
        logLine(texts.ended(d.seen));
        break;
    }
}

}  // namespace sensor
