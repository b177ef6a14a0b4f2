"""The console: a page on 127.0.0.1 with the devices seen, live charts, renewals, OTA commands
and the refused devices, fed by server-sent events.

Every user of the host reaches 127.0.0.1, so the API asks for the console's token: a secret made
on first use and kept in the state directory (console-token, 0600), printed at start as part of
the console's address (http://127.0.0.1:PORT/#token=...). The page takes it from the address's
fragment, which the browser never sends, keeps it for the tab, and sends it in an Authorization
header (and, for the event stream, which cannot carry headers, as ?token=). The page itself and
its script are no secret and are served to anyone.
"""

import asyncio
import hmac
import json
import os
import secrets
import socket
from pathlib import Path

from aiohttp import web

from .devices import OtaError, Watcher, ota_row, renewal_row

CONSOLE_DIR = Path(__file__).resolve().parent.parent / "cloud-endpoint-console"
CONSOLE_FILES = {
    "/": ("index.html", "text/html"),
    "/console.js": ("console.js", "text/javascript"),
    "/console.css": ("console.css", "text/css"),
    "/favicon.svg": ("favicon.svg", "image/svg+xml"),
}
# Each console stream may fall this far behind, in bytes not yet sent, before it is dropped; the
# browser then reconnects and starts again from a fresh snapshot. At most so many streams are
# open at once (a new one ends the oldest).
CONSOLE_STREAM_BYTES = 4 * 1024 * 1024
CONSOLE_STREAMS = 16
CONSOLE_SOCKET_BUFFER = 256 * 1024
TOKEN_FILE = "console-token"
CONSOLE_KEEPALIVE_S = 15.0
HISTORY_LIMIT = 2000
HISTORY_BYTES = 8 * 1024 * 1024
LIST_LIMIT = 50

SECURITY_HEADERS = {
    "Content-Security-Policy": "default-src 'none'; script-src 'self'; style-src 'self'; "
                               "connect-src 'self'; img-src 'self'; base-uri 'none'; "
                               "form-action 'none'; frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
}


async def snapshot(endpoint):
    renewals = [renewal_row(r) for r in await endpoint.store.rows(
        "SELECT device_id, signed_at, old_serial, serial, not_before, not_after, refused "
        "FROM renewals ORDER BY id DESC LIMIT ?", (LIST_LIMIT,))]
    otas = [ota_row(r) for r in await endpoint.store.rows(
        "SELECT device_id, sent_at, update_id, frame, ack_status, ack_error "
        "FROM ota_commands ORDER BY id DESC LIMIT ?", (LIST_LIMIT,))]
    return {
        "devices": [d.summary() for d in sorted(endpoint.devices.values(), key=lambda d: d.id)],
        "renewals": renewals,
        "ota": otas,
        "refused": endpoint.refused_list(),
        "endpoint": {"port": endpoint.port, "ca": endpoint.authority.cert_path},
    }


def console_token(state_dir):
    """The console's token: the one in the state directory, or a new one written there (0600)."""
    path = Path(state_dir) / TOKEN_FILE
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW)
    except FileNotFoundError:
        fd = None
    if fd is not None:
        try:
            if os.fstat(fd).st_mode & 0o077:
                os.fchmod(fd, 0o600)
            token = os.read(fd, 256).decode("ascii", "replace").strip()
        finally:
            os.close(fd)
        if len(token) >= 32 and token.isascii() and all(c.isalnum() or c in "-_" for c in token):
            return token, path
    token = secrets.token_urlsafe(32)
    Path(state_dir).mkdir(mode=0o700, parents=True, exist_ok=True)
    tmp = path.with_name(".%s.tmp-%d" % (path.name, os.getpid()))
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
    try:
        os.write(fd, (token + "\n").encode("ascii"))
    finally:
        os.close(fd)
    os.replace(tmp, path)
    return token, path


def presented_token(request):
    header = request.headers.get("Authorization", "")
    if header[:7].lower() == "bearer ":
        return header[7:].strip()
    return request.query.get("token", "")


def console_app(endpoint, console_port, token):
    allowed_hosts = {"127.0.0.1:%d" % console_port, "localhost:%d" % console_port}
    expected = token.encode("ascii")

    @web.middleware
    async def guard(request, handler):
        # Bound to loopback, yet a web page in the same browser could still reach
        # it: a foreign Host name (DNS rebinding) or a cross-site POST is refused.
        if request.host not in allowed_hosts:
            return web.Response(status=421, text="unknown host\n")
        if request.path.startswith("/api/") and not hmac.compare_digest(
                presented_token(request).encode("utf-8", "replace"), expected):
            return web.json_response(
                {"error": "the console's token is required: open the address the endpoint "
                          "printed at start, or send 'Authorization: Bearer' with the token in "
                          "%s in its state directory" % TOKEN_FILE},
                status=401, headers={"WWW-Authenticate": "Bearer", **SECURITY_HEADERS})
        if request.method != "GET":
            origin = request.headers.get("Origin")
            if origin is not None and origin != "http://" + request.host:
                return web.Response(status=403, text="cross-site request\n")
            if request.content_type != "application/json":
                return web.Response(status=415, text="JSON expected\n")
        response = await handler(request)
        for name, value in SECURITY_HEADERS.items():
            response.headers.setdefault(name, value)
        return response

    async def static(request):
        name, content_type = CONSOLE_FILES[request.path]
        return web.Response(body=(CONSOLE_DIR / name).read_bytes(), content_type=content_type,
                            charset="utf-8")

    async def state(request):
        return web.json_response(await snapshot(endpoint))

    async def history(request):
        device_id = request.query.get("device", "")
        try:
            limit = max(1, min(HISTORY_LIMIT, int(request.query.get("limit", "300"))))
        except ValueError:
            return web.Response(status=400, text="bad limit\n")
        text = await endpoint.store.history(device_id, limit, HISTORY_BYTES)
        return web.Response(text=text, content_type="application/json")

    streams = []  # oldest first

    async def events(request):
        response = web.StreamResponse(headers={"Content-Type": "text/event-stream",
                                               "Cache-Control": "no-store"})
        watcher = Watcher(request.transport, CONSOLE_STREAM_BYTES)
        sock = request.transport.get_extra_info("socket") if request.transport else None
        if sock is not None:
            # What the kernel holds for a stream that does not read is bounded too.
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, CONSOLE_SOCKET_BUFFER)
            except OSError:
                pass
        await response.prepare(request)
        while len(streams) >= CONSOLE_STREAMS:
            oldest = streams.pop(0)
            endpoint.watchers.discard(oldest)
            oldest.end()
        streams.append(watcher)
        endpoint.watchers.add(watcher)
        try:
            await response.write(("event: snapshot\ndata: %s\n\n"
                                  % json.dumps(await snapshot(endpoint))).encode("utf-8"))
            while not watcher.ended:
                try:
                    await asyncio.wait_for(watcher.ready.wait(), CONSOLE_KEEPALIVE_S)
                except asyncio.TimeoutError:
                    await response.write(b": keep-alive\n\n")
                    continue
                if watcher.ended:
                    break
                await response.write(watcher.take())
        except (ConnectionError, RuntimeError, asyncio.CancelledError):
            pass
        finally:
            endpoint.watchers.discard(watcher)
            if watcher in streams:
                streams.remove(watcher)
            watcher.end()
        return response

    async def ota(request):
        try:
            fields = await request.json()
        except ValueError:
            return web.json_response({"error": "the body is not JSON"}, status=400)
        if not isinstance(fields, dict) or not isinstance(fields.get("device"), str):
            return web.json_response({"error": "device is required"}, status=400)
        try:
            frame = await endpoint.send_ota(fields["device"], fields)
        except OtaError as exc:
            return web.json_response({"error": str(exc)}, status=exc.status)
        return web.json_response({"sent": frame})

    app = web.Application(middlewares=[guard], client_max_size=64 * 1024)
    for path in CONSOLE_FILES:
        app.router.add_get(path, static)
    app.router.add_get("/api/state", state)
    app.router.add_get("/api/history", history)
    app.router.add_get("/api/events", events)
    app.router.add_post("/api/ota", ota)
    return app
