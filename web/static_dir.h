// Files of a directory of the working directory, served read-only at request time
// (so a directory installed after start-up is served too).
#pragma once

#include "web/router.h"

#include <string>

namespace sensor {

// A handler for the routes prefix + "*": answers the regular file at the rest of
// the path below dir, with a content type from its name; 404 for directories,
// missing or unreadable files. ".." cannot leave dir.
Handler staticDirectory(std::string prefix, std::string dir);

// The content type of a file by its name's ending; application/octet-stream for
// an unknown one.
const char* contentTypeOf(std::string_view path);

// The path cleaned of ".", ".." and repeated slashes, rooted at "/".
std::string cleanPath(std::string_view path);

}  // namespace sensor
