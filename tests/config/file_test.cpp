#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "dravlin/config/file.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"
#include "pinned_file.hpp"
#include "returns_within.hpp"
#include "test_support.hpp"
#include "unprivileged.hpp"

namespace dravlin::config {
namespace {

using namespace dravlin::config::testing;
namespace log = util::log;

void write(const fs::path& p, std::string_view content) { ASSERT_TRUE(util::write_file(p, content)); }

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

std::string load_error(const fs::path& p) {
    auto r = ServiceConfig::load(p);
    return r ? std::string("ok") : r.error().display();
}
std::string load_nm_error(const fs::path& p) {
    auto r = ServiceConfig::load_without_migration(p);
    return r ? std::string("ok") : r.error().display();
}

// The minimal document with "version" replaced by the given member text ("" drops it).
std::string with_version(std::string_view member) {
    std::string s = doc();
    size_t at = s.find("\"version\": 1,");
    s.replace(at, 13, member.empty() ? std::string() : std::string(member) + ",");
    return s;
}

TEST(ConfigDefaultPath, EtcFileWinsWhenItsStatusCanBeRead) {
    util::TempDir tmp;
    fs::path etc = tmp / "etc-config.json";
    const fs::path home_default = fs::path("/home/u/.config/quillmere-dravlin/config.json");
    EXPECT_EQ(config_default_path(etc, "/home/u"), home_default);
    write(etc, "{}");
    EXPECT_EQ(config_default_path(etc, "/home/u"), etc);
    fs::remove(etc);
    fs::create_directory(etc);
    EXPECT_EQ(config_default_path(etc, "/home/u"), etc);
    fs::remove(etc);
    write(tmp / "target", "{}");
    fs::create_symlink(tmp / "target", etc);
    EXPECT_EQ(config_default_path(etc, "/home/u"), etc);
    fs::remove(tmp / "target");  // now dangling
    EXPECT_EQ(config_default_path(etc, "/home/u"), home_default);
}

// A link at the system path that leads nowhere is passed over for the home path, and once logging
// runs that is said, naming the link; nothing is said when the system path is used or absent.
TEST(ConfigDefaultPath, ADanglingSystemLinkPassedOverIsWarnedOf) {
    util::TempDir tmp;
    const fs::path etc = tmp / "etc-config.json";
    const fs::path home_default = tmp / "home" / ".config" / "quillmere-dravlin" / "config.json";
    log::ScopedCapture cap;
    warn_if_system_config_link_dangles(config_default_path(etc, (tmp / "home").string()), etc);
    write(tmp / "target", "{}");
    fs::create_symlink(tmp / "target", etc);
    warn_if_system_config_link_dangles(config_default_path(etc, (tmp / "home").string()), etc);
    EXPECT_TRUE(cap->entries().empty());

    fs::remove(tmp / "target");
    const fs::path chosen = config_default_path(etc, (tmp / "home").string());
    ASSERT_EQ(chosen, home_default);
    warn_if_system_config_link_dangles(chosen, etc);
    const auto entries = cap->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, log::Level::Warn);
    EXPECT_EQ(entries[0].target, "dravlin_core::config");
    EXPECT_EQ(entries[0].message, "Config link at the system path leads nowhere; using the config in the home folder");
    EXPECT_EQ(entries[0].field("path"), etc.string());
    EXPECT_EQ(entries[0].field("target"), (tmp / "target").string());
    EXPECT_EQ(entries[0].field("config"), home_default.string());
}

TEST(ConfigDefaultPath, HomeFallbacks) {
    const fs::path missing = "/nonexistent-dravlin/config.json";
    EXPECT_EQ(config_default_path(missing, std::nullopt), fs::path("/root/.config/quillmere-dravlin/config.json"));
    EXPECT_EQ(config_default_path(missing, std::string("/home/\xff")),
              fs::path("/root/.config/quillmere-dravlin/config.json"));
    EXPECT_EQ(config_default_path(missing, std::string("/srv/h")), fs::path("/srv/h/.config/quillmere-dravlin/config.json"));
}

TEST(ConfigDefaultPath, ReadsHomeFromTheEnvironment) {
    struct stat st;
    if (::stat(kEtcConfigPath, &st) == 0) GTEST_SKIP() << "a system configuration exists on this machine";
    const char* old = std::getenv("HOME");
    std::string saved = old ? old : "";
    ::setenv("HOME", "/tmp/dravlin-home", 1);
    EXPECT_EQ(config_default_path(), fs::path("/tmp/dravlin-home/.config/quillmere-dravlin/config.json"));
    ::unsetenv("HOME");
    EXPECT_EQ(config_default_path(), fs::path("/root/.config/quillmere-dravlin/config.json"));
    if (old) ::setenv("HOME", saved.c_str(), 1);
}

TEST(ConfigFileNames, BackupAndTemporary) {
    EXPECT_EQ(config_backup_path("/a/config.json"), fs::path("/a/config.json.bak"));
    EXPECT_EQ(config_backup_path("/a/config"), fs::path("/a/config.json.bak"));
    EXPECT_EQ(config_backup_path("/a/.hidden"), fs::path("/a/.hidden.json.bak"));
    EXPECT_EQ(config_backup_path("/a/my.conf.txt"), fs::path("/a/my.conf.json.bak"));
    // A save through a link backs the linked file up under its whole name; the path itself keeps
    // the rule above.
    EXPECT_EQ(save_backup_path("/a/config.json", "/m/dravlin.json"), fs::path("/m/dravlin.json.bak"));
    EXPECT_EQ(save_backup_path("/a/config.json", "/m/site.conf"), fs::path("/m/site.conf.bak"));
    EXPECT_EQ(save_backup_path("/a/config.json", "/m/config"), fs::path("/m/config.bak"));
    EXPECT_EQ(save_backup_path("/a/site.conf", "/a/site.conf"), fs::path("/a/site.json.bak"));
    const std::string tmpname = ".config_tmp_" + std::to_string(::getpid()) + ".json";
    EXPECT_EQ(config_temp_path("/a/config.json"), fs::path("/a") / tmpname);
    EXPECT_EQ(config_temp_path("config.json"), fs::path(".") / tmpname);
}

TEST(ConfigLoad, VersionOneLoadsWithoutAnyWrite) {
    util::TempDir tmp;
    fs::path p = tmp / "config.json";
    write(p, doc());
    log::ScopedCapture cap;
    auto c = ServiceConfig::load(p);
    ASSERT_TRUE(c) << c.error().display();
    EXPECT_EQ(read(p), doc());
    EXPECT_FALSE(fs::exists(tmp / "config.json.bak"));
    EXPECT_FALSE(cap->contains("Config migrated successfully"));
}

TEST(ConfigLoad, OldVersionsAreMigratedAndRewritten) {
    for (const char* member : {"", R"("version": 0)", R"("version": null)", R"("version": -1)", R"("version": 0.5)",
                               R"("version": "1")", R"("version": 4294967296)", R"("Version": 1)"}) {
        util::TempDir tmp;
        fs::path p = tmp / "config.json";
        const std::string original = with_version(member);
        write(p, original);
        log::ScopedCapture cap;
        auto c = ServiceConfig::load(p);
        ASSERT_TRUE(c) << member << ": " << c.error().display();
        EXPECT_EQ(c->version, 1u);
        auto entries = cap->entries();
        ASSERT_EQ(entries.size(), 1u) << member;
        EXPECT_EQ(entries[0].level, log::Level::Info);
        EXPECT_EQ(entries[0].target, "dravlin_core::config");
        EXPECT_EQ(entries[0].message, "Config migrated successfully");
        EXPECT_EQ(entries[0].field("from_version"), "0");
        EXPECT_EQ(entries[0].field("to_version"), "1");
        const std::string rewritten = read(p);
        EXPECT_EQ(rewritten, *c->to_json_text()) << member;
        EXPECT_EQ(rewritten.find("Version"), std::string::npos);
        EXPECT_EQ(read(tmp / "config.json.bak"), original) << member;
        // The rewritten file is current: the next load writes nothing.
        EXPECT_EQ(load_nm_error(p), "ok");
    }
}

TEST(ConfigLoad, TopLevelArrayIsMigratedAndSavedAsObject) {
    util::TempDir tmp;
    fs::path p = tmp / "config.json";
    write(p, R"([1, ["https://a", "/u"], ["k", "r", "c"]])");
    log::ScopedCapture cap;
    auto c = ServiceConfig::load(p);
    ASSERT_TRUE(c) << c.error().display();
    EXPECT_TRUE(cap->contains("Config migrated successfully"));
    EXPECT_EQ(read(p).rfind("{\n  \"version\": 1,", 0), 0u);
}

TEST(ConfigLoad, Failures) {
    util::TempDir tmp;
    fs::path p = tmp / "config.json";
    struct Case {
        std::string content;
        const char* load;
        const char* load_without_migration;
    } cases[] = {
        {with_version(R"("version": 2)"),
         "Migration error: Config version 2 is newer than supported version 1. Please upgrade the service.",
         "Invalid config: Unsupported config version: 2. Expected 1."},
        {with_version(R"("version": 4294967297)"), "Invalid config JSON: invalid value: integer `4294967297`, expected u32",
         "Invalid config JSON: invalid value: integer `4294967297`, expected u32 at line 2 column 23"},
        {with_version(R"("version": 0)"), "ok", "Invalid config: Unsupported config version: 0. Expected 1."},
        {with_version(""), "ok", "Invalid config JSON: missing field `version` at line 5 column 0"},
        {"", "Invalid config JSON: EOF while parsing a value at line 1 column 0",
         "Invalid config JSON: EOF while parsing a value at line 1 column 0"},
        {"{\"version\": 1, \"cloud\": {\"api_base_url\": \"Jos\xe9\"}}",
         "Failed to read config file: stream did not contain valid UTF-8",
         "Failed to read config file: stream did not contain valid UTF-8"},
        {R"({"version": 1, "cloud": {"api_base_url": "", "upload_endpoint": "/u"}, "auth": ["k", "r", "c"]})",
         "Invalid config: cloud.api_base_url is required", "Invalid config: cloud.api_base_url is required"},
        {R"({"version": 1, "cloud": {"api_base_url": " ", "upload_endpoint": "/u"}, "auth": ["k", "r", "c"]})", "ok", "ok"},
        {"{\"version\": 1, \"cloud\": {\"upload_endpoint\": \"/u\"}}",
         "Invalid config JSON: missing field `api_base_url`",
         "Invalid config JSON: missing field `api_base_url` at line 1 column 48"},
        {doc("\"deep\": " + std::string(200, '[') + std::string(200, ']')),
         "Invalid config JSON: recursion limit exceeded at line 5 column 137", "ok"},
    };
    for (const auto& c : cases) {
        write(p, c.content);
        EXPECT_EQ(load_nm_error(p), c.load_without_migration) << c.content;
        EXPECT_EQ(read(p), c.content) << "load_without_migration wrote";
        const std::string before = read(p);
        EXPECT_EQ(load_error(p), c.load) << c.content;
        if (std::string(c.load) != "ok") {
            EXPECT_EQ(read(p), before) << "a failed load wrote";
        }
        fs::remove(tmp / "config.json.bak");
    }
    fs::remove(p);
    EXPECT_EQ(load_error(p), "Failed to read config file: No such file or directory (os error 2)");
    fs::create_directory(p);
    EXPECT_EQ(load_error(p), "Failed to read config file: Is a directory (os error 21)");
}

TEST(ConfigLoad, RepeatedSectionLastWinsWithMigrationButNotWithout) {
    util::TempDir tmp;
    fs::path p = tmp / "config.json";
    write(p, doc(R"("cloud": {"api_base_url": "https://second", "upload_endpoint": "/u"})"));
    EXPECT_EQ(load_nm_error(p), "Invalid config JSON: duplicate field `cloud` at line 5 column 9");
    auto c = ServiceConfig::load(p);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->cloud.api_base_url, "https://second");
}

TEST(ConfigLoad, MigrationWhoseSaveFailsFailsTheLoad) {
    util::TempDir tmp;
    fs::path p = tmp / "config.json";
    write(p, with_version(""));
    fs::create_directory(config_temp_path(p));
    write(config_temp_path(p) / "x", "occupied");
    log::ScopedCapture cap;
    EXPECT_EQ(load_error(p), "Failed to read config file: Is a directory (os error 21)");
    EXPECT_TRUE(cap->contains("Config migrated successfully"));
    EXPECT_EQ(read(p), with_version(""));
}

// Run by an account of its own from a folder it may write but not list (mode 0300, a share that
// squashes root): an old file is still migrated and saved, with its backup, as at any start.
TEST(ConfigLoad, AFolderThatMayBeWrittenButNotListedTakesTheMigratedFile) {
    if (!test_support::can_run_unprivileged()) GTEST_SKIP() << "needs root to switch accounts";
    util::TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
    const fs::path dir = tmp / "conf";
    const fs::path p = dir / "config.json";
    ASSERT_TRUE(util::create_dir_all(dir));
    write(p, with_version(R"("version": 0)"));
    for (const fs::path& owned : {dir, p})
        ASSERT_EQ(::chown(owned.c_str(), test_support::kUnprivilegedUid, test_support::kUnprivilegedGid), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0300), 0);
    const int status = test_support::run_unprivileged([&] {
        auto c = ServiceConfig::load(p);
        if (!c) std::fprintf(stderr, "%s\n", c.error().display().c_str());
        return c && c->version == 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(load_nm_error(p), "ok");
    EXPECT_EQ(read(config_backup_path(p)), with_version(R"("version": 0)"));
}

TEST(ConfigValidate, VersionIsCheckedFirst) {
    ServiceConfig c = *ServiceConfig::deserialize_text(doc());
    c.version = 2;
    c.cloud.api_base_url.clear();
    auto r = c.validate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ConfigError::Kind::Validation);
    EXPECT_EQ(r.error().display(), "Invalid config: Unsupported config version: 2. Expected 1.");
    c.version = 1;
    EXPECT_EQ(c.validate().error().display(), "Invalid config: cloud.api_base_url is required");
    c.cloud.api_base_url = " ";
    EXPECT_TRUE(c.validate());
}

class ConfigSave : public ::testing::Test {
protected:
    util::TempDir tmp;
    fs::path path = tmp / "sub" / "dir" / "config.json";
    ServiceConfig config = *ServiceConfig::deserialize_text(doc());
};

TEST_F(ConfigSave, CreatesDirectoriesAndWritesWithoutBackupFirstTime) {
    log::ScopedCapture cap;
    ASSERT_TRUE(config.save(path));
    EXPECT_EQ(read(path), *config.to_json_text());
    EXPECT_FALSE(fs::exists(config_backup_path(path)));
    EXPECT_FALSE(fs::exists(config_temp_path(path)));
    EXPECT_TRUE(cap->entries().empty());
    const mode_t umask_now = ::umask(0);
    ::umask(umask_now);
    EXPECT_EQ(mode_of(path), 0666 & ~umask_now);
}

TEST_F(ConfigSave, BackupKeepsPreviousContentAndMode) {
    ASSERT_TRUE(util::create_dir_all(path.parent_path()));
    write(path, "old content");
    ::chmod(path.c_str(), 0600);
    write(config_backup_path(path), "older backup");
    ASSERT_TRUE(config.save(path));
    EXPECT_EQ(read(config_backup_path(path)), "old content");
    EXPECT_EQ(mode_of(config_backup_path(path)), 0600u);
    EXPECT_EQ(read(path), *config.to_json_text());
}

TEST_F(ConfigSave, FailedBackupOnlyWarns) {
    ASSERT_TRUE(util::create_dir_all(config_backup_path(path)));
    write(config_backup_path(path) / "x", "occupied");
    write(path, "old");
    log::ScopedCapture cap;
    ASSERT_TRUE(config.save(path));
    EXPECT_EQ(read(path), *config.to_json_text());
    auto entries = cap->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, log::Level::Warn);
    EXPECT_EQ(entries[0].target, "dravlin_core::config");
    EXPECT_EQ(entries[0].message, "Failed to create config backup");
    EXPECT_EQ(entries[0].field("error"), "Is a directory (os error 21)");
    EXPECT_EQ(entries[0].field("path"), config_backup_path(path).string());
}

// The backup replaces whatever stands at its name, never writing through it.
TEST_F(ConfigSave, PlantedLinksAreNotFollowed) {
    ASSERT_TRUE(util::create_dir_all(path.parent_path()));
    fs::path victim = tmp / "victim";
    write(victim, "precious");
    write(path, "old");
    fs::create_symlink(victim, config_temp_path(path));
    fs::create_symlink(victim, config_backup_path(path));
    log::ScopedCapture cap;
    ASSERT_TRUE(config.save(path));
    EXPECT_EQ(read(victim), "precious");
    EXPECT_EQ(read(path), *config.to_json_text());
    EXPECT_FALSE(fs::is_symlink(config_backup_path(path)));
    EXPECT_EQ(read(config_backup_path(path)), "old");
    EXPECT_TRUE(cap->entries().empty());
    EXPECT_FALSE(fs::exists(config_temp_path(path)));
}

// Nothing at the file's names is waited on: a FIFO at the configuration's name (or behind a link
// there, which is named) is refused by every read, and one at the backup's name is replaced by the
// backup, never opened. A link to a regular file is followed, as an operator may link the file
// elsewhere, and its backup is made beside the file it leads to.
TEST_F(ConfigSave, AFifoAtTheFileOrItsBackupHoldsNothingUp) {
    ASSERT_TRUE(util::create_dir_all(path.parent_path()));
    const fs::path fifo = tmp / "fifo";
    const std::string next = *config.to_json_text();
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "a link to a FIFO" : "a FIFO");
        fs::remove(path);
        fs::remove(fifo);
        if (linked) {
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            fs::create_symlink(fifo, path);
        } else {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
        const fs::path named = linked ? fifo : path;
        const std::string refused = "Failed to read config file: " + named.string() + " is a FIFO, not a regular file";
        const std::vector<fs::path> fifos = {path, fifo};
        std::string load, load_nm;
        EXPECT_TRUE(test_support::returns_within_any_end([&] { load = load_error(path); }, fifos));
        EXPECT_EQ(load, refused);
        EXPECT_TRUE(test_support::returns_within_any_end([&] { load_nm = load_nm_error(path); }, fifos));
        EXPECT_EQ(load_nm, refused);
        // The save replaces it, with no backup of it.
        log::ScopedCapture cap;
        EXPECT_TRUE(test_support::returns_within_any_end([&] { EXPECT_TRUE(ServiceConfig::save_text(path, next)); },
                                                         fifos));
        EXPECT_EQ(read(path), next);
        EXPECT_EQ(fs::is_symlink(path), linked);
        ASSERT_EQ(cap->messages(), std::vector<std::string>{"Failed to create config backup"});
        EXPECT_EQ(cap->entries().at(0).field("error"), named.string() + " is a FIFO, not a regular file");
    }

    // A FIFO at the backup's name, beside the file the link leads to.
    fs::remove(path);
    const fs::path real = tmp / "real.json";
    fs::create_symlink(real, path);
    write(real, doc());
    EXPECT_EQ(load_nm_error(path), "ok");
    ASSERT_EQ(::mkfifo(config_backup_path(real).c_str(), 0600), 0);
    log::ScopedCapture cap;
    EXPECT_TRUE(test_support::returns_within_any_end([&] { EXPECT_TRUE(ServiceConfig::save_text(path, next)); },
                                                     {config_backup_path(real)}));
    EXPECT_EQ(read(real), next);
    EXPECT_TRUE(fs::is_symlink(path));
    ASSERT_TRUE(fs::is_regular_file(config_backup_path(real)));
    EXPECT_EQ(read(config_backup_path(real)), doc());
    EXPECT_FALSE(fs::exists(config_backup_path(path)));
    EXPECT_TRUE(cap->entries().empty());
}

// A configuration is kilobytes: a file larger than the bound is refused by a load, and a save
// replaces it without reading it into memory or into the backup.
TEST_F(ConfigSave, AFileLargerThanTheBoundIsNeitherLoadedNorBackedUp) {
    ASSERT_TRUE(util::create_dir_all(path.parent_path()));
    write(path, "");
    fs::resize_file(path, kMaxConfigFileBytes + 1);  // sparse: no disk taken
    const std::string too_large = path.string() + " is larger than 16777216 bytes";
    EXPECT_EQ(load_error(path), "Failed to read config file: " + too_large);
    EXPECT_EQ(load_nm_error(path), "Failed to read config file: " + too_large);
    log::ScopedCapture cap;
    ASSERT_TRUE(config.save(path));
    EXPECT_EQ(read(path), *config.to_json_text());
    EXPECT_FALSE(fs::exists(config_backup_path(path)));
    ASSERT_EQ(cap->messages(), std::vector<std::string>{"Failed to create config backup"});
    EXPECT_EQ(cap->entries().at(0).field("error"), too_large);
}

// A backup that cannot be written whole (a full disk; here a limit on the size of files written)
// leaves the older backup as it was, and no piece of the file anywhere.
TEST_F(ConfigSave, ABackupThatCannotBeWrittenWholeLeavesTheOlderOne) {
    ASSERT_TRUE(util::create_dir_all(path.parent_path()));
    constexpr rlim_t kLimit = 64 * 1024;
    const std::string next = *config.to_json_text();
    ASSERT_LT(next.size(), kLimit);
    write(path, doc("\"pad\": \"" + std::string(2 * kLimit, 'x') + "\""));
    write(config_backup_path(path), "older backup");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG
        const struct rlimit limit = {kLimit, kLimit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
        log::ScopedCapture cap;
        const bool saved = static_cast<bool>(ServiceConfig::save_text(path, next));
        ::_exit(saved && cap->messages() == std::vector<std::string>{"Failed to create config backup"} ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the save failed or did not warn of its backup";
    EXPECT_EQ(read(path), next);
    EXPECT_EQ(read(config_backup_path(path)), "older backup");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path.parent_path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"config.json", "config.json.bak"}));
}

TEST_F(ConfigSave, LeftoverTemporaryFileIsReplaced) {
    ASSERT_TRUE(util::create_dir_all(path.parent_path()));
    write(config_temp_path(path), std::string(10000, 'x'));
    ASSERT_TRUE(config.save(path));
    EXPECT_EQ(read(path), *config.to_json_text());
}

TEST_F(ConfigSave, Failures) {
    // A file where the directory should be.
    write(tmp / "sub", "file");
    auto r = config.save(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ConfigError::Kind::Io);
    EXPECT_EQ(r.error().display(), "Failed to read config file: Not a directory (os error 20)");
    fs::remove(tmp / "sub");

    // A directory where the temporary file should be: nothing replaces the configuration.
    ASSERT_TRUE(util::create_dir_all(config_temp_path(path)));
    write(config_temp_path(path) / "x", "occupied");
    write(path, "old");
    r = config.save(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Failed to read config file: Is a directory (os error 21)");
    EXPECT_EQ(read(path), "old");
    fs::remove_all(config_temp_path(path));

    // A directory at the configuration path: the rename fails and the temporary file goes.
    fs::remove(path);
    fs::remove(config_backup_path(path));
    ASSERT_TRUE(util::create_dir_all(path));
    write(path / "x", "occupied");
    r = config.save(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Failed to read config file: Is a directory (os error 21)");
    EXPECT_FALSE(fs::exists(config_temp_path(path)));
}

// A rename that is refused while the file itself can be written (a file mounted onto itself):
// the last resort copies the new content in place, and the save still fails.
TEST_F(ConfigSave, RefusedRenameCopiesTheNewContentAndFails) {
    ASSERT_TRUE(util::create_dir_all(path.parent_path()));
    write(path, "old");
    util::Result<void, ConfigError> r;
    if (auto why = test_support::with_file_pinned(path, [&] { r = config.save(path); }))
        GTEST_SKIP() << "cannot make the rename of the configuration fail here: " << *why;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Failed to read config file: Device or resource busy (os error 16)");
    EXPECT_EQ(read(path), *config.to_json_text());
    EXPECT_EQ(read(config_backup_path(path)), "old");
    EXPECT_FALSE(fs::exists(config_temp_path(path)));
}

// The save reads the file as it begins and looks again once its new text is written and flushed,
// just before the rename: an edit written in between is what the rename replaces, and the backup
// holds it in place of what the save read first.
TEST_F(ConfigSave, AnEditWrittenBeforeTheRenameGoesIntoTheBackup) {
    const std::string next = *config.to_json_text();
    auto rename_over = [this](std::string_view text) {
        write(path.string() + ".swp", text);
        ASSERT_EQ(std::rename((path.string() + ".swp").c_str(), path.c_str()), 0);
    };
    struct Case {
        const char* name;
        std::optional<std::string> found;  // the file as the save begins; none: no file
        std::function<void()> during;
        std::optional<std::string> found_last;  // the file at the last look; none: no file then
        std::optional<std::string> backup;      // none: no backup
    };
    const std::vector<Case> cases = {
        {"unchanged", "old", [] {}, "old", "old"},
        {"rewritten in place", "old", [this] { write(path, "edit"); }, "edit", "edit"},
        {"rewritten in place, same size", "old", [this] { write(path, "new"); }, "new", "new"},
        {"another file renamed over it", "old", [&] { rename_over("edit"); }, "edit", "edit"},
        {"written where there was no file", std::nullopt, [this] { write(path, "edit"); }, "edit", "edit"},
        {"written again as it was", "old", [this] { write(path, "old"); }, "old", "old"},
        {"removed", "old", [this] { fs::remove(path); }, std::nullopt, "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp / "sub");
        ASSERT_TRUE(util::create_dir_all(path.parent_path()));
        if (c.found) write(path, *c.found);
        SaveSight sight;
        int looks = 0;
        sight.before_last_look = [&] {
            ++looks;
            EXPECT_TRUE(fs::exists(config_temp_path(path)));  // written, not yet renamed
            c.during();
        };
        log::ScopedCapture cap;
        ASSERT_TRUE(ServiceConfig::save_text(path, next, &sight));
        EXPECT_EQ(looks, 1);
        EXPECT_EQ(read(path), next);
        EXPECT_TRUE(cap->entries().empty());
        if (c.backup) {
            EXPECT_EQ(read(config_backup_path(path)), *c.backup);
        } else {
            EXPECT_FALSE(fs::exists(config_backup_path(path)));
        }
        ASSERT_EQ(sight.found.has_value(), c.found.has_value());
        if (c.found) {
            EXPECT_EQ(sight.found->text, *c.found);
            EXPECT_TRUE(sight.found->stamp.has_value());
        }
        ASSERT_EQ(sight.found_last.has_value(), c.found_last.has_value());
        if (c.found_last) {
            EXPECT_EQ(sight.found_last_text(), *c.found_last);
            EXPECT_TRUE(sight.found_last->stamp.has_value());
        }
        const std::string* during = sight.written_during_save();
        EXPECT_EQ(during ? std::optional<std::string>(*during) : std::nullopt,
                  c.found_last != c.found ? c.found_last : std::nullopt);
    }
}

// The backup of an edit found at the last look cannot be written: said, and the save goes on.
TEST_F(ConfigSave, AnEditBeforeTheRenameWhoseBackupFailsOnlyWarns) {
    ASSERT_TRUE(util::create_dir_all(path.parent_path()));
    write(path, "old");
    SaveSight sight;
    sight.before_last_look = [this] {
        write(path, "edit");
        fs::remove(config_backup_path(path));
        ASSERT_TRUE(util::create_dir_all(config_backup_path(path) / "x"));
    };
    log::ScopedCapture cap;
    ASSERT_TRUE(ServiceConfig::save_text(path, *config.to_json_text(), &sight));
    EXPECT_EQ(read(path), *config.to_json_text());
    ASSERT_TRUE(sight.written_during_save());
    EXPECT_EQ(*sight.written_during_save(), "edit");
    EXPECT_EQ(cap->messages(), std::vector<std::string>{"Failed to create config backup"});
}

TEST_F(ConfigSave, InvalidUtf8PathWritesNothing) {
    config.outputs.local_folder = fs::path("/out/Jos\xe9");
    auto r = config.save(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ConfigError::Kind::Parse);
    EXPECT_EQ(r.error().display(), "Invalid config JSON: path contains invalid UTF-8 characters");
    EXPECT_FALSE(fs::exists(tmp / "sub"));
}

TEST_F(ConfigSave, BareFileNameUsesCurrentDirectory) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
    write("config.json", "old");
    auto r = config.save("config.json");
    auto content = read("config.json");
    auto backup = read("config.json.bak");
    ASSERT_EQ(::chdir(cwd), 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(content, *config.to_json_text());
    EXPECT_EQ(backup, "old");
}

TEST_F(ConfigSave, UnknownMembersDisappearAtFirstSave) {
    ASSERT_TRUE(util::create_dir_all(path.parent_path()));
    write(path, doc(R"("legacy": {"a": 1})"));
    auto c = ServiceConfig::load(path);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->save(path));
    EXPECT_EQ(read(path).find("legacy"), std::string::npos);
}

// An operator keeps the file elsewhere and links it: loads and saves follow the link, a save writes
// its temporary and its backup beside the file the link leads to and renames over that file, and
// the link stays as it was made.
TEST_F(ConfigSave, ALinkedFileIsSavedWhereItIsAndTheLinkStays) {
    ASSERT_TRUE(util::create_dir_all(path.parent_path()));
    const fs::path managed = tmp / "managed";
    const fs::path real = managed / "dravlin.json";
    ASSERT_TRUE(util::create_dir_all(managed));
    const fs::path link_text = "../../managed/dravlin.json";
    fs::create_symlink(link_text, path);
    auto listing = [](const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };

    // An old file is migrated where it is, its backup beside it.
    write(real, with_version(""));
    auto loaded = ServiceConfig::load(path);
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(read(real), *loaded->to_json_text());
    EXPECT_EQ(read(config_backup_path(real)), with_version(""));

    const std::string next = *config.to_json_text();
    SaveSight sight;
    ASSERT_TRUE(ServiceConfig::save_text(path, next, &sight));
    EXPECT_EQ(sight.file, fs::canonical(real));
    EXPECT_EQ(read(real), next);
    EXPECT_EQ(read(config_backup_path(real)), *loaded->to_json_text());
    ASSERT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(fs::read_symlink(path), link_text);
    EXPECT_EQ(listing(path.parent_path()), std::vector<std::string>{"config.json"});
    EXPECT_EQ(listing(managed), (std::vector<std::string>{"dravlin.json", "dravlin.json.bak"}));

    // A folder of the linked file that takes no temporary fails the save with its error, as any
    // save; the file and the link stay.
    ASSERT_TRUE(util::create_dir_all(config_temp_path(real) / "x"));
    auto r = ServiceConfig::save_text(path, "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Failed to read config file: saving " + fs::canonical(real).string() +
                                       ": Is a directory (os error 21)");
    EXPECT_EQ(read(real), next);
    EXPECT_EQ(fs::read_symlink(path), link_text);
    fs::remove_all(config_temp_path(real));

    // A link that leads nowhere is named with its target by every load and save, and nothing is
    // made at either end.
    fs::remove(real);
    const std::string dangling =
        "Failed to read config file: " + path.string() + " is a symbolic link to " +
        (path.parent_path() / link_text).string() + ", which does not exist";
    EXPECT_EQ(load_error(path), dangling);
    EXPECT_EQ(load_nm_error(path), dangling);
    r = ServiceConfig::save_text(path, next);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), dangling);
    EXPECT_EQ(listing(managed), std::vector<std::string>{"dravlin.json.bak"});
    EXPECT_EQ(fs::read_symlink(path), link_text);
    // Nor is one that cannot be followed.
    fs::remove(path);
    fs::create_symlink("config.json", path);
    EXPECT_EQ(load_error(path), "Failed to read config file: " + path.string() + " is a symbolic link to " +
                                    path.string() + ", which cannot be followed: " + util::os_error_text(ELOOP));
}

// A linked file not named ".json" is backed up under its own whole name: another file's backup
// (site.json.bak of a site.json beside it) is never overwritten, and the start-up sweep takes only
// the temporaries named after it.
TEST_F(ConfigSave, ALinkedFileNotNamedJsonTakesNoOtherFilesNames) {
    ASSERT_TRUE(util::create_dir_all(path.parent_path()));
    const fs::path managed = tmp / "managed";
    ASSERT_TRUE(util::create_dir_all(managed));
    const fs::path real = managed / "site.conf";
    write(real, doc());
    fs::create_symlink(real, path);
    write(managed / "site.json.bak", "another file's backup");
    const std::string other = std::to_string(::getpid() + 1);
    write(managed / ("site.json." + other + "-1.tmp"), "another file's temporary");
    write(managed / ("site.conf." + other + "-2.tmp"), "left by a kill");

    SaveSight sight;
    ASSERT_TRUE(ServiceConfig::save_text(path, *config.to_json_text(), &sight));
    EXPECT_EQ(sight.backup_file, fs::canonical(managed) / "site.conf.bak");
    EXPECT_EQ(read(managed / "site.conf.bak"), doc());
    EXPECT_EQ(read(managed / "site.json.bak"), "another file's backup");

    EXPECT_EQ(remove_interrupted_save_files(path), 1u);
    EXPECT_FALSE(fs::exists(managed / ("site.conf." + other + "-2.tmp")));
    EXPECT_EQ(read(managed / ("site.json." + other + "-1.tmp")), "another file's temporary");
}

// What is wrong with a linked file is said of that file, the text otherwise as for the path
// itself; a failed save says it was the save.
TEST_F(ConfigSave, ErrorsOfALinkedFileNameIt) {
    ASSERT_TRUE(util::create_dir_all(path.parent_path()));
    const fs::path managed = tmp / "managed";
    ASSERT_TRUE(util::create_dir_all(managed));
    const fs::path real = managed / "dravlin.json";
    const fs::path plain = tmp / "plain.json";
    fs::create_symlink(real, path);
    const std::string named = fs::canonical(managed).string() + "/dravlin.json: ";
    // The plain file's text with the linked file's name after the kind of error.
    auto linked_form = [&](const std::string& plain_text) {
        const size_t head = plain_text.find(": ") + 2;
        return plain_text.substr(0, head) + named + plain_text.substr(head);
    };
    std::string no_url = doc();
    no_url.replace(no_url.find("https://a.example"), std::string_view("https://a.example").size(), "");
    // Not JSON, not UTF-8, too new, invalid.
    for (const std::string& content : {std::string("{"), std::string("\xff"), with_version("\"version\": 2"), no_url}) {
        SCOPED_TRACE(content);
        write(real, content);
        write(plain, content);
        EXPECT_EQ(load_error(path), linked_form(load_error(plain)));
        EXPECT_EQ(load_nm_error(path), linked_form(load_nm_error(plain)));
    }
    write(real, "{");
    EXPECT_EQ(load_error(path).rfind("Invalid config JSON: " + named, 0), 0u) << load_error(path);

    // The temporary removed under the save (another service's sweep, say): the rename fails.
    write(real, doc());
    SaveSight sight;
    sight.before_last_look = [&] { fs::remove(config_temp_path(fs::canonical(real))); };
    auto r = ServiceConfig::save_text(path, *config.to_json_text(), &sight);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "Failed to read config file: saving " + named + "No such file or directory (os error 2)");
    // A migration whose save fails.
    write(real, with_version(""));
    ASSERT_TRUE(util::create_dir_all(config_temp_path(fs::canonical(real)) / "x"));
    EXPECT_EQ(load_error(path), "Failed to read config file: saving " + named + "Is a directory (os error 21)");
}

// What saves cut short by a kill left beside the file goes at start, in the file's folder and in
// the folder of the file a link there leads to: regular files named exactly as a save's temporary
// or its backup's, also with this process's id (an earlier run with the same id, as in a
// container). Look-alike names, a link, a folder and every other file stay.
TEST(ConfigLeftovers, OnlyTheTemporariesOfKilledSavesGo) {
    util::TempDir tmp;
    const fs::path dir = tmp / "etc", managed = tmp / "managed";
    ASSERT_TRUE(util::create_dir_all(dir));
    ASSERT_TRUE(util::create_dir_all(managed));
    const fs::path path = dir / "config.json";
    write(managed / "dravlin.json", doc());
    fs::create_symlink(managed / "dravlin.json", path);
    const std::string own = std::to_string(::getpid());
    const std::string other = std::to_string(::getpid() + 1);
    write(tmp / "outside", "outside");

    const std::vector<std::string> gone_here = {".config_tmp_" + other + ".json", "config.json." + other + "-0.tmp",
                                                "config.json." + other + "-12.tmp", ".config_tmp_" + own + ".json",
                                                "config.json." + own + "-3.tmp"};
    const std::vector<std::string> gone_there = {".config_tmp_" + other + ".json", "dravlin.json." + other + "-3.tmp"};
    const std::vector<std::string> kept_files = {".config_tmp_.json",
                                                 ".config_tmp_12a.json",
                                                 ".config_tmp_012.json",
                                                 ".config_tmp_-12.json",
                                                 ".config_tmp_12.json.bak",
                                                 "config_tmp_12.json",
                                                 "config.json.12.tmp",
                                                 "config.json.12-3.tmp~",
                                                 "config.json.12-.tmp",
                                                 "config.json.12-03.tmp",
                                                 "other.json.12-3.tmp",
                                                 "dravlin.json.12-3.tmp",
                                                 "config.json.bak",
                                                 "notes.txt"};
    for (const auto& name : gone_here) write(dir / name, "left");
    for (const auto& name : gone_there) write(managed / name, "left");
    for (const auto& name : kept_files) write(dir / name, "kept");
    // In the linked file's folder the backup's temporaries are named after that file.
    write(managed / ("config.json." + other + "-1.tmp"), "kept");
    fs::create_symlink(tmp / "outside", dir / (".config_tmp_" + other + "7.json"));
    ASSERT_TRUE(util::create_dir_all(dir / ("config.json." + other + "-1.tmp") / "inside"));
    ASSERT_EQ(::mkfifo((dir / ("config.json." + other + "-2.tmp")).c_str(), 0600), 0);

    log::ScopedCapture cap;
    EXPECT_EQ(remove_interrupted_save_files(path), gone_here.size() + gone_there.size());
    for (const auto& name : gone_here) EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name;
    for (const auto& name : gone_there) EXPECT_FALSE(fs::exists(fs::symlink_status(managed / name))) << name;
    for (const auto& name : kept_files) EXPECT_EQ(read(dir / name), "kept") << name;
    EXPECT_EQ(read(managed / ("config.json." + other + "-1.tmp")), "kept");
    EXPECT_TRUE(fs::is_symlink(dir / (".config_tmp_" + other + "7.json")));
    EXPECT_EQ(read(tmp / "outside"), "outside");
    EXPECT_TRUE(fs::is_directory(dir / ("config.json." + other + "-1.tmp") / "inside"));
    EXPECT_TRUE(fs::is_fifo(dir / ("config.json." + other + "-2.tmp")));
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(read(managed / "dravlin.json"), doc());

    std::vector<std::string> said;
    for (const auto& e : cap->entries()) {
        EXPECT_EQ(e.level, log::Level::Info);
        EXPECT_EQ(e.target, "dravlin_core::config");
        EXPECT_EQ(e.message, "Removed a temporary file left by an interrupted config save");
        said.push_back(e.field("path").value_or(""));
    }
    std::vector<std::string> expected;
    for (const auto& name : gone_here) expected.push_back((dir / name).string());
    for (const auto& name : gone_there) expected.push_back((fs::canonical(managed) / name).string());
    std::sort(said.begin(), said.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(said, expected);
    // Nothing left: nothing to say.
    cap->clear();
    EXPECT_EQ(remove_interrupted_save_files(path), 0u);
    EXPECT_TRUE(cap->entries().empty());
}

// The file the configuration path leads to is the configuration, whatever its name: linked to a
// file named as a save's temporary, beside the link or in another folder, directly or through a
// second link, or one more name of it, it stays, while a real leftover beside it still goes; and
// the service still loads and saves it.
TEST(ConfigLeftovers, TheFileTheConfigurationLeadsToIsNeverSwept) {
    const std::string other = std::to_string(::getpid() + 1);
    const std::string temp_name = ".config_tmp_42.json";
    struct Case {
        const char* what;
        std::function<fs::path(const fs::path& dir, const fs::path& managed)> lay;  // the file it leads to
    };
    const std::vector<Case> cases = {
        {"a link to another folder",
         [&](const fs::path& dir, const fs::path& managed) {
             write(managed / temp_name, doc());
             fs::create_symlink(managed / temp_name, dir / "config.json");
             return managed / temp_name;
         }},
        {"a link beside it",
         [&](const fs::path& dir, const fs::path&) {
             write(dir / temp_name, doc());
             fs::create_symlink(temp_name, dir / "config.json");
             return dir / temp_name;
         }},
        {"a link to a link",
         [&](const fs::path& dir, const fs::path& managed) {
             write(managed / temp_name, doc());
             fs::create_symlink(managed / temp_name, dir / ".config_tmp_7.json");
             fs::create_symlink(dir / ".config_tmp_7.json", dir / "config.json");
             return managed / temp_name;
         }},
        {"a second name of the file",
         [&](const fs::path& dir, const fs::path&) {
             write(dir / temp_name, doc());
             fs::create_hard_link(dir / temp_name, dir / "config.json");
             return dir / temp_name;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        util::TempDir tmp;
        const fs::path dir = tmp / "etc", managed = tmp / "managed";
        ASSERT_TRUE(util::create_dir_all(dir));
        ASSERT_TRUE(util::create_dir_all(managed));
        const fs::path config = c.lay(dir, managed);
        const fs::path path = dir / "config.json";
        const fs::path left = config.parent_path() / (".config_tmp_" + other + ".json");
        write(left, "left");

        EXPECT_EQ(remove_interrupted_save_files(path), 1u);
        EXPECT_FALSE(fs::exists(left));
        EXPECT_EQ(read(config), doc());
        ASSERT_EQ(load_error(path), "ok");
        const std::string next = doc("\"behavior\": {\"poll_interval_secs\": 7}");
        ASSERT_TRUE(ServiceConfig::save_text(path, next));
        EXPECT_EQ(read(path), next);
    }
}

// Two services whose linked files share one folder: one starting while the other saves passes
// over the temporaries that save holds, and the save goes through.
TEST(ConfigLeftovers, TheSweepPassesOverWhatARunningSaveHolds) {
    util::TempDir tmp;
    const fs::path managed = tmp / "managed";
    ASSERT_TRUE(util::create_dir_all(tmp / "a"));
    ASSERT_TRUE(util::create_dir_all(tmp / "b"));
    ASSERT_TRUE(util::create_dir_all(managed));
    const fs::path a = tmp / "a" / "config.json", b = tmp / "b" / "config.json";
    write(managed / "a.json", doc());
    write(managed / "b.json", doc());
    fs::create_symlink(managed / "a.json", a);
    fs::create_symlink(managed / "b.json", b);

    log::ScopedCapture cap;
    size_t swept = 1;
    SaveSight sight;
    sight.before_last_look = [&] { swept = remove_interrupted_save_files(a); };
    const std::string next = doc("\"behavior\": {\"poll_interval_secs\": 7}");
    auto saved = ServiceConfig::save_text(b, next, &sight);
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_EQ(read(managed / "b.json"), next);
    EXPECT_EQ(swept, 0u);
    const std::string temp = config_temp_path(fs::canonical(managed) / "b.json").string();
    ASSERT_EQ(cap->messages(), std::vector<std::string>{"Kept a config save's temporary file: a running save holds it"});
    EXPECT_EQ(cap->entries().at(0).field("path"), temp);
}

TEST(ConfigErrorText, DisplayDebugAndContext) {
    auto io = ConfigError::from_io(util::IoError::from_errno(2));
    EXPECT_EQ(io.display(), "Failed to read config file: No such file or directory (os error 2)");
    EXPECT_EQ(io.with_context("Failed to load config").chain(),
              "Failed to load config\n\nCaused by:\n    Failed to read config file: No such file or directory (os error "
              "2)\n    No such file or directory (os error 2)");
    auto parse = ConfigError::from_json(util::JsonError("missing field `x`", 3, 4));
    EXPECT_EQ(parse.display(), "Invalid config JSON: missing field `x` at line 3 column 4");
    EXPECT_EQ(parse.debug(), "Parse(Error(\"missing field `x`\", line: 3, column: 4))");
    auto validation = ConfigError::validation("cloud.api_base_url is required");
    EXPECT_EQ(validation.debug(), "Validation(\"cloud.api_base_url is required\")");
    EXPECT_EQ(validation.with_context("ctx").causes(), std::vector<std::string>{validation.display()});
    EXPECT_EQ(ConfigError::migration("m").display(), "Migration error: m");
}

}  // namespace
}  // namespace dravlin::config
