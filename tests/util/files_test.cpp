#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dravlin/util/files.hpp"
#include "unprivileged.hpp"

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
    ASSERT_TRUE(write_file_atomic(p, "one", {.mode = 0600, .temp_name = "x.json.tmp"}));
    ASSERT_TRUE(write_file_atomic(p, "two", {.mode = 0600, .temp_name = "x.json.tmp"}));
    EXPECT_EQ(*read_file(p), "two");
    EXPECT_FALSE(fs::exists(t / "x.json.tmp"));
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A fixed temporary name is predictable: a link planted there is removed, never written through.
TEST(FilesTest, AtomicWriteStepsOverAPlantedLink) {
    TempDir t;
    ASSERT_TRUE(write_file(t / "victim", "keep"));
    fs::create_symlink(t / "victim", t / "x.json.tmp");
    ASSERT_TRUE(write_file_atomic(t / "x.json", "new", {.temp_name = "x.json.tmp"}));
    EXPECT_EQ(*read_file(t / "victim"), "keep");
    EXPECT_EQ(*read_file(t / "x.json"), "new");
    EXPECT_FALSE(fs::exists(fs::symlink_status(t / "x.json.tmp")));
}

// A rename that fails leaves the target as it was and no temporary behind; the caller's last
// resort sees the temporary whole before it goes.
TEST(FilesTest, AtomicWriteWhoseRenameFailsLeavesNoTemporary) {
    TempDir t;
    fs::create_directories(t / "target" / "inside");
    for (const std::string temp_name : {"fixed.tmp", ""}) {
        std::string seen;
        AtomicWrite how;
        how.temp_name = temp_name;
        how.on_rename_failure = [&](int dir, const std::string& name) {
            seen = read_regular_file_at(dir, name, 100).value_or("unreadable");
        };
        auto r = write_file_atomic(t / "target", "content", how);
        ASSERT_FALSE(r) << temp_name;
        EXPECT_EQ(r.error().display(), "Is a directory (os error 21)") << temp_name;
        EXPECT_EQ(seen, "content") << temp_name;
        EXPECT_TRUE(fs::is_directory(t / "target" / "inside"));
        EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 1) << temp_name;
    }
}

// A file read where others can write is read only up to a bound: a huge file (or a device
// behind a name) cannot make the reader take memory without end.
TEST(FilesTest, RegularFileReadsAreBounded) {
    TempDir t;
    ASSERT_TRUE(write_file(t / "ten", "0123456789"));
    UniqueFd dir(::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
    EXPECT_EQ(read_regular_file_at(dir.get(), "ten", 10).value_or("refused"), "0123456789");
    auto over = read_regular_file_at(dir.get(), "ten", 9);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().display(), "ten is larger than 9 bytes");
    auto missing = read_regular_file_at(dir.get(), "none", 9);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
}

// A link is followed only when the caller says so, and what it leads to must still be a regular
// file, never opened when it is a FIFO.
TEST(FilesTest, RegularFileReadsFollowALinkOnlyWhenAsked) {
    TempDir t;
    ASSERT_TRUE(write_file(t / "ten", "0123456789"));
    ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
    fs::create_symlink(t / "ten", t / "to-ten");
    fs::create_symlink(t / "fifo", t / "to-fifo");
    UniqueFd dir(::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
    auto read = [&](const char* name, FinalLink link) {
        auto r = read_regular_file_at(dir.get(), name, 10, link);
        return r ? *r : r.error().display();
    };
    EXPECT_EQ(read("to-ten", FinalLink::Refuse), "to-ten is a symbolic link, not a regular file");
    EXPECT_EQ(read("to-ten", FinalLink::Follow), "0123456789");
    EXPECT_EQ(read("to-fifo", FinalLink::Follow), "to-fifo is a FIFO, not a regular file");
    EXPECT_EQ(read("fifo", FinalLink::Follow), "fifo is a FIFO, not a regular file");
}

// Each temporary has a name of its own: writers never share one, and a rename over the target
// leaves none behind.
TEST(FilesTest, TemporariesAtHaveNamesOfTheirOwn) {
    TempDir t;
    UniqueFd dir(::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
    auto a = create_temp_file_at(dir.get(), "RTSTRUCT_1.2.3", 0600);
    auto b = create_temp_file_at(dir.get(), "RTSTRUCT_1.2.3", 0600);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->name, b->name);
    EXPECT_EQ(a->name.rfind("RTSTRUCT_1.2.", 0), 0u) << a->name;
    EXPECT_EQ(fs::path(a->name).extension(), ".tmp");
    // Their shape is told apart from other names, for removing what a kill left behind.
    EXPECT_EQ(temp_file_stem(a->name), std::optional<std::string_view>("RTSTRUCT_1.2"));
    const std::pair<const char*, std::optional<std::string_view>> shapes[] = {
        {"RTDIR.12-0.tmp", "RTDIR"},  {"a.b.1-2.tmp", "a.b"},   {"RTDIR.dir.tmp", std::nullopt},
        {".12-0.tmp", std::nullopt},  {"x.12.tmp", std::nullopt}, {"x.1a-2.tmp", std::nullopt},
        {"x.1-.tmp", std::nullopt},   {"x.-2.tmp", std::nullopt}, {"x.1-2.tmp.bak", std::nullopt},
        {"x-1-2.tmp", std::nullopt},  {".tmp", std::nullopt},
    };
    for (const auto& [name, stem] : shapes) EXPECT_EQ(temp_file_stem(name), stem) << name;
    ::unlinkat(dir.get(), a->name.c_str(), 0);
    ::unlinkat(dir.get(), b->name.c_str(), 0);
    ASSERT_TRUE(write_file_atomic_at(dir.get(), "out", "data", {.mode = 0640}));
    EXPECT_EQ(*read_file(t / "out"), "data");
    EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 1);
}

// A folder the service may write but not list (mode 0300, a share that squashes root): each way
// of writing a whole file works in it through *at calls alone, and the flush such a folder
// refuses is no failure. Root would be let through anyway: an account without privileges writes.
TEST(FilesTest, AFolderThatMayBeWrittenButNotListedIsWrittenWhole) {
    if (!dravlin::test_support::can_run_unprivileged()) GTEST_SKIP() << "needs root to switch accounts";
    TempDir t;
    ASSERT_EQ(::chmod(t.path().c_str(), 0711), 0);  // to be passed through, not listed
    const fs::path w = fs::canonical(t.path()) / "w";
    ASSERT_TRUE(create_dir_all(w));
    ASSERT_EQ(::chown(w.c_str(), dravlin::test_support::kUnprivilegedUid, dravlin::test_support::kUnprivilegedGid), 0);
    ASSERT_EQ(::chmod(w.c_str(), 0300), 0);
    const std::vector<std::pair<std::string, std::function<Result<void, IoError>()>>> writes = {
        {"flushed.json", [&] { return write_file_atomic(w / "flushed.json", "flushed.json", {.flush_dir = true}); }},
        {"private.dat", [&] { return write_private_file_atomic(w / "private.dat", "private.dat"); }},
        {"checked.dcm",
         [&]() -> Result<void, IoError> {
             auto dir = open_dir_nofollow(w);
             if (!dir) return fail(dir.error());
             return write_file_atomic_at(dir->get(), "checked.dcm", "checked.dcm", {});
         }},
    };
    for (const auto& [name, write] : writes) {
        const int status = dravlin::test_support::run_unprivileged([&] {
            auto r = write();
            if (!r) std::fprintf(stderr, "%s: %s\n", name.c_str(), r.error().display().c_str());
            return bool(r);
        });
        EXPECT_EQ(status, 0) << name;
        EXPECT_EQ(read_file(w / name).value_or("missing"), name);
    }
    std::vector<std::string> left;  // and no temporary
    for (const auto& e : fs::directory_iterator(w)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"checked.dcm", "flushed.json", "private.dat"}));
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

TEST(FilesTest, RemoveBeneathNeverFollowsALinkBelowTheRoot) {
    TempDir tmp;
    const auto root = tmp / "watch";
    const auto outside = tmp / "elsewhere";
    fs::create_directories(root / "sub");
    fs::create_directories(outside);
    ASSERT_TRUE(write_file(root / "sub/a.dcm", "a"));
    ASSERT_TRUE(write_file(outside / "b.dcm", "b"));
    fs::create_directory_symlink(outside, root / "linked");
    fs::create_symlink(outside / "b.dcm", root / "b-link.dcm");

    // A file below the root, by a path written with redundant separators.
    EXPECT_TRUE(remove_file_beneath(root, fs::path(root.string() + "//sub/./a.dcm")));
    EXPECT_FALSE(fs::exists(root / "sub/a.dcm"));

    // Through a linked folder: refused, the file elsewhere stays.
    auto through = remove_file_beneath(root, root / "linked/b.dcm");
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().display(), "Not a directory (os error 20)");
    // A link as the last component goes, its target stays.
    EXPECT_TRUE(remove_file_beneath(root, root / "b-link.dcm"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "b-link.dcm")));
    EXPECT_TRUE(fs::exists(outside / "b.dcm"));

    // Not below the root, climbing out of it, the root itself, a folder, a missing file.
    for (const auto& path : {outside / "b.dcm", root / "../elsewhere/b.dcm", root})
        EXPECT_EQ(remove_file_beneath(root, path).error().code, EINVAL) << path;
    EXPECT_EQ(remove_file_beneath(root, root / "sub").error().display(), "Is a directory (os error 21)");
    EXPECT_EQ(remove_file_beneath(root, root / "gone.dcm").error().display(), "No such file or directory (os error 2)");
    EXPECT_TRUE(fs::exists(outside / "b.dcm"));
}

// What a kill left in a directory goes, relative to the open directory: a picked directory with
// all below it, never through a link, and nothing that was not picked or is of another kind.
TEST(FilesTest, RemoveLeftoversTakesOnlyWhatIsPickedAndFollowsNoLink) {
    TempDir t;
    const auto dir = t / "own";
    const auto outside = t / "outside";
    fs::create_directories(dir / "old-1" / "deep" / "deeper");
    fs::create_directories(outside);
    ASSERT_TRUE(write_file(outside / "keep", "keep"));
    ASSERT_TRUE(write_file(dir / "old-1" / "deep" / "deeper" / "f", "x"));
    fs::create_directory_symlink(outside, dir / "old-1" / "deep" / "link");
    ASSERT_EQ(::mkfifo((dir / "old-1" / "fifo").c_str(), 0600), 0);
    ASSERT_TRUE(write_file(dir / "old-2", "x"));
    ASSERT_TRUE(write_file(dir / "new-1", "x"));
    fs::create_directory_symlink(outside, dir / "old-link");
    ASSERT_EQ(::mkfifo((dir / "old-fifo").c_str(), 0600), 0);

    std::vector<std::pair<std::string, bool>> asked;
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    const size_t removed = remove_leftovers(fd.get(), [&](const std::string& name, bool is_dir) {
        asked.emplace_back(name, is_dir);
        return name.rfind("old-", 0) == 0;
    });
    EXPECT_EQ(removed, 2u);
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, bool>>{{"new-1", false}, {"old-1", true}, {"old-2", false}}));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"new-1", "old-fifo", "old-link"}));
    EXPECT_EQ(*read_file(outside / "keep"), "keep");
    // A directory that cannot be read: nothing.
    EXPECT_EQ(remove_leftovers(t / "missing", [](const std::string&, bool) { return true; }), 0u);
}

// In a folder other processes write in too, a sweep removes only what no running write holds: a
// file whose lock another open holds stays, and so does the temporary of a write that holds it
// while the sweep runs, which then goes through; one not held is removed under the write.
TEST(FilesTest, RemoveUnheldLeftoversPassesOverWhatARunningWriteHolds) {
    for (const bool hold : {true, false}) {
        SCOPED_TRACE(hold ? "held" : "not held");
        TempDir t;
        const auto dir = t / "shared";
        fs::create_directories(dir / "old-dir");
        ASSERT_TRUE(write_file(dir / "old-free", "x"));
        ASSERT_TRUE(write_file(dir / "old-held", "x"));
        ASSERT_TRUE(write_file(dir / "keep", "x"));
        fs::create_symlink(dir / "keep", dir / "old-link");
        UniqueFd other(::open((dir / "old-held").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);

        std::vector<std::pair<std::string, LeftoverFate>> fates;
        AtomicWrite how;
        how.hold_temp = hold;
        how.before_rename = [&](int) {
            fates = remove_unheld_leftovers(dir, [](const std::string& name) {
                return name.rfind("old-", 0) == 0 || name.rfind("new.", 0) == 0;
            });
        };
        auto r = write_file_atomic(dir / "new", "new", how);
        std::sort(fates.begin(), fates.end());
        ASSERT_EQ(fates.size(), 3u);
        EXPECT_EQ(fates[0].first.rfind("new.", 0), 0u);
        EXPECT_EQ(fates[0].second, hold ? LeftoverFate::Held : LeftoverFate::Removed);
        EXPECT_EQ(fates[1], std::make_pair(std::string("old-free"), LeftoverFate::Removed));
        EXPECT_EQ(fates[2], std::make_pair(std::string("old-held"), LeftoverFate::Held));
        EXPECT_EQ(static_cast<bool>(r), hold);
        EXPECT_EQ(read_file(dir / "new").value_or("none"), hold ? "new" : "none");
        for (const char* kept : {"old-held", "keep", "old-link", "old-dir"})
            EXPECT_TRUE(fs::exists(fs::symlink_status(dir / kept))) << kept;
    }
}

// A name test runs before anything else: an entry it refuses is never asked about or removed,
// and one it lets through is still taken only as a directory or a regular file, never a link.
TEST(FilesTest, RemoveLeftoversPassesOverWhatTheNameTestRefuses) {
    TempDir t;
    const auto dir = t / "own";
    fs::create_directories(dir / "old-dir" / "sub");
    fs::create_directories(dir / "keep-dir");
    ASSERT_TRUE(write_file(dir / "old-1", "x"));
    ASSERT_TRUE(write_file(dir / "keep-1", "x"));
    fs::create_symlink(dir / "keep-1", dir / "old-link");

    std::vector<std::string> named, asked, gone;
    const size_t removed = remove_leftovers(
        dir,
        [&](const std::string& name, bool) {
            asked.push_back(name);
            return true;
        },
        [&](const std::string& name) {
            named.push_back(name);
            return name.rfind("old-", 0) == 0;
        },
        &gone);
    EXPECT_EQ(removed, 2u);
    std::sort(named.begin(), named.end());
    std::sort(asked.begin(), asked.end());
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(gone, (std::vector<std::string>{"old-1", "old-dir"}));
    EXPECT_EQ(named, (std::vector<std::string>{"keep-1", "keep-dir", "old-1", "old-dir", "old-link"}));
    EXPECT_EQ(asked, (std::vector<std::string>{"old-1", "old-dir"}));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"keep-1", "keep-dir", "old-link"}));
}

// A name is given only when nothing has it, by the rename or, on a file system that refuses a
// no-replace rename, by a hard link; what has the name is never replaced, and a rename refused for
// another reason is not tried another way.
TEST(FilesTest, NoReplacePlacementNeverReplacesAndFallsBackOnlyWhereTheFlagIsRefused) {
    TempDir t;
    UniqueFd dir(::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
    auto refusing = [](int code) -> RenameAtFn {
        return [code](int, const char*, int, const char*, unsigned) {
            errno = code;
            return -1;
        };
    };
    const struct {
        const char* name;
        RenameAtFn rename;
        bool taken;     // something has the name already
        int expected;   // 0: placed
    } cases[] = {
        {"free name", {}, false, 0},
        {"taken name", {}, true, EEXIST},
        {"flag refused (EINVAL), free name", refusing(EINVAL), false, 0},
        {"flag refused (EINVAL), taken name", refusing(EINVAL), true, EEXIST},
        {"no renameat2 (ENOSYS), free name", refusing(ENOSYS), false, 0},
        {"flag not supported (EOPNOTSUPP), taken name", refusing(EOPNOTSUPP), true, EEXIST},
        {"rename refused otherwise (EXDEV)", refusing(EXDEV), false, EXDEV},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string from = "from" + std::to_string(++n), to = "to" + std::to_string(n);
        ASSERT_TRUE(write_file(t / from, "new"));
        if (c.taken) {
            ASSERT_TRUE(write_file(t / to, "old"));
        }
        auto r = place_no_replace_at(dir.get(), from, to, c.rename);
        if (c.expected == 0) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(read_file(t / to).value_or("?"), "new");
            EXPECT_FALSE(fs::exists(t / from));
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, c.expected);
        EXPECT_EQ(read_file(t / from).value_or("?"), "new");
        EXPECT_EQ(fs::exists(t / to), c.taken);
        if (c.taken) {
            EXPECT_EQ(read_file(t / to).value_or("?"), "old");
        }
    }

    // Where the fallback link fails, its error is the one reported.
    auto r = place_no_replace_at(dir.get(), "absent", "to-absent", refusing(EINVAL));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ENOENT);
    // Paths relative to the current directory, or absolute, with AT_FDCWD.
    ASSERT_TRUE(write_file(t / "by-path", "p"));
    ASSERT_TRUE(place_no_replace_at(AT_FDCWD, (t / "by-path").string(), (t / "placed-by-path").string()));
    EXPECT_EQ(read_file(t / "placed-by-path").value_or("?"), "p");
}
