// The pages built into the executable (generated at build time from static/*.html).
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace sensor {

struct EmbeddedFile {
    std::string_view path;  // as in the source tree, e.g. "static/login.html"
    std::string_view content;
};

// Every embedded file.
std::span<const EmbeddedFile> staticFiles();

// The content of the embedded file at path; nothing when there is none.
std::optional<std::string_view> readStaticFile(std::string_view path);

}  // namespace sensor
