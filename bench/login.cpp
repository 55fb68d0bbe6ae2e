// The cost of a login. Prints: the Argon2id hash that the first request of a login
// pays; a request through the authentication middleware once its password is
// remembered (median over many); and, on a clock that the program moves, how long
// 2,000 wrong passwords from one address take when each is tried as soon as the
// throttle allows.
#include "core/clock.h"
#include "core/password_hash.h"
#include "web/auth.h"

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace sensor;
using Micro = std::chrono::duration<double, std::micro>;

namespace {

template <class F>
double medianMicroseconds(int runs, F&& f) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        times.push_back(Micro(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

}  // namespace

int main() {
    Config c;
    c.Auth.Username = "admin";
    c.Auth.Password = "unused";
    c.Users.emplace();
    c.Users->push_back(UserAccount{"operator1", "operator", hashPassword("a long password").value()});
    ConfigStore config(c, "/dev/null");
    Authentication auth{PasswordChecker(), LoginThrottle()};
    const Middleware middleware = authMiddleware(config, auth);

    HttpRequest req;
    req.method = "GET";
    req.path = "/api/latest";
    req.remoteAddr = "192.0.2.1";
    req.headers.emplace_back("Authorization", "Basic " + std::string("b3BlcmF0b3IxOmEgbG9uZyBwYXNzd29yZA=="));
    HttpResponse res;

    const std::string sample = hashPassword("x").value();
    const double hash = medianMicroseconds(5, [&] { verifyPassword(sample, "x"); });
    req.onWorker = true;
    const double first = medianMicroseconds(1, [&] { middleware(req, res); });
    req.onWorker = false;
    Next next = Next::Answered;
    const double cached = medianMicroseconds(20000, [&] { next = middleware(req, res); });
    if (next != Next::Pass) {
        std::fprintf(stderr, "the remembered login did not pass\n");
        return 1;
    }

    Instant now = nowInstant();
    const MonoTime start = now.mono;
    setClockSource(ClockSource{[&] { return now; }, [](std::chrono::nanoseconds, std::stop_token) {}});
    LoginThrottle throttle;
    for (int i = 0; i < 2000; ++i) {
        const auto wait = throttle.pauseLeft("203.0.113.7");
        now.wall += wait;
        now.mono += wait;
        throttle.failed("203.0.113.7", "admin");
    }
    const double hours = std::chrono::duration<double, std::ratio<3600>>(now.mono - start).count();
    setClockSource(systemClock());

    std::printf("Argon2id hash (64 MiB, 2 passes), one check:   %10.0f us\n", hash);
    std::printf("first request of a login (pays the hash):       %10.0f us\n", first);
    std::printf("request with a remembered login (median):       %10.2f us\n", cached);
    std::printf("2,000 wrong passwords from one address take:    %10.1f hours\n", hours);
    return 0;
}
