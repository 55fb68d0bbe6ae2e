// The login page and the dashboard page, served from the executable with the
// configured footer put in before the first "</body>".
#pragma once

#include <httplib.h>

void serveLogin(const httplib::Request& req, httplib::Response& res);
void serveIndex(const httplib::Request& req, httplib::Response& res);
