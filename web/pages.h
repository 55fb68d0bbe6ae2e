// The login page and the dashboard page, served from the executable with the
// configured footer put in before the first "</body>".
#pragma once

#include <httplib.h>
#include <string>
#include <string_view>

void serveLogin(const httplib::Request& req, httplib::Response& res);
void serveIndex(const httplib::Request& req, httplib::Response& res);

// The page with footer inserted before its first "</body>"; unchanged without one.
std::string withFooter(std::string_view page, std::string_view footer);
