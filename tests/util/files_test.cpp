#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "dravlin/util/files.hpp"

using namespace dravlin::util;

TEST(FilesTest, CreateDirAllAndErrors) {
    TempDir t;
    auto deep = t.path() / "a/b/c";
    ASSERT_TRUE(create_dir_all(deep, 0700));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(create_dir_all(deep));  // existing directory is fine
    ASSERT_TRUE(write_file(t / "file", "x"));
    auto r = create_dir_all(t / "file" / "sub");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Not a directory (os error 20)");
}

TEST(FilesTest, AtomicWriteReplacesAndLeavesNoTemp) {
    TempDir t;
    auto p = t / "x.json";
    ASSERT_TRUE(write_file_atomic(p, "one", 0600));
    ASSERT_TRUE(write_file_atomic(p, "two", 0600));
    EXPECT_EQ(*read_file(p), "two");
    EXPECT_FALSE(fs::exists(t / "x.json.tmp"));
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FilesTest, AtomicWriteRefusesPlantedSymlink) {
    TempDir t;
    ASSERT_TRUE(write_file(t / "victim", "keep"));
    fs::create_symlink(t / "victim", t / "x.json.tmp");
    auto r = write_file_atomic(t / "x.json", "evil");
    ASSERT_FALSE(r);
    EXPECT_EQ(*read_file(t / "victim"), "keep");
}

TEST(FilesTest, PrivateAtomicWriteIsOwnerOnlyAndStepsOverLeftovers) {
    TempDir t;
    auto p = t / "secret";
    ASSERT_TRUE(write_file(p, "old", 0644));
    // A leftover temporary file (a crash before the rename) and a planted link are both removed,
    // never written through.
    ASSERT_TRUE(write_file(t / "victim", "keep"));
    fs::create_symlink(t / "victim", t / "secret.tmp");
    ::umask(0);
    ASSERT_TRUE(write_private_file_atomic(p, "new"));
    ::umask(022);
    EXPECT_EQ(*read_file(p), "new");
    EXPECT_EQ(*read_file(t / "victim"), "keep");
    EXPECT_FALSE(fs::exists(fs::symlink_status(t / "secret.tmp")));
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FilesTest, PrivateAtomicWriteFailureLeavesTheTargetWhole) {
    TempDir t;
    auto p = t / "secret";
    ASSERT_TRUE(write_file(p, "old"));
    // A directory at the temporary name cannot be unlinked: the write fails before touching the target.
    fs::create_directory(t / "secret.tmp");
    EXPECT_FALSE(write_private_file_atomic(p, "new"));
    EXPECT_EQ(*read_file(p), "old");
}

TEST(FilesTest, ReadTextRequiresUtf8) {
    TempDir t;
    ASSERT_TRUE(write_file(t / "latin1", "Jos\xE9"));
    auto r = read_text_file(t / "latin1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "stream did not contain valid UTF-8");
    auto missing = read_file(t / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
}
