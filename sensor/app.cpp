#include "sensor/app.h"

#include "acquisition/collector.h"
#include "core/log.h"
#include "web/server.h"

#include <pthread.h>
#include <unistd.h>

namespace sensor {

namespace {

std::unique_ptr<Store> openStore(const Config& c, const std::string& path) {
    auto opened = Store::open(StoreOptions{
        .path = path,
        .hourlyRetentionDays = retentionDays(c.HourlyRetentionDays, defaultHourlyRetentionDays),
        .dailyRetentionDays = retentionDays(c.DailyRetentionDays, defaultDailyRetentionDays),
    });
    if (!opened) fatal(opened.error().message);
    return std::move(opened.value());
}

}  // namespace

App::App(Config config, AppPaths paths)
    : paths_(std::move(paths)),
      started_(nowInstant().wall),
      config_(std::move(config), paths_.config),
      store_(openStore(*config_.current(), paths_.database)),
      mailer_([this] { return config_.current()->Email; }),
      alarms_(*store_, mailer_),
      web_(webRoutes(config_, live_, *store_, metricSources(), paths_.staticDir)) {}

App::~App() { stop(); }

MetricSources App::metricSources() {
    return MetricSources{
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
}

sigset_t App::blockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

Status App::start() {
    if (running_ || stopped_) return {};
    running_ = true;
    writer_ = std::jthread([this](std::stop_token stop) { store_->runWriter(stop); });
    mail_ = std::jthread([this](std::stop_token stop) { alarms_.runMail(stop); });
    housekeeping_ = std::jthread([this](std::stop_token stop) { cleanOldDataRoutine(*store_, stop); });
    pollers_ = startPollers(config_, {live_, *store_, alarms_, links_},
                            collectionPeriod(config_.current()->ReadIntervalSec));
    const NativeInt port = config_.current()->Web.Port;
    logf("Web 服务启动在 :%d", port);
    Status err = web_.bindEveryAddress(port);
    if (!err) err = web_.start();
    return err;
}

void App::stop() {
    if (!running_ || stopped_) return;
    stopped_ = true;
    web_.stop();
    // Every poller is asked first, so that they wind down together.
    for (auto& poller : pollers_) poller.request_stop();
    pollers_.clear();
    housekeeping_ = std::jthread();
    alarms_.closeMail();
    mail_ = std::jthread();
    writer_ = std::jthread();
    store_->close();
}

void App::run() {
    const sigset_t stopSignals = blockStopSignals();
    if (Status err = start()) fatal(err->message);
    int sig = 0;
    sigwait(&stopSignals, &sig);
    stop();
    signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    raise(sig);
    _exit(128 + sig);  // not reached: the signal ends the process
}

}  // namespace sensor
