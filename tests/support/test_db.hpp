#pragma once
// The state database in a test: a file in a temp dir opened as the service opens it, raw SQL run
// on it and values read back. A statement that fails throws with its text, so the test stops at
// the SQL that went wrong.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "dravlin/database/database.hpp"

namespace dravlin::test_support {

// Database::open (created and migrated), or Database::open_read_only on an existing file.
inline database::Database open_database(const std::filesystem::path& file, bool read_only = false) {
    auto db = read_only ? database::Database::open_read_only(file) : database::Database::open(file);
    if (!db) throw std::runtime_error(db.error().display());
    return std::move(*db);
}

inline database::DbHandle open_db_handle(const std::filesystem::path& file) {
    return database::DbHandle(open_database(file));
}

inline void exec(database::Connection& conn, const std::string& sql) {
    auto r = database::guarded([&] { conn.execute_batch(sql); });
    if (!r) throw std::runtime_error(r.error().display() + " in: " + sql);
}
inline void exec(database::Database& db, const std::string& sql) { exec(db.connection(), sql); }
inline void exec(const database::DbHandle& db, const std::string& sql) { exec(db.lock()->connection(), sql); }

inline int64_t query_int(database::Connection& conn, const std::string& sql) {
    auto r = database::guarded([&] { return conn.prepare(sql).query_i64(); });
    if (!r) throw std::runtime_error(r.error().display() + " in: " + sql);
    return *r;
}
inline int64_t query_int(database::Database& db, const std::string& sql) { return query_int(db.connection(), sql); }
inline int64_t query_int(const database::DbHandle& db, const std::string& sql) {
    return query_int(db.lock()->connection(), sql);
}

// The first column of the first row, which must be TEXT or NULL; NULL reads back as "<null>".
inline std::string query_text(database::Connection& conn, const std::string& sql) {
    auto r = database::guarded([&] {
        return conn.prepare(sql).query_row([](const database::Row& row) { return row.opt_text(0).value_or("<null>"); });
    });
    if (!r) throw std::runtime_error(r.error().display() + " in: " + sql);
    return *r;
}
inline std::string query_text(database::Database& db, const std::string& sql) {
    return query_text(db.connection(), sql);
}
inline std::string query_text(const database::DbHandle& db, const std::string& sql) {
    return query_text(db.lock()->connection(), sql);
}

// The rows of `sql` (one or more statements) as the sqlite3 program lists them, read on a
// connection of its own as another process would: every value as text, columns joined by '|',
// NULL as "<null>", one string per row. A failing statement gives one row "Error: <reason>".
inline std::vector<std::string> query_rows(const std::filesystem::path& file, const std::string& sql) {
    auto conn = database::open_write_connection(file);
    if (!conn) throw std::runtime_error(conn.error().display());
    std::vector<std::string> rows;
    auto add_row = [](void* out, int columns, char** values, char**) {
        std::string row;
        for (int i = 0; i < columns; ++i) {
            if (i > 0) row += '|';
            row += values[i] ? values[i] : "<null>";
        }
        static_cast<std::vector<std::string>*>(out)->push_back(std::move(row));
        return 0;
    };
    char* error = nullptr;
    if (sqlite3_exec(conn->raw(), sql.c_str(), add_row, &rows, &error) != SQLITE_OK) {
        rows.push_back(std::string("Error: ") + (error ? error : "unknown"));
        sqlite3_free(error);
    }
    return rows;
}

}  // namespace dravlin::test_support
