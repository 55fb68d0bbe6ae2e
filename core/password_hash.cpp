#include "core/password_hash.h"

#include <sodium.h>

namespace sensor {

namespace {

// sodium_init may run any number of times from any thread; it fails only when the
// system has no source of randomness.
bool ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

}  // namespace

Result<std::string> hashPassword(std::string_view password, HashCost cost) {
    if (!ready()) return Error{"libsodium 初始化失败"};
    const bool test = cost == HashCost::Test;
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, password.data(), password.size(),
                              test ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              test ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE,
                              crypto_pwhash_ALG_ARGON2ID13) != 0)
        return Error{"计算密码哈希时内存不足", ErrorKind::OutOfMemory};
    return std::string(out);
}

bool verifyPassword(std::string_view hash, std::string_view password) {
    if (!ready() || !isPasswordHash(hash)) return false;
    // The library reads a terminated string.
    const std::string terminated(hash);
    return crypto_pwhash_str_verify(terminated.c_str(), password.data(), password.size()) == 0;
}

bool isPasswordHash(std::string_view text) {
    return text.starts_with("$argon2id$") && text.size() < crypto_pwhash_STRBYTES;
}

}  // namespace sensor
