/*
 * Checks the path helpers on literal paths. paths_equal compares by components, and path_parent,
 * path_file_name and path_extension return nullopt where no such part exists. path_with_extension
 * replaces only the part after the last dot, path_starts_with matches whole components, and
 * path_text keeps the bytes while making them lossy UTF-8.
 */
#include <gtest/gtest.h>

#include "dravlin/util/paths.hpp"

using namespace dravlin::util;

TEST(PathsTest, EqualityByComponents) {
    EXPECT_TRUE(paths_equal("/data/in", "/data/in/"));
    EXPECT_TRUE(paths_equal("/data/in", "/data//in"));
    EXPECT_TRUE(paths_equal("a/./b", "a/b"));
    // ".." is not resolved, and a leading "/" or "./" counts as a component, although a "." in the
    // middle is dropped.
    EXPECT_FALSE(paths_equal("a/../b", "b"));
    EXPECT_FALSE(paths_equal("/a", "a"));
    EXPECT_FALSE(paths_equal("./a", "a"));
}

TEST(PathsTest, ParentFileNameExtension) {
    EXPECT_EQ(path_parent("/a/b"), fs::path("/a"));
    EXPECT_EQ(path_parent("/a"), fs::path("/"));
    EXPECT_EQ(path_parent("/"), std::nullopt);
    EXPECT_EQ(path_parent(""), std::nullopt);
    // A single relative name has an empty parent rather than nullopt, and a trailing slash is
    // ignored, so "a/b/" has the parent "a".
    EXPECT_EQ(path_parent("x"), fs::path(""));
    EXPECT_EQ(path_parent("a/b/"), fs::path("a"));
    EXPECT_EQ(path_file_name("/a/b.dcm"), "b.dcm");
    EXPECT_EQ(path_file_name("/a/.."), std::nullopt);
    EXPECT_EQ(path_file_name("/"), std::nullopt);
    EXPECT_EQ(path_extension(".bashrc"), std::nullopt);
    EXPECT_EQ(path_extension("a.b.c"), "c");
    // A trailing dot gives an empty extension, which differs from having none; a dot only at the
    // start belongs to the name.
    EXPECT_EQ(path_extension("foo."), "");
    EXPECT_EQ(path_extension("noext"), std::nullopt);
}

TEST(PathsTest, WithExtension) {
    EXPECT_EQ(path_with_extension("config", "json.bak"), fs::path("config.json.bak"));
    EXPECT_EQ(path_with_extension("/etc/x/config.json", "json.bak"), fs::path("/etc/x/config.json.bak"));
    EXPECT_EQ(path_with_extension("a.b.c", "json.bak"), fs::path("a.b.json.bak"));
    // The extension is whatever follows the last dot, even inside a dotted number, so only ".4" is
    // replaced.
    EXPECT_EQ(path_with_extension("/p/RTSTRUCT_1.2.3.4", "tmp"), fs::path("/p/RTSTRUCT_1.2.3.tmp"));
    EXPECT_EQ(path_with_extension(".bashrc", "x"), fs::path(".bashrc.x"));
}

TEST(PathsTest, StartsWith) {
    EXPECT_TRUE(path_starts_with("/data/in/a.dcm", "/data/in/"));
    EXPECT_TRUE(path_starts_with("/data/in", "/data/in"));
    // Whole components are compared, so "/data/inbox" does not start with "/data/in", and a
    // relative path never starts with an absolute one.
    EXPECT_FALSE(path_starts_with("/data/inbox/a", "/data/in"));
    EXPECT_FALSE(path_starts_with("data/in/a", "/data/in"));
}

// As text, a path keeps its bytes as they are (no separators added or folded); bytes that are no
// UTF-8, such as a Latin-1 patient name, become U+FFFD.
TEST(PathsTest, TextIsLossyUtf8OfTheBytes) {
    EXPECT_EQ(path_text("/in//Jos\xe9/a\xc3\xa7\xc3\xa3o/"), "/in//Jos\xef\xbf\xbd/a\xc3\xa7\xc3\xa3o/");
    EXPECT_EQ(path_text(""), "");
}
