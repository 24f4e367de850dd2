// The start-up sweep of the discovered cache: temporaries of downloads a kill cut short go, the
// cached RTSTRUCTs and everything else stay.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "dravlin/pipeline/discovered_cache.hpp"
#include "dravlin/util/log.hpp"
#include "test_support.hpp"

namespace dravlin::pipeline {
namespace {

using namespace testing;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(DiscoveredCache, LeftoverDownloadsAreRemovedAndNothingElse) {
    util::log::ScopedCapture cap;
    util::TempDir tmp{"discovered-cache"};
    const fs::path cache = tmp / "cache" / "discovered";
    fs::create_directories(cache / "elekta-journal");
    // What kills during downloads leave.
    write_bytes(cache / (cached_rtstruct_file_name("1.2.3") + ".tmp"), 100);
    write_bytes(cache / (cached_rtstruct_file_name("1.2.4") + ".tmp"), 0);
    // Not ours to remove: a cached RTSTRUCT, other temporaries, a folder and a link named like a
    // leftover, a fifo.
    write_bytes(cache / cached_rtstruct_file_name("1.2.3"), 100);
    write_bytes(cache / "elekta-journal" / "rtstruct_1.2.5.dcm.tmp", 10);
    write_bytes(cache / "notes.tmp", 10);
    fs::create_directories(cache / "rtstruct_dir.dcm.tmp");
    write_bytes(tmp / "elsewhere.dcm.tmp", 10);
    fs::create_symlink(tmp / "elsewhere.dcm.tmp", cache / "rtstruct_link.dcm.tmp");
    ASSERT_EQ(::mkfifo((cache / "rtstruct_fifo.dcm.tmp").c_str(), 0600), 0);

    EXPECT_EQ(remove_leftover_cache_downloads(cache), 2u);
    EXPECT_EQ(names_in(cache),
              (std::vector<std::string>{"elekta-journal", "notes.tmp", "rtstruct_1.2.3.dcm", "rtstruct_dir.dcm.tmp",
                                        "rtstruct_fifo.dcm.tmp", "rtstruct_link.dcm.tmp"}));
    EXPECT_TRUE(fs::exists(cache / "elekta-journal" / "rtstruct_1.2.5.dcm.tmp"));
    EXPECT_TRUE(fs::exists(tmp / "elsewhere.dcm.tmp"));
    const auto entries = cap->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, util::log::Level::Info);
    EXPECT_EQ(entries[0].message, "Removed discovered-cache downloads left by an earlier run");
    EXPECT_EQ(entries[0].field("count"), "2");
    EXPECT_EQ(entries[0].field("path"), cache.string());

    // Nothing left, or no cache yet: nothing to do, nothing logged.
    EXPECT_EQ(remove_leftover_cache_downloads(cache), 0u);
    EXPECT_EQ(remove_leftover_cache_downloads(tmp / "missing"), 0u);
    EXPECT_EQ(cap->entries().size(), 1u);
}

TEST(DiscoveredCache, LeftoverUniqueTemporariesOfRtstructsKeptAfterDeliveryAreRemovedToo) {
    util::TempDir tmp{"discovered-cache"};
    const fs::path cache = tmp / "cache";
    fs::create_directories(cache);
    util::UniqueFd dir(::open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A kill during a copy into the cache leaves a temporary named by create_temp_file_at.
    auto left = util::create_temp_file_at(dir.get(), cached_rtstruct_file_name("1.2.6"), 0600);
    ASSERT_TRUE(left);
    write_bytes(cache / cached_rtstruct_file_name("1.2.7"), 10);
    write_bytes(cache / "notes.1234-5.tmp", 10);  // shaped like one, not a cached RTSTRUCT's

    EXPECT_EQ(remove_leftover_cache_downloads(cache), 1u);
    EXPECT_EQ(names_in(cache), (std::vector<std::string>{"notes.1234-5.tmp", "rtstruct_1.2.7.dcm"}));
}

}  // namespace
}  // namespace dravlin::pipeline
