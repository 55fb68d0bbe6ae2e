/*
 * Syncs a directory's entries to disk through a read-only descriptor, and takes the directory part
 * of a slash-separated path.
 */
#include "store/directory.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace sensor {

Status syncDirectory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return systemError("open " + dir, errno);
    const int r = ::fsync(fd);
    // Kept before close can change errno.
    const int err = errno;
    ::close(fd);
    if (r != 0) return systemError("sync " + dir, err);
    return {};
}

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // max keeps "/" for a file at the root.
    return slash == std::string::npos ? std::string(".") : path.substr(0, std::max<size_t>(slash, 1));
}

}  // namespace sensor
