#include "store/journal.h"

#include "core/json_in.h"
#include "core/json_out.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace sensor {

namespace {

std::optional<double> numberOf(const JsonNode& n) {
    switch (n.kind) {
    case JsonNode::Integer: return static_cast<double>(n.integer);
    case JsonNode::Unsigned: return static_cast<double>(n.unsignedInteger);
    case JsonNode::Float: return n.real;
    default: return std::nullopt;
    }
}

}  // namespace

Result<Journal> Journal::open(const std::string& basePath) {
    Journal j;
    for (int i = 0; i < 2; ++i) {
        j.paths_[i] = basePath + "." + std::to_string(i);
        j.fds_[i] = ::open(j.paths_[i].c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (j.fds_[i] < 0) return systemError("open " + j.paths_[i], errno);
    }
    return j;
}

Journal::Journal(Journal&& o) noexcept { *this = std::move(o); }

Journal& Journal::operator=(Journal&& o) noexcept {
    if (this != &o) {
        for (int i = 0; i < 2; ++i) {
            if (fds_[i] >= 0) ::close(fds_[i]);
            paths_[i] = std::move(o.paths_[i]);
            fds_[i] = std::exchange(o.fds_[i], -1);
        }
        active_ = o.active_.load();
    }
    return *this;
}

Journal::~Journal() {
    for (int fd : fds_)
        if (fd >= 0) ::close(fd);
}

std::string Journal::encode(const JournalRecord& r) {
    JsonWriter w;
    w.beginArray().unsignedInteger(r.seq).string(r.sensorKey).string(r.timestamp).number(r.temperature);
    w.number(r.humidity).string(r.gateway).endArray();
    return w.take() + "\n";
}

std::optional<JournalRecord> Journal::decode(std::string_view line) {
    auto parsed = parseJsonValue(line);
    if (!parsed) return std::nullopt;
    const JsonNode& n = parsed.value();
    if (n.kind != JsonNode::Array || n.items.size() != 6) return std::nullopt;
    const auto& f = n.items;
    auto temperature = numberOf(f[3]), humidity = numberOf(f[4]);
    if (f[0].kind != JsonNode::Integer && f[0].kind != JsonNode::Unsigned) return std::nullopt;
    if (f[1].kind != JsonNode::String || f[2].kind != JsonNode::String || f[5].kind != JsonNode::String ||
        !temperature || !humidity)
        return std::nullopt;
    const uint64_t seq = f[0].kind == JsonNode::Unsigned ? f[0].unsignedInteger : static_cast<uint64_t>(f[0].integer);
    return JournalRecord{seq, f[5].text, f[1].text, f[2].text, *temperature, *humidity};
}

Result<std::vector<JournalRecord>> Journal::readAll() const {
    std::vector<JournalRecord> records;
    for (int i = 0; i < 2; ++i) {
        std::string text;
        char buf[65536];
        for (off_t at = 0;;) {
            ssize_t n = ::pread(fds_[i], buf, sizeof buf, at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return systemError("read " + paths_[i], errno);
            if (n == 0) break;
            text.append(buf, static_cast<size_t>(n));
            at += n;
        }
        // Only lines with their line break are whole: the last one may have been cut off.
        for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            if (auto r = decode(std::string_view(text).substr(start, end - start))) records.push_back(std::move(*r));
    }
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
    return records;
}

Status Journal::append(const JournalRecord& record) const {
    const std::string line = encode(record);
    const int i = active_.load();
    // One write: records of several threads never interleave in an O_APPEND file.
    for (;;) {
        ssize_t n = ::write(fds_[i], line.data(), line.size());
        if (n == static_cast<ssize_t>(line.size())) return {};
        if (n < 0 && errno == EINTR) continue;
        // A short write of a regular file: the disk is full.
        return systemError("write " + paths_[i], n < 0 ? errno : ENOSPC);
    }
}

void Journal::switchFiles() { active_ = 1 - active_.load(); }

Status Journal::emptyInactive() {
    const int i = 1 - active_.load();
    if (::ftruncate(fds_[i], 0) != 0) return systemError("truncate " + paths_[i], errno);
    return {};
}

Status Journal::sync() {
    for (int i = 0; i < 2; ++i)
        if (::fdatasync(fds_[i]) != 0) return systemError("sync " + paths_[i], errno);
    return {};
}

}  // namespace sensor
