// A server with routes of the test's own, in this process, on a loopback port.
#pragma once

#include "web/http_server.h"

#include <gtest/gtest.h>

struct LocalServer {
    explicit LocalServer(sensor::Router router, sensor::ServerLimits limits = {}) : server(std::move(router), limits) {
        auto bound = server.bindLoopback();
        EXPECT_TRUE(bound.ok());
        port = bound.ok() ? bound.value() : 0;
        EXPECT_FALSE(server.start());
    }
    ~LocalServer() { server.stop(); }
    sensor::HttpServer server;
    int port = 0;
};
