#include "core/config.h"
#include "core/config_file.h"
#include "sensor/app.h"

#include <cstdio>
#include <malloc.h>
#include <string_view>
#include <utility>

int main(int argc, char** argv) {
    // The one argument the program knows; any other is ignored, as it always was.
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--version") {
            std::printf("sensor %s\n", SENSOR_VERSION);
            return 0;
        }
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
