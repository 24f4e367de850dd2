/*
 * Wraps the SQLite C API in owning types: Connection holds the database handle and a
 * StatementCache, Statement binds parameters and steps through results, Row reads typed columns,
 * and Transaction rolls back unless committed or rolled back explicitly. Failures are thrown as
 * DbException carrying an SqliteError with a kind, a primary code, an extended code and a message.
 * A Statement from prepare_cached hands its handle back to the Connection's cache when destroyed,
 * where it is reset for reuse under the same SQL text. A cached Statement must therefore be
 * destroyed before its Connection, since its release calls into the cache that Connection owns.
 */
#include "dravlin/database/sqlite.hpp"

#include <sqlite3.h>

#include <climits>

#include "dravlin/util/error.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::database {

// The extended code keeps the primary code in its low 8 bits, so masking with 0xff recovers it;
// e.g. SQLITE_BUSY_SNAPSHOT 517 masks to SQLITE_BUSY 5. With no connection only rc is known, so
// SQLite's generic text for rc is used.
DbError sqlite_failure(sqlite3* db, int rc) {
    SqliteError e;
    e.kind = SqliteError::Kind::Library;
    if (db != nullptr) {
        e.extended_code = sqlite3_extended_errcode(db);
        e.code = e.extended_code & 0xff;
        e.message = sqlite3_errmsg(db);
        // The connection's last error can be stale when the failure came from elsewhere.
        if (e.code != (rc & 0xff)) {
            e.code = rc & 0xff;
            e.extended_code = rc;
            e.message = sqlite3_errstr(rc);
        }
    } else {
        e.code = rc & 0xff;
        e.extended_code = rc;
        e.message = sqlite3_errstr(rc);
    }
    return DbError::sqlite(std::move(e));
}

void throw_sqlite(sqlite3* db, int rc) { throw DbException(sqlite_failure(db, rc)); }

// The NoRows kind lets callers tell an empty result apart from library failures.
void throw_no_rows() {
    SqliteError e;
    e.kind = SqliteError::Kind::NoRows;
    e.code = SQLITE_NOTFOUND;
    e.extended_code = SQLITE_NOTFOUND;
    e.message = "Query returned no rows";
    throw DbException(DbError::sqlite(std::move(e)));
}

// ---- Row ----

namespace {
// Labels a value's storage class for error messages; anything unmatched, i.e. SQLITE_NULL, reads
// as Null.
const char* storage_class_name(int t) {
    switch (t) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

std::string column_name(sqlite3_stmt* s, int col) {
    const char* n = sqlite3_column_name(s, col);
    return n != nullptr ? n : "?";
}
}  // namespace

int Row::column_count() const { return sqlite3_column_count(s_); }

bool Row::is_null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

// Always throws, which text() relies on to stop before reading a value of the wrong type.
void Row::wrong_type(int col) const {
    SqliteError e;
    e.kind = SqliteError::Kind::InvalidColumnType;
    e.code = SQLITE_MISMATCH;
    e.extended_code = SQLITE_MISMATCH;
    e.message = "Invalid column type " + std::string(storage_class_name(sqlite3_column_type(s_, col))) +
                " at index: " + std::to_string(col) + ", name: " + column_name(s_, col);
    throw DbException(DbError::sqlite(std::move(e)));
}

// The index is checked before the type, and a NULL or text value throws instead of being coerced
// to a number as sqlite3_column_int64 would do.
int64_t Row::i64(int col) const {
    if (col < 0 || col >= column_count()) {
        SqliteError e;
        e.code = e.extended_code = SQLITE_RANGE;
        e.message = "Invalid column index: " + std::to_string(col);
        throw DbException(DbError::sqlite(std::move(e)));
    }
    if (sqlite3_column_type(s_, col) != SQLITE_INTEGER) wrong_type(col);
    return sqlite3_column_int64(s_, col);
}

// Goes through i64, so its index and type checks apply too; e.g. 3000000000 exceeds INT32_MAX
// 2147483647 and throws a Conversion error.
int32_t Row::i32(int col) const {
    int64_t v = i64(col);
    if (v < INT32_MIN || v > INT32_MAX) {
        SqliteError e;
        e.kind = SqliteError::Kind::Conversion;
        e.code = e.extended_code = SQLITE_MISMATCH;
        e.message = "Integer " + std::to_string(v) + " out of range at index " + std::to_string(col);
        throw DbException(DbError::sqlite(std::move(e)));
    }
    return static_cast<int32_t>(v);
}

std::optional<int64_t> Row::opt_i64(int col) const {
    // Only an in-range NULL yields nullopt; a bad index still reaches i64, so it throws the range
    // error instead of passing as absent.
    if (col >= 0 && col < column_count() && is_null(col)) return std::nullopt;
    return i64(col);
}

// The byte count is read after the text pointer so it gives the length of that text. A null
// pointer becomes an empty string, and invalid UTF-8 throws a Conversion error.
std::string Row::checked_text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    int n = sqlite3_column_bytes(s_, col);
    std::string v(p != nullptr ? p : "", p != nullptr ? static_cast<size_t>(n) : 0);
    if (!util::is_valid_utf8(v)) {
        SqliteError e;
        e.kind = SqliteError::Kind::Conversion;
        e.code = SQLITE_MISMATCH;
        e.extended_code = SQLITE_MISMATCH;
        e.message = "Conversion error from type Text at index: " + std::to_string(col) + ", name: " +
                    column_name(s_, col) + ", " + std::string(util::kInvalidUtf8Stream);
        throw DbException(DbError::sqlite(std::move(e)));
    }
    return v;
}

std::string Row::text(int col) const {
    // A bad index makes i64 throw SQLITE_RANGE first; otherwise any non-text value, NULL included,
    // throws a wrong-type error, so a NULL in a required column is an error.
    if (col < 0 || col >= column_count() || sqlite3_column_type(s_, col) != SQLITE_TEXT) {
        if (col < 0 || col >= column_count()) (void)i64(col);  // reports the bad index
        wrong_type(col);
    }
    return checked_text(col);
}

std::optional<std::string> Row::opt_text(int col) const {
    if (col >= 0 && col < column_count() && is_null(col)) return std::nullopt;
    return text(col);
}

// ---- Statement ----

Statement::Statement(sqlite3* db, sqlite3_stmt* s, StatementCache* cache, std::string sql)
    : db_(db), s_(s), cache_(cache), sql_(std::move(sql)) {}

// The source's handle is nulled so only one object releases it; db_ and cache_ are non-owning and
// copied as they are.
Statement::Statement(Statement&& o) noexcept
    : db_(o.db_), s_(std::exchange(o.s_, nullptr)), cache_(o.cache_), sql_(std::move(o.sql_)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        release();
        db_ = o.db_;
        s_ = std::exchange(o.s_, nullptr);
        cache_ = o.cache_;
        sql_ = std::move(o.sql_);
    }
    return *this;
}

Statement::~Statement() { release(); }

// A cached handle goes back to the cache keyed by sql_, so sql_ must still hold the text here; an
// uncached one is finalized. Nulling s_ makes a second call do nothing.
void Statement::release() noexcept {
    if (s_ == nullptr) return;
    if (cache_ != nullptr) {
        cache_->give_back(std::move(sql_), s_);
    } else {
        sqlite3_finalize(s_);
    }
    s_ = nullptr;
}

Statement& Statement::bind(int idx, std::nullopt_t) {
    int rc = sqlite3_bind_null(s_, idx);
    if (rc != SQLITE_OK) throw_sqlite(db_, rc);
    return *this;
}

Statement& Statement::bind(int idx, double v) {
    int rc = sqlite3_bind_double(s_, idx, v);
    if (rc != SQLITE_OK) throw_sqlite(db_, rc);
    return *this;
}

// Stored as the integer 1 or 0.
Statement& Statement::bind(int idx, bool v) { return bind_i64(idx, v ? 1 : 0); }

Statement& Statement::bind(int idx, std::string_view v) {
    // Text columns must hold valid UTF-8: the row readers refuse anything else, so one stored
    // Latin-1 path or name would make every later list over that row fail. Invalid sequences are
    // stored as U+FFFD instead.
    std::string repaired;
    if (!util::is_valid_utf8(v)) {
        repaired = util::utf8_lossy(v);
        // v now points into repaired, which lives until the function returns; SQLITE_TRANSIENT
        // makes SQLite copy the bytes during the bind.
        v = repaired;
    }
    // An empty text must bind as '' (a null data pointer would bind NULL).
    int rc = sqlite3_bind_text64(s_, idx, v.data() != nullptr ? v.data() : "", v.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
    if (rc != SQLITE_OK) throw_sqlite(db_, rc);
    return *this;
}

Statement& Statement::bind_i64(int idx, int64_t v) {
    int rc = sqlite3_bind_int64(s_, idx, v);
    if (rc != SQLITE_OK) throw_sqlite(db_, rc);
    return *this;
}

// Any result other than a row or done throws, and throw_sqlite never returns.
bool Statement::step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw_sqlite(db_, rc);
}

// Steps to the end and throws away any rows, then returns the rows changed by the most recently
// completed INSERT, UPDATE or DELETE on the connection.
int64_t Statement::execute() {
    while (step()) {
    }
    return sqlite3_changes64(db_);
}

// Clearing the bindings as well means the next run starts with every parameter NULL instead of
// reusing earlier values.
void Statement::reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
}

// ---- StatementCache ----

StatementCache::~StatementCache() { clear(); }

void StatementCache::clear() {
    for (auto& [sql, s] : entries_) sqlite3_finalize(s);
    entries_.clear();
}

// A hit is removed from the list, so two live Statements never share one handle; asking for the
// same SQL while it is checked out finds nothing and prepares a new one.
sqlite3_stmt* StatementCache::take(std::string_view sql) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == sql) {
            sqlite3_stmt* s = it->second;
            entries_.erase(it);
            return s;
        }
    }
    return nullptr;
}

// Returned handles go to the front and the excess is finalized from the back, so the least
// recently returned go first; e.g. with capacity 2 and B, A cached, returning C gives C, B, A and
// A is finalized.
void StatementCache::give_back(std::string sql, sqlite3_stmt* s) {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    entries_.emplace_front(std::move(sql), s);
    while (entries_.size() > capacity_) {
        sqlite3_finalize(entries_.back().second);
        entries_.pop_back();
    }
}

// ---- Connection ----

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>(kStatementCacheCapacity)) {}

// A failed open can still leave a handle, so the error is read from it before it is closed.
// Extended result codes are enabled so errors report the specific extended code.
Connection Connection::open(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        DbError e = sqlite_failure(db, rc);
        sqlite3_close_v2(db);
        throw DbException(std::move(e));
    }
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

Connection::Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        close();
        db_ = std::exchange(o.db_, nullptr);
        cache_ = std::move(o.cache_);
    }
    return *this;
}

Connection::~Connection() { close(); }

// Cached statements are finalized before the handle is closed. Nulling db_ makes a repeated call,
// or the destructor of a moved-from object, do nothing.
void Connection::close() noexcept {
    if (cache_) cache_->clear();
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
}

// sqlite3_exec needs NUL-terminated text, which a string_view does not promise, hence the copy.
// The message SQLite allocates is freed, and the error is built from the connection instead.
void Connection::execute_batch(std::string_view sql) {
    std::string text(sql);
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
        DbError e = sqlite_failure(db_, rc);
        sqlite3_free(msg);
        throw DbException(std::move(e));
    }
}

Statement Connection::prepare(std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    // The length is passed explicitly, so the view need not be NUL-terminated.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
    if (rc != SQLITE_OK) throw_sqlite(db_, rc);
    if (s == nullptr) {  // only white space or a comment
        SqliteError e;
        e.code = e.extended_code = SQLITE_MISUSE;
        e.message = "empty statement";
        throw DbException(DbError::sqlite(std::move(e)));
    }
    return Statement(db_, s, nullptr, {});
}

Statement Connection::prepare_cached(std::string_view sql) {
    // A cached handle is reused as it is; otherwise the handle is taken out of the uncached
    // temporary Statement before it goes out of scope, because that Statement would finalize it.
    if (sqlite3_stmt* s = cache_->take(sql)) return Statement(db_, s, cache_.get(), std::string(sql));
    Statement fresh = prepare(sql);
    sqlite3_stmt* s = std::exchange(fresh.s_, nullptr);
    return Statement(db_, s, cache_.get(), std::string(sql));
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }
int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
bool Connection::is_autocommit() const { return sqlite3_get_autocommit(db_) != 0; }
// sqlite3_db_readonly returns -1 when there is no database named main, so only 1 counts as
// read-only.
bool Connection::is_read_only() const { return sqlite3_db_readonly(db_, "main") == 1; }

// begin is the SQL that opens the transaction; the Transaction object exists only once it has
// succeeded.
Transaction Connection::transaction(std::string_view begin) {
    execute_batch(begin);
    return Transaction(*this);
}

// ---- Transaction ----

Transaction::~Transaction() {
    // Rolls back only if not yet committed or rolled back and the connection is still inside a
    // transaction; the ROLLBACK result is ignored.
    if (open_ && !c_->is_autocommit()) sqlite3_exec(c_->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    // Cleared before COMMIT so the destructor does not roll back again; a failed COMMIT is rolled
    // back in the catch below.
    open_ = false;
    try {
        c_->execute_batch("COMMIT");
    } catch (const DbException&) {
        // A failed COMMIT can leave the transaction open; end it so the connection stays usable.
        if (!c_->is_autocommit()) sqlite3_exec(c_->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void Transaction::rollback() {
    open_ = false;
    // Checking autocommit first skips ROLLBACK when SQLite has already ended the transaction,
    // which would otherwise raise an error.
    if (!c_->is_autocommit()) c_->execute_batch("ROLLBACK");
}

}  // namespace dravlin::database
