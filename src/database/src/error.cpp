/*
 * Builds and renders database errors. Each factory sets kind_ with its payload: a SqliteError for
 * Sqlite, a text for Migration and InvalidState. is_constraint and is_storage_failure classify
 * only library errors, by their primary SQLite code, while display and debug give the text for
 * people and for logs.
 */
#include "dravlin/database/error.hpp"

#include <sqlite3.h>

#include "dravlin/util/text.hpp"

namespace dravlin::database {

const char* SqliteError::kind_name() const {
    switch (kind) {
        case Kind::Library: return "Library";
        case Kind::NoRows: return "NoRows";
        case Kind::InvalidColumnType: return "InvalidColumnType";
        case Kind::Conversion: return "Conversion";
    }
    // A kind value outside the four cases falls back to "Library".
    return "Library";
}

DbError DbError::sqlite(SqliteError e) {
    DbError d;
    d.kind_ = Kind::Sqlite;
    d.sqlite_ = std::move(e);
    return d;
}

DbError DbError::migration(std::string text) {
    DbError d;
    d.kind_ = Kind::Migration;
    d.text_ = std::move(text);
    return d;
}

DbError DbError::invalid_state(std::string text) {
    DbError d;
    d.kind_ = Kind::InvalidState;
    d.text_ = std::move(text);
    return d;
}

bool DbError::is_constraint() const {
    // Masking with 0xff keeps the primary code, so an extended code counts too: 2067 & 0xff = 19,
    // which is SQLITE_CONSTRAINT.
    return kind_ == Kind::Sqlite && sqlite_.kind == SqliteError::Kind::Library &&
           (sqlite_.code & 0xff) == SQLITE_CONSTRAINT;
}

bool DbError::is_storage_failure() const {
    if (kind_ != Kind::Sqlite || sqlite_.kind != SqliteError::Kind::Library) return false;
    // Storage, locking, permission and memory codes count; NoRows, type and conversion errors
    // never do.
    switch (sqlite_.code & 0xff) {
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
        case SQLITE_NOMEM: return true;
        default: return false;
    }
}

std::string DbError::display() const {
    switch (kind_) {
        case Kind::Sqlite: return "SQLite error: " + sqlite_.message;
        case Kind::Migration: return "Migration failed: " + text_;
        case Kind::InvalidState: return "Invalid state transition: " + text_;
    }
    return {};
}

std::string DbError::debug() const {
    switch (kind_) {
        case Kind::Sqlite:
            // Every SqliteError field is written out, with the message passed through
            // util::debug_str.
            return "Sqlite(SqliteError { kind: " + std::string(sqlite_.kind_name()) +
                   ", code: " + std::to_string(sqlite_.code) +
                   ", extended_code: " + std::to_string(sqlite_.extended_code) +
                   ", message: " + util::debug_str(sqlite_.message) + " })";
        case Kind::Migration: return "Migration(" + util::debug_str(text_) + ")";
        case Kind::InvalidState: return "InvalidState(" + util::debug_str(text_) + ")";
    }
    return {};
}

}  // namespace dravlin::database
