#pragma once
// Helpers shared by the pipeline tests: a database in a temp directory, raw SQL, waiting for a
// state with a deadline.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "dravlin/database/database.hpp"
#include "dravlin/pipeline/file_validator.hpp"
#include "dravlin/pipeline/folder_watcher.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"
#include "../support/eventually.hpp"
#include "../support/test_db.hpp"

namespace dravlin::pipeline::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const fs::path kSamples = DRAVLIN_PYDICOM_DATA;

inline database::DbHandle open_temp_db(const util::TempDir& dir) { return test_support::open_db_handle(dir / "dravlin.db"); }

using test_support::exec;
using test_support::query_int;
using test_support::query_text;

using test_support::eventually;

inline void write_bytes(const fs::path& p, size_t n, char fill = 'x') {
    auto r = util::write_file(p, std::string(n, fill));
    if (!r) throw std::runtime_error("cannot write " + p.string() + ": " + r.error().display());
}

// The file validator's surroundings in a temp dir: a database, a series tracker, the staging
// directory and a discard counter, with the log captured.
class ValidatorFixture : public ::testing::Test {
protected:
    explicit ValidatorFixture(std::string_view temp_prefix) : tmp(temp_prefix) {}

    util::log::ScopedCapture cap;
    util::TempDir tmp;
    database::DbHandle db = open_temp_db(tmp);
    SeriesTracker tracker{60};
    fs::path staging = tmp / "staging";
    DiscardCounter discards;

    // One file through the validator, as the ingest queue hands it over.
    void process(const fs::path& path, const std::string& source, bool delete_after = false) {
        process_discovered_file(DiscoveredFile{path, source, delete_after}, db, tracker, staging, discards);
    }
};

// While it lives, the folder watcher's thread is held at the first notification it takes (and every
// one after), so the kernel's queue fills however fast the machine lets the watcher read; `held`
// says it got there. Released by release() or at the end of the scope.
class NotificationsHeld {
public:
    NotificationsHeld() {
        set_notification_hook_for_tests([this] {
            held = true;
            while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
    }
    ~NotificationsHeld() {
        release();
        set_notification_hook_for_tests({});
    }
    NotificationsHeld(const NotificationsHeld&) = delete;
    NotificationsHeld& operator=(const NotificationsHeld&) = delete;
    void release() { released = true; }
    std::atomic<bool> held{false};

private:
    std::atomic<bool> released{false};
};

}  // namespace dravlin::pipeline::testing
