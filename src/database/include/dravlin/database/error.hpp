#pragma once
// The error of every database operation. Callers wrap it in their own errors and show it through
// display().

#include <string>

#include "dravlin/util/result.hpp"

namespace dravlin::database {

// What the SQLite side reported. Library failures carry the library's result codes and message;
// the other kinds are raised by our own row readers.
struct SqliteError {
    enum class Kind {
        Library,            // a result code of the SQLite library (open, prepare, bind, step, exec)
        NoRows,             // a single-row query found no row
        InvalidColumnType,  // the stored value's storage class does not fit the field
        Conversion,         // TEXT that is not valid UTF-8
    };
    Kind kind = Kind::Library;
    int code = 0;           // primary result code (SQLITE_MISMATCH for the reader kinds, SQLITE_NOTFOUND for NoRows)
    int extended_code = 0;  // extended result code as the library gave it
    std::string message;    // display text

    // The kind's name as the debug form prints it.
    const char* kind_name() const;
};

class DbError {
public:
    enum class Kind { Sqlite, Migration, InvalidState };

    DbError() = default;
    static DbError sqlite(SqliteError e);
    static DbError migration(std::string text);
    static DbError invalid_state(std::string text);

    Kind kind() const { return kind_; }
    bool is_sqlite() const { return kind_ == Kind::Sqlite; }
    // The SQLite side of a Sqlite error (empty for the other kinds).
    const SqliteError& sqlite_error() const { return sqlite_; }
    // The payload text: the library's message for Sqlite, the text of the other kinds.
    const std::string& text() const { return kind_ == Kind::Sqlite ? sqlite_.message : text_; }

    bool is_no_rows() const { return kind_ == Kind::Sqlite && sqlite_.kind == SqliteError::Kind::NoRows; }
    // A constraint failure (UNIQUE, NOT NULL, FOREIGN KEY, ...).
    bool is_constraint() const;
    // A failure of the database's own storage or of access to it, which may pass: an I/O error, a
    // full disk, the database busy or locked beyond its wait, read-only, not openable, out of
    // memory (SQLite's primary codes IOERR, FULL, BUSY, LOCKED, READONLY, CANTOPEN, NOMEM). Not a
    // constraint, nor a trigger's abort: those are about the row written.
    bool is_storage_failure() const;

    // "SQLite error: {}", "Migration failed: {}", "Invalid state transition: {}".
    std::string display() const;
    // Variant name and payload: Sqlite(SqliteError { ... }), Migration("V006: ..."), InvalidState("...").
    std::string debug() const;

private:
    Kind kind_ = Kind::Sqlite;
    SqliteError sqlite_;
    std::string text_;
};

template <class T>
using DbResult = util::Result<T, DbError>;

}  // namespace dravlin::database
