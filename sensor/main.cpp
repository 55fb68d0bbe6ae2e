#include "acquisition/collector.h"
#include "core/config.h"
#include "core/db.h"
#include "web/server.h"

#include <thread>

int main() {
    loadConfig("config.json");
    initDB();
    std::thread(collectAllSensors).detach();
    std::thread(cleanOldDataRoutine).detach();
    startWebServer();
}
