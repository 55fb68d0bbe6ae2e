// sensor-passwd: prints the hash of a password read from standard input, for the
// password_hash of an account in config.json. On a terminal the password is read
// twice and not echoed.
#include "core/password_hash.h"
#include "web/auth.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <string>

namespace {

// One line of standard input without its line ending; echo off on a terminal.
bool readPassword(const char* prompt, std::string& out) {
    const bool terminal = isatty(STDIN_FILENO);
    termios saved{};
    if (terminal) {
        std::cerr << prompt << std::flush;
        tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    const bool ok = static_cast<bool>(std::getline(std::cin, out));
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::cerr << "\n";
    }
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return ok;
}

}  // namespace

int main() {
    std::string password, again;
    if (!readPassword("密码: ", password)) {
        std::cerr << "未读到密码\n";
        return 2;
    }
    if (isatty(STDIN_FILENO) && (!readPassword("再输入一次: ", again) || again != password)) {
        std::cerr << "两次输入的密码不同\n";
        return 2;
    }
    // Logins compare cleaned passwords, so the hash is of the cleaned one.
    sensor::Result<std::string> hash = sensor::hashPassword(sensor::cleanString(password));
    if (!hash) {
        std::cerr << hash.error().message << "\n";
        return 1;
    }
    std::cout << hash.value() << "\n";
    return 0;
}
