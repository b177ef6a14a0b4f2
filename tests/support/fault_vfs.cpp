/*
 * Puts a layer between SQLite and its default VFS that forwards calls unchanged, save that writes
 * and syncs first ask a shared set of faults whether they should fail. Tests arm the faults
 * through the static methods, which also register the VFS; SQLite then opens its files through
 * x_open, and each later call on such a file reaches a wrapper that hands it to the default VFS's
 * file behind ours. The faults belong to the process and not to a file, so the database and its
 * WAL draw on the same countdowns. One mutex guards them, as tests arm them while other threads
 * may be writing.
 */
#include "support/fault_vfs.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace tarvane_embed::testing {
namespace {

// A fault is armed by `write_shape` or `syncs`; the numbers beside them mean something only then.
// The `after` fields count down calls to let through, the `count` fields the failures still to
// come, and a negative count never runs out.
struct Faults {
    std::mutex mutex;
    FaultVfs::Shape write_shape = FaultVfs::Shape::none;
    int write_after = 0, write_count = 0;
    bool syncs = false;
    int sync_after = 0, sync_count = 0;
    int failed = 0;
};

// Built on first use, and the same instance for every caller, which is what makes the faults
// process-wide.
Faults& faults() {
    static Faults instance;
    return instance;
}

// The shape the next write takes (none: it goes through).
FaultVfs::Shape next_write() {
    auto& f = faults();
    std::lock_guard lock(f.mutex);
    if (f.write_shape == FaultVfs::Shape::none) return FaultVfs::Shape::none;
    // The delay is used up before the count is touched. With after 2 and count 1, two writes pass
    // (2, 1, 0), the third fails and takes the count to 0, and the fourth passes.
    if (f.write_after > 0) {
        --f.write_after;
        return FaultVfs::Shape::none;
    }
    if (f.write_count == 0) return FaultVfs::Shape::none;
    // Only a positive count is used up; -1 stays -1, so writes go on failing until the faults are
    // reset or armed anew.
    if (f.write_count > 0) --f.write_count;
    ++f.failed;
    return f.write_shape;
}

// Follows the same countdown as next_write, on its own fields, so write and sync faults can be
// armed together without using up each other's numbers. A failed sync does not add to `failed`.
bool next_sync_fails() {
    auto& f = faults();
    std::lock_guard lock(f.mutex);
    if (!f.syncs) return false;
    if (f.sync_after > 0) {
        --f.sync_after;
        return false;
    }
    if (f.sync_count == 0) return false;
    if (f.sync_count > 0) --f.sync_count;
    return true;
}

// Our file: the default VFS's file follows it in the same allocation.
struct File {
    // Must stay the first member: SQLite hands back a sqlite3_file pointer, which as_file casts
    // straight to File.
    sqlite3_file base;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

File* as_file(sqlite3_file* file) { return reinterpret_cast<File*>(file); }
sqlite3_file* real(sqlite3_file* file) { return as_file(file)->real(); }

// Looked up once and kept. registered() calls it before it registers our VFS, so the lookup cannot
// return ours.
sqlite3_vfs* default_vfs() {
    static sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    return vfs;
}

int x_close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int x_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
    return real(f)->pMethods->xRead(real(f), out, amount, offset);
}
// A full or eio write leaves the file untouched, since it returns before the default VFS is
// called.
int x_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    switch (next_write()) {
        case FaultVfs::Shape::none: break;
        case FaultVfs::Shape::full: return SQLITE_FULL;
        case FaultVfs::Shape::eio: return SQLITE_IOERR_WRITE;
        case FaultVfs::Shape::torn:
            // Of a 4096-byte write, the first 2048 bytes land at `offset`. The result of this half
            // write is ignored, because SQLite is told of an I/O error either way.
            real(f)->pMethods->xWrite(real(f), data, amount / 2, offset);
            return SQLITE_IOERR_WRITE;
    }
    return real(f)->pMethods->xWrite(real(f), data, amount, offset);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
int x_sync(sqlite3_file* f, int flags) {
    // The real sync is skipped when it is to fail, so the data written before it stays wherever
    // the default VFS left it.
    if (next_sync_fails()) return SQLITE_IOERR_FSYNC;
    return real(f)->pMethods->xSync(real(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int x_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int x_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int x_device_characteristics(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int x_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); }
int x_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    return real(f)->pMethods->xFetch(real(f), offset, amount, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
    return real(f)->pMethods->xUnfetch(real(f), offset, page);
}

// Version 3 tells SQLite that the shared-memory and fetch methods exist. The wrappers call their
// counterparts without a null check, so the default VFS's files must offer them as well.
const sqlite3_io_methods io_methods = {
    3,           x_close,        x_read,           x_write,       x_truncate,          x_sync,
    x_file_size, x_lock,         x_unlock,         x_check_reserved, x_file_control,   x_sector_size,
    x_device_characteristics,   x_shm_map,        x_shm_lock,    x_shm_barrier,       x_shm_unmap,
    x_fetch,     x_unfetch,
};

// SQLite allocates szOsFile bytes for `file`; ours takes the front and the default VFS opens its
// own in the rest. The result code and out_flags are those of the default VFS.
int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* ours = as_file(file);
    // Clears our part only; the part behind it is for the default VFS's xOpen to fill in.
    std::memset(ours, 0, sizeof(File));
    int code = default_vfs()->xOpen(default_vfs(), name, ours->real(), flags, out_flags);
    // Only a file the default VFS opened has methods to pass on to.
    ours->base.pMethods = ours->real()->pMethods != nullptr ? &io_methods : nullptr;
    return code;
}
int x_delete(sqlite3_vfs*, const char* name, int sync) { return default_vfs()->xDelete(default_vfs(), name, sync); }
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
    return default_vfs()->xAccess(default_vfs(), name, flags, out);
}
int x_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return default_vfs()->xFullPathname(default_vfs(), name, size, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return default_vfs()->xDlOpen(default_vfs(), name); }
void x_dl_error(sqlite3_vfs*, int size, char* out) { default_vfs()->xDlError(default_vfs(), size, out); }
void (*x_dl_sym(sqlite3_vfs*, void* handle, const char* name))(void) {
    return default_vfs()->xDlSym(default_vfs(), handle, name);
}
void x_dl_close(sqlite3_vfs*, void* handle) { default_vfs()->xDlClose(default_vfs(), handle); }
int x_randomness(sqlite3_vfs*, int size, char* out) { return default_vfs()->xRandomness(default_vfs(), size, out); }
int x_sleep(sqlite3_vfs*, int micros) { return default_vfs()->xSleep(default_vfs(), micros); }
int x_current_time(sqlite3_vfs*, double* out) { return default_vfs()->xCurrentTime(default_vfs(), out); }
int x_last_error(sqlite3_vfs*, int size, char* out) { return default_vfs()->xGetLastError(default_vfs(), size, out); }
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
    return default_vfs()->xCurrentTimeInt64(default_vfs(), out);
}

sqlite3_vfs* registered() {
    static sqlite3_vfs* vfs = [] {
        static sqlite3_vfs ours{};
        ours.iVersion = 2;
        // Room for both files in one allocation: if File takes 8 bytes and the default VFS asks
        // for 120, SQLite allocates 128 and real() points at byte 8. Too small a size here would
        // let the default VFS write past the end.
        ours.szOsFile = static_cast<int>(sizeof(File)) + default_vfs()->szOsFile;
        ours.mxPathname = default_vfs()->mxPathname;
        ours.zName = "tarvane-fault";
        ours.xOpen = x_open;
        ours.xDelete = x_delete;
        ours.xAccess = x_access;
        ours.xFullPathname = x_full_pathname;
        ours.xDlOpen = x_dl_open;
        ours.xDlError = x_dl_error;
        ours.xDlSym = x_dl_sym;
        ours.xDlClose = x_dl_close;
        ours.xRandomness = x_randomness;
        ours.xSleep = x_sleep;
        ours.xCurrentTime = x_current_time;
        ours.xGetLastError = x_last_error;
        ours.xCurrentTimeInt64 = x_current_time_int64;
        // The 0 keeps the default VFS as the default, so only connections that ask for this one by
        // name meet the faults. SQLite keeps the pointer, hence the static object.
        sqlite3_vfs_register(&ours, 0);
        return &ours;
    }();
    return vfs;
}

}  // namespace

const char* FaultVfs::name() { return registered()->zName; }

// Replaces whatever write fault was armed before, with its countdown, but leaves the number of
// failed writes as it was.
void FaultVfs::fail_writes(Shape shape, int after, int count) {
    registered();
    auto& f = faults();
    std::lock_guard lock(f.mutex);
    f.write_shape = shape;
    f.write_after = after;
    f.write_count = count;
}

void FaultVfs::fail_syncs(int after, int count) {
    registered();
    auto& f = faults();
    std::lock_guard lock(f.mutex);
    f.syncs = true;
    f.sync_after = after;
    f.sync_count = count;
}

// The countdowns may keep old values: they are not read while nothing is armed, and arming sets
// them afresh. The VFS itself stays registered.
void FaultVfs::reset() {
    auto& f = faults();
    std::lock_guard lock(f.mutex);
    f.write_shape = Shape::none;
    f.syncs = false;
    f.failed = 0;
}

// Counts since the last reset, over all files opened through this VFS; a torn write counts as one.
int FaultVfs::writes_failed() {
    auto& f = faults();
    std::lock_guard lock(f.mutex);
    return f.failed;
}

}  // namespace tarvane_embed::testing
