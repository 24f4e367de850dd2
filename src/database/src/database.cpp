#include "dravlin/database/database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "dravlin/util/files.hpp"
#include "dravlin/util/paths.hpp"

namespace dravlin::database {

namespace fs = std::filesystem;

util::Result<void, util::IoError> create_database_dir(const fs::path& db_path) {
    auto parent = util::path_parent(db_path);
    if (!parent || parent->empty()) return {};
    return util::create_dir_all(*parent, 0700);
}

namespace {

// The file holds patient data: when it does not exist yet, create it 0600 before SQLite does
// (SQLite would use 0644, and gives its -wal and -shm files the database file's mode). A
// file: URI is left to SQLite.
void precreate_private_file(const std::string& path) {
    if (path.empty() || path.rfind("file:", 0) == 0 || path == ":memory:") return;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
    // Any failure (already there, missing directory, ...) is left for SQLite's open to report.
}

}  // namespace

DbResult<Connection> open_write_connection(const fs::path& path) {
    return guarded([&]() -> Connection {
        precreate_private_file(path.string());
        Connection c = Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                                           SQLITE_OPEN_NOMUTEX);
        // The busy timeout first: the switch to WAL journaling waits for another process's read of
        // the file (an operator's sqlite3, a backup) like every later statement, instead of failing
        // the start. The journal-mode row is ignored: a file that cannot go WAL keeps its mode.
        c.execute_batch("PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;");
        return c;
    });
}

DbResult<Database> Database::open(const fs::path& path) {
    auto conn = open_write_connection(path);
    if (!conn) return util::fail(std::move(conn).error());
    Database db(std::move(*conn));
    if (auto r = db.run_migrations(); !r) return util::fail(std::move(r).error());
    if (auto r = create_query_indexes(db.connection()); !r) return util::fail(std::move(r).error());
    return db;
}

DbResult<Database> Database::open_read_only(const fs::path& path) {
    return guarded([&]() -> Database {
        Connection c = Connection::open(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
        c.execute_batch("PRAGMA busy_timeout = 5000;");
        return Database(std::move(c));
    });
}

DbResult<void> Database::run_migrations() { return database::run_migrations(conn_, kSchemaVersion); }

DbResult<void> Database::begin_transaction() {
    return guarded([&] { conn_.execute_batch("BEGIN DEFERRED"); });
}

DbResult<void> Database::commit_transaction() {
    auto r = guarded([&] { conn_.execute_batch("COMMIT"); });
    // A failed COMMIT can leave the transaction open; end it so the connection stays usable.
    if (!r) rollback_transaction();
    return r;
}

void Database::rollback_transaction() {
    if (!conn_.is_autocommit()) (void)guarded([&] { conn_.execute_batch("ROLLBACK"); });
}

DbHandle::DbHandle(Database db) : s_(std::make_shared<Shared>(std::move(db))) {}

DbHandle::Guard DbHandle::lock() const { return Guard(std::unique_lock<std::mutex>(s_->mu), &s_->db); }

DbResult<StatusFigures> DbHandle::status_figures() const {
    auto figures = s_->status_flight.run([this]() -> DbResult<StatusFigures> {
        auto db = lock();
        auto counts = db->cached_status_counts();
        if (!counts) return util::fail(std::move(counts).error());
        auto last_upload = db->cached_last_upload_time();
        if (!last_upload) return util::fail(std::move(last_upload).error());
        return StatusFigures{std::move(counts).value(), std::move(last_upload).value()};
    });
    return *figures;
}

size_t DbHandle::kept_text_waiting() const {
    std::lock_guard lk(s_->kept.mu);
    return s_->kept.waiting;
}

DbResult<std::shared_ptr<const std::string>> DbHandle::kept_text(const std::string& key, const TextRead& read) const {
    KeptTexts& kept = s_->kept;
    for (;;) {
        std::optional<Guard> db(lock());
        auto version = (*db)->kept_reads_version();
        if (!version) return util::fail(std::move(version).error());
        if (!*version) {
            auto render = read(**db);
            if (!render) return util::fail(std::move(render).error());
            db.reset();
            return std::make_shared<const std::string>((*render)());
        }

        std::shared_ptr<KeptTexts::Entry> entry;
        bool mine = false;
        {
            std::lock_guard lk(kept.mu);
            // The version is read and the texts forgotten under the database lock, so versions
            // reach here in the order they were read.
            if (kept.version != **version) {
                kept.entries.clear();
                kept.order.clear();
                kept.version = **version;
            }
            if (auto it = kept.entries.find(key); it != kept.entries.end()) {
                entry = it->second;
            } else {
                if (kept.entries.size() >= kKeptTextsMax) {
                    kept.entries.erase(kept.order.front());
                    kept.order.pop_front();
                }
                entry = std::make_shared<KeptTexts::Entry>();
                kept.entries.emplace(key, entry);
                kept.order.push_back(key);
                mine = true;
            }
        }

        if (!mine) {
            db.reset();
            std::unique_lock lk(kept.mu);
            ++kept.waiting;
            kept.cv.wait(lk, [&] { return entry->done || entry->failed; });
            --kept.waiting;
            if (entry->done) return entry->text;
            continue;  // that read failed: read again
        }

        // Still in the lock hold that read the version: these rows are exactly that version's.
        auto give_up = [&] {
            std::lock_guard lk(kept.mu);
            entry->failed = true;
            if (auto it = kept.entries.find(key); it != kept.entries.end() && it->second == entry) {
                kept.entries.erase(it);
                std::erase(kept.order, key);
            }
            kept.cv.notify_all();
        };
        try {
            auto render = read(**db);
            if (!render) {
                give_up();
                return util::fail(std::move(render).error());
            }
            db.reset();
            auto text = std::make_shared<const std::string>((*render)());
            std::lock_guard lk(kept.mu);
            entry->text = text;
            entry->done = true;
            kept.cv.notify_all();
            return text;
        } catch (...) {
            give_up();
            throw;
        }
    }
}

}  // namespace dravlin::database
