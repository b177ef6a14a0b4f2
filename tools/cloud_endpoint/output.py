"""The endpoint's own output: log lines on standard error, JSON events for scripts (--events),
and a rate limit for lines a device (or anyone reaching the port) can cause."""

import json
import logging
import os
import sys
import time


def log(message):
    stamp = time.strftime("%H:%M:%S", time.gmtime())
    try:
        print("%s %s" % (stamp, message), file=sys.stderr, flush=True)
    except OSError:
        pass


def shown(text, limit=200):
    """Outside text as it may appear in our own log: one line, bounded, with backslashes and
    unprintable characters escaped."""
    text = str(text)
    cut = len(text) > limit
    text = "".join(c if c.isprintable() and c != "\\" else c.encode("unicode_escape").decode("ascii")
                   for c in text[:limit])
    return text + ("..." if cut else "")


def open_private(path):
    """A file for appending that only its owner may read (events carry frame text): made 0600,
    and an existing one is made 0600 too."""
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        if os.fstat(fd).st_mode & 0o077:
            os.fchmod(fd, 0o600)
        return os.fdopen(fd, "a", encoding="utf-8")
    except BaseException:
        os.close(fd)
        raise


class Events:
    """One JSON line per event. A file is rotated when it reaches max_bytes: it becomes
    FILE.1 (replacing the one before), so the two together stay under twice that. The files
    are 0600: a frame event carries the frame's text."""

    def __init__(self, target=None, max_bytes=0):
        self.path = None
        self.file = None
        self.max_bytes = max_bytes
        self.size = 0
        if target == "-":
            self.file = sys.stdout
        elif target:
            self.path = target
            self.file = open_private(target)
            self.size = self.file.tell()

    def __call__(self, name, **fields):
        if self.file is None:
            return
        record = {"event": name}
        record.update(fields)
        record["wall"] = time.time()
        line = json.dumps(record) + "\n"
        try:
            if self.path and self.max_bytes and self.size + len(line) > self.max_bytes \
                    and self.size > 0:
                self.file.close()
                os.replace(self.path, self.path + ".1")
                self.file = open_private(self.path)
                self.size = 0
            self.file.write(line)
            self.file.flush()
            self.size += len(line)
        except OSError:
            pass


class RateLimit:
    """At most `per_window` lines in each window; the rest are counted and said in one line when
    a new window opens (flush)."""

    def __init__(self, per_window, window_s=60.0, clock=time.monotonic):
        self.per_window = per_window
        self.window_s = window_s
        self.clock = clock
        self.start = clock()
        self.count = 0
        self.left_out = 0

    def allow(self):
        self.flush()
        if self.count < self.per_window:
            self.count += 1
            return True
        self.left_out += 1
        return False

    def flush(self):
        """Open a new window if the current one is over; returns the count left out of it."""
        now = self.clock()
        if now - self.start < self.window_s:
            return 0
        left_out, self.left_out = self.left_out, 0
        self.start, self.count = now, 0
        return left_out


class OneLineLogs(logging.Handler):
    """What the libraries log (aiohttp's "Error handling request" for every malformed request, say)
    as one line each, without the traceback, under a rate limit: anyone reaching the port can
    cause these."""

    def __init__(self, limit):
        super().__init__(logging.WARNING)
        self.limit = limit

    def emit(self, record):
        if not self.limit.allow():
            return
        try:
            message = record.getMessage()
        except Exception:  # a library's bad format string is not our crash
            message = str(record.msg)
        exc = record.exc_info[1] if record.exc_info else None
        if exc is not None:
            message = "%s: %s%s" % (message, type(exc).__name__,
                                    ": %s" % shown(exc) if str(exc) else "")
        log("%s: %s" % (record.name, shown(message, 300)))


def quiet_library_logs(limit):
    """Route every library logger through OneLineLogs; returns the handler."""
    handler = OneLineLogs(limit)
    root = logging.getLogger()
    for old in list(root.handlers):
        root.removeHandler(old)
    root.addHandler(handler)
    root.setLevel(logging.WARNING)
    return handler
