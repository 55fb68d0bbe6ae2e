#include "web/pages.h"

#include "web/respond.h"
#include "web/static_dir.h"
#include "web/static_files.h"

namespace sensor {

std::optional<std::string_view> readStaticFile(std::string_view path) {
    // A linear search: the first entry with an equal path wins.
    for (const EmbeddedFile& f : staticFiles())
        if (f.path == path) return f.content;
    return std::nullopt;
}

namespace {

// The page with footer inserted before its first "</body>"; unchanged without one.
std::string withFooter(std::string_view page, std::string_view footer) {
    // Only the first occurrence counts, so "<p></p></body></body>" gets the footer before the
    // first closing tag.
    size_t at = page.find("</body>");
    if (at == std::string_view::npos) return std::string(page);
    std::string out;
    out.reserve(page.size() + footer.size());
    out.append(page.substr(0, at)).append(footer).append(page.substr(at));
    return out;
}

void servePage(const ConfigStore& config, HttpResponse& res, std::string_view path) {
    auto page = readStaticFile(path);
    if (!page) {
        // The login, index and report routes name fixed embedded files, so a missing one is
        // answered as a server error.
        answerText(res, 500, "读取页面失败");
        return;
    }
    res.status = 200;
    res.setContent(withFooter(*page, config.current()->Copyright), "text/html; charset=utf-8");
}

}  // namespace

void serveLogin(const ConfigStore& config, const HttpRequest&, HttpResponse& res) {
    servePage(config, res, "static/login.html");
}

void serveIndex(const ConfigStore& config, const HttpRequest&, HttpResponse& res) {
    servePage(config, res, "static/index.html");
}

void serveReport(const ConfigStore& config, const HttpRequest&, HttpResponse& res) {
    servePage(config, res, "static/report.html");
}

void serveAppModule(const HttpRequest& req, HttpResponse& res) {
    // Strips the "/app" prefix and puts "static/app" in front of the cleaned remainder. For
    // example, "/app/main.js" looks up "static/app" followed by cleanPath("/main.js").
    const std::string path = "static/app" + cleanPath(std::string_view(req.path).substr(std::string_view("/app").size()));
    auto module = readStaticFile(path);
    // Names that are not embedded answer 404.
    if (!module) return answerNotFound(res);
    res.status = 200;
    res.setContent(std::string(*module), contentTypeOf(path));
}

}  // namespace sensor
