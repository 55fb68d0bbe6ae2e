// Errors as values: an operation that can fail returns Status or Result<T>,
// and its caller logs the message and goes on.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace sensor {

struct Error {
    std::string message;
};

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
