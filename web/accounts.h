// The logins of config.json and what each may do: auth's login is an
// administrator; each entry of users has its own role and a password hash.
#pragma once

#include "core/config.h"
#include "web/http.h"

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace sensor {

// "viewer", "operator" or "admin"; nothing for any other name.
std::optional<Role> parseRole(std::string_view name);
std::string_view roleName(Role role);

// Why an account of users cannot log in ("" when it can), for the start-up
// warnings and the accounts API.
std::string accountProblem(const Config& config, const UserAccount& account);

// Checks passwords against the logins of a configuration. A password checked
// against a hash is remembered, as a keyed digest that exists only in this
// process, until that login's hash changes: the hash costs a tenth of a second or
// more, and the dashboard sends its password with every request.
class PasswordChecker {
public:
    PasswordChecker();

    enum class Outcome { Accepted, Refused, NeedsHash };
    struct Verdict {
        Outcome outcome;
        Login login;  // when accepted
    };

    // Checks the cleaned user name and password. NeedsHash when only a hash can
    // tell and mayHash is false: the caller should ask again where it may wait.
    // Hashes are computed one at a time.
    Verdict check(const Config& config, const std::string& user, const std::string& password, bool mayHash);

    // Remembers a password just hashed, so that its first use costs nothing.
    void remember(const std::string& user, const std::string& hash, const std::string& password);

private:
    using Digest = std::array<unsigned char, 32>;
    struct Remembered {
        std::string hash;
        Digest digest;
    };
    Digest digestOf(const std::string& password) const;
    bool remembered(const std::string& user, const std::string& hash, const Digest& digest);

    std::array<unsigned char, 32> key_;
    std::mutex mutex_;    // remembered_
    std::mutex hashing_;  // one hash at a time, so that a burst of requests costs one
    std::map<std::string, Remembered> remembered_;
};

}  // namespace sensor
