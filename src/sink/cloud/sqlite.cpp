/*
 * Wraps SQLite's C calls so that errors come back as values carrying an extended result code and a
 * message. A connection is opened first, statements are prepared on it, and each is bound, stepped
 * and reset for its next use. The one-value queries go through the same prepare and step path, so
 * their errors take the same form. The connection has no lock of its own, so calls on it and its
 * statements must be serialized by the caller.
 */
#include "sink/cloud/sqlite.hpp"

#include <fmt/format.h>

namespace tarvane_embed::sink::cloud::sqlite {

Fault fault_of(int code) {
    // The low byte of an extended code is its primary code: 778 (SQLITE_IOERR_WRITE) & 0xFF is 10,
    // SQLITE_IOERR, hence transient.
    switch (code & 0xFF) {
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return Fault::damaged;
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
        case SQLITE_READONLY:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_NOMEM:
        case SQLITE_PROTOCOL:
        case SQLITE_NOLFS:
        case SQLITE_INTERRUPT:
            return Fault::transient;
        default:
            return Fault::other;
    }
}

Statement& Statement::bind(int index, std::int64_t value) {
    sqlite3_bind_int64(statement_.get(), index, value);
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so the text must stay alive and
    // unchanged until the statement has run and its bindings are cleared or replaced.
    sqlite3_bind_text64(statement_.get(), index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    return *this;
}

Outcome<bool> Statement::step() {
    int code = sqlite3_step(statement_.get());
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    // Code and message are read before the reset, while they still describe this step.
    Failure failure{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
    sqlite3_reset(statement_.get());
    return std::unexpected(std::move(failure));
}

// Steps to the end, discarding any rows, then clears the bindings for the next use. After a
// failure the statement is reset but keeps its bindings.
Outcome<void> Statement::run() {
    for (;;) {
        auto stepped = step();
        if (!stepped) return std::unexpected(std::move(stepped.error()));
        if (!*stepped) break;
    }
    reset();
    return {};
}

std::string_view Statement::text(int column) const {
    // The text is fetched before its length, since the fetch may convert the value and change its
    // size. The view lasts only until the next step or reset.
    auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_.get(), column));
    if (bytes == nullptr) return {};
    return {bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_.get(), column))};
}

void Statement::reset() {
    sqlite3_reset(statement_.get());
    sqlite3_clear_bindings(statement_.get());
}

Outcome<Database> Database::open(const std::filesystem::path& path, const std::string& vfs) {
    sqlite3* raw = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX |
                      SQLITE_OPEN_EXRESCODE;
    int code = sqlite3_open_v2(path.c_str(), &raw, flags, vfs.empty() ? nullptr : vfs.c_str());
    Database db;
    // SQLite usually hands back a handle even when opening fails, so it is owned before the code
    // is checked.
    db.db_.reset(raw);
    if (code != SQLITE_OK) {
        return std::unexpected(Failure{code, raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(code)});
    }
    sqlite3_extended_result_codes(raw, 1);
    // Another connection to the file (an operator's shell, the handle of a spool being closed)
    // may hold the write lock for a moment: wait for it rather than fail at once.
    sqlite3_busy_timeout(raw, static_cast<int>(busy_wait.count()));
    return db;
}

Failure Database::failure(int code) const {
    return Failure{code, db_ ? sqlite3_errmsg(db_.get()) : sqlite3_errstr(code)};
}

Outcome<void> Database::exec(const char* sql) {
    char* message = nullptr;
    int code = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message);
    if (code == SQLITE_OK) return {};
    Failure failure{sqlite3_extended_errcode(db_.get()), message != nullptr ? message : sqlite3_errstr(code)};
    sqlite3_free(message);
    return std::unexpected(std::move(failure));
}

Outcome<Statement> Database::prepare(std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    int code = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                                  nullptr);
    if (code != SQLITE_OK) {
        sqlite3_finalize(raw);
        return std::unexpected(failure(sqlite3_extended_errcode(db_.get())));
    }
    return Statement(db_.get(), raw);
}

Outcome<std::string> Database::text_of(const char* sql) {
    auto statement = prepare(sql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    return *row ? std::string(statement->text(0)) : std::string();
}

Outcome<std::int64_t> Database::integer_of(const char* sql) {
    auto statement = prepare(sql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // No row gives 0, which a caller cannot tell from a stored 0.
    return *row ? statement->integer(0) : 0;
}

void Database::roll_back_if_open() {
    // Autocommit is off only inside a transaction. SQLite may already have rolled back by itself
    // after some errors, and then there is nothing to undo.
    if (db_ && sqlite3_get_autocommit(db_.get()) == 0) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace tarvane_embed::sink::cloud::sqlite
