#include "core/config.h"
#include "core/config_file.h"
#include "sensor/app.h"

#include <malloc.h>
#include <utility>

int main() {
    // A dozen threads (pollers, mail, web events and workers) would each get a malloc
    // arena of their own; two serve this load and keep the resident memory down.
    mallopt(M_ARENA_MAX, 2);
    // TERM and INT wait for App::run, from before the first thread starts, so that
    // every thread inherits the mask.
    sensor::App::blockStopSignals();
    // Before anything else, so that a copy of the passwords left by an interrupted
    // write-back goes even when the configuration is refused.
    sensor::removeWriteBackLeftovers("config.json");
    sensor::Config config = sensor::loadConfig("config.json");
    sensor::warnIfReadableByOthers("config.json");
    sensor::App app(std::move(config));
    app.run();
}
