#include "core/config_file.h"

#include "core/log.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace sensor {

namespace {

namespace fs = std::filesystem;

// A write-back's temporary file is named tmpStem(target) followed by the characters
// mkstemp puts in place of the X's; the cleanup recognises leftovers by this name alone.
constexpr size_t tmpRandomLength = 6;

constexpr mode_t configFileMode = 0600;

std::string tmpStem(const fs::path& target) { return "." + target.filename().string() + ".tmp-"; }

bool isLeftoverName(std::string_view name, std::string_view stem) {
    if (name.size() != stem.size() + tmpRandomLength || !name.starts_with(stem)) return false;
    // mkstemp draws from ASCII letters and digits.
    for (char c : name.substr(stem.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

// Where the file really lives, so that a symbolic link stays a link and the cleanup
// looks where the write-back wrote.
fs::path writeTarget(const std::string& path) {
    std::error_code ec;
    fs::path target = fs::exists(fs::symlink_status(path, ec)) ? fs::weakly_canonical(path, ec) : fs::path(path);
    if (ec) target = path;
    return target;
}

fs::path directoryOf(const fs::path& target) {
    return target.parent_path().empty() ? fs::path(".") : target.parent_path();
}

}  // namespace

Status writeConfigFile(const Config& c, const std::string& path) {
    std::string text = encodeConfig(c);

    fs::path target = writeTarget(path);
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        // A file the process may not write is left alone, as an in-place write would have been.
        int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
        if (probe < 0) return systemError("open " + target.string(), errno);
        ::close(probe);
    }

    std::string tmp = directoryOf(target) / (tmpStem(target) + std::string(tmpRandomLength, 'X'));
    std::vector<char> tmpName(tmp.begin(), tmp.end());
    tmpName.push_back('\0');
    int fd = ::mkstemp(tmpName.data());
    if (fd < 0) return systemError("create " + tmp, errno);
    auto fail = [&](const std::string& what) {
        Error e = systemError(what, errno);
        ::close(fd);
        ::unlink(tmpName.data());
        return e;
    };
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write " + std::string(tmpName.data()));
        }
        off += static_cast<size_t>(n);
    }
    // It holds the passwords: the owner's alone, whatever mode the old file had.
    if (::fchmod(fd, configFileMode) != 0) return fail("chmod " + std::string(tmpName.data()));
    if (::fsync(fd) != 0) return fail("fsync " + std::string(tmpName.data()));
    if (::close(fd) != 0) {
        Error e = systemError("close " + std::string(tmpName.data()), errno);
        ::unlink(tmpName.data());
        return e;
    }
    if (::rename(tmpName.data(), target.c_str()) != 0) {
        Error e = systemError("rename " + target.string(), errno);
        ::unlink(tmpName.data());
        return e;
    }
    // Make the rename itself durable.
    int dir = ::open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

void warnIfReadableByOthers(const std::string& configPath) {
    struct stat st {};
    if (::stat(configPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const mode_t mode = st.st_mode & 07777;
    if ((mode & (S_IRGRP | S_IROTH)) == 0) return;
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
    logf("%s 的权限为 %s，其他用户可以读取其中的密码，建议执行 chmod 600 %s", configPath, octal, configPath);
}

void removeWriteBackLeftovers(const std::string& configPath) {
    fs::path target = writeTarget(configPath);
    fs::path dirPath = directoryOf(target);
    std::string stem = tmpStem(target);
    // Entries are examined and deleted through the one open directory, so that a
    // path component replaced meanwhile cannot point a deletion elsewhere.
    int dirFd = ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return;
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return;
    }
    while (dirent* entry = ::readdir(dir)) {
        if (!isLeftoverName(entry->d_name, stem)) continue;
        // mkstemp makes regular files only: a link or a directory of that name is someone
        // else's. unlinkat never follows a link nor removes a directory, should one take
        // the name after this check.
        struct stat st {};
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        std::string shown = (dirPath / entry->d_name).string();
        if (::unlinkat(dirFd, entry->d_name, 0) != 0)
            logf("删除中断写入留下的临时文件失败: %v", systemError(shown, errno));
        else
            logf("已删除中断写入留下的临时文件: %s", shown);
    }
    ::closedir(dir);
}

}  // namespace sensor
