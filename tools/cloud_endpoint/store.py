"""The endpoint's SQLite file: frames, connections, renewals, OTA commands and a summary per device.

All SQLite work runs on two threads of its own, never on the event loop: one writes, in order,
and one answers the console's reads (WAL lets them run side by side). The file stays a size:
frames older than the age limit go, and when the database outgrows its size limit the oldest
frames go until it fits again.
"""

import asyncio
import concurrent.futures
import json
import sqlite3
import threading
import time
from pathlib import Path

SCHEMA = """
CREATE TABLE IF NOT EXISTS connections (
    id INTEGER PRIMARY KEY,
    device_id TEXT NOT NULL,
    cert_serial TEXT,
    cert_not_after TEXT,
    peer TEXT,
    opened_at REAL NOT NULL,
    closed_at REAL
);
CREATE INDEX IF NOT EXISTS connections_device ON connections (device_id, id);
CREATE TABLE IF NOT EXISTS frames (
    id INTEGER PRIMARY KEY,
    device_id TEXT NOT NULL,
    connection_id INTEGER NOT NULL,
    received_at REAL NOT NULL,
    type TEXT,
    ts TEXT,
    valid INTEGER NOT NULL,
    text TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS frames_device ON frames (device_id, id);
CREATE TABLE IF NOT EXISTS renewals (
    id INTEGER PRIMARY KEY,
    device_id TEXT,
    signed_at REAL NOT NULL,
    old_serial TEXT,
    serial TEXT,
    not_before TEXT,
    not_after TEXT,
    refused TEXT
);
CREATE TABLE IF NOT EXISTS ota_commands (
    id INTEGER PRIMARY KEY,
    device_id TEXT NOT NULL,
    connection_id INTEGER NOT NULL,
    sent_at REAL NOT NULL,
    update_id TEXT NOT NULL,
    frame TEXT NOT NULL,
    ack_status TEXT,
    ack_error TEXT
);
CREATE TABLE IF NOT EXISTS meta (
    name TEXT PRIMARY KEY,
    value
);
CREATE TABLE IF NOT EXISTS devices (
    device_id TEXT PRIMARY KEY,
    frames INTEGER NOT NULL,
    last_frame_at REAL
);
"""

# Columns added since the first schema; an older file gets them on open. Frames stored before
# have no channels column filled and so are not in the console's history.
ADDED_COLUMNS = (
    ("frames", "channels", "TEXT"),     # the console's view of a telemetry frame, as JSON
    ("frames", "reason", "TEXT"),       # why the frame could not be read
    ("frames", "size", "INTEGER"),      # bytes as received (text may be cut)
    ("frames", "kind", "TEXT"),         # text, binary, or error (nothing of it could be kept)
)

DAY_S = 86400.0
# A retention pass also runs whenever this share of the size limit has been written since the
# last one, so a fast writer cannot overshoot by much between the periodic passes.
WRITTEN_SHARE = 0.05
DELETE_CHUNK = 5000


class Retention:
    def __init__(self, keep_s, keep_bytes):
        self.keep_s = keep_s
        self.keep_bytes = keep_bytes


class Store:
    """Every frame, connection, renewal and OTA command, in one SQLite file.

    Writes are committed one by one (WAL, no fsync per commit): a crash of this process loses
    nothing that was acknowledged. Only the writer thread changes the file.
    """

    def __init__(self, path, retention):
        self.path = str(path)
        self.retention = retention
        Path(path).parent.mkdir(parents=True, exist_ok=True)
        self._local = threading.local()
        self._writer = concurrent.futures.ThreadPoolExecutor(1, "store-write")
        self._reader = concurrent.futures.ThreadPoolExecutor(1, "store-read")
        self._written = 0
        # Opened here, on this thread, so an unusable file is an error at start.
        self._writer.submit(self._open_writer).result()
        self.closed = False

    # ---- threads

    def _db(self):
        db = getattr(self._local, "db", None)
        if db is None:
            db = sqlite3.connect(self.path, isolation_level=None)
            db.execute("PRAGMA busy_timeout=5000")
            self._local.db = db
        return db

    def _open_writer(self):
        db = self._db()
        if not db.execute("SELECT name FROM sqlite_master WHERE type='table'").fetchall():
            # A new file gives freed pages back to the file system (see trim).
            db.execute("PRAGMA auto_vacuum=INCREMENTAL")
        db.execute("PRAGMA journal_mode=WAL")
        db.execute("PRAGMA synchronous=NORMAL")
        db.execute("PRAGMA journal_size_limit=%d" % (16 * 1024 * 1024))
        db.executescript(SCHEMA)
        for table, column, kind in ADDED_COLUMNS:
            have = {r[1] for r in db.execute("PRAGMA table_info(%s)" % table)}
            if column not in have:
                db.execute("ALTER TABLE %s ADD COLUMN %s %s" % (table, column, kind))
        if not db.execute("SELECT 1 FROM devices LIMIT 1").fetchone():
            db.execute("INSERT OR IGNORE INTO devices (device_id, frames, last_frame_at) "
                       "SELECT device_id, COUNT(*), MAX(received_at) FROM frames "
                       "GROUP BY device_id")
        # Connections left open by an earlier run ended when it did: after their device's last
        # frame and after the run last said it was alive.
        db.execute("UPDATE connections SET closed_at = MAX(opened_at, COALESCE(("
                   "SELECT last_frame_at FROM devices d WHERE d.device_id = connections.device_id"
                   "), opened_at), COALESCE((SELECT value FROM meta WHERE name = 'alive_at'), 0)) "
                   "WHERE closed_at IS NULL")

    async def alive(self):
        await self.execute("INSERT OR REPLACE INTO meta (name, value) VALUES ('alive_at', ?)",
                           (time.time(),))

    async def write(self, fn, *args):
        return await asyncio.get_running_loop().run_in_executor(self._writer, fn, *args)

    async def read(self, fn, *args):
        return await asyncio.get_running_loop().run_in_executor(self._reader, fn, *args)

    async def execute(self, sql, values=()):
        """One write statement; returns the new row's id."""
        return await self.write(lambda: self._db().execute(sql, values).lastrowid)

    async def rows(self, sql, values=()):
        return await self.read(lambda: self._db().execute(sql, values).fetchall())

    def rows_now(self, sql, values=()):
        """A read at start, before the loop serves anyone."""
        return self._reader.submit(lambda: self._db().execute(sql, values).fetchall()).result()

    async def close(self):
        if self.closed:
            return
        self.closed = True
        for pool in (self._writer, self._reader):
            await asyncio.get_running_loop().run_in_executor(pool, self._close_local)
            pool.shutdown(wait=True)

    def _close_local(self):
        db = getattr(self._local, "db", None)
        if db is not None:
            db.close()
            self._local.db = None

    # ---- frames

    async def add_frame(self, device_id, connection_id, received_at, kind, type_, ts, valid,
                        text, channels, reason, size):
        def insert():
            db = self._db()
            db.execute("BEGIN")
            try:
                db.execute(
                    "INSERT INTO frames (device_id, connection_id, received_at, type, ts, valid, "
                    "text, channels, reason, size, kind) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    (device_id, connection_id, received_at, type_, ts, valid, text,
                     None if channels is None else json.dumps(channels), reason, size, kind))
                db.execute(
                    "INSERT INTO devices (device_id, frames, last_frame_at) VALUES (?, 1, ?) "
                    "ON CONFLICT (device_id) DO UPDATE SET frames = frames + 1, "
                    "last_frame_at = excluded.last_frame_at", (device_id, received_at))
                db.execute("COMMIT")
            except BaseException:
                db.execute("ROLLBACK")
                raise
            self._written += len(text) + 200
            if self.retention.keep_bytes and \
                    self._written > self.retention.keep_bytes * WRITTEN_SHARE:
                self._trim()
        await self.write(insert)

    async def history(self, device_id, limit, max_bytes):
        """The device's latest telemetry for the console, oldest first, as a JSON text built from
        the stored columns: at most limit frames and about max_bytes."""
        def query():
            parts, total = [], 0
            for received, ts, channels in self._db().execute(
                    "SELECT received_at, ts, channels FROM frames WHERE device_id = ? "
                    "AND channels IS NOT NULL ORDER BY id DESC LIMIT ?", (device_id, limit)):
                part = '{"t":%s,"ts":%s,"channels":%s}' % (json.dumps(received), json.dumps(ts),
                                                         channels)
                total += len(part)
                if total > max_bytes and parts:
                    break
                parts.append(part)
            parts.reverse()
            return '{"device":%s,"frames":[%s]}' % (json.dumps(device_id), ",".join(parts))
        return await self.read(query)

    # ---- retention

    async def trim(self):
        return await self.write(self._trim)

    def _trim(self):
        """Delete what is older than the age limit, then the oldest frames until the file's used
        pages fit the size limit. Returns the number of frames deleted."""
        self._written = 0
        db = self._db()
        deleted = 0
        if self.retention.keep_s:
            cutoff = time.time() - self.retention.keep_s
            # Frames are in time order by id: delete from the oldest while it is too old, so no
            # pass scans the whole table.
            while True:
                oldest = db.execute("SELECT received_at FROM frames ORDER BY id LIMIT 1").fetchone()
                if oldest is None or oldest[0] >= cutoff:
                    break
                deleted += db.execute(
                    "DELETE FROM frames WHERE id IN (SELECT id FROM frames ORDER BY id LIMIT ?) "
                    "AND received_at < ?", (DELETE_CHUNK, cutoff)).rowcount
            db.execute("DELETE FROM connections WHERE closed_at < ?", (cutoff,))
            db.execute("DELETE FROM renewals WHERE signed_at < ?", (cutoff,))
            db.execute("DELETE FROM ota_commands WHERE sent_at < ?", (cutoff,))
        if self.retention.keep_bytes:
            for _ in range(50):
                used = self.used_bytes()
                if used <= self.retention.keep_bytes:
                    break
                (count,) = db.execute("SELECT COUNT(*) FROM frames").fetchone()
                if count == 0:
                    break
                # Down to nine tenths, so the next passes do not each delete a handful.
                share = (used - 0.9 * self.retention.keep_bytes) / used
                n = max(1, min(count, int(count * share) + 1))
                deleted += db.execute(
                    "DELETE FROM frames WHERE id IN (SELECT id FROM frames ORDER BY id LIMIT ?)",
                    (n,)).rowcount
        if deleted:
            db.execute("PRAGMA incremental_vacuum")
            db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        return deleted

    def used_bytes(self):
        db = self._db()
        (pages,) = db.execute("PRAGMA page_count").fetchone()
        (free,) = db.execute("PRAGMA freelist_count").fetchone()
        (size,) = db.execute("PRAGMA page_size").fetchone()
        return (pages - free) * size
