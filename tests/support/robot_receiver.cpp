/*
 * Runs the robot receiver script with a record file and builds channel URLs on its port. requests
 * reads back what the script recorded, one JSON object per line, and control posts settings to the
 * script's own endpoint.
 */
#include "support/robot_receiver.h"

#include "support/web_client.h"

#include <gtest/gtest.h>

#include <sstream>

RobotReceiver::RobotReceiver(const TempDir& dir) {
    // Shared across receivers in the process so each gets its own record file: robot-0.jsonl,
    // robot-1.jsonl and so on.
    static int counter = 0;
    record = dir.file("robot-" + std::to_string(counter++) + ".jsonl");
    peer = startListening("/usr/bin/python3", {SUPPORT_DIR "/robot_receiver.py", "--record", record}, dir);
}

std::string RobotReceiver::url(const std::string& type, const std::string& token) const {
    std::string origin = "http://127.0.0.1:" + std::to_string(peer.port);
    if (type == "wecom") return origin + "/cgi-bin/webhook/send?key=" + token;
    if (type == "dingtalk") return origin + "/robot/send?access_token=" + token;
    if (type == "feishu") return origin + "/open-apis/bot/v2/hook/" + token;
    // Any other type, including "webhook", gets the generic path.
    return origin + "/hook/" + token;
}

void RobotReceiver::control(const nlohmann::json& settings) const {
    HttpReply reply = request(peer.port, "POST", "/_control", {{"Content-Type", "application/json"}}, settings.dump());
    EXPECT_EQ(reply.status, 200) << reply.head << reply.body;
}

std::vector<nlohmann::json> RobotReceiver::requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(readFile(record));
    for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
    return out;
}
