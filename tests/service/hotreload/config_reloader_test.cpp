// The configuration reloader: live configuration first, then the file with its backup.

#include "dravlin/service/hotreload/config_reloader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "dravlin/config/file.hpp"
#include "dravlin/database/database.hpp"
#include "dravlin/ipc/routes_config.hpp"
#include "dravlin/runtime/task.hpp"
#include "returns_within.hpp"
#include "test_support.hpp"

using namespace dravlin;
using namespace dravlin::service;
using namespace dravlin::service::testing;

namespace {

constexpr const char* kReceived = "Config change received via IPC, applying hot-reload";
constexpr const char* kFoldersChanged = "watch_folders changed \u2014 config-supervisor will restart the watcher (VQD-198)";
constexpr const char* kReplacedLost =
    "Config file edited on disk was replaced by a newer change before it was applied; no backup holds the edit";

config::ServiceConfig with_folder(bool recursive, bool delete_after) {
    auto c = base_config();
    c.inputs.watch_folders.push_back(config::WatchFolder{"/data/in", true, recursive, delete_after});
    return c;
}

// The configuration with one watch folder, polling every `secs`: changes that touch no folder.
config::ServiceConfig polling_every(uint64_t secs) {
    auto c = with_folder(false, false);
    c.behavior.poll_interval_secs = secs;
    return c;
}

struct ReloaderHarness {
    util::log::ScopedCapture cap;
    TempHome home;
    fs::path config_path = home.config_path;
    config::SharedConfig shared;
    std::optional<runtime::WatchSender<config::ServiceConfig>> tx;
    std::optional<runtime::WatchReceiver<config::ServiceConfig>> rx;
    runtime::CancellationToken stop;
    runtime::Task task;
    std::shared_ptr<std::optional<runtime::TaskEnd>> end = std::make_shared<std::optional<runtime::TaskEnd>>();
    // Attached to the reloader when set.
    SharedConfigOwnSaves own_saves;
    std::function<void()> before_last_look;

    explicit ReloaderHarness(const config::ServiceConfig& live = with_folder(false, false))
        : shared(std::make_shared<runtime::RwLocked<config::ServiceConfig>>(live)) {
        auto [t, r] = runtime::watch_channel(live);
        tx.emplace(std::move(t));
        rx.emplace(std::move(r));
        EXPECT_TRUE(live.save(config_path));
    }
    ~ReloaderHarness() {
        stop.cancel();
        (void)task.join();
    }
    void start() {
        auto reloader = ConfigReloader(config_path, shared, *rx);
        if (own_saves) reloader = std::move(reloader).with_own_saves(own_saves);
        if (before_last_look) reloader = std::move(reloader).with_before_last_look(before_last_look);
        task = runtime::spawn_task("reload-test", [r = std::move(reloader), s = stop, e = end] {
            *e = ConfigReloader::run(r, s);
        });
        rx.reset();
    }
    std::string file() const { return util::read_file(config_path).value(); }
};

}  // namespace

TEST(ConfigReloader, ReplacesTheLiveConfigurationThenSavesWithABackup) {
    struct Case {
        const char* name;
        config::ServiceConfig next;
        bool folders_line;
    };
    const std::vector<Case> cases = {
        {"recursive flipped", with_folder(true, false), true},
        {"only delete_after_upload", with_folder(false, true), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReloaderHarness h;
        const std::string before = h.file();
        h.start();
        ASSERT_TRUE(eventually([&] { return h.cap->contains("ConfigReloader started"); }));
        h.tx->send(c.next);
        ASSERT_TRUE(eventually([&] { return h.cap->contains(kSaved); }));
        EXPECT_EQ(h.cap->count(kReceived), 1u);
        EXPECT_EQ(h.cap->contains(kFoldersChanged), c.folders_line);
        EXPECT_EQ(h.shared->snapshot(), c.next);
        EXPECT_EQ(h.file(), c.next.to_json_text().value());
        EXPECT_EQ(util::read_file(config::config_backup_path(h.config_path)).value(), before);
        for (const auto& e : h.cap->entries()) EXPECT_EQ(e.target, kConfigReloadTarget);
    }
}

// The control interface replaces the live configuration before it sends: no folder line, even
// though the folders changed.
TEST(ConfigReloader, AChangeAlreadyLiveLogsNoFolderLineAndIsSaved) {
    ReloaderHarness h;
    h.start();
    const auto next = with_folder(true, false);
    h.shared->replace(next);
    h.tx->send(next);
    ASSERT_TRUE(eventually([&] { return h.cap->contains(kSaved); }));
    EXPECT_FALSE(h.cap->contains(kFoldersChanged));
    EXPECT_EQ(h.file(), next.to_json_text().value());
}

// What the file holds when a change is saved over it: only an edit on disk that was never applied
// is said to be replaced, once, naming the backup only when the backup holds it.
TEST(ConfigReloader, ASaveOverAnEditNeverAppliedSaysSoOnce) {
    const auto next = polling_every(22);
    struct Case {
        const char* name;
        std::function<void(ReloaderHarness&)> prepare;  // the file (and its backup) before the change
        const char* said;                       // the line expected, or none
        const char* saved = kSaved;             // the save's own line
    };
    const std::vector<Case> cases = {
        {"the file as loaded", [](ReloaderHarness&) {}, nullptr},
        {"the file as loaded, in another layout",
         [](ReloaderHarness& h) { ASSERT_TRUE(util::write_file(h.config_path, h.shared->snapshot().serialize()->dump())); },
         nullptr},
        {"an edit whose value is the change (sent by the file watcher)",
         [&](ReloaderHarness& h) { ASSERT_TRUE(util::write_file(h.config_path, next.serialize()->dump())); }, nullptr},
        {"no file", [](ReloaderHarness& h) { fs::remove(h.config_path); }, nullptr},
        {"an edit never applied",
         [&](ReloaderHarness& h) { ASSERT_TRUE(util::write_file(h.config_path, polling_every(33).to_json_text().value())); },
         kReplacedKept},
        // The save cannot tell an invalid edit from a file it caught while it was written.
        {"an edit that does not decode", [](ReloaderHarness& h) { ASSERT_TRUE(util::write_file(h.config_path, "{")); },
         kReplacedPartial},
        {"an edit never applied, with no backup possible",
         [&](ReloaderHarness& h) {
             ASSERT_TRUE(util::write_file(h.config_path, polling_every(33).to_json_text().value()));
             fs::create_directories(config::config_backup_path(h.config_path) / "x");
         },
         kReplacedLost},
    };
    const std::vector<const char*> replaced = {kReplacedKept, kReplacedPartial, kReplacedLost};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReloaderHarness h;
        h.own_saves = std::make_shared<ConfigOwnSaves>(h.shared);
        c.prepare(h);
        const auto before = util::read_file(h.config_path);
        h.start();
        h.shared->replace(next);
        h.tx->send(next);
        ASSERT_TRUE(eventually([&] { return h.cap->contains(c.saved); }));
        // Said just after the save's own line.
        if (c.said) {
            ASSERT_TRUE(eventually([&] { return h.cap->contains(c.said); }));
        }
        if (c.said == kReplacedKept || c.said == kReplacedPartial) {
            EXPECT_EQ(util::read_file(config::config_backup_path(h.config_path)).value(), before.value());
        }
        for (const auto& e : h.cap->entries()) {
            if (std::find(replaced.begin(), replaced.end(), e.message) == replaced.end()) continue;
            EXPECT_EQ(e.level, util::log::Level::Warn);
            EXPECT_EQ(e.target, kConfigReloadTarget);
            EXPECT_EQ(e.field("path"), h.config_path.string());
            if (e.message != kReplacedLost) {
                EXPECT_EQ(e.field("backup"), config::config_backup_path(h.config_path).string());
            }
        }
        // A second change saved over the first: the file is the service's own save now.
        h.shared->replace(polling_every(44));
        h.tx->send(polling_every(44));
        ASSERT_TRUE(eventually([&] { return h.cap->count(kSaved) == 2; }));
        h.stop.cancel();  // the second pass has ended with it
        (void)h.task.join();
        for (const char* line : replaced) EXPECT_EQ(h.cap->count(line), c.said == line ? 1u : 0u) << line;
    }
}

// An edit written while a change is being saved, after the save read the file for its backup and
// before its rename, is what the rename replaces: the save looks again just before the rename, the
// backup holds the edit and a warning says it was replaced. An edit the save found as it began,
// replaced in the backup by the later one, is said too.
TEST(ConfigReloader, AnEditWrittenWhileTheSaveRunsGoesIntoTheBackupAndIsSaid) {
    const auto next = polling_every(22);
    const std::string edit = polling_every(33).to_json_text().value();
    auto rename_over = [](const fs::path& path, const std::string& text) {
        const fs::path tmp = path.string() + ".swp";
        ASSERT_TRUE(util::write_file(tmp, text));
        ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
    };
    struct Case {
        const char* name;
        std::optional<std::string> found;                // written before the change; none: the file as loaded
        std::function<void(const fs::path&)> during;     // writes at the seam
        std::vector<const char*> said;                   // the lines, in order
        std::optional<std::string> backup;               // none: the file as the save found it
    };
    const std::vector<Case> cases = {
        {"rewritten in place", std::nullopt, [&](const fs::path& p) { ASSERT_TRUE(util::write_file(p, edit)); },
         {kReplacedKept}, edit},
        {"another file renamed over it", std::nullopt, [&](const fs::path& p) { rename_over(p, edit); },
         {kReplacedKept}, edit},
        {"one edit found as the save began, another written while it ran", polling_every(44).to_json_text().value(),
         [&](const fs::path& p) { rename_over(p, edit); }, {kReplacedLost, kReplacedKept}, edit},
        {"written again as the save found it", std::nullopt,
         [](const fs::path& p) { ASSERT_TRUE(util::write_file(p, util::read_file(p).value())); }, {}, std::nullopt},
        // An editor that writes in place, caught between its writes: the backup holds what the save
        // read, which is not said to be the whole edit.
        {"caught between the writes of an edit in place", std::nullopt,
         [&](const fs::path& p) { ASSERT_TRUE(util::write_file(p, edit.substr(0, edit.size() / 2))); },
         {kReplacedPartial}, edit.substr(0, edit.size() / 2)},
        // Nothing lost: no line; the backup still holds what the rename replaced.
        {"the change itself written by hand", std::nullopt,
         [&](const fs::path& p) { ASSERT_TRUE(util::write_file(p, next.to_json_text().value())); }, {},
         next.to_json_text().value()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReloaderHarness h;
        h.own_saves = std::make_shared<ConfigOwnSaves>(h.shared);
        if (c.found) {
            ASSERT_TRUE(util::write_file(h.config_path, *c.found));
        }
        const std::string before = h.file();
        int seams = 0;
        h.before_last_look = [&] {
            if (seams++ == 0) c.during(h.config_path);
        };
        h.start();
        h.shared->replace(next);
        h.tx->send(next);
        ASSERT_TRUE(eventually([&] { return h.cap->contains(kSaved); }));
        h.stop.cancel();  // its pass has ended with it
        (void)h.task.join();
        EXPECT_EQ(seams, 1);
        EXPECT_EQ(h.file(), next.to_json_text().value());
        EXPECT_EQ(util::read_file(config::config_backup_path(h.config_path)).value(), c.backup.value_or(before));
        std::vector<std::string> said;
        for (const auto& e : h.cap->entries()) {
            if (e.message != kReplacedKept && e.message != kReplacedLost && e.message != kReplacedPartial) continue;
            said.push_back(e.message);
            EXPECT_EQ(e.level, util::log::Level::Warn);
            EXPECT_EQ(e.field("path"), h.config_path.string());
        }
        EXPECT_EQ(said, std::vector<std::string>(c.said.begin(), c.said.end()));
    }
}

// Saves through a link to dravlin.json: an edit the save replaced is said to be held by
// dravlin.json.bak, where it is, and a save that fails names the file the link leads to and says it
// was the save.
TEST(ConfigReloader, ASaveThroughALinkNamesTheLinkedFileAndItsBackup) {
    const auto next = polling_every(22);
    const std::string edit = polling_every(33).to_json_text().value();
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the save fails" : "an edit is replaced");
        ReloaderHarness h;
        const fs::path managed = h.home.dir / "managed";
        ASSERT_TRUE(util::create_dir_all(managed));
        fs::rename(h.config_path, managed / "dravlin.json");
        fs::create_symlink(managed / "dravlin.json", h.config_path);
        const fs::path real = fs::canonical(managed / "dravlin.json");
        h.own_saves = std::make_shared<ConfigOwnSaves>(h.shared);
        h.before_last_look = [&] {
            if (fails)
                fs::remove(config::config_temp_path(real));
            else
                ASSERT_TRUE(util::write_file(real, edit));
        };
        h.start();
        h.shared->replace(next);
        h.tx->send(next);
        ASSERT_TRUE(eventually([&] { return h.cap->contains(kSaved) || h.cap->contains("Failed to save config to disk"); }));
        h.stop.cancel();
        (void)h.task.join();
        const std::string replaced =
            "Config file edited on disk was replaced by a newer change before it was applied; dravlin.json.bak holds "
            "the edit";
        if (fails) {
            const auto lines = h.cap->entries();
            const auto failed = std::find_if(lines.begin(), lines.end(),
                                             [](const auto& e) { return e.message == "Failed to save config to disk"; });
            ASSERT_NE(failed, lines.end());
            EXPECT_EQ(failed->field("error"), "Failed to read config file: saving " + real.string() +
                                                  ": No such file or directory (os error 2)");
            EXPECT_EQ(failed->field("path"), h.config_path.string());
        } else {
            ASSERT_EQ(h.cap->count(replaced), 1u);
            EXPECT_EQ(util::read_file(real.string() + ".bak").value(), edit);
            for (const auto& e : h.cap->entries()) {
                if (e.message == replaced) {
                    EXPECT_EQ(e.field("backup"), real.string() + ".bak");
                }
            }
        }
    }
}

TEST(ConfigReloader, ChangesSentBeforeItWakesAreOnePassWithTheLatest) {
    ReloaderHarness h;
    auto a = base_config();
    a.behavior.poll_interval_secs = 1;
    auto b = base_config();
    b.behavior.poll_interval_secs = 2;
    h.tx->send(a);
    h.tx->send(b);
    h.start();
    ASSERT_TRUE(eventually([&] { return h.cap->contains(kSaved); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(h.cap->count(kReceived), 1u);
    EXPECT_EQ(h.shared->snapshot().behavior.poll_interval_secs, 2u);
}

TEST(ConfigReloader, ASaveFailureKeepsTheNewConfigurationLive) {
    ReloaderHarness h;
    // A directory where the temporary file or the configuration should be written.
    fs::remove(h.config_path);
    fs::create_directories(h.config_path / "sub");
    h.start();
    auto next = base_config();
    next.behavior.poll_interval_secs = 9;
    h.tx->send(next);
    ASSERT_TRUE(eventually([&] { return h.cap->contains("Failed to save config to disk"); }));
    EXPECT_FALSE(h.cap->contains(kSaved));
    EXPECT_EQ(h.shared->snapshot(), next);
    for (const auto& e : h.cap->entries()) {
        if (e.message == "Failed to save config to disk") {
            EXPECT_EQ(e.level, util::log::Level::Error);
            EXPECT_EQ(e.field("path"), h.config_path.string());
            EXPECT_TRUE(e.field("error").has_value());
        }
    }
}

// Nothing at the file's names holds a change up: a FIFO at the backup's name is replaced by the
// backup, never opened; one at the configuration's name is never read (nor backed up) and is
// replaced by the save.
TEST(ConfigReloader, AFifoAtTheFileOrItsBackupHoldsNoSaveUp) {
    auto unencodable = polling_every(22);
    unencodable.outputs.local_folder = fs::path("/out/Jos\xe9");
    struct Case {
        const char* name;
        bool at_backup;  // else at the configuration's name
        config::ServiceConfig next;
        std::vector<const char*> said;  // the lines after "received", in order
    };
    const std::vector<Case> cases = {
        {"at the backup", true, polling_every(22), {kSaved}},
        {"at the file", false, polling_every(22), {"Failed to create config backup", kSaved}},
        {"at the file, a change that cannot be encoded", false, unencodable, {"Failed to save config to disk"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReloaderHarness h;
        h.own_saves = std::make_shared<ConfigOwnSaves>(h.shared);
        const std::string before = h.file();
        const fs::path fifo = c.at_backup ? config::config_backup_path(h.config_path) : h.config_path;
        fs::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        h.start();
        // Passes that have ended, whatever they said.
        auto ended = [&] {
            return h.cap->count(kSaved) + h.cap->count("Failed to save config to disk");
        };
        // Anything waiting on the FIFO is set free when it takes too long, so the test ends.
        EXPECT_TRUE(test_support::returns_within_any_end(
            [&] {
                h.shared->replace(c.next);
                h.tx->send(c.next);
                // Longer than the wait after which a pass held on the FIFO is set free.
                ASSERT_TRUE(eventually([&] { return ended() > 0; }, 60s));
                auto said = h.cap->messages();
                const auto received = std::find(said.begin(), said.end(), kReceived);
                ASSERT_NE(received, said.end());
                said.erase(said.begin(), received + 1);
                EXPECT_EQ(said, std::vector<std::string>(c.said.begin(), c.said.end()));
                const fs::path backup = config::config_backup_path(h.config_path);
                if (c.at_backup) {
                    EXPECT_EQ(h.file(), c.next.to_json_text().value());
                    EXPECT_TRUE(fs::is_regular_file(backup));
                    if (fs::is_regular_file(backup)) {
                        EXPECT_EQ(util::read_file(backup).value(), before);
                    }
                } else if (c.said.back() == kSaved) {
                    EXPECT_EQ(h.file(), c.next.to_json_text().value());
                    EXPECT_FALSE(fs::exists(backup));
                }
                // The next change is saved as ever.
                h.shared->replace(polling_every(33));
                h.tx->send(polling_every(33));
                ASSERT_TRUE(eventually([&] { return ended() > 1; }, 60s));
            },
            {fifo}));
        EXPECT_EQ(h.file(), polling_every(33).to_json_text().value());
    }
}

TEST(ConfigReloader, StopsOnShutdownOrWhenEverySenderIsGone) {
    {
        ReloaderHarness h;
        h.start();
        h.stop.cancel();
        EXPECT_EQ(h.task.join().status, runtime::JoinStatus::Finished);
        EXPECT_EQ(*h.end, runtime::TaskEnd::Stopped);
        EXPECT_EQ(h.cap->messages(), (std::vector<std::string>{"ConfigReloader started",
                                                                "ConfigReloader received shutdown signal",
                                                                "ConfigReloader stopped"}));
    }
    {
        ReloaderHarness h;
        h.start();
        h.tx.reset();
        EXPECT_EQ(h.task.join().status, runtime::JoinStatus::Finished);
        EXPECT_EQ(*h.end, runtime::TaskEnd::InputClosed);
        EXPECT_EQ(h.cap->messages(), (std::vector<std::string>{"ConfigReloader started",
                                                                "Config watch channel closed, stopping ConfigReloader",
                                                                "ConfigReloader stopped"}));
    }
}

// Patches of distinct keys sent at once through the control interface while the reloader runs:
// every one stays, live and on disk, and the backup is a whole earlier file.
TEST(ConfigReloader, ConcurrentPatchesAllStayLiveAndOnDisk) {
    ReloaderHarness h(base_config());
    auto db = database::Database::open(h.home.dir.path() / "dravlin.db");
    ASSERT_TRUE(db);
    ipc::IpcState s{std::string(64, 'a'), runtime::SteadyClock::now(), database::DbHandle(std::move(db).value()),
                    h.shared, nullptr, std::nullopt, std::make_shared<runtime::WatchSender<config::ServiceConfig>>(*h.tx),
                    nullptr, nullptr, std::nullopt, nullptr, nullptr, nullptr, std::nullopt};
    const auto state = std::make_shared<const ipc::IpcState>(std::move(s));
    h.start();
    ASSERT_TRUE(eventually([&] { return h.cap->contains("ConfigReloader started"); }));

    using Field = std::function<uint64_t(const config::ServiceConfig&)>;
    const std::vector<std::tuple<std::string, std::string, Field>> fields = {
        {"behavior", "series_idle_timeout_seconds", [](const auto& c) { return c.behavior.series_idle_timeout_seconds; }},
        {"behavior", "max_files_per_chunk", [](const auto& c) { return c.behavior.max_files_per_chunk; }},
        {"behavior", "poll_interval_secs", [](const auto& c) { return c.behavior.poll_interval_secs; }},
        {"behavior", "upload_recovery_interval_secs", [](const auto& c) { return c.behavior.upload_recovery_interval_secs; }},
        {"sync", "backfill_limit", [](const auto& c) { return c.sync.backfill_limit; }},
        {"sync", "backfill_window_days", [](const auto& c) { return c.sync.backfill_window_days; }},
        {"sync", "poll_interval_secs", [](const auto& c) { return c.sync.poll_interval_secs; }},
        {"delivery", "retry_window_secs", [](const auto& c) { return c.delivery.retry_window_secs; }},
        {"delivery", "backoff_initial_secs", [](const auto& c) { return c.delivery.backoff_initial_secs; }},
        {"delivery", "backoff_max_secs", [](const auto& c) { return c.delivery.backoff_max_secs; }},
        {"delivery", "rediscovery_interval_secs", [](const auto& c) { return c.delivery.rediscovery_interval_secs; }},
        {"delivery", "max_real_failures", [](const auto& c) { return c.delivery.max_real_failures; }},
    };
    auto holds_round = [&](const config::ServiceConfig& c, uint64_t round) {
        for (size_t i = 0; i < fields.size(); ++i)
            if (std::get<2>(fields[i])(c) != round * 1000 + i) return false;
        return true;
    };
    auto on_disk = [&] { return config::ServiceConfig::deserialize_text(h.file()); };

    for (uint64_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<bool> go{false};
        std::vector<std::thread> senders;
        for (size_t i = 0; i < fields.size(); ++i) {
            senders.emplace_back([&, i] {
                util::Json patch;
                patch[std::get<0>(fields[i])][std::get<1>(fields[i])] = round * 1000 + i;
                while (!go) std::this_thread::yield();
                EXPECT_TRUE(ipc::handle_update_config(*state, patch));
            });
        }
        go = true;
        for (auto& t : senders) t.join();
        EXPECT_TRUE(holds_round(h.shared->snapshot(), round));
        ASSERT_TRUE(eventually([&] {
            auto saved = on_disk();
            return saved && holds_round(*saved, round) && h.shared->snapshot() == *saved;
        }));
        std::this_thread::sleep_for(100ms);  // a late pass of the reloader changes nothing
        EXPECT_TRUE(holds_round(h.shared->snapshot(), round));
        EXPECT_TRUE(on_disk() && holds_round(*on_disk(), round));
        EXPECT_TRUE(config::ServiceConfig::deserialize_text(
            util::read_file(config::config_backup_path(h.config_path)).value()));
    }
}
