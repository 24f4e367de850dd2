// The configuration supervisor: first apply, per-change restarts in their fixed order, the new
// delivery settings, and its two ways of ending.

#include "dravlin/service/hotreload/supervisor.hpp"

#include <gtest/gtest.h>

#include "dravlin/dicom/net/association.hpp"
#include "dravlin/dicom/net/command.hpp"
#include "../../cloud/store_fixture.hpp"
#include "../../test_ports.hpp"
#include "test_support.hpp"

using namespace dravlin;
using namespace dravlin::service;
using namespace dravlin::service::testing;

namespace {

// Logged once as each received change starts to be applied; counting it tells how many applies
// ran.
constexpr const char* kHotApplying = "Hot-applying config to runtime subsystems (VQD-198)";
// Logged by the delivery once its rebuilt outputs are in place; in the orders these tests check it
// comes last, so waiting for it means the whole apply has finished.
constexpr const char* kOutputs = "Delivery outputs hot-applied (VQD-198)";

// Builds what run_config_supervisor takes: a temp dir holding a database, a delivery manager built
// from the initial config, an ingest channel, a config watch channel and a stop token of the
// supervisor's own. start() runs the supervisor on a task, and the destructor ends that task
// before the instances it started.
struct SupervisorHarness {
    // Captures log entries from construction on, so contains, entries and lines_after see every
    // line the supervisor writes.
    util::log::ScopedCapture cap;
    util::TempDir dir{"dravlin-supervisor"};
    cloud::testing::StoreFixture token_store;
    runtime::CancellationToken root;
    // The database file lives inside dir, so dir must be declared first; value() ends the setup if
    // the open fails.
    database::DbHandle db{database::Database::open(dir.path() / "db.sqlite").value()};
    // Tests may edit this before start(), which hands its inputs and sync sections to the
    // supervisor as its first configuration.
    config::ServiceConfig initial = base_config();
    std::shared_ptr<delivery::DeliveryManager> delivery;
    runtime::Receiver<pipeline::DiscoveredFile> ingest_rx;
    // Optional so a test can reset it, closing the channel and ending the supervisor with
    // InputClosed.
    std::optional<runtime::WatchSender<config::ServiceConfig>> config_tx;
    runtime::WatchReceiver<config::ServiceConfig> config_rx;
    // The supervisor's own stop, apart from the root token of the inputs.
    runtime::CancellationToken stop;
    // Shared with the task's lambda so the supervisor's return value can still be read after join.
    std::shared_ptr<std::optional<runtime::TaskEnd>> end = std::make_shared<std::optional<runtime::TaskEnd>>();
    // The apply steps push each task they start here, so the destructor can join them after
    // cancelling root.
    InstanceSink instances = std::make_shared<std::vector<runtime::Task>>();
    runtime::Task task;

    // Delegates so each channel pair is made once and its halves moved into the fields; the ingest
    // queue holds 10 files.
    SupervisorHarness()
        : SupervisorHarness(runtime::channel<pipeline::DiscoveredFile>(10), runtime::watch_channel(base_config())) {}
    SupervisorHarness(std::pair<runtime::Sender<pipeline::DiscoveredFile>, runtime::Receiver<pipeline::DiscoveredFile>> q,
            std::pair<runtime::WatchSender<config::ServiceConfig>, runtime::WatchReceiver<config::ServiceConfig>> c)
        : ingest_rx(std::move(q.second)),
          config_tx(std::move(c.first)),
          config_rx(std::move(c.second)),
          ingest_tx_(std::move(q.first)) {
        // Added before the delivery manager is built, so the manager's watch paths already contain
        // this folder.
        initial.inputs.watch_folders.push_back(config::WatchFolder{dir.path() / "in", true, false, false});
        // The manager gets a token of its own, so neither stop nor root reaches it; the supervisor
        // only swaps its settings.
        delivery = std::make_shared<delivery::DeliveryManager>(
            delivery::DeliveryDeps{.db = db,
                                   .outputs = initial.outputs,
                                   .delivery = initial.delivery,
                                   .discovered_cache_dir = dir.path() / "cache",
                                   .watch_paths = config::watch_folder_paths(initial.inputs.watch_folders),
                                   .elekta = initial.integrations.elekta_monaco},
            runtime::CancellationToken{});
    }
    // The supervisor is stopped and joined first so it starts nothing more; then root ends the
    // input instances, each joined with a 10 s limit.
    ~SupervisorHarness() {
        stop.cancel();
        (void)task.join();
        // Instances hold children of root, so this reaches even those the supervisor dropped
        // without cancelling.
        root.cancel();
        for (auto& t : *instances) (void)t.join_until(runtime::SteadyClock::now() + 10s);
    }

    void start() {
        // The input state gets a child of root; cancelling root is what ends an instance whose own
        // token was only dropped.
        InputState in(dir.path() / "staging", ingest_tx_, runtime::broadcast_channel<pipeline::Rescan>(1).first,
                      root.child());
        in.instances = instances;
        SyncState sy(dir.path() / "cache", db, nullptr, nullptr,
                     std::make_shared<cloud::AuthManager>(config::AuthConfig{},
                                                          token_store.auth_options()));
        sy.instances = instances;
        // Kept in a shared_ptr because the task's lambda must be copyable; the state is moved out
        // inside the task.
        auto state = std::make_shared<HotApplyState>(HotApplyState{std::move(in), std::move(sy)});
        // Captures copies of the config receiver, stop token, end slot and manager, so the task
        // refers to no harness field by reference.
        task = runtime::spawn_task("supervisor-test", [state, in = initial.inputs, sy = initial.sync, c = config_rx,
                                                       s = stop, e = end, d = delivery] {
            *e = run_config_supervisor(std::move(*state), in, sy, c, s, d);
        });
        // The sync line ends the first apply, so start() returns only once the first apply has
        // logged all its lines.
        ASSERT_TRUE(eventually([&] { return cap->contains("Discovery sync disabled (sync.enabled=false)"); }));
    }
    // The supervisor's own lines and those of its apply steps after `from`, in order (without the
    // old instances' lines, which come whenever they notice their stop).
    std::vector<std::string> lines_after(size_t from = 0) {
        std::vector<std::string> out;
        auto entries = cap->entries();
        // Keeps the supervisor's own target except the watcher's shutdown line, which old
        // instances log whenever they notice their stop, and adds the outputs line, which the
        // delivery logs under another target.
        for (size_t i = from; i < entries.size(); ++i)
            if ((entries[i].target == kHotApplyTarget && entries[i].message != "Folder watcher shutting down") ||
                entries[i].message == kOutputs)
                out.push_back(entries[i].message);
        return out;
    }

private:
    // Handed to the input state in start(); declared last, it is initialized last whatever the
    // list order.
    runtime::Sender<pipeline::DiscoveredFile> ingest_tx_;
};

}  // namespace

TEST(ConfigSupervisor, StartsTheInputsAndOnAChangeOfTimingOnlyRebuildsTheOutputs) {
    SupervisorHarness h;
    h.start();
    // The first apply starts the inputs in a fixed order: watcher, SCP, sync.
    EXPECT_EQ(h.lines_after(), (std::vector<std::string>{"Folder watcher (re)started",
                                                          "DICOM SCP disabled (inputs.dicom_scp ausente ou enabled=false)",
                                                          "Discovery sync disabled (sync.enabled=false)"}));
    EXPECT_FALSE(h.cap->contains(kOutputs));  // the manager was built with them

    // Marks where the change's lines begin, so lines_after skips those of the first apply.
    const size_t mark = h.cap->entries().size();
    auto next = h.initial;
    // Only a delivery timing field changes, so no input is restarted: just the start line and the
    // outputs line.
    next.delivery.retry_window_secs = 5;
    h.config_tx->send(next);
    ASSERT_TRUE(eventually([&] { return h.cap->contains(kOutputs); }));
    EXPECT_EQ(h.lines_after(mark), (std::vector<std::string>{kHotApplying, kOutputs}));
    // After the apply, timing() still reports the initial retry window, not the 5 s just sent.
    EXPECT_EQ(h.delivery->timing().retry_window_secs, h.initial.delivery.retry_window_secs);
}

// Changes watch folders, SCP, sync and outputs at once; the lines show the sections applied in the
// fixed order watcher, SCP, sync, outputs.
TEST(ConfigSupervisor, SeveralSectionsChangedAreAppliedInTheirFixedOrder) {
    SupervisorHarness h;
    h.start();
    const size_t mark = h.cap->entries().size();
    auto next = h.initial;
    next.inputs.watch_folders[0].recursive = true;
    next.inputs.watch_folders.push_back(config::WatchFolder{h.dir.path() / "second", true, false, false});
    config::DicomScpConfig off;
    off.ae_title = "OFF";
    // The SCP goes from absent to present, so it is reapplied, though it still logs its disabled
    // line.
    next.inputs.dicom_scp = off;  // present now, though disabled
    next.sync.poll_interval_secs = 60;
    next.outputs.mode = config::OutputMode::FolderOnly;
    h.config_tx->send(next);
    ASSERT_TRUE(eventually([&] { return h.cap->contains(kOutputs); }));
    EXPECT_EQ(h.lines_after(mark),
              (std::vector<std::string>{kHotApplying, "Folder watcher stopped for hot-apply (VQD-198)",
                                        "Folder watcher (re)started",
                                        "DICOM SCP disabled (inputs.dicom_scp ausente ou enabled=false)",
                                        "Discovery sync disabled (sync.enabled=false)", kOutputs}));
    // The new settings are swapped in just after their line.
    EXPECT_TRUE(eventually([&] { return h.delivery->settings_snapshot().mode == config::OutputMode::FolderOnly; }));
    // Read after the wait so the snapshot holds the swapped settings.
    const auto settings = h.delivery->settings_snapshot();
    EXPECT_EQ(settings.mode, config::OutputMode::FolderOnly);
    // The allowed roots follow the new watch folders, now two paths.
    EXPECT_EQ(delivery::root_paths(settings.allowed_roots), config::watch_folder_paths(next.inputs.watch_folders));
}

TEST(ConfigSupervisor, ChangesSentBeforeItLooksAreAppliedOnceWithTheLatest) {
    SupervisorHarness h;
    // Sent before the supervisor runs; the watch channel keeps only the newest value, so 30 s is
    // what it will see.
    for (uint64_t secs : {10u, 20u, 30u}) {
        auto next = h.initial;
        next.sync.poll_interval_secs = secs;
        h.config_tx->send(next);
    }
    h.start();
    ASSERT_TRUE(eventually([&] { return h.cap->contains(kOutputs); }));
    // Leaves time for a second apply to log, had one been started.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(h.cap->count(kHotApplying), 1u);
}

TEST(ConfigSupervisor, ShutdownStopsTheInputsThenLogsItsStop) {
    SupervisorHarness h;
    h.start();
    // Cancels only the supervisor's stop token; root stays untouched.
    h.stop.cancel();
    EXPECT_EQ(h.task.join().status, runtime::JoinStatus::Finished);
    // The stop path returns Stopped, unlike a closed channel.
    EXPECT_EQ(*h.end, runtime::TaskEnd::Stopped);
    EXPECT_TRUE(h.cap->contains("Config supervisor stopped"));
    // The folder watcher was cancelled by the supervisor, not by the root token.
    EXPECT_FALSE(h.root.is_cancelled());
    // The watcher logs on its own thread, so the test waits for its line.
    EXPECT_TRUE(eventually([&] { return h.cap->contains("Folder watcher shutting down"); }));
}

// A stop does not interrupt associations: the supervisor, whose end the service's shutdown waits
// for, ends only once the receiver has, and the receiver only once its association has; meanwhile
// the association is served as before.
TEST(ConfigSupervisor, ShutdownWaitsForTheReceiversAssociationsToEnd) {
    namespace net = dicom::net;
    SupervisorHarness h;
    // A port free on loopback, so the receiver can bind there.
    const uint16_t port = dravlin::test_support::free_port("127.0.0.1");
    config::DicomScpConfig scp;
    scp.enabled = true;
    scp.ae_title = "DRAVLIN";
    scp.port = port;
    scp.bind_addr = "127.0.0.1";
    // Enabled, so the first apply starts a receiver listening on that port.
    h.initial.inputs.dicom_scp = scp;
    h.start();
    net::RequestorOptions o;
    o.calling_ae = "PEER";
    o.called_ae = "DRAVLIN";
    // Context 1 proposes Verification with one transfer syntax, enough for a C-ECHO.
    o.presentation_contexts = {{1, std::string(net::kVerificationSopClass), {"1.2.840.10008.1.2"}}};
    o.connect_timeout = 1s;
    std::optional<net::Association> peer;
    // Retries until the receiver accepts; the open association is kept in peer.
    ASSERT_TRUE(eventually([&] {
        auto a = net::Association::request("127.0.0.1", port, o);
        if (a) peer.emplace(std::move(*a));
        return a.has_value();
    }));
    // Sends a C-ECHO on context 1 and counts any P-DATA reply as answered.
    auto echoed = [&] {
        if (!peer->send_pdata_command(1, net::build_c_echo_rq(1))) return false;
        auto p = peer->receive();
        return p && std::holds_alternative<net::PData>(*p);
    };

    h.stop.cancel();
    // This line shows the stop has reached the receiver, which now waits on its association.
    ASSERT_TRUE(eventually([&] { return h.cap->contains("Waiting for association handler threads to finish"); }));
    // After the stop the association is still served.
    EXPECT_TRUE(echoed());
    EXPECT_FALSE(h.task.is_finished());
    EXPECT_FALSE(h.cap->contains("Config supervisor stopped"));

    // Releasing the association lets the receiver end, and with it the supervisor.
    ASSERT_TRUE(peer->release());
    EXPECT_EQ(h.task.join_until(runtime::SteadyClock::now() + 60s).status, runtime::JoinStatus::Finished);
    std::vector<std::string> order;
    // Collects just these two lines so their relative order can be checked.
    for (const auto& e : h.cap->entries())
        if (e.message == "All association handler threads finished" || e.message == "Config supervisor stopped")
            order.push_back(e.message);
    EXPECT_EQ(order, (std::vector<std::string>{"All association handler threads finished", "Config supervisor stopped"}));
}

TEST(ConfigSupervisor, AClosedChangeChannelEndsItWithoutStoppingTheInputs) {
    SupervisorHarness h;
    h.start();
    // Dropping the only sender closes the channel.
    h.config_tx.reset();
    EXPECT_EQ(h.task.join().status, runtime::JoinStatus::Finished);
    EXPECT_EQ(*h.end, runtime::TaskEnd::InputClosed);
    EXPECT_TRUE(h.cap->contains("Config channel closed, stopping config-supervisor"));
    // The stop line belongs only to the stop path.
    EXPECT_FALSE(h.cap->contains("Config supervisor stopped"));
    // Gives a cancelled watcher time to log, had it been cancelled.
    std::this_thread::sleep_for(100ms);
    // The watcher's token was dropped, not cancelled: only the root token ends it.
    EXPECT_FALSE(h.cap->contains("Folder watcher shutting down"));
    // The watcher's token is a child of root, so cancelling root still ends it.
    h.root.cancel();
    EXPECT_TRUE(eventually([&] { return h.cap->contains("Folder watcher shutting down"); }));
}

// The rebuilt delivery settings as the hot-applied line shows them, and the warning of a mode
// that leaves SCU destinations unused.
TEST(ConfigSupervisor, TheHotAppliedLineShowsTheNewOutputsAndWarnsOfUnusedDestinations) {
    // Runs two changes on one harness; each round clears the capture and checks only its own
    // lines.
    SupervisorHarness h;
    h.start();
    constexpr const char* kUnused =
        "Destino DICOM configurado mas outputs.mode NAO permite SCU: o destino nunca sera usado. Corrija o modo "
        "para 'both' ou 'tps_only' (VQD-240)";
    auto next = h.initial;
    next.outputs.mode = config::OutputMode::FolderOnly;
    // A folder output that is configured but disabled.
    next.outputs.folder = config::FolderOutputConfig{"/out/rt", false, std::nullopt, false};
    // Two destinations, one enabled; FolderOnly never uses SCU, so the unused warning is logged.
    next.outputs.dicom_scu = {config::DicomScuDestination{"tps", "TPS", "127.0.0.1", 104, std::nullopt, true},
                              config::DicomScuDestination{"old", "OLD", "127.0.0.1", 105, std::nullopt, false}};
    config::ElektaMonacoConfig elekta;
    elekta.enabled = true;
    next.integrations.elekta_monaco = elekta;

    struct Case {
        const char* name;
        bool with_elekta;
    };
    // The second round removes the profile from the config the first round applied, so it is still
    // a change and is applied again.
    for (const Case c : {Case{"with a profile", true}, Case{"profile removed", false}}) {
        SCOPED_TRACE(c.name);
        // Cleared so this round's lines are the only ones searched.
        h.cap->clear();
        if (!c.with_elekta) next.integrations.elekta_monaco.reset();
        h.config_tx->send(next);
        ASSERT_TRUE(eventually([&] { return h.cap->contains(kUnused); }));
        const auto entries = h.cap->entries();
        // entries.size() means not found; the loop keeps the last matching index.
        size_t line = entries.size();
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].message == kOutputs) line = i;
        ASSERT_LT(line, entries.size());
        const auto& e = entries[line];
        EXPECT_EQ(e.level, util::log::Level::Info);
        EXPECT_EQ(e.target, "dravlin_service::delivery");
        EXPECT_EQ(e.field("mode"), "FolderOnly");
        // The folder field shows the path inside Some(...) quotes.
        EXPECT_EQ(e.field("folder"), "Some(\"/out/rt\")");
        EXPECT_EQ(e.field("folder_enabled"), "false");
        // One of the two destinations counts.
        EXPECT_EQ(e.field("scu_count"), "1");  // enabled destinations only
        // With the profile removed the elekta field is absent, not false.
        EXPECT_EQ(e.field("elekta"), c.with_elekta ? std::optional<std::string>("true") : std::nullopt);
        // The warning follows the line among the delivery's lines (a watcher the first apply
        // started may log in between, on its own thread).
        size_t next_line = line + 1;
        while (next_line < entries.size() && entries[next_line].target != e.target) ++next_line;
        // Fails if no later delivery line follows the outputs line.
        ASSERT_LT(next_line, entries.size());
        EXPECT_EQ(entries[next_line].message, kUnused);
        EXPECT_EQ(entries[next_line].level, util::log::Level::Warn);
    }
    // The mode set by both rounds is in the manager's settings.
    EXPECT_EQ(h.delivery->settings_snapshot().mode, config::OutputMode::FolderOnly);
}
