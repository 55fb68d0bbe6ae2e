/*
 * Resolves the logins of a configuration and checks their passwords. findAccount turns a user name
 * into a role and either a hash or auth's clear password, and accountProblem decides which users
 * entries may log in at all. PasswordChecker compares a password against that account. A password
 * verified against a hash is kept per user as a keyed digest, so later requests with the same
 * password and hash skip the slow verify; a changed hash stops the kept digest from matching.
 */
#include "web/accounts.h"

#include "core/password_hash.h"
#include "web/auth.h"

#include <sodium.h>

#include <cstring>

namespace sensor {

std::optional<Role> parseRole(std::string_view name) {
    if (name == "viewer") return Role::Viewer;
    if (name == "operator") return Role::Operator;
    if (name == "admin") return Role::Admin;
    return std::nullopt;
}

std::string_view roleName(Role role) {
    switch (role) {
    case Role::Viewer: return "viewer";
    case Role::Operator: return "operator";
    case Role::Admin: return "admin";
    }
    // Reached only for a value outside the three enumerators; such a role reads as the least
    // privileged name.
    return "viewer";
}

std::string accountProblem(const Config& config, const UserAccount& account) {
    const std::string name = cleanString(account.Name);
    if (name.empty()) return "用户名为空";
    // Basic credentials end the user name at the first colon.
    if (name.find(':') != std::string::npos) return "用户名不能含有冒号";
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return "用户名不能含有控制字符";
    if (name == cleanString(config.Auth.Username)) return "用户名与 auth 的管理员相同";
    if (config.Users)
        for (const UserAccount& other : *config.Users) {
            // Only entries before this one count, so of two equal names the first stays valid and
            // only later ones are reported. This needs account to be an element of config.Users
            // itself, not a copy.
            if (&other == &account) break;
            if (cleanString(other.Name) == name) return "用户名重复";
        }
    if (!parseRole(account.Role)) return "角色无效: " + account.Role;
    if (!isPasswordHash(account.PasswordHash)) return "password_hash 不是有效的密码哈希";
    return "";
}

namespace {

// A login of the configuration as the check needs it: its role and either its
// hash or its password in the clear (auth's, in files written before hashes).
struct Account {
    Role role;
    std::string hash;
    std::string password;
};

std::optional<Account> findAccount(const Config& config, const std::string& user) {
    // auth's login is checked first, so a users entry with the same name is never reached, and its
    // hash wins over its clear password.
    if (user == cleanString(config.Auth.Username)) {
        if (config.Auth.PasswordHash) return Account{Role::Admin, *config.Auth.PasswordHash, ""};
        return Account{Role::Admin, "", cleanString(config.Auth.Password)};
    }
    if (!config.Users) return std::nullopt;
    for (const UserAccount& u : *config.Users)
        if (cleanString(u.Name) == user) {
            // An entry with any problem is not found at all and cannot log in; accountProblem has
            // checked the role, so parseRole below holds a value.
            if (!accountProblem(config, u).empty()) return std::nullopt;
            return Account{*parseRole(u.Role), u.PasswordHash, ""};
        }
    return std::nullopt;
}

}  // namespace

// The digest key is drawn at random for each checker, so its digests mean nothing to another
// process.
PasswordChecker::PasswordChecker() {
    if (sodium_init() < 0) std::memset(key_.data(), 0, key_.size());
    else randombytes_buf(key_.data(), key_.size());
}

PasswordChecker::Digest PasswordChecker::digestOf(const std::string& password) const {
    Digest d;
    crypto_generichash(d.data(), d.size(), reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                       key_.data(), key_.size());
    return d;
}

// Matches only while the stored hash equals the account's current one; sodium_memcmp takes the
// same time wherever the digests differ.
bool PasswordChecker::remembered(const std::string& user, const std::string& hash, const Digest& digest) {
    std::lock_guard lock(mutex_);
    auto it = remembered_.find(user);
    return it != remembered_.end() && it->second.hash == hash &&
           sodium_memcmp(it->second.digest.data(), digest.data(), digest.size()) == 0;
}

void PasswordChecker::remember(const std::string& user, const std::string& hash, const std::string& password) {
    const Digest digest = digestOf(password);
    std::lock_guard lock(mutex_);
    remembered_[user] = Remembered{hash, digest};
}

PasswordChecker::Verdict PasswordChecker::check(const Config& config, const std::string& user,
                                                const std::string& password, bool mayHash) {
    const std::optional<Account> account = findAccount(config, user);
    if (!account) return {Outcome::Refused, {}};
    const Login login{user, account->role};
    // With no hash, auth's clear password is compared in constant time; a password of another
    // length is refused without comparing.
    if (account->hash.empty()) {
        const bool same = password.size() == account->password.size() &&
                          sodium_memcmp(password.data(), account->password.data(), password.size()) == 0;
        return {same ? Outcome::Accepted : Outcome::Refused, login};
    }
    const Digest digest = digestOf(password);
    if (remembered(user, account->hash, digest)) return {Outcome::Accepted, login};
    // NeedsHash carries no login; the caller asks again with mayHash true.
    if (!mayHash) return {Outcome::NeedsHash, {}};
    std::lock_guard hashing(hashing_);
    // The request that held the lock before may have verified the same password.
    if (remembered(user, account->hash, digest)) return {Outcome::Accepted, login};
    // A refused password is not remembered, so each wrong attempt costs a full verify.
    if (!verifyPassword(account->hash, password)) return {Outcome::Refused, {}};
    remember(user, account->hash, password);
    return {Outcome::Accepted, login};
}

}  // namespace sensor
