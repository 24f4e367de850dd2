#pragma once
// Helpers shared by the database tests: temp files, raw SQL, fixtures at older schema versions.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dravlin/database/database.hpp"
#include "dravlin/util/files.hpp"
#include "../support/command.hpp"
#include "../support/test_db.hpp"

namespace dravlin::database::testing {

namespace fs = std::filesystem;

inline std::string golden_path(const std::string& name) {
    return std::string(DRAVLIN_SOURCE_DIR) + "/tests/database/golden/" + name;
}

inline std::string read_golden(const std::string& name) {
    auto r = util::read_file(golden_path(name));
    EXPECT_TRUE(r.has_value()) << golden_path(name);
    return r ? *r : std::string();
}

using test_support::run_command;

using test_support::exec;
using test_support::open_database;
using test_support::query_int;
using test_support::query_text;

// A file migrated up to `version` only, as an older build would have left it.
inline Connection fixture_at(const fs::path& p, int version) {
    auto c = open_write_connection(p);
    if (!c) throw std::runtime_error(c.error().display());
    auto r = run_migrations(*c, version);
    if (!r) throw std::runtime_error(r.error().display());
    return std::move(*c);
}

}  // namespace dravlin::database::testing

namespace dravlin::database::testing {

// A migrated database on a temp file; synchronous writes off to keep the tests quick.
class DbTest : public ::testing::Test {
protected:
    util::TempDir dir;
    Database db = open_database(dir / "t.db");

    DbTest() { exec(db, "PRAGMA synchronous = OFF"); }

    NewSeries new_series(const std::string& uid, std::optional<std::string> patient_id = std::nullopt) {
        NewSeries s;
        s.series_uid = uid;
        s.study_uid = "study." + uid;
        s.modality = "CT";
        s.patient_id = std::move(patient_id);
        return s;
    }
    int64_t add_series(const std::string& uid) {
        auto id = db.get_or_create_series(new_series(uid));
        if (!id) throw std::runtime_error(id.error().display());
        return *id;
    }
    // A series row with the given columns, written in raw SQL: "state = 'X', origin = 'discovered'".
    int64_t raw_series(const std::string& uid, const std::string& assignments = "") {
        int64_t id = add_series(uid);
        if (!assignments.empty()) exec(db, "UPDATE series SET " + assignments + " WHERE id = " + std::to_string(id));
        return id;
    }
    SeriesRecord series(const std::string& uid) {
        auto s = db.get_series(uid);
        if (!s || !*s) throw std::runtime_error("no series " + uid);
        return **s;
    }
    static std::vector<std::string> uids(const std::vector<SeriesRecord>& v) {
        std::vector<std::string> out;
        for (const auto& s : v) out.push_back(s.series_uid);
        return out;
    }
};

// The statements a connection runs while this is alive, by their SQL text.
class StatementLog {
public:
    explicit StatementLog(Connection& c) : db_(c.raw()) { sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &record, this); }
    ~StatementLog() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
    StatementLog(const StatementLog&) = delete;
    StatementLog& operator=(const StatementLog&) = delete;

    // Statements whose text holds `fragment`.
    size_t count(std::string_view fragment) const {
        std::lock_guard lk(mu_);
        size_t n = 0;
        for (const auto& s : sql_) n += s.find(fragment) != std::string::npos ? 1 : 0;
        return n;
    }
    std::vector<std::string> all() const {
        std::lock_guard lk(mu_);
        return sql_;
    }

private:
    static int record(unsigned, void* self, void* stmt, void*) {
        auto* log = static_cast<StatementLog*>(self);
        std::lock_guard lk(log->mu_);
        log->sql_.emplace_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
        return 0;
    }
    sqlite3* db_;
    mutable std::mutex mu_;
    std::vector<std::string> sql_;
};

// The lines of EXPLAIN QUERY PLAN for `sql`, one per line.
inline std::string query_plan(Connection& c, const std::string& sql) {
    auto plan = guarded([&] {
        auto st = c.prepare("EXPLAIN QUERY PLAN " + sql);
        std::string all;
        while (st.step()) all += st.row().text(3) + "\n";
        return all;
    });
    if (!plan) throw std::runtime_error(plan.error().display() + " in: " + sql);
    return *plan;
}

template <class T>
T ok(DbResult<T> r) {
    if (!r) throw std::runtime_error(r.error().display());
    return std::move(*r);
}
inline void ok(DbResult<void> r) {
    if (!r) throw std::runtime_error(r.error().display());
}

}  // namespace dravlin::database::testing
