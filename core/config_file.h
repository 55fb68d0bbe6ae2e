// Writing config.json back, and removing what an interrupted write-back left.
#pragma once

#include "core/config.h"
#include "core/error.h"

#include <string>

namespace sensor {

// Replaces the file at path with the encoding of c, through a temporary file in the
// same directory, so a failure leaves the old file intact.
Status writeConfigFile(const Config& c, const std::string& path);

// Deletes the temporary files that writeConfigFile leaves when the process dies
// during a write-back: each is a full copy of the configuration, passwords included.
// Only regular files of exactly that name, in the directory writeConfigFile writes
// to, are deleted; each deletion is logged.
void removeWriteBackLeftovers(const std::string& configPath);

}  // namespace sensor
