/*
 * Tests the helpers that compare service configurations: whole-config equality, watch-folder and
 * section change checks, picking out paths and enabled destinations, and the divergence record.
 * Each test builds a fresh base() and edits one copy, so that a single field differs from the
 * reference. A path holding a byte that is not valid UTF-8 makes configs_equal report a difference
 * even against itself, while watch_folders_section_changed treats two identical such lists as
 * unchanged.
 */
#include <gtest/gtest.h>

#include "dravlin/config/compare.hpp"
#include "dravlin/config/divergence.hpp"
#include "test_support.hpp"

namespace dravlin::config {
namespace {

using namespace dravlin::config::testing;

// Reference config with two watch folders. The second folder is disabled, recursive and deletes
// after upload, so the two folders differ in every flag.
ServiceConfig base() {
    ServiceConfig c = *ServiceConfig::deserialize_text(doc());
    c.inputs.watch_folders = {WatchFolder{"/data/in", true, false, false}, WatchFolder{"/data/b", false, true, true}};
    return c;
}

TEST(ConfigsEqual, IgnoresKeyOrderWhiteSpaceAndDroppedKeys) {
    // Holds the same data as base(), with the keys reordered, an unknown top-level key added and
    // the first folder's false flags left out. The config parsed from it must still compare equal
    // to base().
    const std::string reordered = R"({"auth": {"client_id": "c", "realm": "r", "keycloak_url": "https://k.example"},
        "cloud": {"upload_endpoint": "/upload", "api_base_url": "https://a.example"}, "unknown": 1, "version": 1,
        "inputs": {"watch_folders": [{"enabled": true, "path": "/data/in"}, {"path": "/data/b", "enabled": false,
        "recursive": true, "delete_after_upload": true}]}})";
    ServiceConfig disk = *ServiceConfig::deserialize_text(reordered);
    EXPECT_TRUE(configs_equal(disk, base()));
    ServiceConfig other = base();
    other.behavior.poll_interval_secs = 31;
    EXPECT_FALSE(configs_equal(other, base()));
    ServiceConfig bad = base();
    bad.outputs.local_folder = fs::path("/x/\xff");
    // A path with a non-UTF-8 byte makes the config unequal even to itself.
    EXPECT_FALSE(configs_equal(bad, bad));
}

TEST(WatchFolderComparisons, TableOfChanges) {
    // In this table, changed reacts to path identity after slash normalisation, order, enabled,
    // recursive and folder count. section_changed also reacts to delete_after_upload and to how
    // the path is spelled.
    struct Case {
        const char* what;
        void (*edit)(std::vector<WatchFolder>&);
        bool changed;          // watch_folders_changed
        bool section_changed;  // watch_folders_section_changed
    } cases[] = {
        {"nothing", [](std::vector<WatchFolder>&) {}, false, false},
        {"delete_after_upload", [](std::vector<WatchFolder>& f) { f[0].delete_after_upload = true; }, false, true},
        {"order", [](std::vector<WatchFolder>& f) { std::swap(f[0], f[1]); }, true, true},
        {"trailing slash", [](std::vector<WatchFolder>& f) { f[0].path = "/data/in/"; }, false, true},
        {"double slash", [](std::vector<WatchFolder>& f) { f[0].path = "/data//in"; }, false, true},
        {"other path", [](std::vector<WatchFolder>& f) { f[0].path = "/data/other"; }, true, true},
        {"enabled", [](std::vector<WatchFolder>& f) { f[1].enabled = true; }, true, true},
        {"recursive", [](std::vector<WatchFolder>& f) { f[0].recursive = true; }, true, true},
        {"removed", [](std::vector<WatchFolder>& f) { f.pop_back(); }, true, true},
    };
    for (const auto& c : cases) {
        ServiceConfig cur = base(), next = base();
        c.edit(next.inputs.watch_folders);
        EXPECT_EQ(watch_folders_changed(cur, next), c.changed) << c.what;
        EXPECT_EQ(watch_folders_section_changed(cur.inputs.watch_folders, next.inputs.watch_folders), c.section_changed)
            << c.what;
    }
    // A list whose path cannot be encoded still differs from an empty list, yet equals an
    // identical list.
    std::vector<WatchFolder> bad = {WatchFolder{"/x/\xff", true, false, false}};
    EXPECT_TRUE(watch_folders_section_changed(bad, {}));
    EXPECT_FALSE(watch_folders_section_changed(bad, bad));
}

TEST(SectionComparisons, DicomScpAndSync) {
    // Both sections absent counts as no change, but absent against present counts as a change
    // either way.
    EXPECT_FALSE(dicom_scp_section_changed(std::nullopt, std::nullopt));
    DicomScpConfig off;
    off.ae_title = "SCP";
    EXPECT_TRUE(dicom_scp_section_changed(std::nullopt, off));
    EXPECT_TRUE(dicom_scp_section_changed(off, std::nullopt));
    EXPECT_FALSE(dicom_scp_section_changed(off, off));
    DicomScpConfig listed = off;
    listed.allowlist = {"A"};
    EXPECT_TRUE(dicom_scp_section_changed(off, listed));

    // The poll interval and output mode lie outside the sync section, so only backfill_limit
    // changes the result.
    ServiceConfig a = base(), b = base();
    b.behavior.poll_interval_secs = 1;
    b.outputs.mode = OutputMode::TpsOnly;
    EXPECT_FALSE(sync_section_changed(a.sync, b.sync));
    b.sync.backfill_limit = 1;
    EXPECT_TRUE(sync_section_changed(a.sync, b.sync));
}

TEST(Selections, PathsAndEnabledDestinations) {
    EXPECT_EQ(watch_folder_paths(base().inputs.watch_folders),
              (std::vector<fs::path>{"/data/in", "/data/b"}));
    EXPECT_TRUE(watch_folder_paths({}).empty());
    // Only the last field decides selection. The kept destinations stay in their input order, and
    // the optional string has no effect.
    DicomScuDestination a{"a", "A", "h", 104, std::nullopt, false};
    DicomScuDestination b{"b", "B", "h", 105, std::string("ME"), true};
    DicomScuDestination c{"c", "C", "h", 106, std::nullopt, true};
    EXPECT_EQ(enabled_scu_destinations({a, b, c}), (std::vector<DicomScuDestination>{b, c}));
    EXPECT_TRUE(enabled_scu_destinations({a}).empty());
    EXPECT_TRUE(enabled_scu_destinations({}).empty());
}

// diverged turns true once the disk error and timestamp are set. clear empties both but keeps the
// path.
TEST(ConfigDivergenceRecord, ClearKeepsPath) {
    ConfigDivergence d("/etc/x/config.json");
    EXPECT_FALSE(d.diverged());
    d.disk_error = "Invalid config JSON: expected value at line 1 column 1";
    d.since = "2025-01-01T00:00:00+00:00";
    EXPECT_TRUE(d.diverged());
    d.clear();
    EXPECT_FALSE(d.disk_error);
    EXPECT_FALSE(d.since);
    EXPECT_EQ(d.path, fs::path("/etc/x/config.json"));
}

}  // namespace
}  // namespace dravlin::config
