#include "store/journal.h"

#include "store/directory.h"

#include "core/json_in.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace sensor {

namespace {

constexpr std::string_view magic = "snsrjrnl";
constexpr uint32_t formatVersion = 1;
constexpr size_t headerSize = 16;
constexpr unsigned char recordMark = 0xA5;
// Mark, length, and the checksum behind the body.
constexpr size_t recordFrame = 1 + 4 + 4;
// seq, temperature, humidity and the three lengths.
constexpr size_t minBody = 8 + 8 + 8 + 3 * 2;
// A new file's size: a lap of some minutes of a small site, written once as zeros
// (both files together 128 KiB on the card). A longer lap doubles it.
constexpr size_t initialSize = 64 * 1024;

constexpr std::array<uint32_t, 256> crcTable = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (c & 1 ? 0x82F63B78u : 0);  // CRC-32C, reflected
        t[i] = c;
    }
    return t;
}();

uint32_t crcUpdate(uint32_t crc, const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) crc = crcTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

void put16(std::string& out, uint16_t v) {
    const char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
    out.append(b, 2);
}

void put32(std::string& out, uint32_t v) {
    const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
    out.append(b, 4);
}

void put64(std::string& out, uint64_t v) {
    put32(out, static_cast<uint32_t>(v));
    put32(out, static_cast<uint32_t>(v >> 32));
}

uint64_t get(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// The checksum of a record of the given lap: the lap's number goes in first, so that
// a record an earlier lap left behind never passes for one of this lap.
uint32_t checksum(uint32_t lap, const unsigned char* p, size_t n) {
    const unsigned char l[4] = {static_cast<unsigned char>(lap), static_cast<unsigned char>(lap >> 8),
                                static_cast<unsigned char>(lap >> 16), static_cast<unsigned char>(lap >> 24)};
    return ~crcUpdate(crcUpdate(~0u, l, 4), p, n);
}

std::string header(uint32_t lap) {
    std::string h(magic);
    put32(h, formatVersion);
    put32(h, lap);
    return h;
}

// Appends the record's bytes to out; false when a text is too long for its length.
bool encode(std::string& out, const JournalRecord& r, uint32_t lap) {
    for (const std::string* s : {&r.sensorKey, &r.timestamp, &r.gateway})
        if (s->size() > 0xFFFF) return false;
    const size_t start = out.size();
    out.push_back(static_cast<char>(recordMark));
    put32(out, static_cast<uint32_t>(minBody + r.sensorKey.size() + r.timestamp.size() + r.gateway.size()));
    put64(out, r.seq);
    put64(out, std::bit_cast<uint64_t>(r.temperature));
    put64(out, std::bit_cast<uint64_t>(r.humidity));
    for (const std::string* s : {&r.sensorKey, &r.timestamp, &r.gateway}) {
        put16(out, static_cast<uint16_t>(s->size()));
        out.append(*s);
    }
    put32(out, checksum(lap, reinterpret_cast<const unsigned char*>(out.data()) + start, out.size() - start));
    return true;
}

// The record of the given lap at offset at, and the offset after it.
std::optional<std::pair<JournalRecord, size_t>> decodeAt(std::string_view bytes, size_t at, uint32_t lap) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
    const size_t room = bytes.size() - at;
    if (room < recordFrame + minBody || p[0] != recordMark) return std::nullopt;
    const size_t n = get(p + 1, 4);
    if (n < minBody || n > room - recordFrame) return std::nullopt;
    if (get(p + 5 + n, 4) != checksum(lap, p, 5 + n)) return std::nullopt;
    JournalRecord r;
    const unsigned char* b = p + 5;
    r.seq = get(b, 8);
    r.temperature = std::bit_cast<double>(get(b + 8, 8));
    r.humidity = std::bit_cast<double>(get(b + 16, 8));
    size_t used = 24;
    for (std::string* s : {&r.sensorKey, &r.timestamp, &r.gateway}) {
        if (used + 2 > n) return std::nullopt;
        const size_t len = get(b + used, 2);
        used += 2;
        if (used + len > n) return std::nullopt;
        s->assign(reinterpret_cast<const char*>(b + used), len);
        used += len;
    }
    if (used != n) return std::nullopt;
    return std::pair{std::move(r), at + recordFrame + n};
}

struct Lap {
    std::vector<JournalRecord> records;
    size_t damaged = 0;
    size_t end = headerSize;  // where the lap ends: the next record's place
};

// The lap that bytes (a whole file of this format) holds.
Lap readLap(std::string_view bytes, uint32_t lap) {
    Lap l;
    size_t at = headerSize;
    while (at < bytes.size() && bytes[at] != 0) {
        if (auto r = decodeAt(bytes, at, lap)) {
            l.records.push_back(std::move(r->first));
            at = r->second;
            continue;
        }
        ++l.damaged;
        // The lap goes on at the next record that reads, if any.
        size_t next = at + 1;
        while (next < bytes.size() && !decodeAt(bytes, next, lap)) ++next;
        if (next >= bytes.size()) break;  // a record cut off at the lap's end: the next one takes its place
        at = next;
    }
    l.end = at;
    return l;
}

// A line of the earlier format: [seq, sensorKey, timestamp, temperature, humidity, gateway].
std::optional<JournalRecord> decodeLine(std::string_view line) {
    auto parsed = parseJsonValue(line);
    if (!parsed) return std::nullopt;
    const JsonNode& n = parsed.value();
    if (n.kind != JsonNode::Array || n.items.size() != 6) return std::nullopt;
    const auto& f = n.items;
    const auto number = [](const JsonNode& v) -> std::optional<double> {
        switch (v.kind) {
        case JsonNode::Integer: return static_cast<double>(v.integer);
        case JsonNode::Unsigned: return static_cast<double>(v.unsignedInteger);
        case JsonNode::Float: return v.real;
        default: return std::nullopt;
        }
    };
    auto temperature = number(f[3]), humidity = number(f[4]);
    if (f[0].kind != JsonNode::Integer && f[0].kind != JsonNode::Unsigned) return std::nullopt;
    if (f[1].kind != JsonNode::String || f[2].kind != JsonNode::String || f[5].kind != JsonNode::String ||
        !temperature || !humidity)
        return std::nullopt;
    const uint64_t seq = f[0].kind == JsonNode::Unsigned ? f[0].unsignedInteger : static_cast<uint64_t>(f[0].integer);
    return JournalRecord{seq, f[5].text, f[1].text, f[2].text, *temperature, *humidity};
}

Status writeAll(int fd, std::string_view data, off_t at, const std::string& path) {
    while (!data.empty()) {
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
        if (n < 0 && errno == EINTR) continue;
        // A write that stops short of a regular file's end: the disk is full.
        if (n <= 0) return systemError("write " + path, n < 0 ? errno : ENOSPC);
        data.remove_prefix(static_cast<size_t>(n));
        at += n;
    }
    return {};
}

// Zeros from from to to, then the file's sync: the blocks are the file's from now on.
Status fill(int fd, size_t from, size_t to, const std::string& path) {
    static const std::string zeros(64 * 1024, '\0');
    for (size_t at = from; at < to; at += zeros.size())
        if (Status err = writeAll(fd, std::string_view(zeros).substr(0, std::min(zeros.size(), to - at)),
                                  static_cast<off_t>(at), path))
            return err;
    if (::fsync(fd) != 0) return systemError("sync " + path, errno);
    return {};
}


Result<std::string> readFile(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return systemError("stat " + path, errno);
    // Up to the size alone: a device (as a test's /dev/full) reads on without end.
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return systemError("read " + path, errno);
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

bool hasHeader(std::string_view bytes) { return bytes.size() >= headerSize && bytes.substr(0, magic.size()) == magic; }

uint32_t lapOf(std::string_view bytes) { return static_cast<uint32_t>(get(reinterpret_cast<const unsigned char*>(bytes.data()) + 12, 4)); }

Status checkVersion(std::string_view bytes, const std::string& path) {
    const auto version = get(reinterpret_cast<const unsigned char*>(bytes.data()) + magic.size(), 4);
    if (version != formatVersion) return Error{path + ": unknown journal format " + std::to_string(version)};
    return {};
}

size_t sizeFor(size_t bytes) {
    size_t size = initialSize;
    while (size < bytes) size *= 2;
    return size;
}

}  // namespace

struct Journal::State {
    struct File {
        std::string path;
        int fd = -1;
        uint32_t lap = 1;
        size_t size = 0;         // all of it zeros or records: written, synced
        size_t end = headerSize;  // the next record's place
        // Written since its last sync; set after the write, so that a sync that
        // clears it before the write leaves it for the next sync.
        std::atomic<bool> dirty{false};
    };
    ~State() {
        for (File& f : files)
            if (f.fd >= 0) ::close(f.fd);
    }
    // Opens files[i], creating or converting it.
    Status openFile(int i);
    // A new file of the given lap holding records, in place of f's bytes.
    Status rewrite(File& f, const std::vector<JournalRecord>& records);
    // Makes room for n more bytes behind the lap.
    Status grow(File& f, size_t n);

    File files[2];
    // Over the placing and writing of each record, so that records follow each
    // other without a gap: a gap of zeros would end the lap for the reader and hide
    // the records behind it.
    std::mutex mutex;
    std::atomic<int> active{0};
    size_t convertedDamaged = 0;  // records of files of the earlier format that did not read
};

Status Journal::State::openFile(int i) {
    File& f = files[i];
    f.fd = ::open(f.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (f.fd < 0) return systemError("open " + f.path, errno);
    auto bytes = readFile(f.fd, f.path);
    if (!bytes) return bytes.error();
    const std::string& b = bytes.value();
    if (hasHeader(b)) {
        if (Status err = checkVersion(b, f.path)) return err;
        f.lap = lapOf(b);
        f.size = b.size();
        f.end = readLap(b, f.lap).end;
        return {};
    }
    // A file that a crash left while it was being created holds zeros.
    if (b.empty() || b[0] == '\0') {
        if (Status err = writeAll(f.fd, header(f.lap) + '\0', 0, f.path)) return err;
        f.size = std::max(b.size(), initialSize);
        if (Status err = fill(f.fd, headerSize + 1, f.size, f.path)) return err;
        return syncDirectory(directoryOf(f.path));
    }
    std::vector<JournalRecord> records;
    std::string_view text = b;
    for (size_t start = 0; start < text.size();) {
        size_t stop = text.find('\n', start);
        // Only lines with their line break are whole: the last one may have been cut off.
        if (stop == std::string_view::npos) stop = text.size();
        if (auto r = decodeLine(text.substr(start, stop - start))) {
            if (stop < text.size()) records.push_back(std::move(*r));
            else ++convertedDamaged;
        } else if (stop > start) {
            ++convertedDamaged;
        }
        start = stop + 1;
    }
    return rewrite(f, records);
}

Status Journal::State::rewrite(File& f, const std::vector<JournalRecord>& records) {
    std::string bytes = header(f.lap);
    for (const JournalRecord& r : records)
        if (!encode(bytes, r, f.lap)) return Error{f.path + ": a record too long for the journal"};
    const std::string next = f.path + ".new";
    const int fd = ::open(next.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return systemError("open " + next, errno);
    const size_t size = sizeFor(bytes.size() + 1);
    Status err = writeAll(fd, bytes, 0, next);
    if (!err) err = fill(fd, bytes.size(), size, next);
    // In place of the old file in one step, so that a crash leaves one or the other whole.
    if (!err && ::rename(next.c_str(), f.path.c_str()) != 0) err = systemError("rename " + next, errno);
    if (!err) err = syncDirectory(directoryOf(f.path));
    if (err) {
        ::close(fd);
        return err;
    }
    ::close(f.fd);
    f.fd = fd;
    f.size = size;
    f.end = bytes.size();
    return {};
}

Status Journal::State::grow(File& f, size_t n) {
    const size_t size = std::max(f.size * 2, sizeFor(f.end + n));
    if (Status err = fill(f.fd, f.size, size, f.path)) return err;
    f.size = size;
    return {};
}

Result<Journal> Journal::open(const std::string& basePath) {
    Journal j;
    j.s_ = std::make_unique<State>();
    for (int i = 0; i < 2; ++i) {
        j.s_->files[i].path = basePath + "." + std::to_string(i);
        if (Status err = j.s_->openFile(i)) return *err;
    }
    return j;
}

Journal::Journal() = default;
Journal::Journal(Journal&&) noexcept = default;
Journal& Journal::operator=(Journal&&) noexcept = default;
Journal::~Journal() = default;

Result<JournalContents> Journal::readAll() const {
    JournalContents contents;
    contents.damaged = s_->convertedDamaged;
    for (const State::File& f : s_->files) {
        auto bytes = readFile(f.fd, f.path);
        if (!bytes) return bytes.error();
        if (!hasHeader(bytes.value())) return Error{f.path + ": no journal header"};
        Lap lap = readLap(bytes.value(), lapOf(bytes.value()));
        contents.damaged += lap.damaged;
        std::move(lap.records.begin(), lap.records.end(), std::back_inserter(contents.records));
    }
    auto& records = contents.records;
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
    // A record written twice is kept once; a different one under a number already
    // read cannot both be right: the first one stands.
    size_t kept = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        if (kept > 0 && records[kept - 1].seq == records[i].seq) {
            if (!(records[kept - 1] == records[i])) ++contents.damaged;
            continue;
        }
        if (kept != i) records[kept] = std::move(records[i]);
        ++kept;
    }
    records.resize(kept);
    return contents;
}

Status Journal::append(const JournalRecord& record) {
    thread_local std::string bytes;
    std::lock_guard lock(s_->mutex);
    State::File& f = s_->files[s_->active.load()];
    bytes.clear();
    if (!encode(bytes, record, f.lap)) return Error{f.path + ": a record too long for the journal"};
    bytes.push_back('\0');  // the lap's end, until the next record overwrites it
    if (f.end + bytes.size() > f.size)
        if (Status err = s_->grow(f, bytes.size())) return err;
    if (Status err = writeAll(f.fd, bytes, static_cast<off_t>(f.end), f.path)) {
        // What part of the record was written would read as a damaged one.
        writeAll(f.fd, std::string_view("\0", 1), static_cast<off_t>(f.end), f.path);
        return err;
    }
    f.end += bytes.size() - 1;
    f.dirty = true;
    return {};
}

Status Journal::sync() {
    Status first;
    for (State::File& f : s_->files) {
        if (!f.dirty.exchange(false)) continue;
        if (::fdatasync(f.fd) != 0) {
            f.dirty = true;
            if (!first) first = systemError("sync " + f.path, errno);
        }
    }
    return first;
}

void Journal::switchFiles() { s_->active = 1 - s_->active.load(); }

Status Journal::emptyInactive() {
    std::lock_guard lock(s_->mutex);
    State::File& f = s_->files[1 - s_->active.load()];
    // Left to the page cache: a crash before the next records of this file are synced
    // (which writes this page with them) leaves the old lap, all of it committed.
    if (Status err = writeAll(f.fd, header(f.lap + 1) + '\0', 0, f.path)) return err;
    ++f.lap;
    f.end = headerSize;
    return {};
}

}  // namespace sensor
