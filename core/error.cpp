/*
 * Turns errno values into text, and into Errors whose kind lets callers tell a full disk, denied
 * access or lack of memory apart.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace sensor {

std::string errnoText(int err) {
    char buf[256];
    // The returned char pointer is the GNU strerror_r form; the text it points to is copied into
    // the result.
    return strerror_r(err, buf, sizeof buf);
}

Error systemError(const std::string& what, int err, ErrorKind otherwise) {
    ErrorKind kind = otherwise;
    switch (err) {
    case ENOSPC:
    case EDQUOT: kind = ErrorKind::DiskFull; break;
    case EACCES:
    case EPERM:
    case EROFS: kind = ErrorKind::Denied; break;
    case ENOMEM: kind = ErrorKind::OutOfMemory; break;
    default: break;
    }
    return Error{what + ": " + errnoText(err), kind, err};
}

}  // namespace sensor
