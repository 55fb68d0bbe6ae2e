/*
 * Tells systemd that the service is ready, that it is stopping, and that it is alive. Alive pings
 * go out only while every watched thread has shown progress in time. ProgressWatch keeps a name, a
 * bound and the last progress time for each watched thread under one mutex. watchWriter and
 * watchPollers register the store writer and each gateway's poller and return callbacks that
 * report progress by index. run checks every half interval and withholds the pings while anything
 * is overdue, so that systemd restarts the service.
 */
#include "sensor/watchdog.h"

#include "core/format.h"
#include "core/log.h"

#include <systemd/sd-daemon.h>

namespace sensor {

namespace {

// A connection's look-up and connect share a 5-second deadline.
constexpr auto connectAllowance = std::chrono::seconds(10);
// A request's 2-second write and 5-second read time-outs and the 0.2-second pause
// after it, with room for the reading's way into the journal and the alarm checks.
constexpr auto sensorAllowance = std::chrono::seconds(10);

// Without a positive result and a non-zero interval there is no systemd watchdog, and check and
// run do nothing.
std::optional<std::chrono::nanoseconds> intervalFromEnvironment() {
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
    return std::chrono::microseconds(usec);
}

}  // namespace

// Entries are only appended, so a returned index stays valid. Registration time counts as the
// first progress.
size_t ProgressWatch::watch(std::string name, std::chrono::nanoseconds bound) {
    const MonoTime now = nowInstant().mono;
    std::lock_guard lock(mutex_);
    watched_.push_back({std::move(name), bound, now});
    return watched_.size() - 1;
}

void ProgressWatch::progressed(size_t index) {
    const MonoTime now = nowInstant().mono;
    std::lock_guard lock(mutex_);
    watched_.at(index).last = now;
}

// Late means silent for longer than the bound plus the allowance. For example, with a bound of 30
// s and an allowance of 20 s, a thread last seen 55 s ago is reported.
std::vector<ProgressWatch::Overdue> ProgressWatch::overdue(std::chrono::nanoseconds allowance) const {
    const MonoTime now = nowInstant().mono;
    std::vector<Overdue> late;
    std::lock_guard lock(mutex_);
    for (const Watched& w : watched_)
        if (now - w.last > w.bound + allowance) late.push_back({w.name, now - w.last});
    return late;
}

// For example, a 60 s period with 3 sensors gives 60 + 10 + 3 × 10 = 100 s.
std::chrono::nanoseconds pollerBound(const ModbusServer& gateway, std::chrono::nanoseconds period) {
    return period + connectAllowance + static_cast<long>(gateway.Sensors.size()) * sensorAllowance;
}

Watchdog::Watchdog()
    : Watchdog([](const char* state) { sd_notify(0, state); }, intervalFromEnvironment()) {}

Watchdog::Watchdog(Notifier notify, std::optional<std::chrono::nanoseconds> interval)
    : notify_(std::move(notify)), interval_(interval) {}

std::function<void()> Watchdog::watchWriter(std::chrono::nanoseconds batchAge) {
    const size_t index = progress_.watch("数据库写入", batchAge);
    return [this, index] { progress_.progressed(index); };
}

std::function<void(size_t)> Watchdog::watchPollers(const JsonList<ModbusServer>& gateways,
                                                   std::chrono::nanoseconds period) {
    std::vector<size_t> indexes;
    for (const ModbusServer& gateway : gateways)
        indexes.push_back(progress_.watch(format("网关 %s 的采集", gateway.Name), pollerBound(gateway, period)));
    // poller is the gateway's position in the list passed here. at() throws for an index beyond
    // that list.
    return [this, indexes](size_t poller) { progress_.progressed(indexes.at(poller)); };
}

void Watchdog::ready() { notify_("READY=1"); }

void Watchdog::stopping() { notify_("STOPPING=1"); }

// Each stall is logged once. The pings resume, with one log line, as soon as nothing is overdue.
void Watchdog::check() {
    if (!interval_) return;
    const std::vector<ProgressWatch::Overdue> late = progress_.overdue(*interval_);
    if (late.empty()) {
        if (withheld_) logLine("看门狗: 各线程恢复进展，继续通知 systemd");
        withheld_ = false;
        notify_("WATCHDOG=1");
        return;
    }
    if (withheld_) return;
    withheld_ = true;
    for (const ProgressWatch::Overdue& o : late)
        logf("看门狗: %s 已 %s 没有进展，停止通知 systemd，由它重启服务", o.name, elapsedText(o.silent));
}

// Checking at half the interval lets a ping arrive before systemd's deadline. The loop ends when
// sleepFor returns false.
void Watchdog::run(std::stop_token stop) {
    if (!interval_) return;
    do check();
    while (sleepFor(*interval_ / 2, stop));
}

}  // namespace sensor
