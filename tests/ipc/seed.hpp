#pragma once
// Rows for the control-interface tests, written with SQL on the fixture's write connection.

#include <gtest/gtest.h>

#include <string>

#include "dravlin/util/json.hpp"
#include "ipc_harness.hpp"

namespace dravlin::ipc::testing {

inline void sql(IpcFixture& fx, const std::string& text) { test_support::exec(fx.db, text); }

// One series; the later one of two is the newer (created_at ties are broken by id).
inline void add_one(IpcFixture& fx, const std::string& uid, const std::string& state, const std::string& origin = "ingest",
                    const std::string& error = "") {
    sql(fx, "INSERT INTO series (series_uid, study_uid, modality, state, origin, error_message) VALUES ('" + uid +
                "', 'ST." + uid + "', 'CT', '" + state + "', '" + origin + "', " +
                (error.empty() ? std::string("NULL") : "'" + error + "'") + ")");
}

// The value of a scalar SQL expression or subquery as text, or "<null>".
inline std::string value_of(IpcFixture& fx, const std::string& query) {
    return test_support::query_text(fx.db, "SELECT CAST((" + query + ") AS TEXT)");
}

inline util::Json ok_json(const util::Result<util::Json, ipc::ApiError>& r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : util::Json();
}

}  // namespace dravlin::ipc::testing
