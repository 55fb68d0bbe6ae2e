// The chat robots and the webhook: the HTTP request that carries one event (or a
// digest of several) to a channel, its signature, and the check of the answer.
// Pure functions; http_post.h carries the request.
#pragma once

#include "core/clock.h"
#include "core/config.h"
#include "core/error.h"
#include "core/notify_event.h"
#include "notify/http_post.h"

#include <span>
#include <string>

namespace sensor {

// The request for the channel; events must not be empty. A robot's message carries
// events[0..carried), as robotMessage (channel_texts.h) lays it out. A webhook's
// carries exactly the first event, as eventJson. Any type other than wecom,
// dingtalk and feishu is sent as a webhook. now signs it.
struct ChannelRequest {
    HttpPost post;
    size_t carried = 1;
};
ChannelRequest channelRequest(const NotifyChannel& channel, std::span<const NotifyEvent> events, WallTime now);

// Whether the answer means the message was taken: a 2xx status and, for a robot,
// its error code 0 in the JSON body (errcode; Feishu's code, or StatusCode in older
// answers). The error quotes the robot's code and message, or the HTTP status; an
// answer that is no JSON object with a code is of kind Parse.
Status checkAnswer(const NotifyChannel& channel, long status, const std::string& body);

}  // namespace sensor
