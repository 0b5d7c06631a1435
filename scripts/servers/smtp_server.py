"""SMTP servers for the tests, run by scripts/servers/smtp (not executable on purpose: scripts/test
runs every executable file of this folder as a server starter).

Two servers on free loopback ports, in one process:
  plain  - no login;
  auth   - requires AUTH LOGIN or PLAIN with the fixed test login, offered over plain TCP.
Both refuse with 550 every recipient whose address starts with "reject".

Every accepted message is delivered to each envelope recipient as a Maildir message
SPOOL/<recipient>/new/<unique> (recipient lower-cased, characters outside [a-z0-9@._+-] as "_"),
with "Return-Path: <sender>" and "X-Envelope-To: <all recipients>" put in front of the data.
Every connection is logged to DIR/connections.log as "open HOST:PORT" and "closed HOST:PORT"
(the client's address). When both servers listen, DIR/ready holds "PLAIN_PORT AUTH_PORT".
"""

import argparse
import asyncio
import itertools
import logging
import os
import re
import socket
import time
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

LOGIN = "zelk-test"
PASSWORD = "Zelk-Test-Pa55"

_sequence = itertools.count(1)


def _mailbox_name(address):
    name = re.sub(r"[^a-z0-9@._+-]", "_", address.lower())
    if not name or name.startswith("."):
        name = "_" + name
    return name


def _deliver(spool, envelope):
    head = "Return-Path: <%s>\r\nX-Envelope-To: %s\r\n" % (
        envelope.mail_from, ", ".join(envelope.rcpt_tos))
    data = head.encode("utf-8", "surrogateescape") + envelope.original_content
    unique = "%d.%d_%d.zelk-test" % (time.time(), os.getpid(), next(_sequence))
    for rcpt in dict.fromkeys(envelope.rcpt_tos):
        box = os.path.join(spool, _mailbox_name(rcpt))
        for sub in ("tmp", "new", "cur"):
            os.makedirs(os.path.join(box, sub), exist_ok=True)
        tmp = os.path.join(box, "tmp", unique)
        with open(tmp, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.rename(tmp, os.path.join(box, "new", unique))


class Handler:
    def __init__(self, spool):
        self.spool = spool

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower().startswith("reject"):
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        _deliver(self.spool, envelope)
        return "250 OK: queued"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword)
          and auth_data.login == LOGIN.encode()
          and auth_data.password == PASSWORD.encode())
    # handled=False: the server itself answers a refusal with 535.
    return AuthResult(success=ok, handled=False)


class LoggingSMTP(SMTP):
    connection_log = None

    def _peer_text(self):
        peer = self.session.peer if self.session else None
        if isinstance(peer, tuple) and len(peer) >= 2:
            host = peer[0]
            return ("[%s]:%d" if ":" in host else "%s:%d") % (host, peer[1])
        return str(peer)

    def _log(self, event):
        with open(self.connection_log, "a") as f:
            f.write("%s %s\n" % (event, self._peer_text()))

    def connection_made(self, transport):
        super().connection_made(transport)
        self._log("open")

    def connection_lost(self, error):
        self._log("closed")
        super().connection_lost(error)


async def serve(directory):
    spool = os.path.join(directory, "spool")
    os.makedirs(spool, exist_ok=True)
    LoggingSMTP.connection_log = os.path.join(directory, "connections.log")
    handler = Handler(spool)
    loop = asyncio.get_running_loop()
    common = dict(hostname="zelk-test-smtp", decode_data=False, enable_SMTPUTF8=True, loop=loop)

    plain = await loop.create_server(
        lambda: LoggingSMTP(handler, **common), host="127.0.0.1", port=0,
        family=socket.AF_INET)
    auth = await loop.create_server(
        lambda: LoggingSMTP(handler, authenticator=authenticator, auth_required=True,
                            auth_require_tls=False, **common),
        host="127.0.0.1", port=0, family=socket.AF_INET)

    ports = (plain.sockets[0].getsockname()[1], auth.sockets[0].getsockname()[1])
    ready = os.path.join(directory, "ready")
    with open(ready + ".tmp", "w") as f:
        f.write("%d %d\n" % ports)
    os.rename(ready + ".tmp", ready)
    async with plain, auth:
        await asyncio.gather(plain.serve_forever(), auth.serve_forever())


def main():
    # Login over plain TCP is what the authenticating server is for; no warning per connection.
    logging.getLogger("mail.log").setLevel(logging.ERROR)
    warnings.filterwarnings("ignore", message="Requiring AUTH while not requiring TLS")
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    asyncio.run(serve(args.dir))


if __name__ == "__main__":
    main()
