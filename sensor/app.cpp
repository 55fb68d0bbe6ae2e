#include "sensor/app.h"

#include "acquisition/collector.h"
#include "core/log.h"
#include "web/server.h"

#include <csignal>
#include <pthread.h>
#include <thread>

namespace sensor {

namespace {

std::unique_ptr<Store> openStore(const Config& c) {
    auto opened = Store::open(StoreOptions{
        .path = "./data.db",
        .hourlyRetentionDays = retentionDays(c.HourlyRetentionDays, defaultHourlyRetentionDays),
        .dailyRetentionDays = retentionDays(c.DailyRetentionDays, defaultDailyRetentionDays),
    });
    if (!opened) fatal(opened.error().message);
    return std::move(opened.value());
}

}  // namespace

App::App(Config config)
    : started_(nowInstant().wall),
      config_(std::move(config)),
      store_(openStore(*config_.current())),
      mailer_([this] { return config_.current()->Email; }),
      alarms_(*store_, mailer_) {}

sigset_t App::blockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

void App::run() {
    // Every thread leaves TERM and INT to this one, which waits for them.
    std::thread([this, stopSignals = stopSignals_] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        alarms_.closeMail();
        store_->close();
        signal(sig, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
        raise(sig);
    }).detach();

    std::thread([this] { collectAllSensors(config_, {live_, *store_, alarms_, links_}); }).detach();
    std::thread([this] { cleanOldDataRoutine(*store_); }).detach();
    const MetricSources metrics{
        config_, live_, links_, *store_,
        [this](const std::string& key) {
            const auto state = alarms_.stateOf(key);
            std::vector<std::pair<std::string, bool>> raised;
            for (size_t i = 0; i < alarmKinds.size(); ++i) {
                const Episode& e = state ? state->episodes[i] : Episode{};
                raised.emplace_back(std::string(alarmKinds[i].type), e.start && e.mailSent);
            }
            return raised;
        },
        [this] { return mailer_.sent(); }, [this] { return mailer_.failed(); }, started_};
    startWebServer(config_, live_, *store_, metrics);
}

}  // namespace sensor
