// Reading a composed mail back with Python's email package (decode_mail.py).
#pragma once

#include "support/harness.h"

#include <nlohmann/json.hpp>

#include <string>

// What an independent mail parser makes of message: headers decoded, body decoded,
// defects and line-length facts (see decode_mail.py for the keys).
nlohmann::json decodeMail(const TempDir& dir, const std::string& message);
