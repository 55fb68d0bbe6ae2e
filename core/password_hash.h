// Salted, slow password hashes for the logins of config.json: Argon2id from
// libsodium, in the standard encoded form that carries its own salt and
// parameters ("$argon2id$v=19$m=65536,t=2,p=1$<salt>$<hash>").
#pragma once

#include "core/error.h"

#include <string>
#include <string_view>

namespace sensor {

// How much work a new hash costs.
enum class HashCost {
    // libsodium's "interactive" limits: 2 passes over 64 MiB, about 0.1 s on x86-64.
    Login,
    // The library's minimum (1 pass over 8 KiB), for tests only: a hash made so is
    // checked like any other, but is quick to guess.
    Test,
};

// A new hash of password with a random salt; an error when the memory is not there.
Result<std::string> hashPassword(std::string_view password, HashCost cost = HashCost::Login);

// True when hash is a hash of password. Costs what the hash was made to cost.
bool verifyPassword(std::string_view hash, std::string_view password);

// True when text has the form of a hash that verifyPassword can check.
bool isPasswordHash(std::string_view text);

}  // namespace sensor
