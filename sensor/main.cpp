#include "core/config.h"
#include "core/config_file.h"
#include "sensor/app.h"

int main() {
    // Before anything else, so that a copy of the passwords left by an interrupted
    // write-back goes even when the configuration is refused.
    sensor::removeWriteBackLeftovers("config.json");
    sensor::App app(sensor::loadConfig("config.json"));
    app.run();
}
