#pragma once

#include <string>

namespace tarvane_embed::testing {

// A SQLite VFS over the default one that fails chosen writes and syncs, as a full disk, a failing
// card or a power cut would. Registered under `name()`; a spool opened with that VFS name goes
// through it. One set of faults for the whole process; `reset()` clears it.
class FaultVfs {
public:
    enum class Shape {
        none,
        full,  // the write fails with "database or disk is full"
        eio,   // the write (or sync) fails with an I/O error
        torn,  // half of the write reaches the file, then an I/O error
    };
    static const char* name();
    // The `after`-th write from now on (0: the next one) and every one after it fail with `shape`,
    // for `count` writes (-1: until reset).
    static void fail_writes(Shape shape, int after = 0, int count = -1);
    // The same for syncs (fsync of the database or its WAL).
    static void fail_syncs(int after = 0, int count = -1);
    static void reset();
    static int writes_failed();
};

}  // namespace tarvane_embed::testing
