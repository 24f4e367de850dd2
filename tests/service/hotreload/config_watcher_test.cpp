// The configuration file watcher (and, for the save/reload loop, the reloader) on real inotify
// in a temp HOME.

#include "dravlin/service/hotreload/config_watcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "dravlin/service/hotreload/config_reloader.hpp"
#include "dravlin/runtime/task.hpp"
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "pinned_file.hpp"
#include "returns_within.hpp"
#include "test_support.hpp"

using namespace dravlin;
using namespace dravlin::service;
using namespace dravlin::service::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kEdited = "Config file edited on disk, hot-reloading";
constexpr const char* kAntiLoop = "Config file changed on disk but matches in-memory; ignoring (anti-loop)";
constexpr const char* kInvalid = "Config file on disk is invalid; keeping previous config";
constexpr const char* kClosed = "Config em disco voltou a ser v\u00e1lida; diverg\u00eancia encerrada (VQD-229)";
constexpr const char* kStarted = "ConfigFileWatcher started (disk edits hot-reload)";
constexpr const char* kOwnSave = "Config file on disk is the service's own save; ignoring (anti-loop)";
constexpr const char* kSaveFailed = "Failed to save config to disk";
constexpr const char* kAwaitingSave = "Config change not saved yet; reading the config file again once its save has ended";
constexpr const char* kOlderEditKept =
    "Config file edited on disk before a newer change was not applied; the live config differs from the file until "
    "its next save succeeds";
constexpr const char* kOlderEditWrittenAgain =
    "Config file edited on disk before a newer change was written again; applying it in place of that change";

// Short periods: passes of 50 ms, quiet period of 500 ms.
constexpr ConfigWatcherTiming kFast{std::chrono::milliseconds(50), std::chrono::milliseconds(500)};

std::string text_of(const config::ServiceConfig& c) { return c.to_json_text().value(); }

config::ServiceConfig with_poll(uint64_t secs) {
    auto c = base_config();
    c.behavior.poll_interval_secs = secs;
    return c;
}

struct WatcherHarness {
    util::log::ScopedCapture cap;
    TempHome home;
    config::SharedConfig shared = std::make_shared<runtime::RwLocked<config::ServiceConfig>>(base_config());
    config::ConfigSender config_tx;
    std::optional<runtime::WatchReceiver<config::ServiceConfig>> config_rx;
    config::SharedConfigDivergence divergence =
        std::make_shared<runtime::RwLocked<config::ConfigDivergence>>(config::ConfigDivergence(home.config_path));
    runtime::CancellationToken stop_token;
    runtime::Task task;
    std::shared_ptr<std::optional<runtime::TaskEnd>> end = std::make_shared<std::optional<runtime::TaskEnd>>();
    std::atomic<int> clock_calls{0};
    // Attached to the watcher when set.
    SharedConfigOwnSaves own_saves;
    std::function<void()> before_read;
    runtime::TimeSource clock;
    std::function<void(const ConfigNotifyEvent&)> after_event;

    WatcherHarness() {
        auto [tx, rx] = runtime::watch_channel(base_config());
        config_tx = std::make_shared<runtime::WatchSender<config::ServiceConfig>>(std::move(tx));
        config_rx.emplace(std::move(rx));
        EXPECT_TRUE(base_config().save(home.config_path));
    }
    ~WatcherHarness() { stop(); }

    ConfigFileWatcher watcher(ConfigWatcherTiming timing = kFast) {
        // `since` values 2030-01-01T00:00:0N+00:00, one second later per call.
        auto w = ConfigFileWatcher(home.config_path, shared, config_tx)
                     .with_divergence_state(divergence)
                     .with_timing(timing)
                     .with_wall_clock([this] {
                         return util::SystemTime(std::chrono::seconds(1893456000 + clock_calls++));
                     });
        if (own_saves) w = std::move(w).with_own_saves(own_saves);
        if (before_read) w = std::move(w).with_before_read(before_read);
        if (clock) w = std::move(w).with_clock(clock);
        if (after_event) w = std::move(w).with_after_event(after_event);
        return w;
    }
    void start(ConfigWatcherTiming timing = kFast) {
        task = runtime::spawn_task("cfg-watch-test",
                                   [w = watcher(timing), s = stop_token, e = end] { *e = ConfigFileWatcher::run(w, s); });
        ASSERT_TRUE(eventually([&] { return cap->contains(kStarted); }));
    }
    void stop() {
        if (!task.is_finished()) stop_token.cancel();
        (void)task.join();
    }
    void write(const std::string& text) { ASSERT_TRUE(util::write_file(home.config_path, text)); }
    config::ConfigDivergence record() const { return divergence->snapshot(); }
};

}  // namespace

TEST(ConfigFileWatcher, SavesWithinTheQuietPeriodGiveOneReloadOfTheLastContent) {
    WatcherHarness h;
    // A quiet period that no pause of a busy machine between the two saves comes near.
    h.start(ConfigWatcherTiming{std::chrono::milliseconds(50), std::chrono::seconds(10)});
    h.write(text_of(with_poll(11)));
    std::this_thread::sleep_for(100ms);
    h.write(text_of(with_poll(22)));
    ASSERT_TRUE(eventually([&] { return h.cap->contains(kEdited); }));
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(h.cap->count(kEdited), 1u);
    // The line comes first; the value is sent just after it.
    EXPECT_TRUE(eventually([&] { return h.config_rx->borrow().behavior.poll_interval_secs == 22u; }));
    EXPECT_TRUE(h.config_rx->has_changed());
    // The watcher never writes the live configuration itself.
    EXPECT_EQ(h.shared->snapshot(), base_config());
}

// With the service's own periods, on a clock of the test's: saves 1 s apart give one reload, 2 s
// after the second, not a moment sooner or later.
TEST(ConfigFileWatcher, RealPeriodsReloadTwoSecondsAfterTheLastSave) {
    WatcherHarness h;
    runtime::ManualClock clock;
    h.clock = clock.source();
    std::mutex mu;
    std::set<fs::path> seen;
    h.after_event = [&](const ConfigNotifyEvent& e) {
        std::lock_guard lock(mu);
        seen.insert(e.paths.begin(), e.paths.end());
    };
    h.start(ConfigWatcherTiming{});
    // Once the watcher has done with the event of a file written beside the configuration after
    // the saves, it has taken every event of theirs, and looked whether the file is due.
    int marks = 0;
    auto taken_in = [&] {
        const fs::path mark = h.home.config_path.parent_path() / ("mark-" + std::to_string(++marks));
        ASSERT_TRUE(util::write_file(mark, "x"));
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(mu);
            return seen.contains(mark);
        }));
    };
    h.write(text_of(with_poll(11)));
    taken_in();
    clock.advance(1s);
    taken_in();
    h.write(text_of(with_poll(22)));
    taken_in();
    clock.advance(1999ms);
    taken_in();
    EXPECT_EQ(h.cap->count(kEdited), 0u);
    EXPECT_FALSE(h.config_rx->has_changed());
    clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return h.config_rx->borrow().behavior.poll_interval_secs == 22u; }));
    EXPECT_EQ(h.cap->count(kEdited), 1u);
}

// Another file of the folder written all the time, far more often than the watcher's passes, does
// not hold back the reload of the configuration once it has been quiet long enough.
TEST(ConfigFileWatcher, ABusyNeighbourDoesNotHoldBackTheReload) {
    WatcherHarness h;
    h.start(ConfigWatcherTiming{std::chrono::milliseconds(500), std::chrono::milliseconds(300)});
    std::atomic<bool> done{false};
    std::thread neighbour([&] {
        for (int i = 0; !done; ++i) {
            (void)util::write_file(h.home.config_path.parent_path() / "neighbour.log", std::to_string(i));
            std::this_thread::sleep_for(20ms);
        }
    });
    h.write(text_of(with_poll(33)));
    EXPECT_TRUE(eventually([&] { return h.config_rx->borrow().behavior.poll_interval_secs == 33u; }));
    done = true;
    neighbour.join();
}

TEST(ConfigFileWatcher, RenameOverTheFileIsSeenAndOtherFilesAreNot) {
    WatcherHarness h;
    h.start();
    // Files beside the configuration: the backup, an editor's swap file.
    ASSERT_TRUE(util::write_file(h.home.config_path.parent_path() / "config.json.bak", "x"));
    ASSERT_TRUE(util::write_file(h.home.config_path.parent_path() / ".config.json.swp", "x"));
    std::this_thread::sleep_for(900ms);
    EXPECT_EQ(h.cap->count(kEdited) + h.cap->count(kAntiLoop) + h.cap->count(kInvalid), 0u);

    const fs::path tmp = h.home.config_path.parent_path() / "config.json.tmp~";
    ASSERT_TRUE(util::write_file(tmp, text_of(with_poll(33))));
    ASSERT_EQ(std::rename(tmp.c_str(), h.home.config_path.c_str()), 0);
    ASSERT_TRUE(eventually([&] { return h.cap->contains(kEdited); }));
    // The line is logged just before the value is sent.
    EXPECT_TRUE(eventually([&] { return h.config_rx->borrow().behavior.poll_interval_secs == 33u; }));
}

TEST(ConfigFileWatcher, InvalidFilesKeepTheFirstSinceAndAValidDifferentFileClearsTheRecord) {
    WatcherHarness h;
    h.start();
    h.write("{");
    ASSERT_TRUE(eventually([&] { return h.record().disk_error.has_value(); }));
    const auto first = h.record();
    EXPECT_EQ(first.since, std::optional<std::string>("2030-01-01T00:00:00+00:00"));
    EXPECT_EQ(first.path, h.home.config_path);

    // A second and a third invalid save: the newest error, the first time.
    h.write(R"({"version": 1})");
    ASSERT_TRUE(eventually([&] { return h.cap->count(kInvalid) == 2; }));
    ASSERT_TRUE(eventually([&] { return h.record().disk_error != first.disk_error; }));
    const auto second = h.record();
    h.write(R"({"version": 1, "cloud": {"api_base_url": "https://a.example"}, "auth": 5})");
    ASSERT_TRUE(eventually([&] { return h.cap->count(kInvalid) == 3; }));
    // The warning is logged just before the record is written.
    ASSERT_TRUE(eventually([&] { return h.record().disk_error != second.disk_error; }));
    const auto third = h.record();
    EXPECT_NE(third.disk_error, first.disk_error);
    EXPECT_EQ(third.since, first.since);
    EXPECT_FALSE(h.config_rx->has_changed());
    for (const auto& e : h.cap->entries()) {
        if (e.message == kInvalid) {
            EXPECT_EQ(e.level, util::log::Level::Warn);
            EXPECT_EQ(e.field("path"), h.home.config_path.string());
        }
    }

    h.write(text_of(with_poll(44)));
    ASSERT_TRUE(eventually([&] { return h.cap->contains(kEdited); }));
    // The line comes first and the value is sent with it; the record is cleared just after the send.
    ASSERT_TRUE(eventually([&] { return h.config_rx->borrow().behavior.poll_interval_secs == 44u; }));
    EXPECT_TRUE(eventually([&] { return !h.record().disk_error.has_value(); }));
    EXPECT_TRUE(h.cap->contains(kClosed));
    EXPECT_FALSE(h.record().since.has_value());
    EXPECT_EQ(h.config_rx->borrow().behavior.poll_interval_secs, 44u);
}

// The file put back as it was (from its backup, say): the record is cleared, nothing is sent.
TEST(ConfigFileWatcher, AValidFileEqualToTheLiveConfigurationEndsTheDivergence) {
    WatcherHarness h;
    h.start();
    const std::string good = util::read_file(h.home.config_path).value();
    h.write("not json");
    ASSERT_TRUE(eventually([&] { return h.record().disk_error.has_value(); }));
    h.write(good);
    ASSERT_TRUE(eventually([&] { return h.cap->contains(kAntiLoop); }));
    // The line comes first; the record is cleared just after it.
    EXPECT_TRUE(eventually([&] { return !h.record().disk_error.has_value(); }));
    EXPECT_TRUE(h.cap->contains(kClosed));
    EXPECT_FALSE(h.record().since.has_value());
    EXPECT_FALSE(h.cap->contains(kEdited));
    EXPECT_FALSE(h.config_rx->has_changed());
}

TEST(ConfigFileWatcher, OldVersionsAreInvalidAndNeverMigratedAndARemovedFileIsAnIoError) {
    WatcherHarness h;
    h.start();
    for (const char* version : {"", R"("version": 0,)"}) {
        SCOPED_TRACE(version);
        h.cap->clear();
        const std::string text = std::string("{") + version +
                                 R"("cloud": {"api_base_url": "https://a.example", "upload_endpoint": "/u"},
                                    "auth": {"keycloak_url": "https://k.example", "realm": "r", "client_id": "c"}})";
        h.write(text);
        ASSERT_TRUE(eventually([&] { return h.cap->contains(kInvalid); }));
        EXPECT_EQ(util::read_file(h.home.config_path).value(), text);  // not rewritten
        // The warning is logged just before the record is written.
        EXPECT_TRUE(eventually([&] { return h.record().disk_error.value_or("").find("version") != std::string::npos; }))
            << h.record().disk_error.value_or("");
    }
    h.cap->clear();
    fs::remove(h.home.config_path);
    ASSERT_TRUE(eventually([&] { return h.cap->contains(kInvalid); }));
    EXPECT_TRUE(eventually([&] { return h.record().disk_error.value_or("").find("(os error 2)") != std::string::npos; }))
        << h.record().disk_error.value_or("");
    EXPECT_FALSE(h.config_rx->has_changed());
}

// A FIFO put at the file's name is an invalid file, never waited on: the next edit is applied.
TEST(ConfigFileWatcher, AFifoAtTheFilesNameIsInvalidAndHoldsNothingUp) {
    WatcherHarness h;
    h.start();
    // Linked under a second name too, by which a read left waiting on it is set free.
    const fs::path fifo = h.home.dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::remove(h.home.config_path);
    ASSERT_EQ(::link(fifo.c_str(), h.home.config_path.c_str()), 0);
    const std::string refused =
        "Failed to read config file: " + h.home.config_path.string() + " is a FIFO, not a regular file";
    EXPECT_TRUE(test_support::returns_within_any_end(
        [&] {
            // Longer than the wait after which a read held on the FIFO is set free.
            ASSERT_TRUE(eventually([&] { return h.cap->contains(kInvalid); }, 60s));
            EXPECT_TRUE(eventually([&] { return h.record().disk_error == refused; }))
                << h.record().disk_error.value_or("");
            fs::remove(h.home.config_path);
            h.write(text_of(with_poll(55)));
            ASSERT_TRUE(eventually([&] { return h.config_rx->has_changed(); }, 60s));
        },
        {fifo}));
    EXPECT_EQ(h.config_rx->borrow().behavior.poll_interval_secs, 55u);
}

TEST(ConfigFileWatcher, ShutdownDuringTheQuietPeriodDropsThePendingEdit) {
    WatcherHarness h;
    // A quiet period the stop always comes well within, however busy the machine.
    h.start(ConfigWatcherTiming{std::chrono::milliseconds(50), std::chrono::minutes(10)});
    h.write(text_of(with_poll(55)));
    std::this_thread::sleep_for(200ms);
    h.stop();
    EXPECT_EQ(*h.end, runtime::TaskEnd::Stopped);
    const auto msgs = h.cap->messages();
    EXPECT_EQ(count_of(h.cap.sink(), kEdited), 0u);
    const long got = index_of(msgs, "ConfigFileWatcher received shutdown signal");
    ASSERT_GE(got, 0);
    EXPECT_EQ(index_of(msgs, "ConfigFileWatcher stopped", static_cast<size_t>(got)), got + 1);
}

TEST(ConfigFileWatcher, WithoutADivergenceRecordInvalidFilesOnlyWarn) {
    WatcherHarness h;
    runtime::CancellationToken stop;
    runtime::Task t = runtime::spawn_task("cfg-watch-nodiv", [&] {
        (void)ConfigFileWatcher::run(ConfigFileWatcher(h.home.config_path, h.shared, h.config_tx).with_timing(kFast),
                                     stop);
    });
    ASSERT_TRUE(eventually([&] { return h.cap->contains(kStarted); }));
    h.write("{");
    ASSERT_TRUE(eventually([&] { return h.cap->contains(kInvalid); }));
    stop.cancel();
    EXPECT_EQ(t.join().status, runtime::JoinStatus::Finished);
    EXPECT_FALSE(h.record().disk_error.has_value());
}

TEST(ConfigFileWatcher, StartFailuresEndTheTaskWithoutTheStopLine) {
    util::log::ScopedCapture cap;
    util::TempDir dir;
    ASSERT_TRUE(util::write_file(dir.path() / "plain", "x"));
    struct Case {
        fs::path path;
        const char* message;
        const char* field;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"/", "Config path has no parent dir; file watcher disabled", "path", "/"},
        {dir.path() / "missing" / "config.json", "Config dir does not exist; file watcher disabled", "dir",
         (dir.path() / "missing").string()},
        {dir.path() / "plain" / "config.json", "Failed to watch config dir", "error", "Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        cap->clear();
        auto shared = std::make_shared<runtime::RwLocked<config::ServiceConfig>>(base_config());
        auto [tx, rx] = runtime::watch_channel(base_config());
        // Returns on its own: no stop is ever given.
        EXPECT_EQ(ConfigFileWatcher::run(ConfigFileWatcher(c.path, shared, std::make_shared<decltype(tx)>(std::move(tx))),
                                         runtime::CancellationToken()),
                  std::nullopt);
        const auto entries = cap->entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].message, c.message);
        EXPECT_EQ(entries[0].target, kConfigWatcherTarget);
        EXPECT_EQ(entries[0].field(c.field), c.value);
    }
}

TEST(ConfigFileWatcher, ForwardingDropsErrorsAndEventsForAClosedQueue) {
    auto [tx, rx] = runtime::channel<ConfigNotifyEvent>(1);
    forward_config_notify_event(tx, util::fail(util::IoError::from_errno(EIO)));
    EXPECT_EQ(rx.len(), 0u);
    forward_config_notify_event(tx, util::FsEventResult(util::FsEvent{}));
    EXPECT_EQ(rx.len(), 1u);
    rx.close();
    forward_config_notify_event(tx, util::FsEventResult(util::FsEvent{}));  // returns at once
    EXPECT_EQ(rx.len(), 1u);
}

// A hand edit travels: watcher -> channel -> reloader (live config, then save) -> the watcher
// reads the service's own save back and finds it equal. One change, no loop.
TEST(ConfigFileWatcher, TheServicesOwnSaveComesBackAsAnIgnoredReload) {
    WatcherHarness h;
    runtime::Task reloader = runtime::spawn_task(
        "cfg-reload-test", [r = ConfigReloader(h.home.config_path, h.shared, *h.config_rx), s = h.stop_token] {
            (void)ConfigReloader::run(r, s);
        });
    h.start();
    const std::string hand = R"({"version": 1, "cloud": {"api_base_url": "https://a.example", "upload_endpoint": "/u"},
        "auth": {"keycloak_url": "https://k.example", "realm": "r", "client_id": "c"},
        "behavior": {"poll_interval_secs": 77}})";
    h.write(hand);
    ASSERT_TRUE(eventually([&] { return h.cap->contains("Config saved to disk (backup created)"); }))
        << ::testing::PrintToString(h.cap->messages());
    ASSERT_TRUE(eventually([&] { return h.cap->contains(kAntiLoop); }));
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(h.cap->count(kEdited), 1u);
    EXPECT_EQ(h.cap->count("Config change received via IPC, applying hot-reload"), 1u);
    EXPECT_EQ(h.shared->snapshot().behavior.poll_interval_secs, 77u);
    // Rewritten in the service's layout; the hand-edited file is the backup.
    EXPECT_EQ(util::read_file(h.home.config_path).value(), text_of(h.shared->snapshot()));
    EXPECT_EQ(util::read_file(config::config_backup_path(h.home.config_path)).value(), hand);
    h.stop();
    EXPECT_EQ(reloader.join().status, runtime::JoinStatus::Finished);
}

// The reloader over the harness's channel, noting its saves in `saves`; it sees the channel's
// latest value as new.
struct RunningReloader {
    runtime::CancellationToken stop;
    runtime::Task task;
    RunningReloader(WatcherHarness& h, SharedConfigOwnSaves saves) {
        task = runtime::spawn_task("cfg-reload-test",
                                   [r = ConfigReloader(h.home.config_path, h.shared, *h.config_rx).with_own_saves(saves),
                                    s = stop] { (void)ConfigReloader::run(r, s); });
    }
    ~RunningReloader() { end(); }
    void end() {
        stop.cancel();
        (void)task.join();
    }
};

// The configuration path is a link to a file an operator keeps in another folder: an edit of that
// file is applied and saved where the file is, the service's own save of it comes back ignored,
// and a link changed to lead elsewhere takes the watch along.
TEST(ConfigFileWatcher, ALinkedFileIsWatchedWhereverTheLinkLeads) {
    WatcherHarness h;
    const fs::path path = h.home.config_path;
    const fs::path first = h.home.dir / "managed-1" / "dravlin.json";
    const fs::path second = h.home.dir / "managed-2" / "other.json";
    ASSERT_TRUE(util::create_dir_all(first.parent_path()));
    ASSERT_TRUE(util::create_dir_all(second.parent_path()));
    fs::rename(path, first);
    fs::create_symlink(first, path);
    h.own_saves = std::make_shared<ConfigOwnSaves>(h.shared);
    RunningReloader reloader(h, h.own_saves);
    h.start();

    // An edit of the linked file: applied, saved over that file, the link left as it was.
    ASSERT_TRUE(util::write_file(first, text_of(with_poll(11))));
    ASSERT_TRUE(eventually([&] { return h.cap->contains(kSaved) && h.cap->contains(kAntiLoop); }))
        << ::testing::PrintToString(h.cap->messages());
    EXPECT_EQ(h.cap->count(kEdited), 1u);
    EXPECT_EQ(h.shared->snapshot().behavior.poll_interval_secs, 11u);
    EXPECT_EQ(fs::read_symlink(path), first);
    EXPECT_EQ(util::read_file(first).value(), text_of(with_poll(11)));
    EXPECT_EQ(util::read_file(config::config_backup_path(first)).value(), text_of(with_poll(11)));
    EXPECT_FALSE(fs::exists(config::config_backup_path(path)));

    // The link is changed to lead to another file (as ln -sfn does it): that file is applied and
    // its folder watched from then on; the first file's folder no longer is.
    ASSERT_TRUE(util::write_file(second, text_of(with_poll(22))));
    const fs::path swap = path.parent_path() / "config.json.new-link";
    fs::create_symlink(second, swap);
    fs::rename(swap, path);
    ASSERT_TRUE(eventually([&] { return h.shared->snapshot().behavior.poll_interval_secs == 22u; }));
    ASSERT_TRUE(eventually([&] { return h.cap->count(kSaved) == 2; }));
    ASSERT_TRUE(util::write_file(second, text_of(with_poll(33))));
    ASSERT_TRUE(eventually([&] { return h.shared->snapshot().behavior.poll_interval_secs == 33u; }));
    ASSERT_TRUE(eventually([&] { return h.cap->count(kSaved) == 3; }));
    EXPECT_EQ(fs::read_symlink(path), second);
    std::vector<std::string> watched;
    for (const auto& e : h.cap->entries())
        if (e.message == "Config file is a link; watching the file it leads to") watched.push_back(*e.field("target"));
    EXPECT_EQ(watched, (std::vector<std::string>{fs::canonical(first).string(), fs::canonical(second).string()}));
    ASSERT_TRUE(util::write_file(first, text_of(with_poll(44))));
    std::this_thread::sleep_for(900ms);
    EXPECT_EQ(h.cap->count(kEdited), 3u);
    EXPECT_EQ(h.shared->snapshot().behavior.poll_interval_secs, 33u);

    // Should the file go, the link leading nowhere is named; the file back in its place is applied.
    fs::remove(second);
    ASSERT_TRUE(eventually([&] { return h.record().disk_error.has_value(); }));
    EXPECT_EQ(*h.record().disk_error, "Failed to read config file: " + path.string() + " is a symbolic link to " +
                                          second.string() + ", which does not exist");
    ASSERT_TRUE(util::write_file(second, text_of(with_poll(55))));
    ASSERT_TRUE(eventually([&] { return h.shared->snapshot().behavior.poll_interval_secs == 55u; }));
    // Cleared once the value is sent, which the reloader may have applied first.
    EXPECT_TRUE(eventually([&] { return !h.record().disk_error.has_value(); }));
    EXPECT_EQ(fs::read_symlink(path), second);
}

// The folder of the linked file removed and made again (a managed folder written anew, a share
// mounted again): its watch went with it, and the new folder is watched from then on.
TEST(ConfigFileWatcher, ALinkedFileWhoseFolderIsMadeAgainIsWatchedAgain) {
    WatcherHarness h;
    const fs::path path = h.home.config_path;
    const fs::path managed = h.home.dir / "managed";
    const fs::path target = managed / "dravlin.json";
    ASSERT_TRUE(util::create_dir_all(managed));
    fs::rename(path, target);
    fs::create_symlink(target, path);
    h.own_saves = std::make_shared<ConfigOwnSaves>(h.shared);
    RunningReloader reloader(h, h.own_saves);
    h.start();

    fs::remove_all(managed);
    ASSERT_TRUE(eventually([&] { return h.record().disk_error.has_value(); }));
    ASSERT_TRUE(util::create_dir_all(managed));
    ASSERT_TRUE(util::write_file(target, text_of(with_poll(66))));
    ASSERT_TRUE(eventually([&] { return h.shared->snapshot().behavior.poll_interval_secs == 66u; }));
    EXPECT_TRUE(eventually([&] { return !h.record().disk_error.has_value(); }));
    // An edit of the file in the new folder is seen too.
    ASSERT_TRUE(eventually([&] { return h.cap->contains(kSaved); }));
    ASSERT_TRUE(util::write_file(target, text_of(with_poll(77))));
    ASSERT_TRUE(eventually([&] { return h.shared->snapshot().behavior.poll_interval_secs == 77u; }));
    EXPECT_EQ(fs::read_symlink(path), target);
}

// A folder moved away whole takes the file with it, and no notification names the file: the
// watcher finds the folder's watch lost and reads the file again, so that its absence is
// recorded; moved back, the file is in step again and the record is closed. The path's own folder
// and the folder of the file a link leads to alike.
TEST(ConfigFileWatcher, AFolderMovedAwayWholeIsSaidToLeaveTheFileMissing) {
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "the linked file's folder" : "the path's own folder");
        WatcherHarness h;
        fs::path folder = h.home.config_path.parent_path();
        if (linked) {
            folder = h.home.dir / "managed";
            ASSERT_TRUE(util::create_dir_all(folder));
            fs::rename(h.home.config_path, folder / "dravlin.json");
            fs::create_symlink(folder / "dravlin.json", h.home.config_path);
        }
        h.start();
        const fs::path moved = h.home.dir / "moved";
        fs::rename(folder, moved);
        ASSERT_TRUE(eventually([&] { return h.record().disk_error.has_value(); }));
        EXPECT_TRUE(h.cap->contains(kInvalid));
        fs::rename(moved, folder);
        EXPECT_TRUE(eventually([&] { return !h.record().disk_error.has_value(); }));
        EXPECT_TRUE(h.cap->contains(kClosed));
        EXPECT_FALSE(h.config_rx->has_changed());
    }
}

// A linked file that is not valid is named in the warning and the divergence record: the link
// alone does not say which file an operator must mend.
TEST(ConfigFileWatcher, AnInvalidLinkedFileIsNamed) {
    WatcherHarness h;
    const fs::path managed = h.home.dir / "managed";
    ASSERT_TRUE(util::create_dir_all(managed));
    fs::rename(h.home.config_path, managed / "dravlin.json");
    fs::create_symlink(managed / "dravlin.json", h.home.config_path);
    const std::string real = fs::canonical(managed / "dravlin.json").string();
    h.start();
    auto no_url = base_config();
    no_url.cloud.api_base_url.clear();
    ASSERT_TRUE(util::write_file(managed / "dravlin.json", text_of(no_url)));
    ASSERT_TRUE(eventually([&] { return h.record().disk_error.has_value(); }));
    EXPECT_EQ(*h.record().disk_error, "Invalid config: " + real + ": cloud.api_base_url is required");
    for (const auto& e : h.cap->entries()) {
        if (e.message != kInvalid) continue;
        EXPECT_EQ(e.field("error"), *h.record().disk_error);
        EXPECT_EQ(e.field("path"), h.home.config_path.string());
    }
}

// A folder unmounted and mounted again at once (a share or a tmpfs) shows the same device and inode
// numbers as before, while the kernel has dropped the watch: the path's own folder and the folder
// of the file a link leads to are each watched again, and edits of the file in the new file system
// are applied.
TEST(ConfigFileWatcher, AFolderUnmountedAndMountedAgainIsWatchedAgain) {
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "the folder of the linked file" : "the path's own folder");
        WatcherHarness h;
        const fs::path folder = linked ? h.home.dir / "managed" : h.home.config_path.parent_path();
        const fs::path file = linked ? folder / "dravlin.json" : h.home.config_path;
        ASSERT_TRUE(util::create_dir_all(folder));
        if (linked) {
            fs::remove(h.home.config_path);
            fs::create_symlink(file, h.home.config_path);
        }
        const auto why = test_support::with_file_system_over(folder, "tmpfs", "", [&] {
            ASSERT_TRUE(util::write_file(file, text_of(base_config())));
            h.start();
            ASSERT_EQ(::umount2(folder.c_str(), 0), 0) << std::strerror(errno);
            ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
            ASSERT_TRUE(util::write_file(file, text_of(with_poll(66))));
            EXPECT_TRUE(eventually([&] { return h.config_rx->borrow().behavior.poll_interval_secs == 66u; }));
            ASSERT_TRUE(util::write_file(file, text_of(with_poll(77))));
            EXPECT_TRUE(eventually([&] { return h.config_rx->borrow().behavior.poll_interval_secs == 77u; }));
            h.stop();
        });
        if (why) GTEST_SKIP() << *why;
    }
}

// A change made through the control interface: live, then sent, under one hold of the lock.
void commit(WatcherHarness& h, const config::ServiceConfig& c) {
    h.shared->write([&](config::ServiceConfig& live) {
        live = c;
        (void)h.config_tx->send(c);
    });
}

// The watcher reads the service's save of one change after the next change is live and before
// that change's save reaches the disk: the file differs from the live value, and is still no edit.
TEST(ConfigFileWatcher, AnOwnSaveReadBeforeTheNextChangeIsSavedIsNoEdit) {
    WatcherHarness h;
    h.own_saves = std::make_shared<ConfigOwnSaves>(h.shared);
    auto first = std::make_unique<RunningReloader>(h, h.own_saves);
    std::atomic<int> reads{0};
    h.before_read = [&] {
        if (reads++ != 0) return;
        // The first change is saved; the second is committed and its save held back.
        ASSERT_TRUE(eventually([&] { return h.cap->contains(kSaved); }));
        first->end();
        commit(h, with_poll(22));
    };
    h.start();
    commit(h, with_poll(11));
    ASSERT_TRUE(eventually([&] { return h.cap->count(kOwnSave) + h.cap->count(kEdited) > 0; }));
    EXPECT_EQ(util::read_file(h.home.config_path).value(), text_of(with_poll(11)));
    EXPECT_EQ(h.cap->count(kEdited), 0u);
    EXPECT_EQ(h.config_rx->borrow().behavior.poll_interval_secs, 22u);
    EXPECT_EQ(h.shared->snapshot().behavior.poll_interval_secs, 22u);

    // The held save goes through; its file comes back equal to the live value.
    RunningReloader second(h, h.own_saves);
    ASSERT_TRUE(eventually([&] { return h.cap->count(kSaved) == 2 && h.cap->contains(kAntiLoop); }));
    EXPECT_EQ(util::read_file(h.home.config_path).value(), text_of(with_poll(22)));
    EXPECT_EQ(h.shared->snapshot().behavior.poll_interval_secs, 22u);
    EXPECT_EQ(h.cap->count(kEdited), 0u);
}

// A file put back by hand is an edit even when the service once saved that very text: the backup
// of a change the service has saved over since.
TEST(ConfigFileWatcher, AnEarlierOwnSavePutBackByHandIsApplied) {
    WatcherHarness h;
    h.own_saves = std::make_shared<ConfigOwnSaves>(h.shared);
    RunningReloader reloader(h, h.own_saves);
    h.start();
    commit(h, with_poll(11));
    ASSERT_TRUE(eventually([&] { return h.cap->count(kSaved) == 1; }));
    commit(h, with_poll(22));
    ASSERT_TRUE(eventually([&] { return h.cap->count(kSaved) == 2; }));
    const std::string backup = util::read_file(config::config_backup_path(h.home.config_path)).value();
    ASSERT_EQ(backup, text_of(with_poll(11)));

    h.write(backup);
    ASSERT_TRUE(eventually([&] { return h.cap->contains(kEdited); }));
    EXPECT_TRUE(eventually([&] { return h.shared->snapshot().behavior.poll_interval_secs == 11u; }));
    EXPECT_EQ(h.cap->count(kEdited), 1u);
}

// An edit on disk made before a change through the control interface, and read by the watcher
// before that change's save has ended, is the older value: the change's save replaces it (and
// says so), and the watcher reads the file again after the save instead of undoing the change.
// Changes are counted, never judged by their values: a second change that puts back the value
// saved last, while the first one's save is still to come, leaves the edit just as old.
TEST(ConfigFileWatcher, AnEditReadBeforeAChangeIsSavedNeverUndoesTheChange) {
    struct Case {
        const char* name;
        bool committed_during_read;
        uint64_t saved_before;          // a change saved (and read back) before the edit; 0 for none
        std::vector<uint64_t> changes;  // committed after the edit, the last one live in the end
    };
    const std::vector<Case> cases = {
        {"committed while the file is read", true, 0, {22}},
        {"committed before the file is read", false, 0, {22}},
        {"a second change puts back the value saved last", true, 11, {22, 11}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WatcherHarness h;
        h.own_saves = std::make_shared<ConfigOwnSaves>(h.shared);
        const std::string edit = text_of(with_poll(33));
        auto commit_changes = [&] {
            for (uint64_t poll : c.changes) commit(h, with_poll(poll));
        };
        std::atomic<bool> held{false};
        if (c.committed_during_read) {
            // The changes land after the watcher has looked at the live configuration and before
            // it reads the edit.
            h.before_read = [&] {
                if (util::read_file(h.home.config_path).value_or("") == edit && !held.exchange(true)) commit_changes();
            };
        }
        h.start();
        size_t saves = 0;
        if (c.saved_before != 0) {
            RunningReloader reloader(h, h.own_saves);
            commit(h, with_poll(c.saved_before));
            ASSERT_TRUE(eventually([&] { return h.cap->count(kSaved) == 1 && h.cap->contains(kAntiLoop); }));
            saves = 1;
        }
        const size_t read_back = h.cap->count(kAntiLoop);
        // No reloader now: the first change's save has not ended when the watcher reads the edit.
        if (!c.committed_during_read) commit_changes();
        h.write(edit);
        // Read once, then held back again while the save is still to come.
        ASSERT_TRUE(eventually([&] { return h.cap->count(kAwaitingSave) >= 2 || h.cap->count(kEdited) > 0; }));
        EXPECT_EQ(h.cap->count(kEdited), 0u);
        EXPECT_EQ(h.config_rx->borrow().behavior.poll_interval_secs, c.changes.back());

        RunningReloader reloader(h, h.own_saves);
        ASSERT_TRUE(eventually([&] { return h.cap->count(kSaved) == saves + 1 && h.cap->count(kAntiLoop) > read_back; }))
            << ::testing::PrintToString(h.cap->messages());
        std::this_thread::sleep_for(700ms);  // the quiet period again: nothing more is sent
        EXPECT_EQ(h.cap->count(kEdited), 0u);
        EXPECT_EQ(h.shared->snapshot().behavior.poll_interval_secs, c.changes.back());
        EXPECT_EQ(util::read_file(h.home.config_path).value(), text_of(with_poll(c.changes.back())));
        // Said once, by the reloader just after its save's own line: the edit was replaced, and
        // the backup holds it.
        EXPECT_TRUE(eventually([&] { return h.cap->count(kReplacedKept) == 1; }));
        EXPECT_EQ(util::read_file(config::config_backup_path(h.home.config_path)).value(), edit);
    }
}

// A save that failed never reached the disk: its text is the operator's when it turns up there.
TEST(ConfigFileWatcher, TheTextOfAFailedSaveWrittenByHandIsApplied) {
    WatcherHarness h;
    h.own_saves = std::make_shared<ConfigOwnSaves>(h.shared);
    RunningReloader reloader(h, h.own_saves);
    h.start();
    // A directory where the save's temporary file goes: every save fails.
    const fs::path blocker = config::config_temp_path(h.home.config_path);
    ASSERT_TRUE(fs::create_directories(blocker / "x"));
    commit(h, with_poll(40020));
    ASSERT_TRUE(eventually([&] { return h.cap->count(kSaveFailed) == 1; }));
    commit(h, with_poll(40022));
    ASSERT_TRUE(eventually([&] { return h.cap->count(kSaveFailed) == 2; }));
    fs::remove_all(blocker);

    h.write(text_of(with_poll(40020)));
    ASSERT_TRUE(eventually([&] { return h.cap->count(kEdited) + h.cap->count(kOwnSave) > 0; }));
    EXPECT_EQ(h.cap->count(kOwnSave), 0u);
    EXPECT_TRUE(eventually([&] { return h.shared->snapshot().behavior.poll_interval_secs == 40020u; }));
    EXPECT_TRUE(eventually([&] { return h.cap->count(kSaved) == 1; }));
}

// An edit on disk before a change whose save fails is still in the file afterwards only because
// the save never replaced it: it is not applied over the change, and a warning says so once. The
// same holds when the reloader's turn for the change is cut short by an unexpected error (here a log
// sink that throws), before its save or after a failed one: the edit is no newer for that. The
// same text written again after the change is a later edit, and is applied, whether or not its
// save fails.
TEST(ConfigFileWatcher, AnEditLeftInPlaceByAFailedSaveNeverUndoesTheChange) {
    struct ThrowingSink : util::log::Sink {
        util::log::CaptureSink& capture;
        std::string at;
        std::atomic<bool> armed{true};
        ThrowingSink(util::log::CaptureSink& c, std::string message) : capture(c), at(std::move(message)) {}
        bool enabled(util::log::Level, std::string_view) const override { return true; }
        void on_record(const util::log::Record& r) override {
            capture.on_record(r);
            if (r.message == at && armed.exchange(false)) throw std::runtime_error("log sink failed");
        }
    };
    constexpr const char* kTurnFailed = "Unexpected error in a task cycle; the task goes on";
    struct Case {
        const char* name;
        const char* throws_at;  // the reloader's line at which its first turn throws, if any
        bool save_fails;        // every save fails
    };
    const std::vector<Case> cases = {
        {"the change's save fails", nullptr, true},
        {"its turn throws before the save", "Config change received via IPC, applying hot-reload", false},
        {"its turn throws after a failed save", kSaveFailed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WatcherHarness h;
        if (c.throws_at) {
            util::log::uninstall_for_tests();
            util::log::install({std::make_shared<ThrowingSink>(h.cap.sink(), c.throws_at)});
        }
        h.own_saves = std::make_shared<ConfigOwnSaves>(h.shared);
        RunningReloader reloader(h, h.own_saves);
        // A directory where the save's temporary file goes: every save fails.
        if (c.save_fails) {
            ASSERT_TRUE(fs::create_directories(config::config_temp_path(h.home.config_path) / "x"));
        }
        const auto change = with_poll(22);
        std::atomic<bool> armed{true};
        h.before_read = [&] {
            if (!armed.exchange(false)) return;
            // The change comes after the edit and before the watcher reads it; its save fails, or
            // its turn throws.
            commit(h, change);
            ASSERT_TRUE(eventually(
                [&] { return c.throws_at ? h.cap->contains(kTurnFailed) : h.cap->count(kSaveFailed) == 1; }));
        };
        h.start();
        const std::string edit = text_of(with_poll(33));
        h.write(edit);
        ASSERT_TRUE(eventually([&] { return h.cap->count(kOlderEditKept) + h.cap->count(kEdited) > 0; }))
            << ::testing::PrintToString(h.cap->messages());
        std::this_thread::sleep_for(700ms);  // the quiet period again: nothing more is read or said
        EXPECT_EQ(h.cap->count(kEdited), 0u);
        EXPECT_EQ(h.cap->count(kOlderEditKept), 1u);
        EXPECT_EQ(h.shared->snapshot().behavior.poll_interval_secs, 22u);
        EXPECT_EQ(h.config_rx->borrow().behavior.poll_interval_secs, 22u);
        EXPECT_EQ(util::read_file(h.home.config_path).value(), edit);
        for (const auto& e : h.cap->entries()) {
            if (e.message != kOlderEditKept) continue;
            EXPECT_EQ(e.level, util::log::Level::Warn);
            EXPECT_EQ(e.target, kConfigWatcherTarget);
            EXPECT_EQ(e.field("path"), h.home.config_path.string());
        }

        h.write(edit);
        ASSERT_TRUE(eventually([&] { return h.cap->contains(kEdited); })) << ::testing::PrintToString(h.cap->messages());
        EXPECT_TRUE(eventually([&] { return h.shared->snapshot().behavior.poll_interval_secs == 33u; }));
        if (c.save_fails) {
            EXPECT_TRUE(eventually([&] { return h.cap->count(kSaveFailed) == 2; }));
        } else {
            EXPECT_TRUE(eventually([&] { return h.cap->count(kSaved) == 1; }));
        }
        EXPECT_EQ(h.cap->count(kOlderEditKept), 1u);
        // Said once the edit is sent.
        EXPECT_TRUE(eventually([&] { return h.cap->count(kOlderEditWrittenAgain) == 1; }));
    }
}

// What an operator may do to the file that a failed save left in place, judged by what a write
// changes (which file, its size, its modification time, its text). A chmod or a chown (a chmod -R
// repair of the folder) moves only the change time: the file is still the edit older than the
// change, not applied, and said again. A touch sets the modification time just as a write of the
// same text does, and nothing on disk tells the two apart: it is applied as that write is, and a
// warning says that the older edit replaces the change.
TEST(ConfigFileWatcher, AMetadataChangeOfAnEditLeftByAFailedSaveIsNoWrite) {
    auto ctime_of = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return std::pair(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> act;
        bool applied;
    };
    const std::vector<Case> cases = {
        {"chmod", [](const fs::path& p) { ASSERT_EQ(::chmod(p.c_str(), 0600), 0); }, false},
        {"chown to its own owner", [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), ::getuid(), ::getgid()), 0); },
         false},
        {"touch",
         [](const fs::path& p) {
             // A second later than the edit, set explicitly: a clock tick is no part of the test.
             struct stat st {};
             ASSERT_EQ(::stat(p.c_str(), &st), 0);
             struct timespec times[2] = {st.st_atim, st.st_mtim};
             times[1].tv_sec += 1;
             ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WatcherHarness h;
        h.own_saves = std::make_shared<ConfigOwnSaves>(h.shared);
        RunningReloader reloader(h, h.own_saves);
        // A directory where the save's temporary file goes: every save fails.
        ASSERT_TRUE(fs::create_directories(config::config_temp_path(h.home.config_path) / "x"));
        std::atomic<bool> armed{true};
        h.before_read = [&] {
            if (!armed.exchange(false)) return;
            commit(h, with_poll(22));
            ASSERT_TRUE(eventually([&] { return h.cap->count(kSaveFailed) == 1; }));
        };
        h.start();
        const std::string edit = text_of(with_poll(33));
        h.write(edit);
        ASSERT_TRUE(eventually([&] { return h.cap->count(kOlderEditKept) + h.cap->count(kEdited) > 0; }))
            << ::testing::PrintToString(h.cap->messages());
        ASSERT_EQ(h.cap->count(kOlderEditKept), 1u);

        // Done again until the change time has moved (it moves by the clock's tick).
        const auto before = ctime_of(h.home.config_path);
        ASSERT_TRUE(eventually([&] {
            c.act(h.home.config_path);
            return ctime_of(h.home.config_path) != before;
        }));
        ASSERT_TRUE(eventually([&] { return h.cap->count(kOlderEditKept) == 2 || h.cap->count(kEdited) > 0; }))
            << ::testing::PrintToString(h.cap->messages());
        if (c.applied) {
            EXPECT_TRUE(eventually([&] { return h.shared->snapshot().behavior.poll_interval_secs == 33u; }));
            EXPECT_TRUE(eventually([&] { return h.cap->count(kSaveFailed) == 2; }));
            EXPECT_TRUE(eventually([&] { return h.cap->count(kOlderEditWrittenAgain) == 1; }));
            for (const auto& e : h.cap->entries()) {
                if (e.message != kOlderEditWrittenAgain) continue;
                EXPECT_EQ(e.level, util::log::Level::Warn);
                EXPECT_EQ(e.target, kConfigWatcherTarget);
                EXPECT_EQ(e.field("path"), h.home.config_path.string());
            }
        } else {
            std::this_thread::sleep_for(700ms);  // the quiet period again: nothing is sent
            EXPECT_EQ(h.cap->count(kEdited), 0u);
            EXPECT_EQ(h.cap->count(kOlderEditWrittenAgain), 0u);
            EXPECT_EQ(h.shared->snapshot().behavior.poll_interval_secs, 22u);
            EXPECT_EQ(h.config_rx->borrow().behavior.poll_interval_secs, 22u);
        }
        EXPECT_EQ(util::read_file(h.home.config_path).value(), edit);
    }
}

TEST(ConfigOwnSaves, OnlyASaveThatReachedTheDiskIsTheServicesOwn) {
    auto live = std::make_shared<runtime::RwLocked<config::ServiceConfig>>(base_config());
    ConfigOwnSaves saves(live);
    EXPECT_TRUE(saves.is_known_file_content(base_config()));
    saves.record_save_started("a");
    EXPECT_TRUE(saves.is_own_save("a"));  // it may reach the file at any moment
    saves.record_save_finished("a", with_poll(1), true);
    EXPECT_TRUE(saves.is_known_file_content(with_poll(1)));
    EXPECT_FALSE(saves.is_known_file_content(base_config()));

    saves.record_save_started("b");
    EXPECT_TRUE(saves.is_own_save("a"));  // the save of b may not have reached the file yet
    EXPECT_TRUE(saves.is_own_save("b"));
    saves.record_save_finished("b", with_poll(2), false);
    EXPECT_TRUE(saves.is_own_save("a"));
    EXPECT_FALSE(saves.is_own_save("b"));
    EXPECT_TRUE(saves.is_known_file_content(with_poll(1)));

    // The same text again, failed: the earlier save of it is still in the file.
    saves.record_save_started("a");
    saves.record_save_finished("a", with_poll(1), false);
    EXPECT_TRUE(saves.is_own_save("a"));

    // Once a save is in place the file can no longer hold an earlier one.
    saves.record_save_started("c");
    saves.record_save_finished("c", with_poll(3), true);
    EXPECT_FALSE(saves.is_own_save("a"));
    EXPECT_TRUE(saves.is_own_save("c"));
}

TEST(ConfigOwnSaves, SavesCatchUpByTheCountOfChangesAndKeepTheFileAFailedSaveLeft) {
    auto live = std::make_shared<runtime::RwLocked<config::ServiceConfig>>(with_poll(1));
    ConfigOwnSaves saves(live);  // made with the change channel: no change sent yet
    EXPECT_TRUE(saves.saves_caught_up_with(0));
    EXPECT_FALSE(saves.saves_caught_up_with(1));
    saves.record_save_ended(1, std::nullopt);  // whether or not it reached the disk
    EXPECT_TRUE(saves.saves_caught_up_with(1));
    EXPECT_FALSE(saves.saves_caught_up_with(2));

    // A save that did not reach the disk: the file as it found it, judged by what a write changes
    // (which file, size, modification time, text) and never by the change time alone.
    const util::FileStamp found{.device = 1, .inode = 2, .size = 4, .mtime_sec = 5, .ctime_sec = 6};
    saves.record_save_ended(2, ConfigFileState{found, "edit"});
    EXPECT_TRUE(saves.saves_caught_up_with(2));
    struct Case {
        const char* name;
        std::function<void(util::FileStamp&)> change;
        const char* text;
        LeftEdit is;
    };
    const std::vector<Case> cases = {
        {"unchanged", [](util::FileStamp&) {}, "edit", LeftEdit::InPlace},
        {"chmod, chown or a link (change time)", [](util::FileStamp& s) { s.ctime_nsec = 1; }, "edit",
         LeftEdit::InPlace},
        {"rewritten or touched (modification time)",
         [](util::FileStamp& s) {
             s.mtime_nsec = 1;
             s.ctime_nsec = 1;
         },
         "edit", LeftEdit::WrittenAgain},
        {"modification time put back", [](util::FileStamp& s) { s.mtime_sec = 4; }, "edit", LeftEdit::WrittenAgain},
        {"another file renamed over it", [](util::FileStamp& s) { s.inode = 3; }, "edit", LeftEdit::WrittenAgain},
        {"another device", [](util::FileStamp& s) { s.device = 3; }, "edit", LeftEdit::WrittenAgain},
        {"another size", [](util::FileStamp& s) { s.size = 5; }, "edit", LeftEdit::WrittenAgain},
        {"another text", [](util::FileStamp&) {}, "other", LeftEdit::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        util::FileStamp now = found;
        c.change(now);
        EXPECT_EQ(saves.left_by_unsaved_change(now, c.text), c.is);
    }
    // The next save reached the disk: nothing is left.
    saves.record_save_ended(3, std::nullopt);
    EXPECT_EQ(saves.left_by_unsaved_change(found, "edit"), LeftEdit::None);
}

// A stamp goes with a text only when the file kept it throughout the read.
TEST(ConfigOwnSaves, AFileReadWhileItChangesHasNoStamp) {
    util::TempDir dir;
    const fs::path path = dir.path() / "config.json";
    ASSERT_TRUE(util::write_file(path, "a"));
    const ConfigFileRead steady = read_config_file(path, util::read_text_file);
    ASSERT_TRUE(steady.text);
    EXPECT_EQ(*steady.text, "a");
    ASSERT_TRUE(steady.stamp.has_value());

    struct Case {
        const char* name;
        util::Result<std::string, util::IoError> (*read)(const fs::path&);
    };
    const std::vector<Case> cases = {
        {"rewritten in place",
         [](const fs::path& p) {
             auto text = util::read_file(p);
             EXPECT_TRUE(util::write_file(p, "bb"));
             return text;
         }},
        {"another file renamed over it",
         [](const fs::path& p) {
             auto text = util::read_file(p);
             EXPECT_TRUE(util::write_file(p.string() + ".new", "a"));
             EXPECT_EQ(std::rename((p.string() + ".new").c_str(), p.c_str()), 0);
             return text;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ConfigFileRead moving = read_config_file(path, c.read);
        EXPECT_TRUE(moving.text);
        EXPECT_FALSE(moving.stamp.has_value());
    }
    // Missing: no text and no stamp.
    EXPECT_FALSE(read_config_file(dir.path() / "missing.json", util::read_text_file).stamp.has_value());
}

// A commit that changed nothing and sent nothing (a change whose answer the control interface's
// time limit took) has no save to wait for: an edit read afterwards is applied.
TEST(ConfigFileWatcher, ACommitThatChangedNothingDoesNotHoldBackAnEdit) {
    WatcherHarness h;
    h.own_saves = std::make_shared<ConfigOwnSaves>(h.shared);
    RunningReloader reloader(h, h.own_saves);
    h.start();
    (void)h.shared->write_if_unchanged(h.shared->read_versioned([](const config::ServiceConfig&) { return 0; }).second,
                                       [](config::ServiceConfig&) { return false; });
    h.write(text_of(with_poll(44)));
    ASSERT_TRUE(eventually([&] { return h.cap->contains(kEdited); })) << ::testing::PrintToString(h.cap->messages());
    EXPECT_TRUE(eventually([&] { return h.shared->snapshot().behavior.poll_interval_secs == 44u; }));
    EXPECT_EQ(h.cap->count(kAwaitingSave), 0u);
}
