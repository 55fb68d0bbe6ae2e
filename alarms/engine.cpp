/*
 * Runs the engine's checks and state lookups. Each sensor key maps to a shared Entry made on first
 * use. The map and the silences sit under the engine's mutex, and each entry's episodes sit under
 * their own mutex. A check reads its entry and silence under the map lock, then holds only the
 * entry lock while step decides each kind's episode. It collects Decisions, which carryOut turns
 * into rows, log lines and events after the lock is released. stateOf, online and raised read a
 * copy of the state.
 */
#include "alarms/alarms.h"

#include "core/format.h"
#include "core/log.h"

#include <vector>

namespace sensor {

std::shared_ptr<AlarmEngine::Entry> AlarmEngine::entryFor(const std::string& key) {
    std::lock_guard lock(mutex_);
    // The slot is filled only when it is empty, so every caller for a key gets the same Entry.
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
        // The shared pointer keeps the entry alive after the map lock is dropped, so the two locks
        // are never held together.
        entry = it->second;
    }
    std::lock_guard lock(entry->mutex);
    return entry->state;
}

namespace {

// The episode has reached its mail step and not ended.
bool isRaised(const Episode& e) { return e.start && e.mailSent; }

}  // namespace

std::optional<bool> AlarmEngine::online(const std::string& key) const {
    const auto state = stateOf(key);
    if (!state) return std::nullopt;
    return !isRaised((*state)[AlarmType::Offline]);
}

std::vector<std::pair<AlarmType, bool>> AlarmEngine::raised(const std::string& key) const {
    const auto state = stateOf(key);
    std::vector<std::pair<AlarmType, bool>> list;
    for (size_t i = 0; i < alarmKinds.size(); ++i)
        list.emplace_back(alarmKinds[i].type, state && isRaised(state->episodes[i]));
    return list;
}

void AlarmEngine::markAcknowledged(long long alarmId) {
    std::vector<std::shared_ptr<Entry>> entries;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, entry] : states_) entries.push_back(entry);
    }
    // Each entry's lock is taken without the map's, in the order the checks take them.
    for (const auto& entry : entries) {
        std::lock_guard lock(entry->mutex);
        for (Episode& e : entry->state.episodes)
            if (e.start && e.row && *e.row == alarmId) e.acked = true;
    }
}

void AlarmEngine::holdNotices(const Silence& s) {
    const auto until = parseTimestamp(s.until);
    std::lock_guard lock(mutex_);
    // An until that does not parse removes the sensor's silence, and this is how an empty until
    // ends it.
    if (until) silences_[s.sensorKey] = {*until, s};
    else silences_.erase(s.sensorKey);
}

std::optional<Silence> AlarmEngine::silenceOf(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = silences_.find(key);
    // An expired silence stays in the map but reads as none; at exactly until it has ended.
    if (it == silences_.end() || it->second.first <= nowInstant().wall) return std::nullopt;
    return it->second.second;
}

void AlarmEngine::checkAlarm(const std::string& key, double temp, double humi, const SensorConfig& sensor) {
    auto entry = entryFor(key);
    // The silence is read before the entry lock is taken, keeping the map lock out of the entry's
    // critical section.
    const bool silenced = silenceOf(key).has_value();
    std::vector<Decision> decided;
    {
        std::lock_guard lock(entry->mutex);
        const Instant now = nowInstant();
        for (size_t i = 0; i < alarmKinds.size(); ++i) {
            const AlarmKind& kind = alarmKinds[i];
            const AlarmTypeInfo& type = typeInfo(kind.type);
            // The connection-loss kind is skipped here; checkOfflineAlarm drives it.
            if (type.watch == Watch::Answer) continue;
            // A limit switched off mid-episode leaves the episode as it stands.
            const double limit = kind.limit(sensor);
            if (!armed(kind, limit)) continue;
            const double value = type.watch == Watch::Temperature ? temp : humi;
            Episode& episode = entry->state.episodes[i];
            // A running alarm ends only once the value is back inside by the dead band,
            // so that a value hovering at the limit makes one episode, not one per crossing.
            const double band = episode.start ? kind.deadband(sensor) : 0;
            // With a high limit of 30 and a band of 0.5, an episode starts above 30 and then stays
            // abnormal while the value is above 29.5.
            const bool abnormal = type.above ? value > limit - band : value < limit + band;
            if (auto d = step(episode, kind, Observation{kind.type, key, sensor, limit, value}, abnormal, silenced, now))
                decided.push_back(*d);
        }
    }
    // Decisions are carried out after the lock is released, in the order of alarmKinds.
    for (const Decision& d : decided) carryOut(d);
}

void AlarmEngine::checkOfflineAlarm(const std::string& key, const std::optional<Instant>& onlineTime,
                                    const SensorConfig& sensor) {
    const size_t i = static_cast<size_t>(AlarmType::Offline);
    const AlarmKind& kind = alarmKinds[i];
    const double limit = kind.limit(sensor);
    if (!armed(kind, limit)) return;
    auto entry = entryFor(key);
    const bool silenced = silenceOf(key).has_value();
    const std::optional<Decision> decided = [&] {
        std::lock_guard lock(entry->mutex);
        // A cycle with no answer counts as abnormal; the value is 0, as Observation says for this
        // alarm.
        return step(entry->state.episodes[i], kind, Observation{kind.type, key, sensor, limit, 0}, !onlineTime,
                    silenced, nowInstant());
    }();
    if (decided) carryOut(*decided);
}

std::optional<AlarmEngine::Decision> AlarmEngine::step(Episode& episode, const AlarmKind& kind,
                                                       const Observation& seen, bool abnormal, bool silenced,
                                                       const Instant& now) const {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    auto decision = [&](Decision::What what) {
        // The decision snapshots the episode's row and notified flag, so notice sets notified
        // before copying, and Ended overrides the flag afterwards.
        return Decision{what, &kind, seen, episode.start.value_or(now), now, episode.row, episode.notified};
    };
    auto notice = [&](Decision::What what) {
        episode.notified = true;
        episode.lastNotice = now.mono;
        return decision(what);
    };
    if (abnormal) {
        if (!episode.start) {
            episode = Episode{};
            episode.start = now;
            return decision(Decision::Started);
        }
        if (!episode.mailSent) {
            // Whole units against whole units: no overflow for any configured wait.
            const long long waited = duration_cast<seconds>(now.mono - episode.start->mono) / kind.waitUnit;
            if (waited < kind.wait(seen.sensor)) return std::nullopt;
            episode.mailSent = true;
            // A fresh row ref, still without an id, is shared by the episode and every decision
            // that names its row.
            episode.row = std::make_shared<std::optional<long long>>();
            // Under silence the row is still opened, but notified stays false, so the alarm goes
            // out at the first unsilenced check.
            return silenced ? decision(Decision::Silenced) : notice(Decision::Mailed);
        }
        if (silenced) return std::nullopt;
        if (!episode.notified) return notice(Decision::Notified);
        const long repeat = repeatMinutes_;
        // Reminders count from the last notice on the monotonic clock: with 30 minutes, a notice
        // at 10:00 gives a reminder at the first check from 10:30 on.
        if (!episode.acked && repeat > 0 && now.mono - episode.lastNotice >= std::chrono::minutes(repeat))
            return notice(Decision::Reminded);
        return std::nullopt;
    }
    if (!episode.start) return std::nullopt;
    Decision ended = decision(Decision::Ended);
    // An End event goes out only when the alarm was notified and the sensor is not silenced now.
    ended.notified = episode.notified && !silenced;
    episode = Episode{};
    return ended;
}

NotifyEvent AlarmEngine::eventOf(const Decision& d, EventKind kind) {
    NotifyEvent e;
    e.kind = kind;
    e.sensorKey = d.seen.key;
    e.sensorName = d.seen.sensor.Name;
    e.alarmType = d.kind->type;
    e.limit = d.seen.limit;
    e.value = d.seen.value;
    e.start = d.start.wall;
    if (d.what == Decision::Ended) e.end = d.now.wall;
    // The duration comes from the monotonic times, so a change of the wall clock does not alter
    // it.
    e.duration = std::chrono::duration_cast<std::chrono::seconds>(d.now.mono - d.start.mono).count();
    e.time = d.now.wall;
    return e;
}

void AlarmEngine::carryOut(const Decision& d) {
    const AlarmTexts& texts = *d.kind->texts;
    const std::string type(wireName(d.kind->type));
    switch (d.what) {
    case Decision::Started:
        logLine(texts.started(d.seen));
        break;
    case Decision::Mailed:
    case Decision::Silenced:
        // Both outcomes of the mail step open the row with the episode's start and the limit and
        // value seen at this check.
        log_.openAlarm(d.row, d.seen.key, type, d.seen.limit, d.seen.value, timestampText(d.start.wall));
        if (d.what == Decision::Silenced) {
            log_.markSilenced(d.row);
            logf("[%s] %s 报警已记录（静音中，不通知）", d.seen.key, type);
            break;
        }
        logLine(texts.mailed(d.seen));
        notify_(eventOf(d, EventKind::Alarm), d.row);
        break;
    case Decision::Notified:
        logf("[%s] %s 静音已结束，报警仍在持续，发送通知", d.seen.key, type);
        notify_(eventOf(d, EventKind::Alarm), d.row);
        break;
    case Decision::Reminded:
        logf("[%s] %s 报警提醒：已持续 %s", d.seen.key, type,
             elapsedText(d.now.mono - d.start.mono));
        notify_(eventOf(d, EventKind::Reminder), d.row);
        break;
    case Decision::Ended:
        log_.closeAlarm(d.row, timestampText(d.now.wall),
                          std::chrono::duration_cast<std::chrono::seconds>(d.now.mono - d.start.mono).count());
        logLine(texts.ended(d.seen));
        // An episode that was never notified ends with its row closed but no End event.
        if (d.notified) notify_(eventOf(d, EventKind::End), d.row);
        break;
    }
}

}  // namespace sensor
