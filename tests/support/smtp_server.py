#!/usr/bin/python3
"""SMTP server for the alarm mail tests, built on aiosmtpd.

Listens on --host at --port (0: any free port), prints "READY <port>" once it
accepts connections, and appends one JSON object per line to --record for each
EHLO, AUTH, MAIL, RCPT, DATA and QUIT it sees, so the tests can check what arrived.
"""

import argparse
import asyncio
import hmac
import json
import secrets
import ssl
import sys

from aiosmtpd.smtp import MISSING, SMTP, AuthResult, LoginPassword

MECHANISMS = {"PLAIN", "LOGIN", "CRAM-MD5"}


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--record", required=True)
    p.add_argument("--tls", choices=["none", "starttls", "implicit"], default="none")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--auth", default="", help="mechanisms to offer, space separated")
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--reject", default="", help="recipient answered with 550")
    p.add_argument("--refuse-starttls", action="store_true", help="offer STARTTLS but answer it with 454")
    p.add_argument("--stall-data", action="store_true", help="never answer the end of DATA")
    p.add_argument("--tab-separated-auth", action="store_true", help="separate the AUTH mechanisms by tabs")
    p.add_argument("--garbled-cram", action="store_true", help="send a CRAM-MD5 challenge that is not Base64")
    return p.parse_args()


def main():
    args = parse_args()
    record = open(args.record, "a", encoding="utf-8")
    offered = set(args.auth.split())

    def note(**event):
        record.write(json.dumps(event, ensure_ascii=False) + "\n")
        record.flush()

    def is_tls(server):
        return server.transport.get_extra_info("ssl_object") is not None

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login.decode() == args.user
              and auth_data.password.decode() == args.password)
        note(event="auth", mechanism=mechanism, login=auth_data.login.decode(), success=ok, tls=is_tls(server))
        # handled=False makes aiosmtpd answer a failed login with 535.
        return AuthResult(success=ok, handled=False)

    class Handler:
        async def handle_EHLO(self, server, session, envelope, hostname, responses):
            session.host_name = hostname
            note(event="ehlo", hostname=hostname, tls=is_tls(server))
            if not offered:
                responses = [r for r in responses if not r.startswith("250-AUTH")]
            if args.tab_separated_auth:
                responses = [r.replace(" ", "\t").replace("250-AUTH\t", "250-AUTH ") if r.startswith("250-AUTH") else r
                             for r in responses]
            return responses

        async def handle_MAIL(self, server, session, envelope, address, mail_options):
            envelope.mail_from = address
            envelope.mail_options.extend(mail_options)
            note(event="mail", address=address)
            return "250 OK"

        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            accepted = address != args.reject
            note(event="rcpt", address=address, accepted=accepted)
            if not accepted:
                return f"550 5.1.1 <{address}>: Recipient address rejected"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            note(event="data", mail_from=envelope.mail_from, rcpt_tos=envelope.rcpt_tos,
                 content=envelope.content.decode("utf-8", "replace"), tls=is_tls(server),
                 authenticated=bool(session.authenticated))
            if args.stall_data:
                await asyncio.sleep(3600)
            return "250 OK: queued"

        async def handle_QUIT(self, server, session, envelope):
            note(event="quit")
            return "221 Bye"

        async def auth_CRAM__MD5(self, server, _args):
            challenge = f"<{secrets.token_hex(8)}@localhost>".encode()
            if args.garbled_cram:
                response = await server.challenge_auth(b"!!!not-base64!!!", encode_to_b64=False)
                note(event="auth", mechanism="CRAM-MD5", login="", success=False, tls=is_tls(server))
                # A cancelled exchange has had its reply already.
                return AuthResult(success=False, handled=response is MISSING)
            response = await server.challenge_auth(challenge)
            if response is MISSING:
                return AuthResult(success=False, handled=True)
            login, _, digest = response.decode().rpartition(" ")
            expected = hmac.new(args.password.encode(), challenge, "md5").hexdigest()
            ok = login == args.user and hmac.compare_digest(digest, expected)
            note(event="auth", mechanism="CRAM-MD5", login=login, success=ok, tls=is_tls(server))
            return AuthResult(success=ok, handled=False)

    class RefusingSMTP(SMTP):
        async def smtp_STARTTLS(self, arg):
            note(event="starttls-refused")
            await self.push("454 4.7.0 TLS not available due to temporary reason")

    async def serve():
        loop = asyncio.get_running_loop()
        context = None
        if args.tls != "none":
            context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            context.load_cert_chain(args.cert, args.key)
        smtp_class = RefusingSMTP if args.refuse_starttls else SMTP
        handler = Handler()

        def factory():
            return smtp_class(handler, hostname="test.localhost", loop=loop,
                              tls_context=context if args.tls == "starttls" else None,
                              authenticator=authenticator, auth_require_tls=False,
                              auth_exclude_mechanism=MECHANISMS - offered)

        server = await loop.create_server(factory, host=args.host, port=args.port,
                                          ssl=context if args.tls == "implicit" else None)
        print(f"READY {server.sockets[0].getsockname()[1]}", flush=True)
        await server.serve_forever()

    asyncio.run(serve())


if __name__ == "__main__":
    sys.exit(main())
