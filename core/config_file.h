// Writing config.json back, removing what an interrupted write-back left, and the
// start-up check that no other user can read it.
#pragma once

#include "core/config.h"
#include "core/error.h"

#include <string>

namespace sensor {

// Replaces the file at path with the encoding of c, through a temporary file in the
// same directory, so a failure leaves the old file intact. The file gets mode 0600,
// whatever mode the old one had, since it holds the passwords.
Status writeConfigFile(const Config& c, const std::string& path);

// Deletes the temporary files that writeConfigFile leaves when the process dies
// during a write-back: each is a full copy of the configuration, passwords included.
// Only regular files of exactly that name, in the directory writeConfigFile writes
// to, are deleted; each deletion is logged.
void removeWriteBackLeftovers(const std::string& configPath);

// Logs a warning when the file at configPath (a link followed) can be read by its
// group or by others; nothing when it cannot, or when there is no such file.
void warnIfReadableByOthers(const std::string& configPath);

}  // namespace sensor
