#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace tarvane_embed::sink::cloud::sqlite {

// What a failed call means for the data behind it.
enum class Fault {
    // The disk is full, an I/O error, the file cannot be opened or written for now: what was to be
    // written is still in memory and a later attempt may succeed.
    transient,
    // The file is not a database, or a page of it is damaged: it cannot be trusted again.
    damaged,
    // A fault of the caller (a constraint, a misuse): neither of the above.
    other,
};

Fault fault_of(int code);

// A failed call: SQLite's extended result code and its message.
struct Failure {
    int code = SQLITE_ERROR;
    std::string text;
    Fault fault() const { return fault_of(code); }
    Error error() const { return Error(text); }
};

template <class T = void>
using Outcome = std::expected<T, Failure>;

struct CloseDb {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// One prepared statement, reset after each use.
class Statement {
public:
    Statement() = default;
    Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}

    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, std::string_view text);
    // SQLITE_ROW: a row to read; SQLITE_DONE: the end. Anything else is a failure.
    Outcome<bool> step();
    Outcome<void> run();  // steps to the end
    std::int64_t integer(int column) const { return sqlite3_column_int64(statement_.get(), column); }
    std::string_view text(int column) const;
    bool null(int column) const { return sqlite3_column_type(statement_.get(), column) == SQLITE_NULL; }
    void reset();
    explicit operator bool() const { return statement_ != nullptr; }

private:
    sqlite3* db_ = nullptr;
    std::unique_ptr<sqlite3_stmt, FinalizeStatement> statement_;
};

// How long a call waits for another connection's lock before it fails with SQLITE_BUSY.
inline constexpr std::chrono::milliseconds busy_wait{5000};

// One connection. Not safe to share between threads without a lock of the caller's.
class Database {
public:
    // Opens (creating) `path` without following a symbolic link in it; `vfs` empty is the default.
    static Outcome<Database> open(const std::filesystem::path& path, const std::string& vfs = {});

    Outcome<void> exec(const char* sql);
    Outcome<Statement> prepare(std::string_view sql);
    // The first column of the first row of `sql`, as text (empty when there is no row).
    Outcome<std::string> text_of(const char* sql);
    Outcome<std::int64_t> integer_of(const char* sql);
    // Rolls back a transaction that is open (after a failed step inside one).
    void roll_back_if_open();
    Failure failure(int code) const;
    sqlite3* get() const { return db_.get(); }

private:
    std::unique_ptr<sqlite3, CloseDb> db_;
};

}  // namespace tarvane_embed::sink::cloud::sqlite
