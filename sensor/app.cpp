/*
 * Builds every long-lived object and runs the process around it. The constructor opens the store
 * and wires the parts together through lambdas that capture this and read config_.current() on
 * each call, so they see whatever configuration is in force at that moment. start launches the
 * threads with the web server last, and stop ends them in the reverse order before closing the
 * store. Alarm events reach the sender and the uplink through App::post. run waits for TERM or
 * INT, stops, and ends the process by that same signal.
 */
#include "sensor/app.h"

#include "acquisition/collector.h"
#include "core/json_out.h"
#include "core/log.h"
#include "web/server.h"

#include <pthread.h>
#include <unistd.h>

namespace sensor {

namespace {

// Retention and journal sync age come from the configuration at start-up. A store that cannot be
// opened goes to fatal with the store's own message.
std::unique_ptr<Store> openStore(const Config& c, const std::string& path) {
    auto opened = Store::open(StoreOptions{
        .path = path,
        .hourlyRetentionDays = retentionDays(c.HourlyRetentionDays, defaultHourlyRetentionDays),
        .dailyRetentionDays = retentionDays(c.DailyRetentionDays, defaultDailyRetentionDays),
        .recordRetentionDays = retentionDays(c.RecordRetentionDays, defaultRecordRetentionDays),
        .journalSyncAge = journalSyncAgeFor(collectionPeriod(c.ReadIntervalSec)),
    });
    if (!opened) fatal(opened.error().message);
    return std::move(opened.value());
}

// An account that cannot log in is no reason to stop monitoring.
void warnOfAccounts(const Config& c) {
    // With no users list there is no account to check.
    if (!c.Users) return;
    for (const UserAccount& u : *c.Users)
        if (std::string problem = accountProblem(c, u); !problem.empty())
            logf("用户 %s 无法登录: %s", u.Name, problem);
}

// The uplink of the mqtt block; none without one, or with one that cannot be used (logged).
std::unique_ptr<Uplink> makeUplink(const Config& c, Store& store, UplinkSources sources) {
    // Every caller tests uplink_ for null, so a missing or unusable mqtt block only turns the
    // uplink off.
    if (!c.Mqtt) return nullptr;
    auto settings = uplinkSettings(*c.Mqtt, machineName());
    if (!settings) {
        logf("MQTT 配置有误，不启用上传: %s", settings.error().message);
        return nullptr;
    }
    // The uplink reads the same store's readings and outbox that the sender writes, which is how
    // it finds its own deliveries.
    return std::make_unique<Uplink>(store.readings(), store.outbox(), std::move(settings.value()), std::move(sources));
}

// Invalid backup settings, such as a backup_time that is no time of day, end the process here.
BackupSettings backupSettingsOf(const Config& c, const std::string& dir) {
    auto settings = backupSettings(c, dir);
    if (!settings) fatal(settings.error().message);
    return std::move(settings.value());
}

}  // namespace

// Members are built in their declaration order in app.h, which this list follows. config_ comes
// before store_, and store_ before everything that borrows from it. metricSources and alarmActions
// only capture this, so the members they reach are used later, at call time.
App::App(Config config, AppPaths paths)
    : paths_(std::move(paths)),
      started_(nowInstant().wall),
      config_(std::move(config), paths_.config),
      store_(openStore(*config_.current(), paths_.database)),
      backups_(*store_, backupSettingsOf(*config_.current(), paths_.backups)),
      mailer_([this] { return config_.current()->Email; }),
      sender_(store_->outbox(), store_->alarmLog(), [this] { return config_.current(); }, mailer_),
      alarms_(store_->alarmLog(), store_->records(), store_->readings(),
              [this](NotifyEvent e, AlarmRowRef row) { post(std::move(e), row); }),
      auth_{PasswordChecker(), LoginThrottle({}, [this](const std::string& address, const std::string& user) {
                logf("登录失败次数过多，暂停来自 %s 的登录尝试 (用户名 %s)", address, user);
                store_->records().audit({timestampText(nowInstant().wall), user, "login-throttled", address, "{}"});
            })},
      uplink_(makeUplink(*config_.current(), *store_,
                         {[this] { return config_.current(); },
                          [this](const std::string& key) { return alarms_.online(key); }})),
      web_(webRoutes(config_, live_, *store_, metricSources(), alarmActions(), auth_, paths_.staticDir)) {
    // This runs before start creates any thread, as addOutsideChannel requires. From here on, the
    // uplink's deliveries stay in the outbox for it alone.
    if (uplink_) {
        store_->readings().follow(uplink_->follower());
        sender_.addOutsideChannel(Uplink::channel, &Uplink::takesEvent);
    }
    alarms_.setRepeatMinutes(config_.current()->AlarmRepeatMinutes.value_or(0));
    warnOfAccounts(*config_.current());
}

App::~App() { stop(); }

MetricSources App::metricSources() {
    return MetricSources{
        config_, live_, links_, store_->readings(),
        [this](const std::string& key) { return alarms_.raised(key); },
        [this] { return mailer_.sent(); }, [this] { return mailer_.failed(); },
        [this] { return sender_.counts(); }, started_, [this] { return backups_.outcome(); },
        [this]() -> std::optional<UplinkMetrics> {
            if (!uplink_) return std::nullopt;
            const UplinkCounts c = uplink_->counts();
            return UplinkMetrics{c.connected, c.published, c.waiting};
        }};
}

AlarmActions App::alarmActions() {
    return AlarmActions{
        [this](long long id, const std::string& login, const std::string& note) {
            return alarms_.acknowledge(id, login, note);
        },
        [this](const Silence& silence) { return alarms_.silence(silence); },
        [this](const std::string& key) { return alarms_.silenceOf(key); },
    };
}

// The uplink is woken only after the sender has recorded the event, so the uplink's deliveries are
// already in the outbox when it looks.
void App::post(NotifyEvent event, const AlarmRowRef& row) {
    sender_.post(std::move(event), row);
    if (uplink_) uplink_->eventsPosted();
}

// The mask is per thread and inherited by threads created later. main and run both call this, and
// blocking an already blocked signal changes nothing.
sigset_t App::blockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

// A second call, or a call after stop, returns success without doing anything. The writer starts
// first, so the pollers started later have somewhere to queue their readings.
Status App::start() {
    if (running_ || stopped_) return {};
    running_ = true;
    const auto period = collectionPeriod(config_.current()->ReadIntervalSec);
    auto turned = watchdog_.watchWriter(store_->readings().batchAge());
    writer_ = std::jthread([this, turned](std::stop_token stop) { store_->readings().runWriter(stop, turned); });
    store_->records().audit(
        {timestampText(nowInstant().wall), "system", "server-start", "", textObject({{"version", SENSOR_VERSION}})});
    alarms_.resumeAfterGap(period);
    notify_ = std::jthread([this](std::stop_token stop) { sender_.run(stop); });
    housekeeping_ = std::jthread([this](std::stop_token stop) { cleanOldDataRoutine(store_->history(), stop); });
    backup_ = std::jthread([this](std::stop_token stop) { backups_.run(stop); });
    if (uplink_) {
        // A failure is logged by the thread, which tries again at once.
        static_cast<void>(uplink_->loadCursor());
        uplinkThread_ = std::jthread([this](std::stop_token stop) { uplink_->run(stop); });
    }
    pollers_ = startPollers(config_, {live_, store_->readings(), alarms_, links_}, period, {},
                            watchdog_.watchPollers(config_.current()->ModbusServers, period));
    const NativeInt port = config_.current()->Web.Port;
    logf("Web 服务启动在 :%d", port);
    Status err = web_.bindEveryAddress(port);
    if (!err) err = web_.start();
    // The watchdog reports ready and begins pinging only once the web server listens. If the web
    // server fails, the other threads keep running and the error is returned.
    if (!err) {
        watchdog_.ready();
        watchdogThread_ = std::jthread([this](std::stop_token stop) { watchdog_.run(stop); });
    }
    return err;
}

// Assigning an empty jthread requests a stop on the old thread and joins it. The watchdog goes
// first, so no liveness ping is sent while the other threads wind down.
void App::stop() {
    if (!running_ || stopped_) return;
    stopped_ = true;
    watchdogThread_ = std::jthread();
    watchdog_.stopping();
    web_.stop();
    // Every poller is asked first, so that they wind down together.
    for (auto& poller : pollers_) poller.request_stop();
    pollers_.clear();
    uplinkThread_ = std::jthread();
    backup_ = std::jthread();
    housekeeping_ = std::jthread();
    notify_ = std::jthread();
    // The stop audit is written while the store is still open, before the writer is joined and the
    // queued readings are committed.
    store_->records().audit({timestampText(nowInstant().wall), "system", "server-stop", "", "{}"});
    writer_ = std::jthread();
    store_->close();
}

void App::run() {
    const sigset_t stopSignals = blockStopSignals();
    if (Status err = start()) fatal(err->message);
    int sig = 0;
    sigwait(&stopSignals, &sig);
    stop();
    // Restoring the default action and unblocking before raise makes the process end by the
    // received signal, so its exit status shows which one.
    signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    raise(sig);
    _exit(128 + sig);  // not reached: the signal ends the process
}

}  // namespace sensor
