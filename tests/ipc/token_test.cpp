// The control-interface token file: kept when valid, regenerated when not, private on disk.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "dravlin/ipc/token.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"

namespace dravlin::ipc {
namespace {

bool is_lower_hex64(const std::string& t) {
    if (t.size() != 64) return false;
    for (char c : t)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(IpcToken, CreatedWithParentsAndPrivate) {
    util::TempDir dir;
    auto path = dir / "a/b/ipc.token";
    util::log::ScopedCapture cap;
    auto t = load_or_create_ipc_token(path);
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_TRUE(is_lower_hex64(*t));
    EXPECT_EQ(*util::read_file(path), *t);  // no line break
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_TRUE(cap->contains("IPC auth token written"));
    EXPECT_FALSE(cap->contains("Token file contained invalid data — regenerating"));

    // The same token at the next start; a second token differs.
    auto again = load_or_create_ipc_token(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *t);
    auto other = load_or_create_ipc_token(dir / "other.token");
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *t);
}

TEST(IpcToken, ValidFileIsReturnedTrimmedAndUnchanged) {
    util::TempDir dir;
    auto path = dir / "ipc.token";
    std::string token = "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
    ASSERT_TRUE(util::write_file(path, "  " + token + "\n"));
    auto t = load_or_create_ipc_token(path);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, token);
    EXPECT_EQ(*util::read_file(path), "  " + token + "\n");  // not rewritten
}

TEST(IpcToken, InvalidContentIsReplaced) {
    for (std::string content : std::vector<std::string>{"", "short", std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g'),
                                std::string("\xff\xfe") + std::string(62, 'a')}) {
        util::TempDir dir;
        auto path = dir / "ipc.token";
        ASSERT_TRUE(util::write_file(path, content, 0644));
        util::log::ScopedCapture cap;
        auto t = load_or_create_ipc_token(path);
        ASSERT_TRUE(t);
        EXPECT_TRUE(is_lower_hex64(*t)) << content;
        EXPECT_EQ(*util::read_file(path), *t);
        EXPECT_EQ(mode_of(path), 0600u);
        // Text that is not UTF-8 cannot be read and is replaced without the warning.
        bool utf8 = content.empty() || static_cast<unsigned char>(content[0]) < 0x80;
        EXPECT_EQ(cap->contains("Token file contained invalid data — regenerating"), utf8) << content;
    }
}

TEST(IpcToken, UnwritableLocationIsAnError) {
    util::TempDir dir;
    auto path = dir / "ipc.token";
    std::filesystem::create_directories(path / "sub");  // a directory where the file should be
    auto t = load_or_create_ipc_token(path);
    EXPECT_FALSE(t);
    auto blocked = dir / "file";
    ASSERT_TRUE(util::write_file(blocked, "x"));
    EXPECT_FALSE(load_or_create_ipc_token(blocked / "ipc.token"));  // a file where a directory should be
}

}  // namespace
}  // namespace dravlin::ipc
