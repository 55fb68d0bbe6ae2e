// Reading and writing a non-blocking descriptor with poll, bounded by a deadline.
#pragma once

#include "acquisition/modbus.h"

#include <optional>
#include <string>

namespace sensor {

// Waits until fd is readable (or the deadline passes) and reads what is there.
// label names the stream in error texts, e.g. "read tcp 10.0.0.5:502". A deadline
// that passes is an error of kind Timeout ("<label>: i/o timeout"); the end of the
// stream and a broken link are of kind Connection.
Result<size_t> readWithin(int fd, uint8_t* buffer, size_t size, std::optional<Deadline> deadline,
                          const std::string& label);

// Sockets are written with send so that a peer that went away gives an error, not SIGPIPE.
enum class FdKind { Socket, Device };

// Writes all bytes, waiting for room while the deadline allows; errors as readWithin's.
Status writeWithin(int fd, FdKind kind, const uint8_t* data, size_t size, std::optional<Deadline> deadline,
                   const std::string& label);

// Reads and drops whatever has arrived on the non-blocking fd without waiting.
void discardWaiting(int fd);

}  // namespace sensor
