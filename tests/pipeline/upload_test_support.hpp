#pragma once
// Shared by the upload orchestrator and status poller tests: a state database in a temp
// directory, series rows in a chosen state, the fake cloud with a client, and waits with a
// deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "cloud_test_support.hpp"
#include "dravlin/database/database.hpp"
#include "dravlin/util/files.hpp"
#include "fake_cloud.hpp"
#include "test_support.hpp"

namespace dravlin::pipeline::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An ingest series row in `state`, optionally linked to a cloud job.
inline void add_series(const database::DbHandle& db, const std::string& series_uid, std::string_view state,
                       std::optional<std::string> job_id = std::nullopt) {
    auto guard = db.lock();
    database::NewSeries s;
    s.series_uid = series_uid;
    s.study_uid = "1.2.3." + series_uid;
    s.modality = "CT";
    ASSERT_TRUE(guard->insert_series(s).has_value());
    ASSERT_TRUE(guard->set_series_state(series_uid, state, std::nullopt).has_value());
    if (job_id) {
        ASSERT_TRUE(guard->set_cloud_job_id(series_uid, *job_id).has_value());
    }
}

inline database::SeriesRecord series(const database::DbHandle& db, const std::string& series_uid) {
    auto r = db.lock()->get_series(series_uid);
    if (!r || !*r) throw std::runtime_error("no series " + series_uid);
    return **r;
}

inline std::string state_of(const database::DbHandle& db, const std::string& series_uid) {
    return series(db, series_uid).state;
}

}  // namespace dravlin::pipeline::testing
