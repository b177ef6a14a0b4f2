"""The console: a page on 127.0.0.1 with the devices seen, live charts, renewals, OTA commands
and the refused devices, fed by server-sent events."""

import asyncio
import json
from pathlib import Path

from aiohttp import web

from .devices import OtaError, ota_row, renewal_row

CONSOLE_DIR = Path(__file__).resolve().parent.parent / "cloud-endpoint-console"
CONSOLE_FILES = {
    "/": ("index.html", "text/html"),
    "/console.js": ("console.js", "text/javascript"),
    "/console.css": ("console.css", "text/css"),
    "/favicon.svg": ("favicon.svg", "image/svg+xml"),
}
# Each console stream may fall this far behind before it is dropped; the browser then
# reconnects and starts again from a fresh snapshot.
CONSOLE_QUEUE = 2000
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


def console_app(endpoint, console_port):
    allowed_hosts = {"127.0.0.1:%d" % console_port, "localhost:%d" % console_port}

    @web.middleware
    async def guard(request, handler):
        # Bound to loopback, yet a web page in the same browser could still reach
        # it: a foreign Host name (DNS rebinding) or a cross-site POST is refused.
        if request.host not in allowed_hosts:
            return web.Response(status=421, text="unknown host\n")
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

    async def events(request):
        response = web.StreamResponse(headers={"Content-Type": "text/event-stream",
                                               "Cache-Control": "no-store"})
        queue = asyncio.Queue(maxsize=CONSOLE_QUEUE)
        await response.prepare(request)
        endpoint.watchers.add(queue)
        try:
            await response.write(("event: snapshot\ndata: %s\n\n"
                                  % json.dumps(await snapshot(endpoint))).encode("utf-8"))
            while queue in endpoint.watchers:
                try:
                    message = await asyncio.wait_for(queue.get(), CONSOLE_KEEPALIVE_S)
                except asyncio.TimeoutError:
                    message = ": keep-alive\n\n"
                if message is None:
                    break
                await response.write(message.encode("utf-8"))
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            endpoint.watchers.discard(queue)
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
