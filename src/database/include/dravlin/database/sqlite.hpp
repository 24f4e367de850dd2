#pragma once
// Our thin RAII layer over SQLite's C interface: a connection, prepared statements with positional
// binds, a small statement cache, strictly typed column readers and a transaction guard.
//
// Inside the database module the layer reports failures by throwing DbException; every public
// operation of Database runs its body through guarded(), which turns the exception back into a
// DbResult, so nothing outside the module ever sees an exception from here.

#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "dravlin/database/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace dravlin::database {

class DbException : public std::exception {
public:
    explicit DbException(DbError e) : error_(std::move(e)), what_(error_.display()) {}
    const DbError& error() const { return error_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    DbError error_;
    std::string what_;
};

// Builds the Sqlite error of the library's last failure on `db` (or of `rc` when db is null).
DbError sqlite_failure(sqlite3* db, int rc);
[[noreturn]] void throw_sqlite(sqlite3* db, int rc);
[[noreturn]] void throw_no_rows();

class Statement;
class Transaction;

// Reads the current row of a statement. Each reader accepts exactly one storage class (plus NULL
// for the optional forms) and throws otherwise: no value is ever converted.
class Row {
public:
    explicit Row(sqlite3_stmt* s) : s_(s) {}
    int64_t i64(int col) const;
    int32_t i32(int col) const;  // INTEGER within the 32-bit range
    std::optional<int64_t> opt_i64(int col) const;
    std::string text(int col) const;  // TEXT, valid UTF-8
    std::optional<std::string> opt_text(int col) const;
    bool is_null(int col) const;
    int column_count() const;

private:
    [[noreturn]] void wrong_type(int col) const;
    std::string checked_text(int col) const;
    sqlite3_stmt* s_;
};

class StatementCache;

class Statement {
public:
    Statement(Statement&& o) noexcept;
    Statement& operator=(Statement&& o) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Positional binds, counted from 1 like ?1, ?2. Text that is not valid UTF-8 is bound with each
    // invalid sequence replaced by U+FFFD, so every stored text reads back.
    Statement& bind(int idx, std::nullopt_t);
    Statement& bind(int idx, double v);
    Statement& bind(int idx, bool v);  // INTEGER 0 or 1
    Statement& bind(int idx, std::string_view v);
    Statement& bind(int idx, const char* v) { return bind(idx, std::string_view(v)); }
    Statement& bind(int idx, const std::string& v) { return bind(idx, std::string_view(v)); }
    template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
    Statement& bind(int idx, I v) {
        return bind_i64(idx, static_cast<int64_t>(v));
    }
    template <class T>
    Statement& bind(int idx, const std::optional<T>& v) {
        return v ? bind(idx, *v) : bind(idx, std::nullopt);
    }
    // Binds the arguments to ?1, ?2, ... in order.
    template <class... A>
    Statement& bind_all(const A&... args) {
        int i = 1;
        (bind(i++, args), ...);
        return *this;
    }

    // Steps once: true when a row is available (read it with row()), false when done.
    bool step();
    // Steps to the end, ignoring rows; returns the number of rows changed by this statement.
    int64_t execute();
    Row row() const { return Row(s_); }
    // Resets the statement for another execution with new binds.
    void reset();

    // Every row through f.
    template <class F>
    auto query_map(F&& f) -> std::vector<std::invoke_result_t<F&, const Row&>> {
        std::vector<std::invoke_result_t<F&, const Row&>> out;
        while (step()) out.push_back(f(row()));
        return out;
    }
    // The first row through f, or nullopt when there is none.
    template <class F>
    auto query_opt(F&& f) -> std::optional<std::invoke_result_t<F&, const Row&>> {
        if (!step()) return std::nullopt;
        return f(row());
    }
    // The first row through f; no row is the Sqlite no-rows error.
    template <class F>
    auto query_row(F&& f) -> std::invoke_result_t<F&, const Row&> {
        if (!step()) throw_no_rows();
        return f(row());
    }
    int64_t query_i64() {
        return query_row([](const Row& r) { return r.i64(0); });
    }

    sqlite3_stmt* raw() const { return s_; }

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* s, StatementCache* cache, std::string sql);
    Statement& bind_i64(int idx, int64_t v);
    void release() noexcept;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* s_ = nullptr;
    StatementCache* cache_ = nullptr;  // where the statement goes back to, when it came from there
    std::string sql_;
};

// Prepared statements kept by SQL text, at most `capacity`, least recently used evicted.
class StatementCache {
public:
    explicit StatementCache(size_t capacity) : capacity_(capacity) {}
    ~StatementCache();
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;
    sqlite3_stmt* take(std::string_view sql);           // nullptr when not cached
    void give_back(std::string sql, sqlite3_stmt* s);  // reset, cleared and stored
    size_t size() const { return entries_.size(); }
    void clear();

private:
    size_t capacity_;
    std::list<std::pair<std::string, sqlite3_stmt*>> entries_;  // most recent first
};

class Connection {
public:
    static constexpr size_t kStatementCacheCapacity = 16;

    // sqlite3_open_v2 with the given flags; throws the library's error (the handle is closed).
    static Connection open(const std::string& path, int flags);
    Connection(Connection&& o) noexcept;
    Connection& operator=(Connection&& o) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs the statements of `sql` one after another (sqlite3_exec); rows are ignored.
    void execute_batch(std::string_view sql);
    // A new statement of the first statement in `sql`.
    Statement prepare(std::string_view sql);
    // A statement from the connection's cache, prepared and cached on first use.
    Statement prepare_cached(std::string_view sql);
    // Rows changed by the last INSERT, UPDATE or DELETE.
    int64_t changes() const;
    int64_t last_insert_rowid() const;
    bool is_autocommit() const;
    // True when the connection was opened read-only (or the file allows no writes).
    bool is_read_only() const;
    // Starts a transaction with `begin` ("BEGIN DEFERRED" is SQLite's default mode).
    Transaction transaction(std::string_view begin = "BEGIN DEFERRED");
    size_t cached_statements() const { return cache_->size(); }
    sqlite3* raw() const { return db_; }

private:
    explicit Connection(sqlite3* db);
    void close() noexcept;
    sqlite3* db_ = nullptr;
    std::unique_ptr<StatementCache> cache_;
};

// Rolls back on destruction unless committed.
class Transaction {
public:
    Transaction(Transaction&& o) noexcept : c_(o.c_), open_(std::exchange(o.open_, false)) {}
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    void commit();
    void rollback();

private:
    friend class Connection;
    explicit Transaction(Connection& c) : c_(&c), open_(true) {}
    Connection* c_;
    bool open_;
};

// Runs f and returns its value, or the DbError it threw.
template <class F>
auto guarded(F&& f) -> DbResult<std::invoke_result_t<F&>> {
    using T = std::invoke_result_t<F&>;
    try {
        if constexpr (std::is_void_v<T>) {
            f();
            return {};
        } else {
            return f();
        }
    } catch (const DbException& e) {
        return util::fail(e.error());
    }
}

}  // namespace dravlin::database
