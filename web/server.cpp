#include "web/server.h"

#include "core/log.h"
#include "core/state.h"

#include <thread>

void startWebServer() {
    logf("Web 服务启动在 :%d", config.Web.Port);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
