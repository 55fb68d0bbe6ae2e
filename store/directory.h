// What a file's directory needs to keep the file through a power cut.
#pragma once

#include <string>

namespace sensor {

// Puts the directory's entries on the disk: a file made or renamed in it is kept
// only once its directory is synced. A directory that cannot be opened is left as is.
void syncDirectory(const std::string& dir);

}  // namespace sensor
