#pragma once
// A state database as a busy department has it after a while: `count` series spread over the
// states the control interface reports, creation and update times over a few days. Used by the
// benchmarks that load the control interface. Leaves a file that already holds `count` series as
// it is, so a filled file can be reused between runs.

#include <cstdint>
#include <string>

#include "dravlin/database/database.hpp"

namespace dravlin::bench {

inline database::DbResult<void> fill_series(database::Database& db, int64_t count) {
    auto n = database::guarded([&] { return db.connection().prepare("SELECT COUNT(*) FROM series").query_i64(); });
    if (n && *n == count) return {};
    return database::guarded([&] {
        db.connection().execute_batch(
            "DELETE FROM series;"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) + ")"
            " INSERT INTO series (series_uid, study_uid, modality, description, patient_name, state, origin,"
            "  created_at, updated_at)"
            " SELECT '1.2.826.0.1.3680043.8.498.' || i, '1.2.826.0.1.3680043.8.499.' || (i / 4), 'CT',"
            "  'Thorax ' || (i % 7), 'PATIENT^' || (i % 997),"
            "  CASE i % 20 WHEN 0 THEN 'DELIVERY_FAILED' WHEN 1 THEN 'UPLOADED' WHEN 2 THEN 'PROCESSING'"
            "   WHEN 3 THEN 'AWAITING_RTSTRUCT' WHEN 4 THEN 'UPLOAD_FAILED' WHEN 5 THEN 'DISCOVERED_CACHED'"
            "   ELSE 'DELIVERED' END,"
            "  CASE i % 20 WHEN 5 THEN 'discovered' ELSE 'ingest' END,"
            "  datetime('now', '-' || (i % 5000) || ' minutes'), datetime('now', '-' || (i % 3000) || ' minutes')"
            " FROM n;");
    });
}

}  // namespace dravlin::bench
