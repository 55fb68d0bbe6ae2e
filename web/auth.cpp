/*
 * Parses HTTP Basic credentials and guards routes with them. basicCredentials maps the URL-safe
 * alphabet to the standard one, pads and decodes the token, splits it and cleans both halves
 * through cleanString, which shares decodeUtf8 with the trimming. authMiddleware asks the throttle
 * about the client address before it checks the password, and reports failures and successes to
 * the throttle. requireRole then compares the login's role.
 */
#include "web/auth.h"

#include "web/client_address.h"
#include "web/respond.h"

#include <optional>

namespace sensor {

namespace {

// Decodes one UTF-8 character at s[i]: its code point and length, or nothing when
// the bytes there are not a valid encoding (overlong forms and surrogates included).
std::optional<std::pair<char32_t, size_t>> decodeUtf8(std::string_view s, size_t i) {
    // i must lie inside s, because b(0) reads s[i] unchecked; later bytes are read only after the
    // length check below.
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    if (c < 0x80) return std::pair<char32_t, size_t>{c, 1};
    size_t len;
    char32_t cp, min;
    // Lead bytes 0xC0 and 0xC1 can only start overlong forms, and bytes above 0xF4 only code
    // points past 0x10FFFF, so both are refused.
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07, min = 0x10000;
    else return std::nullopt;
    if (i + len > s.size()) return std::nullopt;
    for (size_t k = 1; k < len; ++k) {
        if ((b(k) & 0xC0) != 0x80) return std::nullopt;
        cp = cp << 6 | (b(k) & 0x3F);
    }
    // Longer overlong forms fall below their minimum: E0 80 80 decodes to 0, which is under 0x800,
    // so it is refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return std::pair<char32_t, size_t>{cp, len};
}

// The last character of s, decoded as by decodeUtf8.
std::optional<std::pair<char32_t, size_t>> decodeLastUtf8(std::string_view s) {
    // s must not be empty, and trimSpace calls this only while s has bytes. The scan backs up over
    // at most three continuation bytes, the most a character has.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto d = decodeUtf8(s, start);
    // A character that ends before the last byte leaves stray continuation bytes at the tail, so
    // nothing is returned.
    if (d && start + d->second == s.size()) return d;
    return std::nullopt;
}

bool isUnicodeSpace(char32_t c) {
    switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trimSpace(std::string_view s) {
    while (!s.empty()) {
        auto d = decodeUtf8(s, 0);
        if (!d || !isUnicodeSpace(d->first)) break;
        s.remove_prefix(d->second);
    }
    while (!s.empty()) {
        auto d = decodeLastUtf8(s);
        if (!d || !isUnicodeSpace(d->first)) break;
        s.remove_suffix(d->second);
    }
    return s;
}

// The word "Basic" under Unicode simple case folding: ASCII letters in either case,
// and U+017F (long s), which folds to "s".
bool isBasicScheme(std::string_view word) {
    static constexpr std::string_view basic = "basic";
    size_t i = 0;
    for (char expected : basic) {
        if (i >= word.size()) return false;
        // U+017F, encoded as C5 BF, can stand for the s, taking two bytes of word for one letter.
        if (expected == 's' && word.substr(i, 2) == "\xC5\xBF") {
            i += 2;
            continue;
        }
        // Setting bit 0x20 folds ASCII upper case to lower, so "BASIC" and "bAsIc" both pass.
        if ((word[i] | 0x20) != expected) return false;
        ++i;
    }
    return i == word.size();
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard Base64 with padding (RFC 4648); the unused bits of the last character
// may be set. Nothing when the text is not such an encoding.
std::optional<std::string> decodeBase64(std::string_view s) {
    if (s.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < s.size(); i += 4) {
        bool lastQuad = i + 4 == s.size();
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s[i + k];
            // Padding is allowed only in the third and fourth places of the last quad; any other
            // character after it fails.
            if (c == '=' && lastQuad && k >= 2) {
                ++padding;
                v[k] = 0;
                continue;
            }
            if (padding > 0) return std::nullopt;  // data after "="
            v[k] = base64Value(c);
            if (v[k] < 0) return std::nullopt;
        }
        // For example, "YWI=" gives 24, 22, 8 and a padded 0. The bits yield 0x61 and 0x62 ("ab"),
        // and the single padding drops the third byte.
        unsigned bits = unsigned(v[0]) << 18 | unsigned(v[1]) << 12 | unsigned(v[2]) << 6 | unsigned(v[3]);
        out += static_cast<char>(bits >> 16);
        if (padding < 2) out += static_cast<char>(bits >> 8 & 0xFF);
        if (padding < 1) out += static_cast<char>(bits & 0xFF);
    }
    return out;
}

}  // namespace

std::string cleanString(std::string_view s) {
    s = trimSpace(s);
    // The mark is removed after trimming, so white space after it stays: a mark followed by " bob"
    // leaves " bob".
    if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        if (auto d = decodeUtf8(s, i)) {
            out.append(s.substr(i, d->second));
            i += d->second;
        } else {
            ++i;
        }
    }
    return out;
}

std::optional<Credentials> basicCredentials(std::string_view auth) {
    // The first space ends the scheme word, so a value with a leading space or with no space is
    // refused.
    size_t space = auth.find(' ');
    if (space == std::string_view::npos || !isBasicScheme(auth.substr(0, space))) return std::nullopt;
    std::string token(trimSpace(auth.substr(space + 1)));
    for (char& c : token) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    // Missing padding is restored: a 6-character token gets "==". A length with 1 left over gets
    // "===", and decodeBase64 refuses a "=" in the second place.
    if (token.size() % 4 != 0) token.append(4 - token.size() % 4, '=');
    auto decoded = decodeBase64(token);
    if (!decoded) return std::nullopt;
    // Only the first colon splits, so a password may contain colons.
    size_t colon = decoded->find(':');
    if (colon == std::string::npos) return std::nullopt;
    return Credentials{cleanString(std::string_view(*decoded).substr(0, colon)),
                       cleanString(std::string_view(*decoded).substr(colon + 1))};
}

Middleware authMiddleware(const ConfigStore& config, Authentication& auth) {
    return [&config, &auth](HttpRequest& req, HttpResponse& res) {
        const std::optional<Credentials> given = basicCredentials(req.header("Authorization"));
        if (!given) {
            answerError(res, 401, "Unauthorized");
            return Next::Answered;
        }
        const std::shared_ptr<const Config> current = config.current();
        const std::string client = clientAddress(req, *current);
        // A paused address is refused before any password check; Retry-After carries the pause's
        // count.
        if (const auto pause = auth.throttle.pauseLeft(client); pause.count() > 0) {
            answerError(res, 429, "Too Many Requests");
            res.setHeader("Retry-After", std::to_string(pause.count()));
            return Next::Answered;
        }
        const auto verdict = auth.passwords.check(*current, given->user, given->password, req.onWorker);
        switch (verdict.outcome) {
        // The request is handed on unanswered, and no failure or success is counted for the
        // address.
        case PasswordChecker::Outcome::NeedsHash:
            return Next::OnWorker;
        case PasswordChecker::Outcome::Refused:
            auth.throttle.failed(client, given->user);
            answerError(res, 401, "Unauthorized");
            return Next::Answered;
        case PasswordChecker::Outcome::Accepted:
            break;
        }
        auth.throttle.succeeded(client);
        req.login = verdict.login;
        return Next::Pass;
    };
}

Middleware requireRole(Role role) {
    return [role](HttpRequest& req, HttpResponse& res) {
        // A request without a login is refused. Roles compare by their order, so higher roles pass
        // too.
        if (req.login && req.login->role >= role) return Next::Pass;
        answerError(res, 403, "Forbidden");
        return Next::Answered;
    };
}

}  // namespace sensor
