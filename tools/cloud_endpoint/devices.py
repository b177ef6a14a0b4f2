"""The device side of the endpoint: the TLS port, its limits, the telemetry WebSocket, renewals
and OTA commands.

The port is for anyone who can reach it, so what a connection can hold is bounded before it has
proved anything. Until its TLS handshake is done (and so its client certificate verified), a
connection is in a pool of its own: when that pool is full, or its address has its share, the
oldest unverified connection is dropped for the new one, so that connections without a
certificate never take the places of verified ones, and a device always finds room. A TLS
handshake has a time limit, and TLS state is made only once the client has sent its first bytes.
Verified connections are counted in total, per address and per device, and a device's new
connections are rate-limited. A request that does not arrive (or a body that does not end) within
the request limit ends its connection. What a connection may cause beyond its data is bounded:
TLS records that carry no data (KeyUpdates, say) and WebSocket pings each have a budget. A
refused connection is logged with its reason (rate-limited) and listed in the console's refused
devices.

A client that offers the acknowledged delivery's subprotocol (wire.ACK_SUBPROTOCOL) gets it: its
frames carry ids, each is stored once per (device, id), and each commit of the store is answered
with an ack of the highest id it made durable. Ids on one connection must grow; a frame whose id
is not one, or does not grow, is stored as a frame that cannot be read (with the reason) and is
not acknowledged. A frame with an id that cannot be stored ends the connection (1011): the acks
are cumulative, so none after it could be sent, and the client sends it again on its next
connection. Every other client is served as before, without a subprotocol.
"""

import asyncio
import collections
import datetime
import errno
import json
import os
import socket
import ssl
import time
import uuid
from asyncio import sslproto

from aiohttp import WSCloseCode, WSMsgType, web

from .output import RateLimit, log, shown
from .wire import (ACK_SUBPROTOCOL, STREAM_PATH, ack_text, cert_pem, check_csr, frame_id,
                   handshake_refusal, now_utc, peer_certificate, read_frame, renewal_csr, rfc3339,
                   serial_hex)

# A telemetry frame of the largest configuration (256 sensors) is far below this.
MAX_MESSAGE = 1024 * 1024
MAX_RENEW_BODY = 64 * 1024
# Of a frame that cannot be read, this much is kept (binary ones in hex).
UNREADABLE_KEEP = 64 * 1024
BINARY_KEEP = 4 * 1024
# Pings find a gateway that lost power; the agent's WebSocket answers them.
HEARTBEAT_S = 30.0
# What the console is sent about one frame stays small whatever a device sends.
MAX_CHANNELS_SHOWN = 300
MAX_NAME_SHOWN = 120
MAX_TS_SHOWN = 64
OTA_TEXT_LIMIT = 2048
# Descriptors kept for the database, the console and the events file when the connection caps
# are fitted under the open-file limit.
FD_RESERVE = 64
REFUSED_SHOWN = 50
LOG_LINES_PER_MINUTE = 10
# TLS bytes that carry no data (record headers and tags, the handshake, KeyUpdates, alerts):
# a budget per connection, refilled at a rate and by a share of the data that arrives. A data
# record costs 22 bytes, so frames of any size at any rate stay within it; a flood of KeyUpdates
# (27 bytes each, no data) does not.
TLS_OVERHEAD_BURST = 64 * 1024
TLS_OVERHEAD_PER_S = 16 * 1024
TLS_OVERHEAD_PER_DATA = 0.25
# One raw read of the socket feeds the TLS layer at most this much at a time.
TLS_READ_CHUNK = 64 * 1024
# WebSocket pings (and unasked pongs) a connection may send: a burst, then a rate.
PINGS_BURST = 20
PINGS_PER_S = 2.0


class Limits:
    def __init__(self, handshake_s=10.0, request_s=10.0, max_connections=256, per_address=16,
                 per_device=4, renew_burst=3, renew_interval_s=60.0, max_pending=64,
                 connect_burst=10, connect_interval_s=6.0):
        self.handshake_s = handshake_s
        self.request_s = request_s
        self.max_connections = max_connections
        self.per_address = per_address
        self.per_device = per_device
        self.renew_burst = renew_burst
        self.renew_interval_s = renew_interval_s
        self.max_pending = max_pending
        self.connect_burst = connect_burst
        self.connect_interval_s = connect_interval_s


def shown_channels(channels):
    """What the console is sent about one frame: bounded in count and name length."""
    out = {}
    for name in sorted(channels)[:MAX_CHANNELS_SHOWN]:
        out[name[:MAX_NAME_SHOWN]] = channels[name]
    return out


class PeerIdentity:
    """What the TLS layer proved about the client on one connection."""

    def __init__(self, transport):
        seen = peer_certificate(transport)
        self.peer, self.cn, self.serial = seen["peer"], seen["cn"], seen["serial"]
        self.not_after = rfc3339(ssl.cert_time_to_seconds(seen["not_after"])) if seen["not_after"] else None

    @property
    def device_id(self):
        return self.cn or "serial:%s" % self.serial


class Bucket:
    """A budget that refills at a rate up to its burst; spend() says whether it held."""

    def __init__(self, burst, per_s, clock=time.monotonic):
        self.burst = float(burst)
        self.per_s = per_s
        self.clock = clock
        self.level = float(burst)
        self.stamp = clock()

    def spend(self, amount):
        now = self.clock()
        self.level = min(self.burst, self.level + (now - self.stamp) * self.per_s) - amount
        self.stamp = now
        return self.level >= 0


# --------------------------------------------------------------------------
# The port

class TcpConn:
    """One accepted connection, from the accept to its end."""

    def __init__(self, listener, sock, ip, peer):
        self.listener = listener
        self.sock = sock
        self.ip = ip
        self.peer = peer
        self.transport = None       # the TLS transport aiohttp sees, once verified
        self.raw = None             # the TCP transport under it, during and after the handshake
        self.task = None            # the handshake, while it runs
        self.wait_fd = None         # the descriptor watched for the client's first bytes
        self.verified = False
        self.device_id = None
        self.over_device_cap = False
        self.over_rate = 0          # seconds until the device may connect again, when over
        self.upgraded = False
        self.timer = None
        self.released = False
        self.raw_bytes = 0
        self.data_bytes = 0
        self.overhead = Bucket(TLS_OVERHEAD_BURST, TLS_OVERHEAD_PER_S)
        self.charged = 0
        self.data_seen = 0

    def arm(self, seconds):
        self.disarm()
        self.timer = asyncio.get_running_loop().call_later(seconds, self._expire)

    def disarm(self):
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None

    def _expire(self):
        self.timer = None
        if self.transport is not None and not self.upgraded:
            self.listener.endpoint.note_refusal(
                self.ip, "no complete request within %g s" % self.listener.limits.request_s)
            self.transport.abort()

    def release(self):
        if self.released:
            return
        self.released = True
        self.disarm()
        listener = self.listener
        listener.pending.pop(self, None)
        listener.verified.discard(self)
        listener.per_address[self.ip] -= 1
        if listener.per_address[self.ip] <= 0:
            del listener.per_address[self.ip]
        if self.device_id is not None and not self.over_device_cap:
            listener.per_device[self.device_id] -= 1
            if listener.per_device[self.device_id] <= 0:
                del listener.per_device[self.device_id]
        if self.transport is not None:
            listener.by_transport.pop(self.transport, None)

    def charge_overhead(self):
        """After a raw read: the TLS bytes that brought no data are taken from the budget, those
        still waiting in the TLS layer aside (a record not whole yet comes back when it is).
        False when the budget is spent."""
        app = self.transport
        waiting = app.get_read_buffer_size() if app is not None and not app.is_closing() else 0
        now = self.raw_bytes - self.data_bytes - waiting
        spent, self.charged = now - self.charged, now
        earned, self.data_seen = self.data_bytes - self.data_seen, self.data_bytes
        return self.overhead.spend(spent - earned * TLS_OVERHEAD_PER_DATA)


class _Metered(asyncio.BufferedProtocol):
    """The TCP side of one connection, under asyncio's TLS protocol: counts what arrives, feeds it
    to the TLS layer in bounded pieces, and ends a connection whose TLS traffic without data goes
    over its budget."""

    def __init__(self, tls, conn):
        self._tls = tls
        self._conn = conn

    def connection_made(self, transport):
        self._conn.raw = transport
        self._tls.connection_made(transport)

    def connection_lost(self, exc):
        self._tls.connection_lost(exc)

    def get_buffer(self, sizehint):
        return self._tls.get_buffer(sizehint)[:TLS_READ_CHUNK]

    def buffer_updated(self, nbytes):
        conn = self._conn
        conn.raw_bytes += nbytes
        self._tls.buffer_updated(nbytes)
        if not conn.charge_overhead() and conn.raw is not None and \
                not conn.raw.is_closing():
            conn.listener.endpoint.note_control_flood(
                conn, "more than %d KiB of TLS records without data (%d KiB a second and a "
                "quarter of the data)" % (TLS_OVERHEAD_BURST // 1024, TLS_OVERHEAD_PER_S // 1024))
            conn.raw.abort()

    def eof_received(self):
        return self._tls.eof_received()

    def pause_writing(self):
        self._tls.pause_writing()

    def resume_writing(self):
        self._tls.resume_writing()


class _Tracked(asyncio.Protocol):
    """aiohttp's protocol for one connection, with the connection's accounting around it. Its
    connection_made is the end of a TLS handshake, so of a verified client certificate."""

    def __init__(self, inner, conn):
        self._inner = inner
        self._conn = conn

    def connection_made(self, transport):
        conn = self._conn
        listener = conn.listener
        conn.transport = transport
        listener.by_transport[transport] = conn
        full = not listener.verify(conn)
        device_id = PeerIdentity(transport).device_id
        conn.device_id = device_id
        if listener.per_device[device_id] >= listener.limits.per_device:
            conn.over_device_cap = True
        else:
            listener.per_device[device_id] += 1
        if not full and not conn.over_device_cap:
            conn.over_rate = listener.endpoint.connections_budget.take(device_id)
        conn.arm(listener.limits.request_s)
        self._inner.connection_made(transport)
        if full:
            listener.endpoint.note_refusal(conn.ip, "the endpoint has %d verified connections "
                                           "open" % listener.limits.max_connections)
            transport.abort()

    def connection_lost(self, exc):
        self._conn.release()
        self._inner.connection_lost(exc)

    def data_received(self, data):
        self._conn.data_bytes += len(data)
        self._inner.data_received(data)

    def eof_received(self):
        return self._inner.eof_received()

    def pause_writing(self):
        self._inner.pause_writing()

    def resume_writing(self):
        self._inner.resume_writing()


class DeviceListener:
    """Accepts on the device port itself, so that the limits apply from the first moment and
    running out of descriptors neither spins nor floods the log."""

    def __init__(self, endpoint, protocol_factory, tls, limits):
        self.endpoint = endpoint
        self.protocol_factory = protocol_factory
        self.tls = tls
        self.limits = limits
        # Connections without a verified certificate yet, oldest first; and the verified ones.
        self.pending = collections.OrderedDict()
        self.verified = set()
        self.per_address = collections.Counter()
        self.per_device = collections.Counter()
        self.by_transport = {}
        self.handshakes = set()
        self.sockets = []
        self.fd_refused = 0
        self.dropped = 0
        self._fd_log = RateLimit(1)
        self._paused = False
        # One descriptor held in reserve: when accept() finds none left, it is given up for
        # the one accept that refuses the waiting client, then taken back.
        self._spare = os.open(os.devnull, os.O_RDONLY)

    @property
    def conns(self):
        return len(self.pending) + len(self.verified)

    def listen(self, host, port):
        family, kind, proto, _, address = socket.getaddrinfo(
            host or None, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)[0]
        sock = socket.socket(family, kind, proto)
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind(address)
            sock.listen(256)
            sock.setblocking(False)
        except OSError:
            sock.close()
            raise
        self.sockets.append(sock)
        asyncio.get_running_loop().add_reader(sock.fileno(), self._accept, sock)
        return sock.getsockname()

    def _accept(self, lsock):
        for _ in range(64):
            try:
                sock, address = lsock.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError as exc:
                if exc.errno in (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM):
                    self._out_of_descriptors(lsock)
                    return
                continue  # the client left before we took it (ECONNABORTED and the like)
            self._admit(sock, address)

    def _out_of_descriptors(self, lsock):
        self.fd_refused += 1
        if self._fd_log.allow():
            log("out of file descriptors: refusing new device connections (%d open)"
                % self.conns)
        if self._spare is not None:
            os.close(self._spare)
            self._spare = None
            try:
                sock, _ = lsock.accept()
                sock.close()
            except OSError:
                pass
            try:
                self._spare = os.open(os.devnull, os.O_RDONLY)
            except OSError:
                pass
            return
        # No spare to give: stop accepting for a moment rather than wake up for nothing.
        if not self._paused:
            loop = asyncio.get_running_loop()
            self._paused = True
            loop.remove_reader(lsock.fileno())

            def resume():
                self._paused = False
                if lsock.fileno() >= 0:
                    loop.add_reader(lsock.fileno(), self._accept, lsock)
                if self._spare is None:
                    try:
                        self._spare = os.open(os.devnull, os.O_RDONLY)
                    except OSError:
                        pass
            loop.call_later(0.5, resume)

    def _drop_oldest(self, ip=None):
        """End the oldest connection that has no verified certificate yet (of ip, if given);
        False when there is none."""
        for conn in self.pending:
            if ip is None or conn.ip == ip:
                break
        else:
            return False
        self.dropped += 1
        # The slot and the descriptor are free at once when the socket's watcher can be removed
        # first (so a new connection given the same descriptor is not touched); in between, the
        # handshake's own ending closes it.
        if conn.wait_fd is not None:
            asyncio.get_running_loop().remove_reader(conn.wait_fd)
            conn.wait_fd = None
            conn.sock.close()
        elif conn.raw is not None:
            conn.raw.abort()
            conn.sock.close()
        conn.release()
        conn.task.cancel()
        self.endpoint.note_refusal(
            conn.ip, "dropped unverified: %s" % (
                "%d connections without a verified certificate yet" % self.limits.max_pending
                if ip is None else "%d connections from this address" % self.limits.per_address))
        return True

    def _admit(self, sock, address):
        ip = address[0]
        peer = "[%s]:%s" % (ip, address[1]) if ":" in ip else "%s:%s" % (ip, address[1])
        # An address at its share: its oldest unverified connection makes room; if all of its
        # connections are verified, the new one is refused.
        if self.per_address[ip] >= self.limits.per_address and not self._drop_oldest(ip):
            sock.close()
            self.endpoint.note_refusal(ip, "more than %d connections from this address"
                                       % self.limits.per_address)
            return
        while len(self.pending) >= self.limits.max_pending and self._drop_oldest():
            pass
        sock.setblocking(False)
        conn = TcpConn(self, sock, ip, peer)
        self.pending[conn] = None
        self.per_address[ip] += 1
        task = asyncio.get_running_loop().create_task(self._handshake(conn))
        conn.task = task
        self.handshakes.add(task)
        task.add_done_callback(self.handshakes.discard)
        # Whatever ended the handshake (a cancel before it even started, too), an unverified
        # connection does not outlive it.
        task.add_done_callback(lambda _: conn.verified or self._fail(conn, None))

    def verify(self, conn):
        """The handshake of conn is done: it leaves the unverified pool. False when the verified
        connections are at their cap."""
        self.pending.pop(conn, None)
        conn.task = None
        conn.verified = True
        if len(self.verified) >= self.limits.max_connections:
            return False
        self.verified.add(conn)
        return True

    async def _handshake(self, conn):
        loop = asyncio.get_running_loop()
        limit = self.limits.handshake_s
        deadline = loop.time() + limit
        sock = conn.sock
        # TLS state costs about 300 KiB a connection: it is made once the client has spoken.
        readable = loop.create_future()
        fd = conn.wait_fd = sock.fileno()
        loop.add_reader(fd, lambda: readable.done() or readable.set_result(None))
        try:
            try:
                await asyncio.wait_for(readable, limit)
            finally:
                if conn.wait_fd is not None:
                    loop.remove_reader(fd)
                    conn.wait_fd = None
        except asyncio.TimeoutError:
            self._fail(conn, "no TLS handshake within %g s" % limit)
            return
        except asyncio.CancelledError:
            self._fail(conn, None)
            raise
        try:
            first = sock.recv(1, socket.MSG_PEEK)
        except OSError:
            first = b""
        if not first:
            self._fail(conn, None)  # connected and left without a word: a port check
            return
        # asyncio's TLS protocol under our own TCP protocol, which meters what arrives.
        done = loop.create_future()
        tls = sslproto.SSLProtocol(
            loop, _Tracked(self.protocol_factory(), conn), self.tls, done, server_side=True,
            ssl_handshake_timeout=max(0.1, deadline - loop.time()))
        try:
            await loop.connect_accepted_socket(lambda: _Metered(tls, conn), sock=sock)
            await done
        except asyncio.CancelledError:
            self._fail(conn, None)
            raise
        except ConnectionAbortedError:
            # asyncio's own time-out of the handshake.
            self._fail(conn, "no TLS handshake within %g s" % limit)
        except (OSError, EOFError, asyncio.TimeoutError) as exc:
            self._fail(conn, handshake_refusal(exc))

    def _fail(self, conn, reason):
        if conn.raw is not None:
            conn.raw.abort()
        try:
            conn.sock.close()
        except OSError:
            pass
        conn.release()
        if reason is not None:
            self.endpoint.note_refusal(conn.ip, reason)

    def conn_of(self, transport):
        return self.by_transport.get(transport)

    def close(self):
        loop = asyncio.get_running_loop()
        for sock in self.sockets:
            if not self._paused:
                loop.remove_reader(sock.fileno())
            sock.close()
        self.sockets = []
        for task in list(self.handshakes):
            task.cancel()
        if self._spare is not None:
            os.close(self._spare)
            self._spare = None


def request_guard(endpoint):
    """aiohttp middleware of the device port: the request limit and the per-device cap."""

    @web.middleware
    async def guard(request, handler):
        conn = endpoint.listener.conn_of(request.transport) if endpoint.listener else None
        if conn is None:
            return await handler(request)
        # The head has arrived; the body and the answer get the limit again.
        conn.arm(endpoint.limits.request_s)
        if conn.over_device_cap:
            endpoint.note_refusal(conn.ip, "more than %d connections for device %s"
                                  % (endpoint.limits.per_device, shown(conn.device_id, 80)))
            return web.Response(status=429, text="too many connections for this device\n",
                                headers={"Connection": "close"})
        if conn.over_rate:
            endpoint.note_refusal(conn.ip, "more than %d new connections in a row for device %s"
                                  % (endpoint.limits.connect_burst, shown(conn.device_id, 80)))
            return web.Response(status=429, text="too many new connections for this device; "
                                "the next one in %d s\n" % (int(conn.over_rate) + 1),
                                headers={"Connection": "close",
                                         "Retry-After": str(int(conn.over_rate) + 1)})
        try:
            return await handler(request)
        finally:
            if not conn.upgraded and not conn.released:
                conn.arm(endpoint.limits.request_s)
    return guard


# --------------------------------------------------------------------------
# Devices

class Device:
    def __init__(self, device_id):
        self.id = device_id
        self.cert_serial = None
        self.cert_not_after = None
        self.frames = 0
        self.last_frame_at = None
        self.since = None
        self.conns = []
        # Frames with an id it had stored already, discarded; whether its newest connection
        # has acknowledged delivery (None: not known, a connection from before it existed).
        self.duplicates = 0
        self.acknowledged = None
        # Its connected and disconnected lines: each device has the rate limit of the others.
        self.log_limit = RateLimit(LOG_LINES_PER_MINUTE)

    def summary(self):
        return {
            "id": self.id,
            "cert_serial": self.cert_serial,
            "cert_not_after": self.cert_not_after,
            "connected": bool(self.conns),
            "since": self.since,
            "frames": self.frames,
            "last_frame_at": self.last_frame_at,
            "duplicates": self.duplicates,
            "acknowledged": self.acknowledged,
        }


class Conn:
    def __init__(self, row_id, device, ws, acknowledged=False):
        self.id = row_id
        self.device = device
        self.ws = ws
        self.send_lock = asyncio.Lock()
        self.pings = Bucket(PINGS_BURST, PINGS_PER_S)
        self.acknowledged = acknowledged
        self.last_id = 0        # the highest frame id received on it
        self.acked_id = 0       # the highest frame id acknowledged on it
        self.duplicates = 0


class Watcher:
    """One console stream: the messages it has not been sent yet, bounded in bytes. A stream that
    falls further behind is ended; the browser then reconnects and starts from a snapshot."""

    def __init__(self, transport, max_bytes):
        self.transport = transport
        self.max_bytes = max_bytes
        self.queue = collections.deque()
        self.bytes = 0
        self.ready = asyncio.Event()
        self.ended = False

    def offer(self, message):
        if self.ended:
            return False
        if self.bytes + len(message) > self.max_bytes:
            self.end()
            return False
        self.queue.append(message)
        self.bytes += len(message)
        self.ready.set()
        return True

    def take(self):
        message = self.queue.popleft()
        self.bytes -= len(message)
        if not self.queue:
            self.ready.clear()
        return message

    def end(self):
        """No more messages; what it holds goes, and so does its connection (a write it is
        blocked in ends with it)."""
        if self.ended:
            return
        self.ended = True
        self.queue.clear()
        self.bytes = 0
        self.ready.set()
        if self.transport is not None:
            self.transport.abort()


class RenewalBudget:
    """Renewals (or new connections) per device: a burst, then one per interval (a token
    bucket)."""

    def __init__(self, burst, interval_s, clock=time.monotonic):
        self.burst = burst
        self.interval_s = interval_s
        self.clock = clock
        self.buckets = {}

    def take(self, key):
        """0 when a renewal may go ahead now, else the seconds until one may."""
        now = self.clock()
        tokens, stamp = self.buckets.get(key, (float(self.burst), now))
        tokens = min(float(self.burst), tokens + (now - stamp) / self.interval_s)
        if tokens >= 1.0:
            self.buckets[key] = (tokens - 1.0, now)
            return 0
        self.buckets[key] = (tokens, now)
        return (1.0 - tokens) * self.interval_s


class OtaError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def renewal_row(r):
    device_id, signed_at, old_serial, serial, nb, na, refused = r
    return {"device": device_id, "signed_at": rfc3339(signed_at), "old_serial": old_serial,
            "serial": serial, "not_before": nb, "not_after": na, "refused": refused}


def ota_row(r):
    device_id, sent_at, update_id, frame, ack_status, ack_error = r
    return {"device": device_id, "sent_at": rfc3339(sent_at), "update_id": update_id,
            "frame": frame, "ack_status": ack_status, "ack_error": ack_error}


class Endpoint:
    def __init__(self, args, authority, store, limits, events, log_frames=False):
        self.args = args
        self.authority = authority
        self.store = store
        self.limits = limits
        self.event = events
        self.log_frames = log_frames
        self.devices = {}
        self.watchers = set()
        self.listener = None
        self.port = None
        self.refused = collections.OrderedDict()
        self.refused_dirty = False
        self.refusal_log = RateLimit(LOG_LINES_PER_MINUTE)
        self.frame_log = RateLimit(LOG_LINES_PER_MINUTE)
        self.renewals = RenewalBudget(limits.renew_burst, limits.renew_interval_s)
        self.renewal_refusal_noted = {}
        self.connections_budget = RenewalBudget(limits.connect_burst, limits.connect_interval_s)
        self.control_log = RateLimit(LOG_LINES_PER_MINUTE)
        self._load()

    def _load(self):
        for device_id, serial, not_after, closed_at, acknowledged in self.store.rows_now(
                "SELECT device_id, cert_serial, cert_not_after, closed_at, acknowledged "
                "FROM connections "
                "WHERE id IN (SELECT MAX(id) FROM connections GROUP BY device_id)"):
            d = self.device(device_id)
            d.cert_serial, d.cert_not_after, d.since = serial, not_after, rfc3339(closed_at)
            d.acknowledged = None if acknowledged is None else bool(acknowledged)
        for device_id, count, last, duplicates in self.store.rows_now(
                "SELECT device_id, frames, last_frame_at, duplicates FROM devices"):
            d = self.device(device_id)
            d.frames, d.last_frame_at, d.duplicates = count, rfc3339(last), duplicates

    def device(self, device_id):
        d = self.devices.get(device_id)
        if d is None:
            d = self.devices[device_id] = Device(device_id)
        return d

    # ---- console fan-out

    def publish(self, kind, data):
        message = ("event: %s\ndata: %s\n\n" % (kind, json.dumps(data))).encode("utf-8")
        for watcher in list(self.watchers):
            if not watcher.offer(message):
                # A console that cannot keep up starts again from a snapshot.
                self.watchers.discard(watcher)

    # ---- control traffic

    def note_control_flood(self, conn, what):
        """A connection ended for the control traffic it caused (TLS records without data,
        WebSocket pings): one line, rate-limited."""
        who = conn.device_id if conn.device_id is not None else conn.ip
        if self.control_log.allow():
            log("ended a connection of %s from %s: %s" % (shown(who, 80), conn.peer, what))
        self.event("control_flood", device=conn.device_id, address=conn.ip, reason=what)

    # ---- refusals

    def note_refusal(self, ip, reason):
        """A connection refused before it could be a device: one log line (rate-limited), an
        event, and the console's list of refused devices."""
        now = time.time()
        key = (ip, reason)
        entry = self.refused.pop(key, None)
        if entry is None:
            entry = {"address": ip, "reason": reason, "count": 0, "first": rfc3339(now)}
        entry["count"] += 1
        entry["last"] = rfc3339(now)
        self.refused[key] = entry
        while len(self.refused) > REFUSED_SHOWN:
            self.refused.popitem(last=False)
        self.refused_dirty = True
        if self.refusal_log.allow():
            log("refused a device connection from %s: %s" % (shown(ip, 60), reason))
            self.event("refused", address=ip, reason=reason)

    def refused_list(self):
        return list(reversed(self.refused.values()))

    def housekeeping(self):
        """Once a second: what the rate limits left out, and the refused list to the console."""
        left_out = self.refusal_log.flush()
        if left_out:
            log("%d more refused device connections not logged in the last minute" % left_out)
        left_out = self.frame_log.flush()
        if left_out:
            log("%d more unreadable frames not logged in the last minute" % left_out)
        left_out = self.control_log.flush()
        if left_out:
            log("%d more connections ended for their control traffic not logged in the last "
                "minute" % left_out)
        for device in self.devices.values():
            left_out = device.log_limit.flush()
            if left_out:
                log("device %s: %d more connection lines not logged in the last minute"
                    % (shown(device.id), left_out))
        if self.refused_dirty:
            self.refused_dirty = False
            self.publish("refused", self.refused_list())

    # ---- telemetry WebSocket

    async def handle_stream(self, request):
        who = PeerIdentity(request.transport)
        # Pings are answered here, within their budget, not by aiohttp without one.
        ws = web.WebSocketResponse(heartbeat=HEARTBEAT_S, max_msg_size=MAX_MESSAGE,
                                   autoping=False, protocols=(ACK_SUBPROTOCOL,))
        if not ws.can_prepare(request).ok:
            return web.Response(status=400, text="websocket upgrade expected\n")
        await ws.prepare(request)
        acknowledged = ws.ws_protocol == ACK_SUBPROTOCOL
        tcp = self.listener.conn_of(request.transport) if self.listener else None
        if tcp is not None:
            tcp.upgraded = True
            tcp.disarm()
        device = self.device(who.device_id)
        opened = time.time()
        row = await self.store.insert("connections", device_id=device.id, cert_serial=who.serial,
                                      cert_not_after=who.not_after, peer=who.peer,
                                      opened_at=opened, acknowledged=int(acknowledged))
        conn = Conn(row, device, ws, acknowledged)
        device.conns.append(conn)
        device.cert_serial, device.cert_not_after = who.serial, who.not_after
        device.acknowledged = acknowledged
        if len(device.conns) == 1:
            device.since = rfc3339(opened)
        if device.log_limit.allow():
            log("device %s connected from %s (certificate serial %s, expires %s%s)"
                % (shown(device.id), who.peer, who.serial, who.not_after,
                   "; acknowledged delivery" if acknowledged else ""))
        self.event("connected", device=device.id, serial=who.serial, not_after=who.not_after,
                   peer=who.peer, acknowledged=acknowledged)
        self.publish("device", device.summary())
        try:
            async for msg in ws:
                try:
                    if msg.type == WSMsgType.TEXT:
                        await self.note_frame(conn, msg.data)
                    elif msg.type == WSMsgType.BINARY:
                        await self.note_unreadable(conn, "binary", msg.data[:BINARY_KEEP].hex(),
                                                   "binary message", len(msg.data))
                    elif msg.type == WSMsgType.ERROR:
                        await self.note_error(conn, msg.data)
                    elif msg.type in (WSMsgType.PING, WSMsgType.PONG):
                        if not conn.pings.spend(1):
                            if tcp is not None:
                                self.note_control_flood(
                                    tcp, "more than %d WebSocket pings in a row (%g a second)"
                                    % (PINGS_BURST, PINGS_PER_S))
                            await ws.close(code=WSCloseCode.POLICY_VIOLATION,
                                           message=b"too many pings")
                            break
                        if msg.type == WSMsgType.PING:
                            await ws.pong(msg.data)
                except (Exception, RecursionError) as exc:  # noqa: B014
                    # Whatever a frame holds, the connection (and this process) goes on.
                    if self.frame_log.allow():
                        log("device %s: a frame could not be handled: %s: %s"
                            % (shown(device.id), type(exc).__name__, shown(exc)))
        finally:
            closed = time.time()
            try:
                await self.store.execute("UPDATE connections SET closed_at = ? WHERE id = ?",
                                         (closed, row))
            except RuntimeError:
                pass  # the store was closed by a shutdown that did not wait for us
            device.conns.remove(conn)
            if not device.conns:
                device.since = rfc3339(closed)
            if device.log_limit.allow():
                log("device %s disconnected (close code %s%s)"
                    % (shown(device.id), ws.close_code,
                       "; acknowledged up to id %d, %d duplicates discarded"
                       % (conn.acked_id, conn.duplicates) if acknowledged else ""))
            self.event("disconnected", device=device.id, close_code=ws.close_code,
                       acknowledged=acknowledged, acked_id=conn.acked_id,
                       duplicates=conn.duplicates)
            self.publish("device", device.summary())
        return ws

    async def note_frame(self, conn, text):
        device = conn.device
        received = time.time()
        kind, ts, channels, problem, value = read_frame(text)
        number = None
        if conn.acknowledged:
            number, id_problem = frame_id(value)
            if number is not None and number <= conn.last_id:
                id_problem = "id %d is not above the connection's last id %d" % (number,
                                                                                 conn.last_id)
            if id_problem is not None:
                # Stored as a frame that cannot be read, and never acknowledged: an ack of a
                # later id covers only the frames that had theirs right.
                number, channels = None, None
                problem = "protocol error: %s" % id_problem
            elif number is not None:
                conn.last_id = number
        size = len(text.encode("utf-8", "surrogatepass"))
        shown_ch = None if channels is None else shown_channels(channels)
        try:
            stored = await self.store.add_frame(
                device.id, conn.id, received, "text", kind, ts, int(problem is None),
                text if problem is None else text[:UNREADABLE_KEEP], shown_ch, problem, size,
                frame_id=number)
        except Exception:
            if number is not None:
                # Nothing after this frame may be acknowledged on this connection: it ends, and
                # the client sends this frame again on the next one.
                await conn.ws.close(code=WSCloseCode.INTERNAL_ERROR,
                                    message=b"a frame could not be stored")
            raise
        if not stored:
            device.duplicates += 1
            conn.duplicates += 1
            self.event("duplicate", device=device.id, id=number)
            await self.send_ack(conn, number)
            self.publish("device", device.summary())
            return
        self.counted(device, received)
        self.event("frame", device=device.id, data=text if len(text) <= UNREADABLE_KEEP
                   else text[:UNREADABLE_KEEP], size=size, reason=problem,
                   **({"id": number} if number is not None else {}))
        if number is not None:
            await self.send_ack(conn, number)
        if problem is not None:
            if self.frame_log.allow():
                log("device %s sent a frame the console cannot read (%s): %s"
                    % (shown(device.id), problem, shown(text)))
        elif self.log_frames:
            log("frame from %s: %s" % (shown(device.id), shown(text, 2000)))
        if kind == "ota_ack" and problem is None:
            await self.note_ack(device, text)
        self.publish("device", device.summary())
        if shown_ch is not None:
            self.publish("frame", {"device": device.id, "t": received,
                                   "ts": None if ts is None else ts[:MAX_TS_SHOWN],
                                   "channels": shown_ch})

    async def send_ack(self, conn, number):
        """Acknowledge every frame of conn up to number, which its caller has seen committed.
        Acks only go forward."""
        if number <= conn.acked_id:
            return
        conn.acked_id = number
        try:
            async with conn.send_lock:
                await conn.ws.send_str(ack_text(number))
        except (ConnectionError, RuntimeError):
            pass  # the connection is ending; the client sends the frame again on the next one

    async def note_unreadable(self, conn, kind, text, reason, size):
        device = conn.device
        received = time.time()
        await self.store.add_frame(device.id, conn.id, received, kind, None, None, 0, text,
                                   None, reason, size)
        self.counted(device, received)
        self.event("frame", device=device.id, data=None, size=size, reason=reason)
        if self.frame_log.allow():
            log("device %s sent a frame the console cannot read (%s, %s bytes)"
                % (shown(device.id), reason, "?" if size is None else size))
        self.publish("device", device.summary())

    async def note_error(self, conn, exc):
        """A message the WebSocket layer refused; the connection ends with its close code."""
        code = getattr(exc, "code", None)
        if code == WSCloseCode.MESSAGE_TOO_BIG:
            reason = "larger than %d bytes" % MAX_MESSAGE
        elif code == WSCloseCode.INVALID_TEXT:
            reason = "text that is not UTF-8"
        else:
            reason = "not a WebSocket message: %s" % shown(exc, 200)
        await self.note_unreadable(conn, "error", "", reason, None)

    def counted(self, device, received):
        device.frames += 1
        device.last_frame_at = rfc3339(received)

    async def note_ack(self, device, text):
        value = json.loads(text)
        update_id, status, error = value.get("update_id"), value.get("status"), value.get("error")
        if not isinstance(update_id, str) or not isinstance(status, str):
            return
        error = error if isinstance(error, str) else None
        await self.store.execute(
            "UPDATE ota_commands SET ack_status = ?, ack_error = ? "
            "WHERE device_id = ? AND update_id = ?",
            (status[:OTA_TEXT_LIMIT], None if error is None else error[:OTA_TEXT_LIMIT],
             device.id, update_id.lower()))
        for r in await self.store.rows(
                "SELECT device_id, sent_at, update_id, frame, ack_status, ack_error "
                "FROM ota_commands WHERE device_id = ? AND update_id = ?",
                (device.id, update_id.lower())):
            self.publish("ota", ota_row(r))

    # ---- renewal

    async def handle_renew(self, request):
        who = PeerIdentity(request.transport)
        device_id = who.device_id
        signed_at = time.time()
        wait = self.renewals.take(device_id)
        if wait:
            refused = ("more than %d renewals in a row; the next one in %d s"
                       % (self.limits.renew_burst, int(wait) + 1))
            # One refusal of this kind is recorded per interval and device, so a loop of
            # requests cannot push the real renewals out of the list.
            last = self.renewal_refusal_noted.get(device_id)
            if last is None or signed_at - last >= self.limits.renew_interval_s:
                self.renewal_refusal_noted[device_id] = signed_at
                await self.refuse_renewal(device_id, signed_at, who.serial, refused)
            return web.Response(status=429, text="renewal refused: %s\n" % refused,
                                headers={"Retry-After": str(int(wait) + 1)})
        try:
            body = await request.read()
        except web.HTTPRequestEntityTooLarge:
            refused = "the request is larger than %d bytes" % MAX_RENEW_BODY
            await self.refuse_renewal(device_id, signed_at, who.serial, refused)
            return web.Response(status=413, text="renewal refused: %s\n" % refused,
                                headers={"Connection": "close"})
        csr_text, _, refused = renewal_csr(body)
        csr = None
        if refused is None:
            if who.cn is None:
                refused = "the client certificate has no common name"
            else:
                csr, problem = check_csr(csr_text, who.cn)
                refused = None if problem is None else problem.message
        if refused is not None:
            await self.refuse_renewal(device_id, signed_at, who.serial, refused)
            return web.Response(status=400, text="renewal refused: %s\n" % refused)

        not_before = now_utc()
        not_after = not_before + datetime.timedelta(seconds=self.args.renew_validity_secs)
        cert = self.authority.issue(csr.subject, csr.public_key(), not_before, not_after)
        renew_after = (not_before + (not_after - not_before) / 2).replace(microsecond=0)
        answer = {
            "cert": cert_pem(cert).decode("ascii"),
            "ca_chain": list(self.authority.chain),
            "not_before": rfc3339(not_before),
            "not_after": rfc3339(not_after),
            "renew_after": rfc3339(renew_after),
        }
        serial = serial_hex(cert.serial_number)
        await self.record_renewal(device_id, signed_at, who.serial, serial, rfc3339(not_before),
                                  rfc3339(not_after), None)
        log("renewed %s: certificate serial %s, valid %s to %s"
            % (shown(device_id), serial, rfc3339(not_before), rfc3339(not_after)))
        self.event("renewed", device=device_id, serial=serial, not_before=rfc3339(not_before),
                   not_after=rfc3339(not_after))
        return web.json_response(answer)

    async def refuse_renewal(self, device_id, signed_at, old_serial, refused):
        await self.record_renewal(device_id, signed_at, old_serial, None, None, None, refused)
        log("refused a renewal for %s: %s" % (shown(device_id), refused))
        self.event("renew_refused", device=device_id, reason=refused)

    async def record_renewal(self, device_id, signed_at, old_serial, serial, nb, na, refused):
        values = (device_id, signed_at, old_serial, serial, nb, na, refused)
        await self.store.insert("renewals", device_id=device_id, signed_at=signed_at,
                                old_serial=old_serial, serial=serial, not_before=nb,
                                not_after=na, refused=refused)
        self.publish("renewal", renewal_row(values))

    async def handle_other(self, request):
        return web.Response(status=404, text="not found\n")

    # ---- OTA

    async def send_ota(self, device_id, fields):
        """Build an ota_command, send it on the device's newest connection and record it."""
        device = self.devices.get(device_id)
        if device is None or not device.conns:
            raise OtaError(409, "device %s is not connected" % device_id)
        frame = {"type": "ota_command"}
        for name in ("update_id", "firmware_version_id"):
            text = fields.get(name)
            if text in (None, "") and name == "update_id":
                text = str(uuid.uuid4())
            try:
                frame[name] = str(uuid.UUID(str(text)))
            except ValueError:
                raise OtaError(400, "%s must be a UUID" % name)
        for name in ("version", "file_url", "file_hash"):
            text = fields.get(name)
            if not isinstance(text, str) or not text:
                raise OtaError(400, "%s is required" % name)
            if len(text) > OTA_TEXT_LIMIT:
                raise OtaError(400, "%s is longer than %d characters" % (name, OTA_TEXT_LIMIT))
            frame[name] = text
        size = fields.get("file_size")
        if size not in (None, ""):
            try:
                size = int(str(size).strip(), 10)
            except ValueError:
                raise OtaError(400, "file_size must be a whole number")
            if not -2**31 <= size < 2**31:
                raise OtaError(400, "file_size must fit in 32 bits")
            frame["file_size"] = size
        text = json.dumps(frame, separators=(",", ":"))
        conn = device.conns[-1]
        try:
            async with conn.send_lock:
                await conn.ws.send_str(text)
        except (ConnectionError, RuntimeError) as exc:
            raise OtaError(409, "sending to %s failed: %s" % (device_id, exc))
        sent = time.time()
        values = (device.id, sent, frame["update_id"], text, None, None)
        await self.store.insert("ota_commands", device_id=device.id, connection_id=conn.id,
                                sent_at=sent, update_id=frame["update_id"], frame=text)
        log("sent an OTA command to %s: %s" % (shown(device.id), text))
        self.event("ota_sent", device=device.id, update_id=frame["update_id"], frame=text)
        self.publish("ota", ota_row(values))
        return frame

    async def close_all(self):
        for d in self.devices.values():
            for conn in list(d.conns):
                await conn.ws.close(code=1001, message=b"endpoint shutting down")
