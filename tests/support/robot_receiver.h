// The chat robots' and the webhook's stand-in (robot_receiver.py) as a child
// process on loopback.
#pragma once

#include "support/peers.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// Started by the constructor, which waits until it listens; killed at destruction.
struct RobotReceiver {
    explicit RobotReceiver(const TempDir& dir);
    // The URL of a channel of the type ("wecom", "dingtalk", "feishu" or "webhook")
    // whose key or token is token.
    std::string url(const std::string& type, const std::string& token) const;
    // Changes the secrets or the answer; see the script.
    void control(const nlohmann::json& settings) const;
    // The requests checked so far, as recorded.
    std::vector<nlohmann::json> requests() const;

    std::string record;
    Peer peer;
};
