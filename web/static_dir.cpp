/*
 * Serves the files of a directory at request time. The handler cuts the route prefix off the
 * request path and normalizes the rest with cleanPath, so ".." cannot climb above dir. It opens
 * the result only if it is a regular file, reads it whole, and answers it with the type
 * contentTypeOf picks from the name's ending.
 */
#include "web/static_dir.h"

#include "web/respond.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace sensor {

const char* contentTypeOf(std::string_view path) {
    static const std::pair<std::string_view, const char*> types[] = {
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
    };
    // The first matching ending wins, and the match is case-sensitive, so "logo.PNG" falls through
    // to application/octet-stream.
    for (const auto& [ext, type] : types)
        if (path.ends_with(ext)) return type;
    return "application/octet-stream";
}

std::string cleanPath(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        // Empty parts from leading, trailing or doubled slashes are dropped, as are "." parts;
        // "a//./b/../c" becomes "/a/c".
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." at the root is dropped, so "../../x" gives "/x" and the joined path stays
            // below dir.
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (std::string_view p : parts) out.append("/").append(p);
    return out.empty() ? "/" : out;
}

Handler staticDirectory(std::string prefix, std::string dir) {
    return [prefix = std::move(prefix), dir = std::move(dir)](const HttpRequest& req, HttpResponse& res) {
        // The cleaned part always starts with "/", so it joins dir without a separator of its own.
        std::string path = dir + cleanPath(std::string_view(req.path).substr(prefix.size()));
        struct stat st {};
        std::ifstream file;
        // A NUL would cut the name short in c_str(), so such paths are refused; S_ISREG turns
        // directories into 404.
        if (path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            file.open(path, std::ios::binary);
        if (!file.is_open()) return answerNotFound(res);
        std::ostringstream content;
        content << file.rdbuf();
        // A read that fails midway answers 404 rather than a partial body.
        if (file.bad()) return answerNotFound(res);
        res.status = 200;
        res.setContent(content.str(), contentTypeOf(path));
    };
}

}  // namespace sensor
