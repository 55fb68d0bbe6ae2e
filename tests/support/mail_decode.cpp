/*
 * Writes each message to a freshly numbered file and parses what decode_mail.py prints; invalid
 * JSON yields a discarded value, not an exception.
 */
#include "support/mail_decode.h"

#include <gtest/gtest.h>

nlohmann::json decodeMail(const TempDir& dir, const std::string& message) {
    static int counter = 0;
    std::string file = "mail-" + std::to_string(counter++) + ".eml";
    dir.write(file, message);
    Process p("/usr/bin/python3", {SUPPORT_DIR "/decode_mail.py", dir.file(file)}, dir.path);
    EXPECT_EQ(p.waitExit(), 0) << p.err();
    return nlohmann::json::parse(p.out(), nullptr, false);
}
