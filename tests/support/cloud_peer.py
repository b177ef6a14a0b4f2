#!/usr/bin/python3
"""Cloud-side peer for the agent's uplink, for tests and demos.

It plays the cloud server the agent talks to: an HTTPS endpoint that insists
on a client certificate from our test CA, carrying

  * the telemetry WebSocket at  GET  /devices/telemetry/stream
  * certificate renewal at      POST /devices/renew

Everything it observes is written to stdout as one JSON object per line,
flushed immediately, so a test can wait on events instead of sleeping.
Commands arrive one per line on stdin; EOF, SIGTERM or SIGINT end it
(open WebSockets get a 1001 close first, exit status 0).

Run with --help for the command line, the stdin commands and the events.
"""

import argparse
import asyncio
import datetime
import errno
import json
import os
import signal
import sqlite3
import ssl
import stat
import sys
import threading
import time
from pathlib import Path

from aiohttp import EofStream, WSMsgType, web
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

# The PKI, the renewal request checks and the TLS set-up are shared with tools/cloud-endpoint.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from cloud_endpoint import wire  # noqa: E402
from cloud_endpoint.wire import (RENEW_PATH, STREAM_PATH, TLS_HANDSHAKE_TIMEOUT_S,  # noqa: E402
                                 rfc3339, serial_hex, split_pem_certs)

RENEW_MODES = ("ok", "chunked", "forbidden", "garbage", "slow", "endless", "mismatch", "late", "oversized",
               "past", "other-ca")

# Big enough that the peer is never the reason a message is refused; a test
# that wants to see the agent hit a server-side limit lowers it.
DEFAULT_MAX_MESSAGE = 16 * 1024 * 1024

# How long a close frame we send waits for the agent's answering close frame.
# Long enough for a sanitizer build, short enough that teardown stays quick.
CLOSE_REPLY_TIMEOUT_S = 5.0

# A stalled renewal has to outlast any sane client-side timeout, so the test
# sees the agent give up rather than the peer.
SLOW_RENEW_DELAY_S = 120.0

# An oversized answer is well past any sane bound on a certificate answer, with a
# Content-Length that announces it.
OVERSIZED_BYTES = 2 * 1024 * 1024

ENDLESS_CHUNK = b"endless-junk-" * 80
ENDLESS_INTERVAL_S = 0.1

# The chunked answer is spread over several chunks with a little air between
# them, so the agent really has to reassemble the body across reads.
CHUNKED_PIECES = 4
CHUNKED_GAP_S = 0.02

# ping-flood keeps this much of its pings queued, and reports the agent blocked once that backlog
# has not moved for a while: the agent has stopped reading because its pongs wait on full buffers.
PING_FLOOD_BACKLOG = 1024 * 1024
PING_FLOOD_STILL_S = 3.0

# send-text can carry a whole big message on one line.
STDIN_LINE_LIMIT = 256 * 1024 * 1024


# The acknowledged protocol: frames with an "id", stored once per (device, id), acknowledged
# cumulatively once the store has committed them.
ACK_SUBPROTOCOL = "tarvane.ack.v1"


class FrameStore:
    """Frames of the acknowledged protocol, once per (device, id), in a SQLite file."""

    def __init__(self, path):
        self.db = sqlite3.connect(path or ":memory:", isolation_level=None)
        self.db.execute("PRAGMA journal_mode = WAL")
        self.db.execute("PRAGMA synchronous = FULL")
        self.db.execute("CREATE TABLE IF NOT EXISTS frames (device TEXT NOT NULL, id INTEGER NOT NULL, "
                        "frame TEXT NOT NULL, conn INTEGER NOT NULL, PRIMARY KEY (device, id))")

    def store(self, device, rows):
        """Commits `rows` ((id, frame, conn), ...); returns the ids that were there already."""
        self.db.execute("BEGIN IMMEDIATE")
        duplicates = []
        for frame_id, frame, conn in rows:
            cursor = self.db.execute("INSERT OR IGNORE INTO frames (device, id, frame, conn) VALUES (?, ?, ?, ?)",
                                     (device, frame_id, frame, conn))
            if cursor.rowcount == 0:
                duplicates.append(frame_id)
        self.db.execute("COMMIT")
        return duplicates


# --------------------------------------------------------------------------
# Event output

_stdout_gone = False
_narrate = False


def narrate(record):
    """One human-readable line on stderr for the events a person watching cares about."""
    e = record["event"]
    r = record.get
    if e == "listening":
        line = "listening on %s:%s" % (r("host"), r("port"))
    elif e == "connected":
        line = "device %s connected (certificate serial %s, %s)" % (
            r("client_cn"), r("client_serial"), r("tls_version"))
    elif e == "text":
        line = "frame %s" % r("data")
    elif e == "binary":
        line = "binary message, %s bytes" % r("size")
    elif e == "renew_request":
        line = "renewal requested by %s%s" % (
            r("client_cn"), "" if r("csr_ok") else " (CSR refused: %s)" % r("reason"))
    elif e == "renewed":
        line = "renewed: certificate serial %s, valid %s to %s" % (
            r("serial"), r("not_before"), r("not_after"))
    elif e == "renew_answered" and r("status") != 200:
        line = "renewal answered with HTTP %s" % r("status")
    elif e == "disconnected":
        line = "connection %s closed (code %s)" % (r("conn"), r("close_code"))
    elif e == "tls_error":
        line = "TLS handshake failed: %s" % (r("reason") or r("error"))
    else:
        return
    try:
        print("cloud: " + line, file=sys.stderr, flush=True)
    except OSError:
        pass


def emit(event, **fields):
    """Write one event line and flush it, so tests never wait on a buffer."""
    global _stdout_gone
    if _stdout_gone:
        return
    record = {"event": event}
    record.update(fields)
    record["t"] = time.monotonic()
    record["wall"] = time.time()
    if _narrate:
        narrate(record)
    try:
        sys.stdout.write(json.dumps(record) + "\n")
        sys.stdout.flush()
    except BrokenPipeError:
        # The test stopped listening; keep serving until told to stop, but
        # make sure interpreter shutdown does not trip over stdout again.
        _stdout_gone = True
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
            os.close(devnull)
        except OSError:
            pass


# --------------------------------------------------------------------------
# Certificates

class PeerIdentity:
    """What the TLS layer proved about the client on one connection."""

    def __init__(self, transport):
        seen = wire.peer_certificate(transport)
        self.peer, self.cn, self.serial = seen["peer"], seen["cn"], seen["serial"]
        self.not_before, self.not_after = seen["not_before"], seen["not_after"]
        self.tls_version = None
        ssl_object = transport.get_extra_info("ssl_object") if transport is not None else None
        if ssl_object is not None:
            self.tls_version = ssl_object.version()


class Issuer:
    """Signs renewal requests with the test CA."""

    def __init__(self, ca_cert_path, ca_key_path, validity_secs, ca_chain=None,
                 renew_after_offset=None):
        with open(ca_cert_path, "r", encoding="ascii") as f:
            ca_text = f.read()
        self.ca_chain = split_pem_certs(ca_text)
        if not self.ca_chain:
            raise ValueError("no certificate found in %s" % ca_cert_path)
        self.ca_cert = x509.load_pem_x509_certificate(self.ca_chain[0].encode("ascii"))
        if ca_chain is not None:
            # The chain answers carry, whatever it is: another authority, only an
            # intermediate, empty strings.
            self.ca_chain = list(ca_chain)
        self.renew_after_offset = renew_after_offset
        self.validity = datetime.timedelta(seconds=validity_secs)
        self.ca_key = None
        if ca_key_path:
            with open(ca_key_path, "rb") as f:
                self.ca_key = serialization.load_pem_private_key(f.read(), password=None)
            if not wire.same_key(self.ca_key, self.ca_cert):
                raise ValueError("%s does not belong to %s" % (ca_key_path, ca_cert_path))

    @staticmethod
    def check_csr(csr_pem, client_cn):
        """Return (csr, None) if acceptable, else (None or csr, reason)."""
        csr, problem = wire.check_csr(csr_pem, client_cn)
        return csr, None if problem is None else str(problem)

    def issue(self, subject, public_key):
        """Sign a client certificate; returns (pem, serial, not_before, not_after)."""
        not_before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        not_after = not_before + self.validity
        serial = x509.random_serial_number()
        cert = wire.sign_certificate(self.ca_cert, self.ca_key, subject, public_key, not_before,
                                     not_after, serial=serial)
        pem = cert.public_bytes(serialization.Encoding.PEM).decode("ascii")
        return pem, serial, not_before, not_after

    def answer(self, cert_pem, not_before, not_after):
        if self.renew_after_offset is not None:
            renew_after = (datetime.datetime.now(datetime.timezone.utc)
                           + datetime.timedelta(seconds=self.renew_after_offset))
        else:
            renew_after = not_before + (not_after - not_before) / 2
        renew_after = renew_after.replace(microsecond=0)
        return {
            "cert": cert_pem,
            "ca_chain": list(self.ca_chain),
            "not_before": rfc3339(not_before),
            "not_after": rfc3339(not_after),
            "renew_after": rfc3339(renew_after),
        }


# --------------------------------------------------------------------------
# Per-connection plumbing

class _AppProtocolProxy(asyncio.Protocol):
    """Sits between the TLS layer and aiohttp's request handler.

    start_tls leaves connection_made to its caller, yet bytes that arrived
    together with the client's Finished are handed over before our coroutine
    resumes; they are held here until the handler is attached.

    It also forwards connection_lost to the peer: aiohttp 3.8 does not cancel
    a handler when its client goes away, so the stalled renewal modes would
    otherwise only notice at their next write.
    """

    def __init__(self, handler, peer):
        self._handler = handler
        self._peer = peer
        self._transport = None
        self._attached = False
        self._held = []
        self._eof = False
        self._gone = False

    def attach(self, transport):
        if self._gone:
            return
        self._transport = transport
        self._peer.lost[transport] = asyncio.get_running_loop().create_future()
        self._handler.connection_made(transport)
        self._attached = True
        held, self._held = self._held, []
        for data in held:
            self._handler.data_received(data)
        if self._eof:
            self._handler.eof_received()

    def connection_made(self, transport):
        pass

    def data_received(self, data):
        if self._attached:
            self._handler.data_received(data)
        else:
            self._held.append(data)

    def eof_received(self):
        if self._attached:
            return self._handler.eof_received()
        self._eof = True
        return None

    def pause_writing(self):
        if self._attached:
            self._handler.pause_writing()

    def resume_writing(self):
        if self._attached:
            self._handler.resume_writing()

    def connection_lost(self, exc):
        self._gone = True
        if not self._attached:
            return
        fut = self._peer.lost.pop(self._transport, None)
        if fut is not None and not fut.done():
            fut.set_result(True)
        self._handler.connection_lost(exc)


class _TcpAccept(asyncio.Protocol):
    """Owns a fresh TCP connection until its TLS handshake is done.

    The handshake is driven by hand (start_tls) rather than by passing the
    context to create_server, because asyncio swallows server-side handshake
    failures; tests need to see a refused client as an event.
    """

    def __init__(self, peer):
        self._peer = peer
        self._task = None

    def connection_made(self, transport):
        # Nothing may be read before the TLS layer takes the transport over.
        transport.pause_reading()
        self._task = asyncio.get_running_loop().create_task(self._peer.handshake(transport))
        self._peer.handshakes.add(self._task)
        self._task.add_done_callback(self._peer.handshakes.discard)

    def data_received(self, data):
        pass

    def connection_lost(self, exc):
        # Only reached if the client left before start_tls took over.
        if self._task is not None and not self._task.done():
            self._task.cancel()


class Conn:
    def __init__(self, number, ws, transport):
        self.number = number
        self.ws = ws
        self.transport = transport
        self.send_lock = asyncio.Lock()
        self.closer = None
        # Code of the close frame the agent sent us, None if none arrived;
        # aiohttp's own close_code reports 1000 even for a dropped TCP link.
        self.agent_close_code = None
        self.done = asyncio.get_running_loop().create_future()
        # The acknowledged protocol: whether it was selected, who the device is, what was received
        # and not yet committed, and the last id acknowledged.
        self.acknowledged = False
        self.device = None
        self.pending = []
        self.last_id = 0
        self.committer = None


# --------------------------------------------------------------------------
# The peer

class CloudPeer:
    def __init__(self, args, issuer, other_issuer=None):
        self.args = args
        self.issuer = issuer
        self.other_issuer = other_issuer
        self.renew_mode = args.renew_mode
        self.refuse = False
        self.refuse_status = 403
        self.head_padding = 0
        # "on": select the acknowledged protocol when offered and acknowledge; "hold": select it,
        # store, but send no acknowledgement; "off": never select it.
        self.ack_mode = args.ack
        self.store = FrameStore(args.store)
        self.conns = {}
        self.latest = None
        self.lost = {}
        self.handshakes = set()
        self.stopping = None
        self.counts = dict(connections=0, texts=0, binaries=0, refused=0,
                           renew_requests=0, renewed=0, tls_errors=0, stored=0, duplicates=0, acks=0)
        self.tls = self._make_tls_context()
        self.runner = None
        self.server = None

    def _make_tls_context(self):
        return wire.server_tls_context(self.args.cert, self.args.key, self.args.ca,
                                       alpn=["http/1.1"])

    # ---- lifecycle

    async def start(self):
        loop = asyncio.get_running_loop()
        self.stopping = loop.create_future()
        app = web.Application()
        app.router.add_get(STREAM_PATH, self.handle_stream)
        app.router.add_post(RENEW_PATH, self.handle_renew)
        app.router.add_route("*", "/{tail:.*}", self.handle_unexpected)
        self.runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await self.runner.setup()
        self.server = await loop.create_server(
            lambda: _TcpAccept(self), self.args.host, self.args.port)
        return self.server.sockets[0].getsockname()[1]

    async def handshake(self, transport):
        peername = transport.get_extra_info("peername")
        peer = "%s:%s" % (peername[0], peername[1]) if peername else None
        proxy = _AppProtocolProxy(self.runner.server(), self)
        try:
            tls_transport = await asyncio.get_running_loop().start_tls(
                transport, proxy, self.tls, server_side=True,
                ssl_handshake_timeout=TLS_HANDSHAKE_TIMEOUT_S)
        except asyncio.CancelledError:
            transport.close()
            raise
        except (OSError, asyncio.TimeoutError, ssl.SSLError) as exc:
            self.counts["tls_errors"] += 1
            transport.abort()
            emit("tls_error", peer=peer, error=type(exc).__name__,
                 reason=getattr(exc, "reason", None),
                 verify_message=getattr(exc, "verify_message", None),
                 message=str(exc))
            return
        if tls_transport is None:
            # start_tls reports a plain EOF during the handshake this way.
            self.counts["tls_errors"] += 1
            emit("tls_error", peer=peer, error="EOF", reason=None, verify_message=None,
                 message="connection closed during the TLS handshake")
            return
        proxy.attach(tls_transport)

    async def stop(self, why):
        emit("stopping", reason=why)
        if not self.stopping.done():
            self.stopping.set_result(why)
        self.server.close()
        for task in list(self.handshakes):
            task.cancel()
        for conn in list(self.conns.values()):
            if conn.closer is None:
                conn.closer = asyncio.get_running_loop().create_task(
                    self.server_close(conn, 1001, "server shutting down"))
        waits = [conn.done for conn in self.conns.values()]
        if waits:
            await asyncio.wait(waits, timeout=CLOSE_REPLY_TIMEOUT_S + 2.0)
        await self.runner.server.shutdown(2.0)
        await self.runner.cleanup()
        emit("stopped")

    async def wait_gone(self, request, timeout):
        """Wait up to timeout for the client to vanish or the peer to stop.

        Returns "client_gone", "shutdown" or None (timeout)."""
        lost = self.lost.get(request.transport) if request.transport else None
        if lost is None:
            return "client_gone"
        done, _ = await asyncio.wait([lost, self.stopping], timeout=timeout,
                                     return_when=asyncio.FIRST_COMPLETED)
        if self.stopping in done:
            return "shutdown"
        if lost in done:
            return "client_gone"
        return None

    # ---- WebSocket

    def padding_fields(self):
        # Fields of about 1,000 bytes each, head_padding bytes in all (as long security and cookie
        # fields that a front end adds to every answer).
        fields, left, n = {}, self.head_padding, 0
        while left > 0:
            name = "X-Padding-%d" % n
            value = "p" * max(1, min(1000, left - len(name) - 4))
            fields[name] = value
            left -= len(name) + 4 + len(value)
            n += 1
        return fields

    async def handle_stream(self, request):
        who = PeerIdentity(request.transport)
        if self.refuse:
            self.counts["refused"] += 1
            emit("refused", client_cn=who.cn, peer=who.peer)
            return web.Response(status=self.refuse_status, text="telemetry stream refused\n",
                                headers=self.padding_fields())

        offered = [p.strip() for p in request.headers.get("Sec-WebSocket-Protocol", "").split(",") if p.strip()]
        protocols = (ACK_SUBPROTOCOL,) if self.ack_mode != "off" else ()
        ws = web.WebSocketResponse(timeout=CLOSE_REPLY_TIMEOUT_S, heartbeat=None,
                                   max_msg_size=self.args.max_message, protocols=protocols)
        if not ws.can_prepare(request).ok:
            emit("upgrade_rejected", client_cn=who.cn, peer=who.peer,
                 headers={k: v for k, v in request.headers.items()})
            return web.Response(status=400, text="websocket upgrade expected\n")
        transport = request.transport
        ws.headers.update(self.padding_fields())
        await ws.prepare(request)

        self.counts["connections"] += 1
        number = self.counts["connections"]
        conn = Conn(number, ws, transport)
        conn.acknowledged = ws.ws_protocol == ACK_SUBPROTOCOL
        conn.device = who.cn
        self.conns[number] = conn
        self.latest = number
        emit("connected", conn=number, client_cn=who.cn, client_serial=who.serial,
             client_not_before=who.not_before, client_not_after=who.not_after,
             tls_version=who.tls_version, peer=who.peer, deflate=bool(ws.compress),
             key=request.headers.get("Sec-WebSocket-Key"), offered=offered,
             subprotocol=ws.ws_protocol)
        try:
            while True:
                msg = await ws.receive()
                if msg.type == WSMsgType.TEXT:
                    self._note_text(conn, msg.data)
                elif msg.type == WSMsgType.BINARY:
                    self._note_binary(conn, msg.data)
                elif msg.type == WSMsgType.CLOSE:
                    # aiohttp has already answered with its own close frame.
                    conn.agent_close_code = msg.data or None
                    emit("client_closed", conn=number, code=conn.agent_close_code,
                         reason=msg.extra or "")
                    break
                elif msg.type == WSMsgType.CLOSING:
                    # We started the close from a command; returning now would
                    # drop TCP before the agent's answering close frame arrives.
                    if conn.closer is not None:
                        await asyncio.shield(conn.closer)
                    break
                elif msg.type == WSMsgType.ERROR:
                    exc = msg.data
                    emit("ws_error", conn=number, code=getattr(exc, "code", None),
                         error=type(exc).__name__, message=str(exc))
                    break
                else:
                    break
        finally:
            self.conns.pop(number, None)
            if not conn.done.done():
                conn.done.set_result(True)
            emit("disconnected", conn=number, close_code=conn.agent_close_code)
        return ws

    def _note_text(self, conn, data):
        self.counts["texts"] += 1
        frame_id = None
        if conn.acknowledged:
            try:
                frame_id = json.loads(data).get("id")
            except (ValueError, AttributeError):
                frame_id = None
        if not isinstance(frame_id, int) or isinstance(frame_id, bool):
            emit("text", conn=conn.number, data=data, size=len(data.encode("utf-8")))
            return
        emit("text", conn=conn.number, data=data, size=len(data.encode("utf-8")), id=frame_id)
        if self.ack_mode == "ignore":
            return
        if frame_id <= conn.last_id or any(frame_id <= pending[0] for pending in conn.pending[-1:]):
            emit("id_out_of_order", conn=conn.number, id=frame_id, last=conn.last_id)
            return
        conn.pending.append((frame_id, data, conn.number))
        # One commit for what arrived meanwhile, then one acknowledgement for it.
        if conn.committer is None or conn.committer.done():
            conn.committer = asyncio.get_running_loop().create_task(self._commit(conn))

    async def _commit(self, conn):
        await asyncio.sleep(0)
        while conn.pending:
            rows, conn.pending = conn.pending, []
            duplicates = self.store.store(conn.device, rows)
            self.counts["stored"] += len(rows) - len(duplicates)
            self.counts["duplicates"] += len(duplicates)
            last = rows[-1][0]
            conn.last_id = max(conn.last_id, last)
            emit("stored", conn=conn.number, first=rows[0][0], last=last, frames=len(rows),
                 duplicates=duplicates)
            if self.ack_mode != "on" or conn.ws.closed:
                continue
            try:
                async with conn.send_lock:
                    await conn.ws.send_str(json.dumps({"type": "ack", "id": last}, separators=(",", ":")))
                conn.last_id = last
                self.counts["acks"] += 1
                emit("acked", conn=conn.number, id=last)
            except (ConnectionError, RuntimeError) as exc:
                emit("send_failed", conn=conn.number, kind="ack", error=type(exc).__name__)
                return

    def _note_binary(self, conn, data):
        self.counts["binaries"] += 1
        emit("binary", conn=conn.number, size=len(data))

    async def server_close(self, conn, code, reason=""):
        ws = conn.ws
        try:
            await ws.close(code=code, message=reason.encode("utf-8"))
        except Exception as exc:
            emit("server_closed", conn=conn.number, code=code, reply_code=None,
                 error="%s: %s" % (type(exc).__name__, exc))
            return
        reply = ws.close_code
        if reply is None:
            reply = await self._await_close_reply(conn)
        elif reply == 1006:
            reply = None
        conn.agent_close_code = reply
        emit("server_closed", conn=conn.number, code=code, reply_code=reply)

    async def _await_close_reply(self, conn):
        """Read on until the agent answers our close frame.

        When close() is called from outside the handler, aiohttp sends the
        frame but leaves reading the answer to nobody, and closes TCP as soon
        as the handler returns. Reading its frame queue directly is the only
        way to see whether the agent completes the closing handshake; frames
        it had in flight before noticing our close still count as received.
        """
        reader = getattr(conn.ws, "_reader", None)
        if reader is None:
            return None

        async def drain():
            while True:
                msg = await reader.read()
                if msg.type == WSMsgType.TEXT:
                    self._note_text(conn, msg.data)
                elif msg.type == WSMsgType.BINARY:
                    self._note_binary(conn, msg.data)
                elif msg.type == WSMsgType.CLOSE:
                    return msg.data or None

        try:
            return await asyncio.wait_for(drain(), CLOSE_REPLY_TIMEOUT_S)
        except (asyncio.TimeoutError, EofStream, OSError, RuntimeError, ValueError):
            return None

    # ---- renewal

    async def handle_renew(self, request):
        mode = self.renew_mode
        self.counts["renew_requests"] += 1
        who = PeerIdentity(request.transport)
        body = await request.read()
        csr, reason = None, None
        try:
            payload = json.loads(body)
        except ValueError:
            payload, reason = None, "body_not_json"
        if reason is None:
            if not isinstance(payload, dict) or not isinstance(payload.get("csr"), str):
                reason = "no_csr_string"
            else:
                csr, reason = Issuer.check_csr(payload["csr"], who.cn)
        emit("renew_request", client_cn=who.cn, csr_ok=reason is None, reason=reason,
             mode=mode, content_type=request.headers.get("Content-Type"),
             peer=who.peer)

        if mode == "forbidden":
            return await self._finish(request, mode, web.Response(
                status=403, text="renewal not permitted\n"))
        if mode == "garbage":
            # Labelled as JSON on purpose: the agent must not trust the label.
            return await self._finish(request, mode, web.Response(
                status=200, body=b"not json", content_type="application/json"))
        if mode == "endless":
            return await self._answer_endless(request)
        if mode == "oversized":
            filler = b'{"cert":"' + b"A" * OVERSIZED_BYTES + b'"}'
            return await self._finish(request, mode, web.Response(
                status=200, body=filler, content_type="application/json"))
        if mode in ("slow", "late"):
            delay = SLOW_RENEW_DELAY_S if mode == "slow" else self.args.late_renew_secs
            why = await self.wait_gone(request, delay)
            if why is not None:
                emit("renew_abandoned", mode=mode, reason=why)
                if request.transport is not None:
                    request.transport.abort()
                return web.Response(status=503)

        if reason is not None:
            return await self._finish(request, mode, web.Response(
                status=400, text="bad renewal request: %s\n" % reason))
        if self.issuer.ca_key is None:
            return await self._finish(request, mode, web.Response(
                status=500, text="peer started without --ca-key\n"))

        issuer = self.issuer
        if mode == "other-ca":
            if self.other_issuer is None:
                return await self._finish(request, mode, web.Response(
                    status=500, text="peer started without --other-ca-cert\n"))
            issuer = self.other_issuer
        if mode == "mismatch":
            stranger = ec.generate_private_key(ec.SECP256R1())
            pem, serial, nb, na = issuer.issue(csr.subject, stranger.public_key())
        else:
            pem, serial, nb, na = issuer.issue(csr.subject, csr.public_key())
        answer = issuer.answer(pem, nb, na)
        if mode == "past":
            past = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=1)
            answer["renew_after"] = rfc3339(past.replace(microsecond=0))
        body = json.dumps(answer).encode("utf-8")

        if mode == "chunked":
            resp = web.StreamResponse(status=200)
            resp.content_type = "application/json"
            resp.enable_chunked_encoding()
            await resp.prepare(request)
            step = -(-len(body) // CHUNKED_PIECES)
            for i in range(0, len(body), step):
                if i:
                    await asyncio.sleep(CHUNKED_GAP_S)
                await resp.write(body[i:i + step])
            await resp.write_eof()
        else:
            resp = web.Response(status=200, body=body, content_type="application/json")
            await resp.prepare(request)
            await resp.write_eof()

        serial_text = serial_hex(serial)
        emit("renew_answered", mode=mode, status=200, serial=serial_text)
        if mode not in ("mismatch", "other-ca"):
            self.counts["renewed"] += 1
            emit("renewed", serial=serial_text, client_cn=who.cn, mode=mode,
                 not_before=rfc3339(nb), not_after=rfc3339(na))
        return resp

    async def _finish(self, request, mode, resp):
        await resp.prepare(request)
        await resp.write_eof()
        emit("renew_answered", mode=mode, status=resp.status, serial=None)
        return resp

    async def _answer_endless(self, request):
        resp = web.StreamResponse(status=200)
        resp.content_type = "application/json"
        resp.enable_chunked_encoding()
        await resp.prepare(request)
        chunks = 0
        why = None
        while why is None:
            try:
                await resp.write(ENDLESS_CHUNK)
            except ConnectionError:
                why = "client_gone"
                break
            chunks += 1
            why = await self.wait_gone(request, ENDLESS_INTERVAL_S)
        emit("renew_abandoned", mode="endless", reason=why, chunks=chunks,
             bytes=chunks * len(ENDLESS_CHUNK))
        # Never let the body end cleanly: the agent must not see a finished
        # answer just because we stopped.
        if request.transport is not None:
            request.transport.abort()
        return resp

    async def handle_unexpected(self, request):
        known = request.path in (STREAM_PATH, RENEW_PATH)
        status = 405 if known else 404
        emit("unexpected_request", method=request.method, path=request.path_qs,
             status=status)
        return web.Response(status=status, text="%d\n" % status)

    # ---- commands

    def _conn_for(self, token):
        if token == "latest":
            number = self.latest
        else:
            try:
                number = int(token)
            except ValueError:
                raise CommandError("bad connection %r" % token)
        if number is None or number not in self.conns:
            raise CommandError("no open connection %r" % token)
        return self.conns[number]

    async def command(self, line):
        name, _, rest = line.partition(" ")
        try:
            if name == "send-text":
                token, _, text = rest.partition(" ")
                self._spawn_send(self._conn_for(token), "text", text)
            elif name in ("send-binary", "send-big"):
                token, size = self._two_args(rest)
                try:
                    size = int(size)
                except ValueError:
                    raise CommandError("bad size %r" % size)
                if size < 0:
                    raise CommandError("bad size %r" % size)
                conn = self._conn_for(token)
                if name == "send-big":
                    self._spawn_send(conn, "text", "x" * size)
                else:
                    pattern = bytes(range(256))
                    data = (pattern * (size // 256 + 1))[:size]
                    self._spawn_send(conn, "binary", data)
            elif name == "close":
                parts = rest.split(" ", 2)
                conn = self._conn_for(parts[0])
                code = 1000
                if len(parts) > 1 and parts[1]:
                    try:
                        code = int(parts[1])
                    except ValueError:
                        raise CommandError("bad close code %r" % parts[1])
                reason = parts[2] if len(parts) > 2 else ""
                if conn.closer is not None or conn.ws.closed:
                    raise CommandError("connection %d is already closing" % conn.number)
                conn.closer = asyncio.get_running_loop().create_task(
                    self.server_close(conn, code, reason))
            elif name == "drop":
                conn = self._conn_for(rest.strip())
                conn.transport.abort()
                emit("dropped", conn=conn.number)
            elif name == "close-linger":
                # A close frame, then nothing read or closed for SECS seconds, then the TCP link cut:
                # what the agent writes after the close frame goes nowhere.
                parts = rest.split()
                if len(parts) != 2:
                    raise CommandError("close-linger takes CONN SECS")
                conn = self._conn_for(parts[0])
                try:
                    secs = float(parts[1])
                except ValueError:
                    raise CommandError("bad seconds %r" % parts[1])
                await conn.ws._writer.close(1000, b"")
                conn.transport.pause_reading()
                emit("closed_lingering", conn=conn.number, secs=secs)
                asyncio.get_running_loop().call_later(secs, conn.transport.abort)
            elif name == "close-abruptly":
                # A close frame, then the TCP link cut before the agent can answer it.
                conn = self._conn_for(rest.strip())
                await conn.ws._writer.close(1000, b"")
                conn.transport.abort()
                emit("closed_abruptly", conn=conn.number)
            elif name == "stall":
                # Stop reading: the agent's writes fill the socket buffers and then wait.
                conn = self._conn_for(rest.strip())
                conn.transport.pause_reading()
                emit("stalled", conn=conn.number)
            elif name == "ping-flood":
                # Stop reading and ping until the agent's pongs back up: its pong writes then wait
                # on a full socket, with no frame of its own being written.
                conn = self._conn_for(rest.strip())
                conn.transport.pause_reading()
                asyncio.get_running_loop().create_task(self._ping_flood(conn))
            elif name == "refuse":
                value = rest.strip()
                if value not in ("on", "off") and not (value.isdigit() and 400 <= int(value) <= 599):
                    raise CommandError("refuse takes on, off or an HTTP status from 400 to 599")
                self.refuse = value != "off"
                self.refuse_status = int(value) if value.isdigit() else 403
                emit("refuse_set", on=self.refuse, status=self.refuse_status)
            elif name == "head-padding":
                value = rest.strip()
                if not value.isdigit() or int(value) > 1 << 20:
                    raise CommandError("head-padding takes a byte count up to 1048576")
                self.head_padding = int(value)
                emit("head_padding_set", bytes=self.head_padding)
            elif name == "renew-mode":
                value = rest.strip()
                if value not in RENEW_MODES:
                    raise CommandError("renew mode must be one of %s" % ", ".join(RENEW_MODES))
                self.renew_mode = value
                emit("renew_mode_set", mode=value)
            elif name == "ack":
                value = rest.strip()
                if value not in ("on", "off", "hold", "ignore"):
                    raise CommandError("ack takes on, off, hold or ignore")
                self.ack_mode = value
                emit("ack_set", mode=value)
            elif name == "stats":
                emit("stats", open=len(self.conns), **self.counts)
            elif name == "quit":
                return False
            else:
                raise CommandError("unknown command %r" % name)
        except CommandError as exc:
            emit("command_error", command=line[:200], reason=str(exc))
        return True

    async def _ping_flood(self, conn):
        # Pings are written while the agent reads them; once it stops (its pong writes are
        # waiting), what we have queued stops going out, and that is reported.
        ping = b"\x89\x7d" + b"p" * 125  # unmasked, 125 bytes of payload
        sent = 0
        last_backlog, still_since = -1, time.monotonic()
        reported = False
        while not conn.transport.is_closing():
            backlog = conn.transport.get_write_buffer_size()
            if backlog < PING_FLOOD_BACKLOG:
                conn.transport.write(ping * 256)
                sent += 256
                still_since = time.monotonic()
            elif backlog != last_backlog:
                still_since = time.monotonic()
            elif time.monotonic() - still_since > PING_FLOOD_STILL_S and not reported:
                # Reported once; the flood goes on, so that an agent that was only slow ends up
                # blocked all the same.
                emit("ping_flood_blocked", conn=conn.number, pings=sent, backlog=backlog)
                reported = True
            last_backlog = backlog
            await asyncio.sleep(0 if backlog < PING_FLOOD_BACKLOG else 0.05)

    @staticmethod
    def _two_args(rest):
        parts = rest.split()
        if len(parts) != 2:
            raise CommandError("expected CONN and a number")
        return parts[0], parts[1]

    def _spawn_send(self, conn, kind, data):
        # Sends run on their own so an agent that stops reading cannot wedge
        # the command loop (a later drop or close must still get through);
        # the per-connection lock keeps frames in command order.
        async def send():
            async with conn.send_lock:
                try:
                    if kind == "text":
                        await conn.ws.send_str(data)
                    else:
                        await conn.ws.send_bytes(data)
                except Exception as exc:
                    emit("send_failed", conn=conn.number, kind=kind,
                         error="%s: %s" % (type(exc).__name__, exc))
                    return
            size = len(data.encode("utf-8")) if kind == "text" else len(data)
            emit("sent", conn=conn.number, kind=kind, size=size)

        asyncio.get_running_loop().create_task(send())


class CommandError(Exception):
    pass


# --------------------------------------------------------------------------
# stdin

async def open_stdin():
    """Return an async callable yielding stdin lines (bytes) or b"" at EOF."""
    loop = asyncio.get_running_loop()
    mode = os.fstat(0).st_mode
    if stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode):
        reader = asyncio.StreamReader(limit=STDIN_LINE_LIMIT)
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        return reader.readline

    # Files, /dev/null and terminals cannot be watched by epoll; use a
    # thread instead. It reads the raw descriptor so a thread still blocked at exit
    # does not hold the buffered stdin lock during interpreter shutdown.
    queue = asyncio.Queue()

    def pump():
        pending = b""
        while True:
            try:
                chunk = os.read(0, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                if pending:
                    loop.call_soon_threadsafe(queue.put_nowait, pending)
                loop.call_soon_threadsafe(queue.put_nowait, b"")
                return
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                loop.call_soon_threadsafe(queue.put_nowait, line + b"\n")

    threading.Thread(target=pump, name="stdin", daemon=True).start()
    return queue.get


async def read_commands(peer, stop):
    readline = await open_stdin()
    while True:
        try:
            raw = await readline()
        except ValueError as exc:
            emit("command_error", command=None, reason="line too long: %s" % exc)
            continue
        if not raw:
            stop("eof")
            return
        line = raw.decode("utf-8", errors="replace")
        if line.endswith("\n"):
            line = line[:-1]
        if not line.strip():
            continue
        if not await peer.command(line):
            stop("quit")
            return


# --------------------------------------------------------------------------

def parse_args(argv):
    parser = argparse.ArgumentParser(
        description=(
            "Stand-in for the cloud server. Serves the telemetry WebSocket\n"
            "(GET %s) and certificate renewal (POST %s) over\n"
            "HTTPS that requires a client certificate issued by --ca. Events go to\n"
            "stdout as one JSON object per line; commands are read from stdin."
            % (STREAM_PATH, RENEW_PATH)),
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="""\
stdin commands (one per line; CONN is a connection number or "latest"):
  send-text CONN TEXT...     send the rest of the line verbatim as a text message
  send-binary CONN N         send N bytes as a binary message
  send-big CONN N            send a text message of N 'x' characters
  close CONN [CODE [REASON]] close frame (default 1000), wait for the agent's answer
  drop CONN                  abort the TCP connection, no close frame
  close-abruptly CONN        close frame, then abort the TCP connection at once
  close-linger CONN SECS     close frame, then read nothing for SECS seconds, then abort
  stall CONN                 stop reading from the connection (its writes back up)
  ping-flood CONN            stop reading and send pings until the agent's pongs back up
  refuse on|off|STATUS       answer WebSocket upgrades with HTTP 403 (or STATUS)
  renew-mode MODE            switch the renewal behaviour (see --renew-mode)
  head-padding N             add N bytes of extra header fields to upgrade answers and refusals
  ack on|off|hold|ignore     the acknowledged protocol for new connections (see --ack); hold
                             stores frames but sends no acknowledgement, ignore neither stores
                             nor acknowledges them (on live connections too)
  stats                      print counters
  quit                       stop, as on EOF

renewal modes:
  ok         200, JSON with Content-Length
  chunked    200, same JSON sent with Transfer-Encoding: chunked in several chunks
  forbidden  403 with a short text body
  garbage    200 with the body "not json" (labelled application/json)
  slow       wait %d s, then answer as ok
  endless    200, chunked, a chunk of junk every %d ms until the client leaves
  mismatch   200, valid JSON, but the certificate is for a different key
  late       wait --late-renew-secs, then answer as ok
  oversized  200 with a %d MiB body (Content-Length set)
  past       as ok, but renew_after an hour in the past
  other-ca   200, a certificate for the request's key signed by --other-ca-cert, with
             that authority as ca_chain (a set this server's TLS does not accept)

events (each also has "t" = monotonic and "wall" = epoch seconds):
  listening        port, host
  tls_error        peer, error, reason, verify_message, message
  connected        conn, client_cn, client_serial, client_not_before,
                   client_not_after, tls_version, peer, deflate, key, offered, subprotocol
  text             conn, data, size [, id]   binary  conn, size
  stored           conn, first, last, frames, duplicates (ids already stored)
  acked            conn, id                  id_out_of_order  conn, id, last
  ack_set          mode
  client_closed    conn, code, reason        ws_error  conn, code, error, message
  server_closed    conn, code, reply_code (null if the agent never answered)
  disconnected     conn, close_code          dropped  conn
  refused          client_cn, peer           upgrade_rejected  client_cn, peer, headers
  sent             conn, kind, size          send_failed  conn, kind, error
  renew_request    client_cn, csr_ok, reason, mode, content_type, peer
  renew_answered   mode, status, serial      renewed  serial, client_cn, mode,
                                                      not_before, not_after
  renew_abandoned  mode, reason (client_gone|shutdown) [, chunks, bytes]
  refuse_set       on                        renew_mode_set  mode
  head_padding_set bytes
  stats            open, connections, texts, binaries, refused,
                   renew_requests, renewed, tls_errors
  unexpected_request  method, path, status   command_error  command, reason
  stopping         reason                    stopped
  ping_flood_blocked  conn, pings
""" % (int(SLOW_RENEW_DELAY_S), int(ENDLESS_INTERVAL_S * 1000), OVERSIZED_BYTES // (1024 * 1024)))
    parser.add_argument("--cert", required=True, metavar="SERVER_CERT",
                        help="server certificate (PEM, may include intermediates)")
    parser.add_argument("--key", required=True, metavar="SERVER_KEY",
                        help="server private key (PEM)")
    parser.add_argument("--ca", required=True, metavar="CA_CERT",
                        help="CA that client certificates must chain to; also the issuer "
                             "of renewed certificates and the ca_chain in renewal answers")
    parser.add_argument("--ca-key", metavar="CA_KEY",
                        help="CA private key (PEM); without it renewals that need "
                             "signing answer 500")
    parser.add_argument("--host", default="127.0.0.1",
                        help="address to listen on, preferably an IP literal "
                             "(default %(default)s)")
    parser.add_argument("--port", type=int, default=0,
                        help="port to listen on, 0 picks a free one (default %(default)s)")
    parser.add_argument("--max-message", type=int, default=DEFAULT_MAX_MESSAGE,
                        metavar="BYTES",
                        help="largest WebSocket message accepted from the client, "
                             "0 for no limit (default %(default)s)")
    parser.add_argument("--renew-mode", choices=RENEW_MODES, default="ok",
                        help="initial renewal behaviour (default %(default)s)")
    parser.add_argument("--renew-validity-secs", type=int, default=3600, metavar="N",
                        help="lifetime of renewed certificates, from now "
                             "(default %(default)s)")
    parser.add_argument("--issuer-cert", metavar="PEM_FILE",
                        help="renewals are signed by this authority (--ca-key is its key) "
                             "instead of --ca; answers still carry --ca as ca_chain, so the "
                             "renewed certificate is one this server's TLS does not accept")
    parser.add_argument("--ca-chain", metavar="PEM_FILE",
                        help="renewal answers carry the certificates of this file as "
                             "ca_chain instead of those of --ca")
    parser.add_argument("--ca-chain-json", metavar="JSON",
                        help="renewal answers carry this JSON array of strings as ca_chain, "
                             "verbatim (for example '[\"\"]')")
    parser.add_argument("--renew-after-offset", type=int, metavar="SECS",
                        help="renewal answers set renew_after to now plus SECS (negative: "
                             "in the past) instead of the middle of the validity")
    parser.add_argument("--late-renew-secs", type=float, default=8.0, metavar="S",
                        help="how long the late renewal mode waits (default %(default)s)")
    parser.add_argument("--other-ca-cert", metavar="PEM_FILE",
                        help="authority of the other-ca renewal mode (with --other-ca-key)")
    parser.add_argument("--other-ca-key", metavar="PEM_FILE",
                        help="private key of --other-ca-cert")
    parser.add_argument("--ack", choices=("on", "off", "hold", "ignore"), default="on",
                        help="the acknowledged protocol: selected when offered and acknowledged (on), "
                             "never selected (off), selected with no acknowledgement sent (hold), or "
                             "selected with frames neither stored nor acknowledged (ignore)")
    parser.add_argument("--store", metavar="SQLITE_FILE",
                        help="where frames of the acknowledged protocol are stored (default: in memory)")
    parser.add_argument("--narrate", action="store_true",
                        help="also describe connections, frames and renewals on stderr, "
                             "one line each, for a person watching")
    args = parser.parse_args(argv)
    if args.renew_validity_secs < 1:
        parser.error("--renew-validity-secs must be at least 1")
    if args.max_message < 0:
        parser.error("--max-message must not be negative")
    return args


async def main_async(args):
    chain = None
    if args.ca_chain:
        with open(args.ca_chain, "r", encoding="ascii") as f:
            chain = split_pem_certs(f.read())
    if args.ca_chain_json is not None:
        chain = json.loads(args.ca_chain_json)
        if not isinstance(chain, list) or not all(isinstance(c, str) for c in chain):
            raise ValueError("--ca-chain-json must be a JSON array of strings")
    if args.issuer_cert and chain is None:
        with open(args.ca, "r", encoding="ascii") as f:
            chain = split_pem_certs(f.read())
    issuer = Issuer(args.issuer_cert or args.ca, args.ca_key, args.renew_validity_secs, chain,
                    args.renew_after_offset)
    other = None
    if args.other_ca_cert and args.other_ca_key:
        other = Issuer(args.other_ca_cert, args.other_ca_key, args.renew_validity_secs)
    peer = CloudPeer(args, issuer, other)
    loop = asyncio.get_running_loop()
    stop_requested = loop.create_future()

    def stop(why):
        if not stop_requested.done():
            stop_requested.set_result(why)

    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stop, signal.Signals(signum).name)

    port = await peer.start()
    commands = loop.create_task(read_commands(peer, stop))
    emit("listening", port=port, host=args.host)

    why = await stop_requested
    commands.cancel()
    await peer.stop(why)
    return 0


def main(argv=None):
    global _narrate
    args = parse_args(argv)
    _narrate = args.narrate
    try:
        issuer_check = (args.cert, args.key, args.ca) + ((args.ca_key,) if args.ca_key else ())
        for path in issuer_check:
            if not os.path.isfile(path):
                raise FileNotFoundError(errno.ENOENT, "no such file", path)
        return asyncio.run(main_async(args))
    except (OSError, ValueError, ssl.SSLError) as exc:
        print("cloud_peer: %s" % exc, file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
