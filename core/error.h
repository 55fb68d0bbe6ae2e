// Errors as values: an operation that can fail returns Status or Result<T>,
// and its caller logs the message and goes on. The kind says what happened, for
// callers whose behaviour depends on it; the message is only ever shown.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace sensor {

enum class ErrorKind {
    Other,
    Timeout,       // a deadline passed before the peer answered
    Crc,           // a Modbus answer whose CRC does not match
    Exception,     // a Modbus exception answer
    WrongAddress,  // a Modbus answer from another slave address
    Connection,    // a link that could not be opened, or broke
    DiskFull,      // the file system or the database is full
    Busy,          // another connection holds the database's lock; worth trying again
    Closed,        // the database was closed for the end of the process
    OutOfMemory,
    Parse,         // a document that is not what it should be (JSON)
    NotFound,      // no record with the id or key asked for
    Denied,        // the system refused access: permissions, or a read-only file system
};

struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::Other;
    // The cause's own number where it has one: the errno of a system call, the
    // exception code of a Modbus exception answer; 0 otherwise.
    int code = 0;
};

// The text of an errno value, as strerror words it.
std::string errnoText(int err);

// A system call that failed with errno err: "<what>: <errnoText(err)>", code err.
// Its kind is DiskFull for a full disk or quota (ENOSPC, EDQUOT), Denied for EACCES,
// EPERM and EROFS, OutOfMemory for ENOMEM, and otherwise the caller's.
Error systemError(const std::string& what, int err, ErrorKind otherwise = ErrorKind::Other);

// Empty when the operation succeeded.
using Status = std::optional<Error>;

template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T* operator->() { return &value(); }
    T& operator*() { return value(); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

}  // namespace sensor
