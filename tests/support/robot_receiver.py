#!/usr/bin/python3
"""Stand-in for the chat robots (WeCom, DingTalk, Feishu) and a webhook receiver.

Serves HTTP on 127.0.0.1 at --port (0: any free port) and prints
"listening on 127.0.0.1:<port>" once it accepts connections. Every request is
checked as the robot's documentation gives it: method, Content-Type, the JSON
shape of the message, the content's size limit and the signature, recomputed
here. A request that fails a check gets the robot's own error answer; one that
passes gets the answer set by /_control (success by default). Either way one JSON
object per request is appended to --record: robot, token, signed, problem (empty
when the request passed), answer (the one set when it came), time (Unix seconds
of its arrival), title, content and the parsed body.

The robot is told by the path:
  /cgi-bin/webhook/send?key=TOKEN     WeCom
  /robot/send?access_token=TOKEN      DingTalk
  /open-apis/bot/v2/hook/TOKEN        Feishu
  /hook/TOKEN                         webhook

POST /_control with a JSON object changes what follows:
  "secrets": {"TOKEN": "SECRET"}  the robot of TOKEN has signing on with SECRET;
                                  without an entry it has signing off
  "answer": "ok"                  the robot's success answer
            "code"                the robot's error answer with "code" and "message"
            "http500"             HTTP 500 with a text body
            "redirect"            302 to another path of this server
            "huge"                a success answer padded to 100 KB
            "silent"              no answer at all; the connection stays open
"""

import argparse
import base64
import hashlib
import hmac
import json
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CONTENT_LIMIT = 4096  # WeCom: markdown.content at most 4096 bytes
FEISHU_BODY_LIMIT = 20 * 1024  # Feishu: a request body of at most 20 KB
SIGN_WINDOW = 3600  # seconds a signed timestamp may differ from the robot's clock

# The robots' answers, as their documentation shows them.
SUCCESS = {
    "wecom": {"errcode": 0, "errmsg": "ok"},
    "dingtalk": {"errcode": 0, "errmsg": "ok"},
    "feishu": {"StatusCode": 0, "StatusMessage": "success", "code": 0, "data": {}, "msg": "success"},
}
SIGN_FAILURE = {
    "dingtalk": (310000, "sign not match"),
    "feishu": (19021, "sign match fail or timestamp is not within one hour from current time"),
}
BAD_REQUEST = {"wecom": 40035, "dingtalk": 40035, "feishu": 9499}


class Refusal(Exception):
    """A request the robot refuses, with its error code (or HTTP status for the webhook)."""

    def __init__(self, code, problem):
        super().__init__(problem)
        self.code = code
        self.problem = problem


def robot_answer(robot, code, message):
    if robot == "feishu":
        return {"code": code, "msg": message, "data": {}}
    return {"errcode": code, "errmsg": message}


def hmac_sha256(key, message):
    return hmac.new(key.encode(), message.encode(), hashlib.sha256).digest()


def expect(condition, robot, problem):
    if not condition:
        raise Refusal(BAD_REQUEST.get(robot, 400), problem)


def expect_keys(obj, keys, robot, where):
    expect(isinstance(obj, dict), robot, f"{where} is not an object")
    expect(set(obj) == set(keys), robot, f"{where} has keys {sorted(obj)}, not {sorted(keys)}")


def expect_text(value, robot, where):
    expect(isinstance(value, str) and value != "", robot, f"{where} is not a non-empty string")


def check_timestamp(text, unit, robot):
    if not text.isdigit():
        raise Refusal(SIGN_FAILURE[robot][0], f"timestamp {text!r} is not a number")
    if abs(int(text) / unit - time.time()) > SIGN_WINDOW:
        raise Refusal(SIGN_FAILURE[robot][0], f"timestamp {text} is not within an hour of now")


def check_wecom(query, body, secret, record):
    expect("key" in query, "wecom", "no key in the query")
    expect_keys(body, ["msgtype", "markdown"], "wecom", "the body")
    expect(body["msgtype"] == "markdown", "wecom", "msgtype is not markdown")
    expect_keys(body["markdown"], ["content"], "wecom", "markdown")
    content = body["markdown"]["content"]
    expect_text(content, "wecom", "markdown.content")
    record["content"] = content
    if len(content.encode()) > CONTENT_LIMIT:
        raise Refusal(40058, f"markdown.content exceed max length {CONTENT_LIMIT}")


def check_dingtalk(query, body, secret, record):
    expect("access_token" in query, "dingtalk", "no access_token in the query")
    expect_keys(body, ["msgtype", "markdown"], "dingtalk", "the body")
    expect(body["msgtype"] == "markdown", "dingtalk", "msgtype is not markdown")
    expect_keys(body["markdown"], ["title", "text"], "dingtalk", "markdown")
    expect_text(body["markdown"]["title"], "dingtalk", "markdown.title")
    expect_text(body["markdown"]["text"], "dingtalk", "markdown.text")
    record["title"] = body["markdown"]["title"]
    record["content"] = body["markdown"]["text"]
    record["signed"] = "sign" in query or "timestamp" in query
    if secret is None:
        return
    if "timestamp" not in query or "sign" not in query:
        raise Refusal(310000, "timestamp or sign missing")
    timestamp = query["timestamp"]
    check_timestamp(timestamp, 1000, "dingtalk")
    # sign = urlEncode(Base64(HmacSHA256(key=secret, timestamp + "\n" + secret)))
    expected = base64.b64encode(hmac_sha256(secret, f"{timestamp}\n{secret}")).decode()
    if query["sign"] != expected:
        raise Refusal(310000, "sign not match")
    if record["raw_sign"] != urllib.parse.quote(expected, safe=""):
        raise Refusal(310000, f"sign not URL-encoded: {record['raw_sign']}")


def check_feishu(query, body, secret, record):
    signing = {"timestamp", "sign"} & set(body)
    expect_keys(body, ["msg_type", "content", *sorted(signing)], "feishu", "the body")
    expect(body["msg_type"] == "text", "feishu", "msg_type is not text")
    expect_keys(body["content"], ["text"], "feishu", "content")
    expect_text(body["content"]["text"], "feishu", "content.text")
    record["content"] = body["content"]["text"]
    record["signed"] = bool(signing)
    if secret is None:
        return
    timestamp, sign = body.get("timestamp"), body.get("sign")
    if not isinstance(timestamp, str) or not isinstance(sign, str):
        raise Refusal(19021, "timestamp or sign missing, or not strings")
    check_timestamp(timestamp, 1, "feishu")
    # sign = Base64(HmacSHA256(key=timestamp + "\n" + secret, message empty))
    expected = base64.b64encode(hmac_sha256(f"{timestamp}\n{secret}", "")).decode()
    if sign != expected:
        raise Refusal(19021, SIGN_FAILURE["feishu"][1])


def check_webhook(headers, raw, body, secret, record):
    expect(isinstance(body, dict) and isinstance(body.get("event"), str), "webhook", "no event in the body")
    record["content"] = body
    signature = headers.get("X-Sensor-Signature")
    record["signed"] = signature is not None
    if secret is None:
        return
    expected = "sha256=" + hmac.new(secret.encode(), raw, hashlib.sha256).hexdigest()
    if signature != expected:
        raise Refusal(401, f"signature {signature!r} is not {expected!r}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--record", required=True)
    args = p.parse_args()

    lock = threading.Lock()
    state = {"secrets": {}, "answer": "ok", "code": 0, "message": ""}
    record_file = open(args.record, "a", encoding="utf-8")

    def note(entry):
        with lock:
            record_file.write(json.dumps(entry, ensure_ascii=False) + "\n")
            record_file.flush()

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def send(self, status, body, content_type="application/json"):
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def refuse_method(self):
            self.send(405, b"POST only\n", "text/plain")

        do_GET = do_PUT = do_DELETE = do_PATCH = refuse_method

        def read_body(self):
            length = self.headers.get("Content-Length")
            return self.rfile.read(int(length)) if length is not None else None

        def do_POST(self):
            url = urllib.parse.urlsplit(self.path)
            raw = self.read_body()
            if url.path == "/_control":
                with lock:
                    state.update(json.loads(raw))
                return self.send(200, {})
            if raw is None:
                return self.send(411, b"Content-Length required\n", "text/plain")
            query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
            raw_query = dict(part.split("=", 1) for part in url.query.split("&") if "=" in part)
            if url.path == "/cgi-bin/webhook/send":
                robot, token = "wecom", query.get("key", "")
            elif url.path == "/robot/send":
                robot, token = "dingtalk", query.get("access_token", "")
            elif url.path.startswith("/open-apis/bot/v2/hook/"):
                robot, token = "feishu", url.path.rsplit("/", 1)[1]
            elif url.path.startswith("/hook/"):
                robot, token = "webhook", url.path.rsplit("/", 1)[1]
            else:
                return self.send(404, b"no robot here\n", "text/plain")
            with lock:
                secret = state["secrets"].get(token)
                answer, code, message = state["answer"], state["code"], state["message"]
            record = {"robot": robot, "token": token, "signed": False, "problem": "", "title": "",
                      "content": "", "raw_sign": raw_query.get("sign", ""), "answer": answer,
                      "time": time.time()}
            try:
                content_type = self.headers.get("Content-Type", "")
                expect(content_type.split(";")[0].strip() == "application/json", robot,
                       f"Content-Type is {content_type!r}")
                try:
                    body = json.loads(raw.decode("utf-8", errors="strict"))
                except (UnicodeDecodeError, ValueError) as e:
                    raise Refusal(BAD_REQUEST.get(robot, 400), f"the body is not JSON in UTF-8: {e}")
                record["body"] = body
                if robot == "wecom":
                    check_wecom(query, body, secret, record)
                elif robot == "dingtalk":
                    check_dingtalk(query, body, secret, record)
                elif robot == "feishu":
                    expect(len(raw) <= FEISHU_BODY_LIMIT, robot, "the body is over 20 KB")
                    check_feishu(query, body, secret, record)
                else:
                    check_webhook(self.headers, raw, body, secret, record)
            except Refusal as r:
                record["problem"] = r.problem
                note(record)
                if robot == "webhook":
                    return self.send(r.code, r.problem.encode(), "text/plain")
                return self.send(200, robot_answer(robot, r.code, r.problem))
            note(record)
            if answer == "silent":
                time.sleep(3600)
            elif answer == "http500":
                self.send(500, b"Internal Server Error\n", "text/plain")
            elif answer == "redirect":
                self.send_response(302)
                self.send_header("Location", f"http://127.0.0.1:{self.server.server_port}/elsewhere")
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif answer == "code":
                self.send(200, robot_answer(robot, code, message))
            elif answer == "huge":
                self.send(200, dict(SUCCESS.get(robot, {}), padding="x" * 100 * 1024))
            elif robot == "webhook":
                self.send(200, b"ok\n", "text/plain")
            else:
                self.send(200, SUCCESS[robot])

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print(f"listening on 127.0.0.1:{server.server_port}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
