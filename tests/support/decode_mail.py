#!/usr/bin/python3
"""Decodes one mail message file with Python's email package, an independent
parser, and prints what a mail client would show as one JSON object."""

import email
import email.header
import email.policy
import json
import re
import sys


def main():
    raw = open(sys.argv[1], "rb").read()
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    head = raw.split(b"\r\n\r\n", 1)[0]
    words = re.findall(rb"=\?[^?]+\?[QqBb]\?[^?]*\?=", head)

    def valid_word(word):
        # Each encoded-word must decode to whole UTF-8 characters on its own.
        try:
            for data, charset in email.header.decode_header(word.decode()):
                data.decode(charset, errors="strict")
            return True
        except (UnicodeDecodeError, LookupError):
            return False

    def addresses(name):
        return [[a.display_name, a.addr_spec] for a in msg[name].addresses]

    defects = [type(d).__name__ for d in msg.defects]
    for name in ("From", "To", "Subject", "Date"):
        defects += [type(d).__name__ for d in msg[name].defects]

    print(json.dumps({
        "mime_version": str(msg["Mime-Version"]),
        "date": msg["Date"].datetime.isoformat(),
        "from": addresses("From"),
        "to": addresses("To"),
        "subject": str(msg["Subject"]),
        "multipart": msg.is_multipart(),
        "content_type": msg.get_content_type(),
        "charset": msg.get_content_charset(),
        "transfer_encoding": str(msg["Content-Transfer-Encoding"]),
        # Line breaks of the canonical form (CRLF) read as plain line breaks.
        "body": msg.get_content().replace("\r\n", "\n"),
        "defects": defects,
        "longest_word": max((len(w) for w in words), default=0),
        "words_whole": all(valid_word(w) for w in words),
        "longest_body_line": max(len(l) for l in raw.split(b"\r\n\r\n", 1)[1].split(b"\r\n")),
        "bare_newlines": raw.count(b"\n") != raw.count(b"\r\n"),
    }, ensure_ascii=False))


if __name__ == "__main__":
    main()
