// The control-interface token file: kept when valid, regenerated when not, written whole and never
// through a link, readable by the service's account and the token group only.

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dravlin/ipc/token.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::ipc {
namespace {

constexpr const char* kNoSuchGroup = "dravlin-test-no-such-group";

bool is_lower_hex64(const std::string& t) {
    if (t.size() != 64) return false;
    for (char c : t)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

struct stat stat_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}
mode_t mode_of(const std::filesystem::path& p) { return stat_of(p).st_mode & 07777; }

TokenFileOptions private_file(std::filesystem::path p) { return {std::move(p), kNoSuchGroup}; }

TEST(IpcToken, CreatedWithParentsAndPrivateWithoutTheGroup) {
    util::TempDir dir;
    auto path = dir / "a/b/ipc.token";
    util::log::ScopedCapture cap;
    auto t = load_or_create_ipc_token(private_file(path));
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_TRUE(is_lower_hex64(*t));
    EXPECT_EQ(*util::read_file(path), *t);  // no line break
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
    ASSERT_EQ(cap->count("IPC auth token written"), 1u);
    EXPECT_EQ(cap->entries()[0].field("path"), path.string());
    EXPECT_FALSE(cap->contains("Token file contained invalid data — regenerating"));
    for (const auto& e : cap->entries()) EXPECT_EQ(e.message.find(*t), std::string::npos);  // never logged

    // The same token at the next start; a second token differs.
    auto again = load_or_create_ipc_token(private_file(path));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *t);
    auto other = load_or_create_ipc_token(private_file(dir / "other.token"));
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *t);
}

TEST(IpcToken, ValidFileIsReturnedTrimmedUnchangedAndMadePrivate) {
    util::TempDir dir;
    auto path = dir / "ipc.token";
    std::string token = "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
    ASSERT_TRUE(util::write_file(path, "  " + token + "\n", 0644));
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);  // an older install left it readable by everyone
    util::log::ScopedCapture cap;
    auto t = load_or_create_ipc_token(private_file(path));
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, token);                                     // upper case kept
    EXPECT_EQ(*util::read_file(path), "  " + token + "\n");  // not rewritten
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_TRUE(cap->entries().empty());
}

TEST(IpcToken, InvalidContentIsReplaced) {
    for (std::string content : std::vector<std::string>{"", "short", std::string(63, 'a'), std::string(65, 'a'),
                                                        std::string(64, 'g'), std::string(62, 'a') + "\xc3\xa9",
                                                        std::string("\xff\xfe") + std::string(62, 'a')}) {
        util::TempDir dir;
        auto path = dir / "ipc.token";
        ASSERT_TRUE(util::write_file(path, content, 0644));
        util::log::ScopedCapture cap;
        auto t = load_or_create_ipc_token(private_file(path));
        ASSERT_TRUE(t);
        EXPECT_TRUE(is_lower_hex64(*t)) << content;
        EXPECT_EQ(*util::read_file(path), *t);
        EXPECT_EQ(mode_of(path), 0600u);
        // Text that is not UTF-8 cannot be read and is replaced without the warning.
        bool utf8 = content.empty() || static_cast<unsigned char>(content[0]) < 0x80;
        EXPECT_EQ(cap->contains("Token file contained invalid data — regenerating"), utf8) << content;
    }
}

TEST(IpcToken, LinkAtTheTokenPathIsReplacedNotFollowed) {
    util::TempDir dir;
    auto elsewhere = dir / "elsewhere";
    const std::string planted(64, 'a');  // a valid token someone else chose
    ASSERT_TRUE(util::write_file(elsewhere, planted, 0644));
    auto path = dir / "ipc.token";
    std::filesystem::create_symlink(elsewhere, path);
    // A link at the temporary name does not redirect the write either.
    auto decoy = dir / "decoy";
    ASSERT_TRUE(util::write_file(decoy, "keep", 0644));
    std::filesystem::create_symlink(decoy, path.string() + ".tmp");

    auto t = load_or_create_ipc_token(private_file(path));
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_NE(*t, planted);
    EXPECT_TRUE(S_ISREG(stat_of(path).st_mode));
    EXPECT_EQ(*util::read_file(path), *t);
    EXPECT_EQ(*util::read_file(elsewhere), planted);
    EXPECT_EQ(*util::read_file(decoy), "keep");
}

TEST(IpcToken, TokenGroupMayReadTheFileAndEnterItsDirectory) {
    // Any group the test machine has stands in for the service's group.
    group* g = ::getgrnam("daemon");
    if (!g) GTEST_SKIP() << "no group 'daemon' on this machine";
    const gid_t gid = g->gr_gid;
    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's group to any group needs root";

    util::TempDir dir;
    auto sub = dir / "lib";
    ASSERT_TRUE(util::create_dir_all(sub, 0700));
    auto path = sub / "ipc.token";
    auto t = load_or_create_ipc_token({path, "daemon"});
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_EQ(mode_of(path), 0640u);
    EXPECT_EQ(stat_of(path).st_gid, gid);
    // Members may pass through the directory, not list it.
    EXPECT_EQ(mode_of(sub), 0710u);
    EXPECT_EQ(stat_of(sub).st_gid, gid);

    // A private file from a start without the group is opened up to the group at the next start.
    auto older = dir / "older";
    ASSERT_TRUE(util::create_dir_all(older, 0700));
    auto older_path = older / "ipc.token";
    auto first = load_or_create_ipc_token(private_file(older_path));
    ASSERT_TRUE(first);
    EXPECT_EQ(mode_of(older_path), 0600u);
    auto second = load_or_create_ipc_token({older_path, "daemon"});
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(mode_of(older_path), 0640u);
    EXPECT_EQ(stat_of(older_path).st_gid, gid);

    // A directory that already grants its own group something keeps its group.
    auto shared = dir / "shared";
    ASSERT_TRUE(util::create_dir_all(shared, 0750));
    ASSERT_EQ(::chmod(shared.c_str(), 0750), 0);
    util::log::ScopedCapture cap;
    ASSERT_TRUE(load_or_create_ipc_token({shared / "ipc.token", "daemon"}));
    EXPECT_EQ(stat_of(shared).st_gid, stat_of(dir.path()).st_gid);
    EXPECT_EQ(mode_of(shared), 0750u);
    EXPECT_TRUE(cap->contains(
        "IPC token directory belongs to another group; the desktop application may not reach the token"));
}

TEST(IpcToken, AnAccountOutsideTheGroupKeepsTheTokenPrivate) {
    // A service run by an ordinary account (scripts/run) on a machine that has the group.
    if (::geteuid() != 0 || !::getgrnam("daemon")) GTEST_SKIP() << "needs root and a group 'daemon' to switch accounts";
    util::TempDir dir;
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    auto path = dir / "ipc.token";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        gid_t none[] = {65534};
        if (::setgroups(1, none) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::_exit(load_or_create_ipc_token({path, "daemon"}) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the token could not be written";
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(stat_of(path).st_gid, 65534u);
}

TEST(IpcToken, UnwritableLocationIsAnError) {
    util::TempDir dir;
    auto path = dir / "ipc.token";
    std::filesystem::create_directories(path / "sub");  // a directory where the file should be
    EXPECT_FALSE(load_or_create_ipc_token(private_file(path)));
    auto blocked = dir / "file";
    ASSERT_TRUE(util::write_file(blocked, "x"));
    EXPECT_FALSE(load_or_create_ipc_token(private_file(blocked / "ipc.token")));  // a file where a directory should be
}

TEST(IpcToken, ComparisonIsExact) {
    const std::string token = "abcDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
    EXPECT_TRUE(token_matches(token, token));
    EXPECT_FALSE(token_matches(util::to_lower_ascii(token), token));
    EXPECT_FALSE(token_matches(token + "0", token));
    EXPECT_FALSE(token_matches(token.substr(1), token));
    EXPECT_FALSE(token_matches("", token));
    EXPECT_EQ(hex_encode(std::string("\x00\x7f\xff", 3)), "007fff");
}

}  // namespace
}  // namespace dravlin::ipc
