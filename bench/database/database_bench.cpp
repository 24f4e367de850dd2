// Times the control interface's and the delivery manager's hot reads on a database of
// 100,000 series and 5,000,000 instances. Prints figures; asserts nothing.
//
//   dravlin_database_bench [--db=PATH] [benchmark flags]
//
// The filled file is kept (default /tmp/dravlin-bench.db) and reused by the next run when it
// already holds the full data set.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "dravlin/database/database.hpp"

namespace db = dravlin::database;

namespace {

// These two constants drive both the reuse check and the fill, but the fill's SQL also writes 50,
// 100000 and 5000000 literally (series_id and the time offsets), so those numbers must change with
// them.
constexpr int64_t kSeries = 100000;
constexpr int64_t kInstancesPerSeries = 50;  // 5,000,000 instances

std::string g_path = "/tmp/dravlin-bench.db";
// Held in an optional so open_and_fill can close the connection with reset() before deleting the
// file, then emplace a fresh one.
std::optional<db::Database> g_db;

// Any failed step ends the whole program with status 1, so a half-filled database is never
// benchmarked.
void must(db::DbResult<void> r, const char* what) {
    if (!r) {
        std::cerr << what << ": " << r.error().display() << "\n";
        std::exit(1);
    }
}

// The statement text doubles as the error label, so a failure prints the SQL that failed.
void exec(const std::string& sql) {
    must(db::guarded([&] { g_db->connection().execute_batch(sql); }), sql.c_str());
}

// Gives -1 on any error, which never equals the expected counts, so an unreadable file is rebuilt
// rather than reused.
int64_t count(const char* sql) {
    auto r = db::guarded([&] { return g_db->connection().prepare(sql).query_i64(); });
    return r ? *r : -1;
}

// States spread as a long-running site would have them: most series delivered, a few hundred in
// every in-flight and failed state; a twentieth discovered; creation times over a year.
void fill() {
    auto t0 = std::chrono::steady_clock::now();
    // With syncs off and everything inside one BEGIN/COMMIT, the millions of inserts cost one
    // commit instead of one each.
    exec("PRAGMA synchronous = OFF");
    exec("BEGIN");
    // Example: x = 101 gives 101 % 100 = 1, PROCESSING; x = 7 is discovered from the cloud and
    // DISCOVERED_CACHED, while x = 27 is discovered but DELIVERED. Created times run from 1000 s
    // ago for x = 100000 to 99999 * 315 + 1000 s, about 365 days, for x = 1.
    exec(R"sql(
        WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < )sql" + std::to_string(kSeries) + R"sql()
        INSERT INTO series (series_uid, study_uid, modality, description, patient_name, patient_id, study_date,
                            instance_count, total_bytes, state, origin, source, created_at, updated_at,
                            first_delivery_attempt_at, last_discovery_check_at, rtstruct_sop_uid, cloud_job_id)
        SELECT '1.2.826.0.1.3680043.8.498.' || x, '1.2.826.0.1.3680043.8.499.' || (x / 3), 'CT', 'Thorax',
               'PATIENT^' || x, 'P' || x, '20260101', 50, 26214400,
               CASE
                   WHEN x % 100 = 1 THEN 'PROCESSING'
                   WHEN x % 100 = 2 THEN 'AWAITING_RTSTRUCT'
                   WHEN x % 100 = 3 THEN 'DELIVERY_FAILED'
                   WHEN x % 100 = 4 THEN 'UPLOAD_FAILED'
                   WHEN x % 100 = 5 THEN 'READY_TO_DELIVER'
                   WHEN x % 100 = 6 THEN 'UPLOADED'
                   WHEN x % 100 = 7 THEN 'DISCOVERED_CACHED'
                   WHEN x % 100 = 8 THEN 'STAGED'
                   WHEN x % 100 = 9 THEN 'DELIVERED_UNCONFIRMED'
                   ELSE 'DELIVERED'
               END,
               CASE WHEN x % 20 = 7 THEN 'discovered' ELSE 'ingest' END,
               CASE WHEN x % 20 = 7 THEN 'cloud' ELSE 'folder' END,
               datetime('now', '-' || ((100000 - x) * 315 + 1000) || ' seconds'),
               datetime('now', '-' || ((100000 - x) * 315 + 400) || ' seconds'),
               datetime('now', '-' || ((100000 - x) * 315 + 700) || ' seconds'),
               CASE WHEN x % 3 = 0 THEN datetime('now', '-' || ((100000 - x) * 100 + 100) || ' seconds') END,
               '1.2.826.0.1.3680043.8.500.' || x, 'job-' || x
        FROM c
    )sql");
    // Series that never reached delivery lose their first attempt time, which also keeps them out
    // of the delivery_log insert below.
    exec("UPDATE series SET first_delivery_attempt_at = NULL WHERE state IN ('PROCESSING', 'UPLOADED', 'STAGED')");
    // Instance x goes to series (x - 1) / 50 + 1: x = 1..50 to series 1, x = 51 to series 2.
    exec(R"sql(
        WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < )sql" +
         std::to_string(kSeries * kInstancesPerSeries) + R"sql()
        INSERT INTO instances (series_id, sop_uid, file_path, file_size, sha256_4kb, ingested_at)
        SELECT (x - 1) / 50 + 1, '1.2.826.0.1.3680043.8.501.' || x,
               '/srv/dicom/in/' || ((x - 1) / 50 + 1) || '/' || x || '.dcm', 524288, NULL,
               datetime('now', '-' || ((5000000 - x) * 6) || ' seconds')
        FROM c
    )sql");
    // One completed log row per series that has a first delivery attempt, stamped with that time.
    exec(R"sql(
        INSERT INTO delivery_log (series_id, delivery_type, destination, sop_uid, started_at, finished_at, status,
                                  strategy, state, attempt_no, endpoint, updated_at)
        SELECT id, 'folder', 'TPS', rtstruct_sop_uid, first_delivery_attempt_at, first_delivery_attempt_at,
               'completed', 'generic_folder', 'DELIVERED', 1, '/srv/tps/in', first_delivery_attempt_at
        FROM series WHERE first_delivery_attempt_at IS NOT NULL
    )sql");
    exec("COMMIT");
    // Folds the WAL into the main file and empties it, so the timed reads do not start behind a
    // large WAL.
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::cerr << "filled in " << secs << " s\n";
}

void open_and_fill() {
    // Checked before opening, because the open itself creates the file.
    bool exists = std::filesystem::exists(g_path);
    auto d = db::Database::open(g_path);
    if (!d) {
        std::cerr << "open: " << d.error().display() << "\n";
        std::exit(1);
    }
    g_db.emplace(std::move(*d));
    // A partly filled or differently sized file fails one of the two checks and is deleted and
    // refilled.
    if (exists && count("SELECT count(*) FROM series") == kSeries &&
        count("SELECT max(id) FROM instances") == kSeries * kInstancesPerSeries) {
        std::cerr << "reusing " << g_path << "\n";
        return;
    }
    // The connection is closed before the file and its -wal and -shm companions are removed, so
    // the next open starts from an empty database.
    g_db.reset();
    std::filesystem::remove(g_path);
    std::filesystem::remove(g_path + "-wal");
    std::filesystem::remove(g_path + "-shm");
    auto fresh = db::Database::open(g_path);
    if (!fresh) std::exit(1);
    g_db.emplace(std::move(*fresh));
    fill();
}

// The first failed call stops the benchmark with the error's text; DoNotOptimize keeps the result
// from being discarded.
template <class F>
void run(benchmark::State& state, F f) {
    for (auto _ : state) {
        auto r = f();
        if (!r) {
            state.SkipWithError(r.error().display().c_str());
            return;
        }
        benchmark::DoNotOptimize(r);
    }
}

void BM_status_counts(benchmark::State& s) { run(s, [] { return g_db->status_counts(); }); }
void BM_list_series_page(benchmark::State& s) { run(s, [] { return g_db->list_series(std::nullopt, 50, 0); }); }
void BM_list_series_page_deep(benchmark::State& s) {
    // Offset 50000 reads the page halfway through the 100,000 series.
    run(s, [] { return g_db->list_series(std::nullopt, 50, 50000); });
}
void BM_list_series_delivered(benchmark::State& s) { run(s, [] { return g_db->list_series("DELIVERED", 50, 0); }); }
void BM_list_series_processing(benchmark::State& s) {
    run(s, [] { return g_db->list_series("PROCESSING", 50, 0); });
}
void BM_list_ready_to_deliver(benchmark::State& s) { run(s, [] { return g_db->list_ready_to_deliver(); }); }
void BM_list_delivery_retry_candidates(benchmark::State& s) {
    // 7 * 86400 is seven days in seconds.
    run(s, [] { return g_db->list_delivery_retry_candidates(7 * 86400, 5); });
}
void BM_list_rediscovery_candidates(benchmark::State& s) {
    // Seven days and six hours, both in seconds.
    run(s, [] { return g_db->list_rediscovery_candidates(7 * 86400, 6 * 3600); });
}
void BM_expire_delivery_window_noop(benchmark::State& s) {
    // A window nothing reaches: measures the search, changes no row.
    run(s, [] { return g_db->expire_delivery_window(int64_t(1) << 40); });
}
// 1800 s is thirty minutes.
void BM_list_stale_in_flight(benchmark::State& s) { run(s, [] { return g_db->list_stale_in_flight(1800); }); }

// Every benchmark reports in milliseconds, since each call reads a large table.
BENCHMARK(BM_status_counts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_list_series_page)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_list_series_page_deep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_list_series_delivered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_list_series_processing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_list_ready_to_deliver)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_list_delivery_retry_candidates)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_list_rediscovery_candidates)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_expire_delivery_window_noop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_list_stale_in_flight)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        // --db= is taken out here, so only the remaining arguments, the program name included,
        // reach the benchmark library.
        if (std::strncmp(argv[i], "--db=", 5) == 0) {
            g_path = argv[i] + 5;
        } else {
            args.push_back(argv[i]);
        }
    }
    // Initialize receives the count through a pointer and may change it as it consumes its own
    // flags.
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    // The database is opened, and filled if needed, only after the flags are parsed, so the fill
    // time stays outside every measurement.
    open_and_fill();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Closes the database before main returns.
    g_db.reset();
    return 0;
}
