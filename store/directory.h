// What a file's directory needs to keep the file through a power cut.
#pragma once

#include "core/error.h"

#include <string>

namespace sensor {

// Puts the directory's entries on the disk: a file made or renamed in it is kept
// only once its directory is synced.
Status syncDirectory(const std::string& dir);
// The directory of a file's path: "." for a name without one.
std::string directoryOf(const std::string& path);

}  // namespace sensor
