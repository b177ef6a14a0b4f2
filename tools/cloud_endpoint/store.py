"""The endpoint's SQLite file: frames, connections, renewals, OTA commands and a summary per device.

All SQLite work runs on two threads of its own, never on the event loop: one writes, in order,
and one answers the console's reads (WAL lets them run side by side). The file stays a size:
rows older than the age limit go, and when the database and its WAL together outgrow the size
limit, rows go from the devices that hold the most (each its oldest first: frames, connections,
renewals and OTA commands alike), so that one device's traffic never deletes another's data
while it holds more than its share. What each device holds is kept up to date in the usage
table. The file and its WAL are 0600: they hold frame text.

Frames that come with an id (on a connection with acknowledged delivery) are stored once per
(device, id). Two things say an id is stored already: a unique index on (device_id, frame_id),
for the frames the table holds; and, for the frames retention has deleted, a floor per device
(devices.trimmed_id): the highest id retention ever deleted of that device. The floor is raised in
the transaction that deletes the rows, so no id is ever both gone from the table and above the
floor, and a frame sent again long after its first copy was deleted is still a duplicate. An id at
or under the floor that was never stored is taken for a duplicate too: a device's ids grow (only
a frame sent again repeats one), so such a frame would be older than frames of the device already
deleted. The floor is one integer per device and never deleted, so the dedupe costs no space that
grows with the frames, and retention goes on deleting the oldest rows as before. (A floor at the
highest id ever stored would do as well for devices that keep to that rule, but would discard
every frame of a device whose ids went back, say after a reset of its store; this one discards
only those under what retention has already taken.)
"""

import asyncio
import concurrent.futures
import json
import os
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
CREATE INDEX IF NOT EXISTS renewals_device ON renewals (device_id, id);
CREATE INDEX IF NOT EXISTS ota_commands_device ON ota_commands (device_id, id);
"""
# Bytes each device holds, in the units of COST below: what retention by size shares out.
USAGE_SCHEMA = "CREATE TABLE usage (device_id TEXT PRIMARY KEY, bytes INTEGER NOT NULL)"

# Columns added since the first schema; an older file gets them on open. Frames stored before
# have no channels column filled and so are not in the console's history.
ADDED_COLUMNS = (
    ("frames", "channels", "TEXT"),     # the console's view of a telemetry frame, as JSON
    ("frames", "reason", "TEXT"),       # why the frame could not be read
    ("frames", "size", "INTEGER"),      # bytes as received (text may be cut)
    ("frames", "kind", "TEXT"),         # text, binary, or error (nothing of it could be kept)
    ("frames", "cost", "INTEGER"),      # what the row holds, in bytes (see COST)
    # The frame's id on a connection with acknowledged delivery; NULL on the others.
    ("frames", "frame_id", "INTEGER"),
    # Frames with an id already stored (or under trimmed_id), discarded.
    ("devices", "duplicates", "INTEGER NOT NULL DEFAULT 0"),
    # The highest frame id retention has deleted of the device (see the module's text).
    ("devices", "trimmed_id", "INTEGER"),
    # 1 when the connection selected acknowledged delivery, 0 when not; NULL before it existed.
    ("connections", "acknowledged", "INTEGER"),
)
# Made once frame_id exists: one row per (device, id), the store's guarantee against a frame
# sent again.
FRAME_ID_INDEX = ("CREATE UNIQUE INDEX IF NOT EXISTS frames_device_frame_id "
                  "ON frames (device_id, frame_id) WHERE frame_id IS NOT NULL")

# What a row holds, in bytes, about: its texts, its index entries and a row's overhead. A
# frame's is worked out when it is stored (frames from before have none: their text stands in);
# the others come from columns that do not change once written (an OTA command's answer has its
# largest size counted in advance). The time column is the row's age for retention.
ROW_COST = 200
COST = {
    "frames": "COALESCE(cost, %d + length(CAST(text AS BLOB)))" % ROW_COST,
    "connections": "%d + 2 * length(device_id) + COALESCE(length(cert_serial), 0) + "
                   "COALESCE(length(cert_not_after), 0) + COALESCE(length(peer), 0)" % ROW_COST,
    "renewals": "%d + 2 * COALESCE(length(device_id), 0) + COALESCE(length(old_serial), 0) + "
                "COALESCE(length(serial), 0) + COALESCE(length(not_before), 0) + "
                "COALESCE(length(not_after), 0) + COALESCE(length(refused), 0)" % ROW_COST,
    "ota_commands": "%d + 2 * length(device_id) + length(update_id) + length(frame) + 4096"
                    % ROW_COST,
}
AGE = {"frames": "received_at", "connections": "closed_at", "renewals": "signed_at",
       "ota_commands": "sent_at"}
# The console's ts column keeps this much of a frame's ts (the frame's text keeps it whole).
TS_KEPT = 64

DAY_S = 86400.0
# A retention pass also runs whenever this share of the size limit has been written since the
# last one, so a fast writer cannot overshoot by much between the periodic passes.
WRITTEN_SHARE = 0.05
DELETE_CHUNK = 5000
# Rows a device's retention pass looks at in one step, per table.
DEVICE_CHUNK = 500
# Of the size limit, this share (within the bounds) is what the WAL may take before a
# checkpoint; it is counted in the size.
WAL_SHARE = 0.125
WAL_MIN = 128 * 1024
WAL_MAX = 16 * 1024 * 1024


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
        Path(path).parent.mkdir(mode=0o700, parents=True, exist_ok=True)
        keep = retention.keep_bytes
        self.wal_limit = WAL_MAX if not keep else \
            int(min(WAL_MAX, max(WAL_MIN, keep * WAL_SHARE)))
        # SQLite makes the WAL and its index with the database's own mode.
        for name in (self.path, self.path + "-wal", self.path + "-shm"):
            try:
                fd = os.open(name, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600) \
                    if name == self.path else os.open(name, os.O_RDONLY | os.O_CLOEXEC)
            except FileNotFoundError:
                continue
            try:
                if os.fstat(fd).st_mode & 0o077:
                    os.fchmod(fd, 0o600)
            finally:
                os.close(fd)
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
        db.execute("PRAGMA journal_size_limit=%d" % self.wal_limit)
        (page_size,) = db.execute("PRAGMA page_size").fetchone()
        db.execute("PRAGMA wal_autocheckpoint=%d" % max(8, self.wal_limit // page_size // 2))
        db.executescript(SCHEMA)
        for table, column, kind in ADDED_COLUMNS:
            have = {r[1] for r in db.execute("PRAGMA table_info(%s)" % table)}
            if column not in have:
                db.execute("ALTER TABLE %s ADD COLUMN %s %s" % (table, column, kind))
        db.execute(FRAME_ID_INDEX)
        if not db.execute("SELECT 1 FROM sqlite_master WHERE name = 'usage'").fetchone():
            # A file from before the usage table: what each device holds is counted once.
            db.execute("BEGIN")
            db.execute(USAGE_SCHEMA)
            db.execute("INSERT INTO usage (device_id, bytes) SELECT device_id, SUM(c) FROM (%s) "
                       "WHERE device_id IS NOT NULL GROUP BY device_id"
                       % " UNION ALL ".join("SELECT device_id, %s AS c FROM %s" % (cost, table)
                                            for table, cost in COST.items()))
            db.execute("COMMIT")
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

    # ---- rows

    def _insert(self, table, fields, or_ignore=False):
        """Insert one row and count what it holds for its device; returns its id. With
        or_ignore, a row a unique index already holds is not inserted: None."""
        db = self._db()
        names = ", ".join(fields)
        cursor = db.execute("INSERT %sINTO %s (%s) VALUES (%s)"
                            % ("OR IGNORE " if or_ignore else "", table, names,
                               ", ".join("?" * len(fields))), tuple(fields.values()))
        if cursor.rowcount == 0:
            return None     # lastrowid would be the row inserted before
        row = cursor.lastrowid
        (device_id, cost) = db.execute("SELECT device_id, %s FROM %s WHERE id = ?"
                                       % (COST[table], table), (row,)).fetchone()
        if device_id is not None:
            self._count(db, device_id, cost)
        self._written += cost
        return row

    @staticmethod
    def _count(db, device_id, delta):
        db.execute("INSERT INTO usage (device_id, bytes) VALUES (?, ?) ON CONFLICT (device_id) "
                   "DO UPDATE SET bytes = MAX(0, bytes + excluded.bytes)", (device_id, delta))

    def _maybe_trim(self):
        if self.retention.keep_bytes and \
                self._written > self.retention.keep_bytes * WRITTEN_SHARE:
            self._trim()

    async def insert(self, table, **fields):
        """One row of connections, renewals or ota_commands; returns its id."""
        def run():
            db = self._db()
            db.execute("BEGIN")
            try:
                row = self._insert(table, fields)
                db.execute("COMMIT")
            except BaseException:
                db.execute("ROLLBACK")
                raise
            self._maybe_trim()
            return row
        return await self.write(run)

    # ---- frames

    async def add_frame(self, device_id, connection_id, received_at, kind, type_, ts, valid,
                        text, channels, reason, size, frame_id=None):
        """Store one frame and commit it. With a frame_id, a frame whose id the device has
        stored already is discarded and counted instead. Returns True when the frame was
        stored, False when it was a duplicate; either way it is committed when this returns."""
        def insert():
            db = self._db()
            shown = None if channels is None else json.dumps(channels)
            cost = (ROW_COST + len(text.encode("utf-8", "surrogatepass")) + len(shown or "")
                    + len(ts or "") + len(reason or "") + 2 * len(device_id))
            if frame_id is not None:
                cost += len(device_id) + 8   # its entry in the frame id index
            # IMMEDIATE: the transaction reads before it writes, and a read transaction that
            # finds the write lock taken fails at once, without the busy time-out.
            db.execute("BEGIN IMMEDIATE")
            try:
                stored = True
                if frame_id is not None:
                    floor = db.execute("SELECT trimmed_id FROM devices WHERE device_id = ?",
                                       (device_id,)).fetchone()
                    stored = floor is None or floor[0] is None or frame_id > floor[0]
                if stored:
                    stored = self._insert("frames", dict(
                        device_id=device_id, connection_id=connection_id,
                        received_at=received_at, type=type_,
                        ts=None if ts is None else ts[:TS_KEPT], valid=valid, text=text,
                        channels=shown, reason=reason, size=size, kind=kind, cost=cost,
                        frame_id=frame_id), or_ignore=frame_id is not None) is not None
                if stored:
                    db.execute(
                        "INSERT INTO devices (device_id, frames, last_frame_at) VALUES (?, 1, ?) "
                        "ON CONFLICT (device_id) DO UPDATE SET frames = frames + 1, "
                        "last_frame_at = excluded.last_frame_at", (device_id, received_at))
                else:
                    db.execute(
                        "INSERT INTO devices (device_id, frames, duplicates) VALUES (?, 0, 1) "
                        "ON CONFLICT (device_id) DO UPDATE SET duplicates = duplicates + 1",
                        (device_id,))
                db.execute("COMMIT")
            except BaseException:
                db.execute("ROLLBACK")
                raise
            if stored:
                self._maybe_trim()
            return stored
        return await self.write(insert)

    async def history(self, device_id, limit, max_bytes):
        """The device's latest telemetry for the console, oldest first, as a JSON text built from
        the stored columns: at most limit frames and about max_bytes."""
        def query():
            parts, total = [], 0
            for received, ts, channels in self._db().execute(
                    "SELECT received_at, substr(ts, 1, ?), channels FROM frames "
                    "WHERE device_id = ? AND channels IS NOT NULL ORDER BY id DESC LIMIT ?",
                    (TS_KEPT, device_id, limit)):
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
        """Delete what is older than the age limit, then, while the database's used pages and its
        WAL are over the size limit, the oldest rows of the devices that hold the most. Returns
        the number of frames deleted."""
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
                deleted += self._delete(
                    db, "frames", "id IN (SELECT id FROM frames ORDER BY id LIMIT ?) "
                    "AND received_at < ?", (DELETE_CHUNK, cutoff))
            for table in ("connections", "renewals", "ota_commands"):
                self._delete(db, table, "%s < ?" % AGE[table], (cutoff,))
        if self.retention.keep_bytes:
            for _ in range(50):
                pages, wal = self.sizes()
                if pages + wal <= self.retention.keep_bytes:
                    break
                if wal > self.wal_limit:
                    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
                    pages, wal = self.sizes()
                    if pages + wal <= self.retention.keep_bytes:
                        break
                usage = db.execute("SELECT device_id, bytes FROM usage WHERE bytes > 0").fetchall()
                held = sum(b for _, b in usage)
                if not held:
                    break
                # Down to nine tenths, so the next passes do not each delete a handful; used
                # pages per counted byte turn the excess into counted bytes.
                excess = (pages + wal - 0.9 * self.retention.keep_bytes) * held / max(1, pages)
                freed_any = False
                for device_id, amount in fair_cuts(usage, excess):
                    freed, frames = self._trim_device(db, device_id, amount)
                    freed_any = freed_any or freed > 0
                    deleted += frames
                if not freed_any:
                    break
                db.execute("PRAGMA incremental_vacuum")
                db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        if deleted:
            db.execute("PRAGMA incremental_vacuum")
            db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        return deleted

    def _delete(self, db, table, where, values):
        """Delete rows of table and uncount them from their devices; returns how many went."""
        db.execute("BEGIN")
        try:
            gone = db.execute("SELECT device_id, SUM(%s), %s FROM %s WHERE %s GROUP BY device_id"
                              % (COST[table], "MAX(frame_id)" if table == "frames" else "NULL",
                                 table, where), values).fetchall()
            count = db.execute("DELETE FROM %s WHERE %s" % (table, where), values).rowcount
            for device_id, cost, highest_id in gone:
                if device_id is not None:
                    self._count(db, device_id, -cost)
                if device_id is not None and highest_id is not None:
                    # The ids deleted stay known as stored: a frame sent again with one of them
                    # is a duplicate (see the module's text). Same transaction as the delete.
                    db.execute(
                        "INSERT INTO devices (device_id, frames, trimmed_id) VALUES (?, 0, ?) "
                        "ON CONFLICT (device_id) DO UPDATE SET trimmed_id = "
                        "MAX(COALESCE(trimmed_id, 0), excluded.trimmed_id)",
                        (device_id, highest_id))
            db.execute("COMMIT")
        except BaseException:
            db.execute("ROLLBACK")
            raise
        return count

    def _trim_device(self, db, device_id, amount):
        """Delete the device's oldest rows, of any table, until about amount counted bytes are
        gone. Its open connections and its latest one stay (they say who it is). Returns the
        bytes and the frames deleted."""
        (latest,) = db.execute("SELECT MAX(id) FROM connections WHERE device_id = ?",
                               (device_id,)).fetchone()
        extra = {"connections": " AND closed_at IS NOT NULL AND id < %d" % (latest or 0)}
        freed = frames = 0
        while freed < amount:
            rows = []
            full = False
            for table in COST:
                got = db.execute(
                    "SELECT %s, %s, id FROM %s WHERE device_id = ?%s ORDER BY id LIMIT ?"
                    % (AGE[table] if table != "connections" else "COALESCE(closed_at, opened_at)",
                       COST[table], table, extra.get(table, "")),
                    (device_id, DEVICE_CHUNK)).fetchall()
                full = full or len(got) == DEVICE_CHUNK
                rows.extend((when or 0.0, cost, table, row) for when, cost, row in got)
            if not rows:
                break
            rows.sort()
            taken = {}
            for when, cost, table, row in rows:
                if freed >= amount:
                    break
                taken.setdefault(table, []).append(row)
                freed += cost
            for table, ids in taken.items():
                for start in range(0, len(ids), 500):
                    part = ids[start:start + 500]
                    n = self._delete(db, table, "id IN (%s)" % ",".join("?" * len(part)),
                                     tuple(part))
                    if table == "frames":
                        frames += n
            if not full and freed < amount:
                break
        return freed, frames

    def sizes(self):
        """Bytes of the database's used pages, and of its WAL file."""
        db = self._db()
        (pages,) = db.execute("PRAGMA page_count").fetchone()
        (free,) = db.execute("PRAGMA freelist_count").fetchone()
        (size,) = db.execute("PRAGMA page_size").fetchone()
        try:
            wal = os.path.getsize(self.path + "-wal")
        except OSError:
            wal = 0
        return (pages - free) * size, wal

    def used_bytes(self):
        return sum(self.sizes())


def fair_cuts(usage, excess):
    """How much each device gives up so that excess counted bytes go: the devices that hold the
    most come down to one level, the others keep all they have. usage is [(device, bytes)];
    returns [(device, bytes to delete)]."""
    held = sorted(usage, key=lambda u: -u[1])
    total = sum(b for _, b in held)
    if excess >= total:
        return [(d, b) for d, b in held]
    # The level L where the sum over the devices above it of (bytes - L) is the excess.
    above = 0
    for i, (_, b) in enumerate(held):
        above += b
        level = (above - excess) / (i + 1)
        following = held[i + 1][1] if i + 1 < len(held) else 0
        if level >= following:
            break
    return [(d, b - level) for d, b in held if b > level]
