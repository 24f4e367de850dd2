// The restartable inputs: folder watcher, storage receiver with its bridge (against DCMTK's
// echoscu and storescu on 127.0.0.1), discovery sync.

#include "dravlin/service/hotreload/hot_apply.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "ct_series.hpp"
#include "dravlin/dicom/net/socket.hpp"
#include "dravlin/util/paths.hpp"
#include "../../cloud/store_fixture.hpp"
#include "test_support.hpp"
#include "../../test_ports.hpp"
#include "../../thread_start_failure.hpp"

using namespace dravlin;
using namespace dravlin::service;
using namespace dravlin::service::testing;

namespace {

// Each kXxx string must match, character for character, the message logged under kHotApplyTarget,
// because the tests compare captured entries with whole-string equality and exact sequences.
constexpr const char* kWatcherStopped = "Folder watcher stopped for hot-apply (VQD-198)";
constexpr const char* kWatcherStarted = "Folder watcher (re)started";
constexpr const char* kScpStopped = "DICOM SCP stopped for hot-apply (VQD-198)";
constexpr const char* kScpDisabled = "DICOM SCP disabled (inputs.dicom_scp ausente ou enabled=false)";
constexpr const char* kScpStarted = "DICOM SCP (re)started";
constexpr const char* kSyncStopped = "Discovery sync stopped for hot-apply (VQD-198)";
constexpr const char* kSyncDisabled = "Discovery sync disabled (sync.enabled=false)";
constexpr const char* kSyncStarted = "Discovery sync (re)started";
// Logged by the sync task itself once it begins running, not by hot-apply; the tests use its
// presence or absence to tell whether an instance got past waiting for the sign-in state.
constexpr const char* kSyncRunStarted =
    "Discovery sync started (auto_deliver gates automatic delivery of complete-identity discoveries \u2014 VQD-187)";

// Ports are taken on the loopback address because scp_section binds every test receiver to
// 127.0.0.1.
uint16_t free_port() { return dravlin::test_support::free_port("127.0.0.1"); }

// A cloud client that is never signed in: every request ends before it is sent.
std::shared_ptr<cloud::CloudClient> signed_out_client() {
    cloud::TokenSource tokens;
    // Both callbacks fail with NoRefreshToken, so the client can never obtain a token.
    tokens.get_access_token = []() -> util::Result<std::string, cloud::AuthError> {
        return util::fail(cloud::AuthError(cloud::AuthError::Kind::NoRefreshToken));
    };
    tokens.force_refresh = tokens.get_access_token;
    // The test relies on create succeeding for this config and takes the client straight out with
    // value().
    return cloud::CloudClient::create(config::CloudConfig{"http://127.0.0.1:9", "/upload", std::nullopt}, tokens).value();
}

// Exit status of a DCMTK tool run with a time limit.
int run_tool(const std::string& cmd, int seconds = 15) {
    // The command runs under coreutils timeout with all output discarded. system returns a wait
    // status, so WIFEXITED/WEXITSTATUS pull out the exit code and a tool ended by a signal gives
    // -1. A run that hits the limit returns timeout's own nonzero status.
    int rc = std::system(("timeout " + std::to_string(seconds) + " " + cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}
int echo(uint16_t port, const std::string& ae) {
    // Returns 0 only when an echo association from TESTSCU to the given called title succeeds.
    // Tests poll it with eventually to learn when a listener is up, or has gone (nonzero).
    return run_tool("echoscu -to 3 -aet TESTSCU -aec " + ae + " 127.0.0.1 " + std::to_string(port));
}

// Builds an enabled receiver section on loopback. Two calls with the same port and title compare
// equal, which one test uses to check what hot-apply recorded as applied.
config::DicomScpConfig scp_section(uint16_t port, std::string ae = "DRAVLIN") {
    config::DicomScpConfig s;
    s.enabled = true;
    s.ae_title = std::move(ae);
    s.port = port;
    s.bind_addr = "127.0.0.1";
    return s;
}

// A nullopt receiver means the section is absent; the first test shows hot-apply reports that as
// the disabled line.
config::InputsConfig inputs_with(std::vector<config::WatchFolder> folders,
                                 std::optional<config::DicomScpConfig> scp = std::nullopt) {
    config::InputsConfig in;
    in.watch_folders = std::move(folders);
    in.dicom_scp = std::move(scp);
    return in;
}

// Keeps only kHotApplyTarget entries, in capture order, so a test can check hot-apply's exact line
// sequence regardless of what the started instances log themselves.
std::vector<std::string> hot_apply_lines(util::log::CaptureSink& sink) {
    std::vector<std::string> out;
    for (const auto& e : sink.entries())
        if (e.target == kHotApplyTarget) out.push_back(e.message);
    return out;
}

// The "folders" field of the watcher's start line. The watcher thread it starts may log first.
std::optional<std::string> started_folders(util::log::CaptureSink& sink) {
    for (const auto& e : sink.entries())
        if (e.target == kHotApplyTarget && e.message == kWatcherStarted) return e.field("folders");
    // No watcher start line captured yields nullopt, which never equals an expected count.
    return std::nullopt;
}

// Each task gets up to 60 s, and a timeout fails the test with the task's name. The list is
// cleared afterwards so a later join does not wait on the same tasks again.
void join_instances(const InstanceSink& sink) {
    for (auto& t : *sink) EXPECT_NE(t.join_until(runtime::SteadyClock::now() + 60s).status, runtime::JoinStatus::TimedOut)
        << t.name();
    sink->clear();
}

// Members are built in declaration order, so cap, dir and root exist before state, which uses
// dir's path and a child of root. cap is destroyed last and still captures everything logged
// during teardown.
struct InputsHarness {
    util::log::ScopedCapture cap;
    util::TempDir dir{"dravlin-hot-apply"};
    runtime::CancellationToken root;
    runtime::Receiver<pipeline::DiscoveredFile> ingest_rx;
    runtime::BroadcastSender<pipeline::Rescan> rescan_tx;
    InputState state;

    // The ingest queue gets the production capacity. The test keeps the receiving end to read what
    // the inputs produce, and state gets the sending end.
    InputsHarness() : InputsHarness(runtime::channel<pipeline::DiscoveredFile>(pipeline::kIngestQueueCapacity)) {}
    explicit InputsHarness(std::pair<runtime::Sender<pipeline::DiscoveredFile>, runtime::Receiver<pipeline::DiscoveredFile>> q)
        : ingest_rx(std::move(q.second)),
          rescan_tx(runtime::broadcast_channel<pipeline::Rescan>(1).first),
          state(dir.path() / "staging", std::move(q.first), rescan_tx, root.child()) {
        state.scp_tuning.accept_idle = dicom::net::Millis(100);
        // Must be set before any hot-apply call, since tests count started tasks through
        // instances->size().
        state.instances = std::make_shared<std::vector<runtime::Task>>();
    }
    ~InputsHarness() {
        // stop_inputs comes before root.cancel because the receiver bridge ends only on the
        // supervisor token (see the stop test). Cancelling root before joining keeps
        // join_instances from timing out on it.
        HotApplyState::stop_inputs(state);
        root.cancel();
        join_instances(state.instances);
    }
};

}  // namespace

// With no receiver section, the first apply logs the watcher start and then the disabled line, and
// leaves no receiver stop handle. An identical second apply logs nothing and adds no instance.
TEST(HotApplyInputs, FirstApplyStartsTheWatcherAndReportsADisabledReceiverThenTheSameSectionsDoNothing) {
    InputsHarness h;
    const auto in = inputs_with({config::WatchFolder{h.dir.path() / "a", true, false, false},
                                 config::WatchFolder{h.dir.path() / "b", false, false, false}});
    hot_apply_inputs(h.state, in);
    EXPECT_EQ(hot_apply_lines(h.cap.sink()), (std::vector<std::string>{kWatcherStarted, kScpDisabled}));
    // Field values are strings; "2" is the count of watch folders passed.
    EXPECT_EQ(started_folders(h.cap.sink()), "2");
    EXPECT_FALSE(h.state.first_apply);
    EXPECT_TRUE(h.state.folder_watcher_token.has_value());
    EXPECT_FALSE(h.state.scp_stop.has_value());

    h.cap->clear();
    hot_apply_inputs(h.state, in);
    EXPECT_TRUE(hot_apply_lines(h.cap.sink()).empty());
    // The single instance is the first watcher; the absent receiver started nothing and the repeat
    // apply started nothing new.
    EXPECT_EQ(h.state.instances->size(), 1u);
}

TEST(HotApplyInputs, AnEmptyFolderListStillStartsAWatcherThatEndsQuietly) {
    InputsHarness h;
    hot_apply_inputs(h.state, inputs_with({}));
    ASSERT_EQ(h.state.instances->size(), 1u);
    EXPECT_EQ(started_folders(h.cap.sink()), "0");
    // Unlike join_instances, join() has no time limit. The watcher with no folders finishes on its
    // own, and it logs neither a failure nor a shutdown line.
    EXPECT_EQ((*h.state.instances)[0].join().status, runtime::JoinStatus::Finished);
    EXPECT_FALSE(h.cap->contains("Folder watcher failed"));
    EXPECT_FALSE(h.cap->contains("Folder watcher shutting down"));
}

// Changing one flag on an otherwise equal folder restarts the watcher only. No receiver line
// appears, because the receiver section is nullopt in both applies.
TEST(HotApplyInputs, OnlyAFolderFlagChangeRestartsOnlyTheWatcher) {
    InputsHarness h;
    config::WatchFolder f{h.dir.path() / "a", true, false, false};
    hot_apply_inputs(h.state, inputs_with({f}));
    // The copy is kept so the old instance's token can be checked after the restart; the test
    // relies on it seeing the cancel made through state.
    const runtime::CancellationToken first = *h.state.folder_watcher_token;
    h.cap->clear();
    f.recursive = true;
    hot_apply_inputs(h.state, inputs_with({f}));
    // Only the first line is checked: the stop must come before the new start.
    EXPECT_EQ(hot_apply_lines(h.cap.sink())[0], kWatcherStopped);
    EXPECT_TRUE(first.is_cancelled());
    EXPECT_FALSE(h.state.folder_watcher_token->is_cancelled());
    // The old instance logs its shutdown line on its own thread after its token is cancelled,
    // hence the wait.
    EXPECT_TRUE(eventually([&] { return h.cap->contains("Folder watcher shutting down"); }));
    // The log was cleared after the first apply, so exactly one start line means exactly one
    // restart.
    EXPECT_EQ(h.cap->count(kWatcherStarted), 1u);
    EXPECT_FALSE(h.cap->contains(kScpStopped));
    EXPECT_FALSE(h.cap->contains(kScpDisabled));
    EXPECT_EQ(h.state.watch_folders, (std::vector<config::WatchFolder>{f}));
}

TEST(HotApplyInputs, TheReceiverFollowsItsSectionAcrossTitlePortAndEnabledChanges) {
    InputsHarness h;
    const uint16_t p1 = free_port();
    hot_apply_inputs(h.state, inputs_with({}, scp_section(p1, "FIRST")));
    ASSERT_TRUE(h.cap->contains(kScpStarted));
    // Starting the receiver creates the staging directory.
    EXPECT_TRUE(fs::is_directory(h.state.staging_dir));
    // Polled, since the listener may not accept connections yet when hot_apply_inputs returns.
    EXPECT_TRUE(eventually([&] { return echo(p1, "FIRST") == 0; }));

    // A new title on the same port: the new listener takes the port over from the old one.
    h.cap->clear();
    hot_apply_inputs(h.state, inputs_with({}, scp_section(p1, "SECOND")));
    // A title change alone still counts as a section change: a stop line and then a start line,
    // with no disabled line.
    EXPECT_EQ(hot_apply_lines(h.cap.sink()), (std::vector<std::string>{kScpStopped, kScpStarted}));
    for (const auto& e : h.cap->entries()) {
        if (e.message == kScpStarted) {
            EXPECT_EQ(e.field("ae"), "SECOND");
            EXPECT_EQ(e.field("port"), std::to_string(p1));
        }
    }
    // Exactly one listener-started line since the clear shows that only the new instance bound.
    // The absence of "DICOM SCP failed" shows the port handover did not fail.
    EXPECT_TRUE(eventually([&] { return h.cap->count("DICOM SCP listener started") == 1; }));
    EXPECT_EQ(echo(p1, "SECOND"), 0);
    EXPECT_FALSE(h.cap->contains("DICOM SCP failed"));

    // A new port: the old one closes.
    const uint16_t p2 = free_port();
    hot_apply_inputs(h.state, inputs_with({}, scp_section(p2, "SECOND")));
    EXPECT_TRUE(eventually([&] { return echo(p2, "SECOND") == 0; }));
    // The old port is polled until echo fails, since the old listener closes asynchronously.
    EXPECT_TRUE(eventually([&] { return echo(p1, "SECOND") != 0; }));

    // Disabled: told to stop, nothing new.
    h.cap->clear();
    auto off = scp_section(p2, "SECOND");
    off.enabled = false;
    hot_apply_inputs(h.state, inputs_with({}, off));
    // Disabling logs a stop and then the disabled line, and clears the stop handle. The watcher is
    // not stopped because its folder list, empty both times, did not change.
    EXPECT_EQ(hot_apply_lines(h.cap.sink()), (std::vector<std::string>{kScpStopped, kScpDisabled}));
    EXPECT_FALSE(h.state.scp_stop.has_value());
    EXPECT_TRUE(eventually([&] { return echo(p2, "SECOND") != 0; }));
    EXPECT_FALSE(h.cap->contains(kWatcherStopped));
}

// One instance sent by storescu must come out of the ingest queue as an "scp" file under the
// staging dir that exists on disk and is not marked for deletion after upload.
TEST(HotApplyInputs, StoredInstancesReachTheIngestQueueAsScpFiles) {
    InputsHarness h;
    const uint16_t port = free_port();
    hot_apply_inputs(h.state, inputs_with({}, scp_section(port)));
    // DRAVLIN_PYDICOM_DATA is a preprocessor macro expected to name the test data directory.
    const std::string ct = std::string(DRAVLIN_PYDICOM_DATA) + "/CT_small.dcm";
    // storescu is run only once, so the test first waits until the listener answers.
    ASSERT_TRUE(eventually([&] { return echo(port, "DRAVLIN") == 0; }));
    // Bounds a hang only.
    ASSERT_EQ(run_tool("storescu -aet TESTSCU -aec DRAVLIN 127.0.0.1 " + std::to_string(port) + " " + ct, 60), 0);
    auto got = h.ingest_rx.recv_timeout(60s);
    ASSERT_EQ(got.status, runtime::RecvStatus::Item);
    EXPECT_EQ(got.value->source, "scp");
    EXPECT_FALSE(got.value->delete_after_upload);
    EXPECT_TRUE(util::path_starts_with(got.value->path, h.state.staging_dir));
    EXPECT_TRUE(fs::is_regular_file(got.value->path));
}

// The validator held (nothing takes from the ingest queue) while a watch folder's backlog would
// fill it: the folder takes only its own places, and the receiver's instances are still answered,
// into the places kept for them. Once the validator takes again, every file arrives.
TEST(HotApplyInputs, AFolderBacklogLeavesTheReceiverItsPlacesInTheIngestQueue) {
    InputsHarness h;
    const fs::path folder = h.dir / "in";
    // The backlog is larger than the whole ingest queue by 100 files, so the folder alone could
    // fill it.
    const size_t backlog = pipeline::kIngestQueueCapacity + 100;
    (void)test_support::write_ct_series(folder, backlog);
    test_support::CtSeriesSpec spec;
    // The sent files get a different series UID from the folder's series.
    spec.series_uid += ".2";
    const size_t received = 150;  // more than the receiver's own queue holds
    std::string files;
    for (const auto& f : test_support::write_ct_series(h.dir / "sent", received, spec)) files += " " + f.string();
    const uint16_t port = free_port();
    hot_apply_inputs(h.state, inputs_with({config::WatchFolder{folder}}, scp_section(port)));
    // Sending starts only once the folder has filled at least its own room. The receiver's files
    // therefore meet a queue the folder has already taken its share of.
    ASSERT_TRUE(eventually([&] { return h.ingest_rx.len() >= pipeline::kFolderIngestRoom; }));
    ASSERT_TRUE(eventually([&] { return echo(port, "DRAVLIN") == 0; }));
    // Bounds a hang only.
    ASSERT_EQ(run_tool("storescu -aet TESTSCU -aec DRAVLIN 127.0.0.1 " + std::to_string(port) + files, 60), 0);

    size_t from_folder = 0, from_receiver = 0;
    while (from_folder + from_receiver < backlog + received) {
        auto got = h.ingest_rx.recv_timeout(30s);
        ASSERT_EQ(got.status, runtime::RecvStatus::Item) << from_folder << " and " << from_receiver << " arrived";
        // Anything not tagged "scp" counts as coming from the folder.
        ++(got.value->source == "scp" ? from_receiver : from_folder);
    }
    // The loop stops at the combined total. A duplicate from either source would end it early and
    // break one of these exact counts.
    EXPECT_EQ(from_folder, backlog);
    EXPECT_EQ(from_receiver, received);
}

TEST(HotApplyInputs, AStagingDirectoryThatCannotBeMadeCountsAsAppliedUntilTheSectionChanges) {
    InputsHarness h;
    // A regular file at the staging path makes creating the directory fail.
    ASSERT_TRUE(util::write_file(h.state.staging_dir, "a file where the directory should be"));
    const uint16_t port = free_port();
    hot_apply_inputs(h.state, inputs_with({}, scp_section(port)));
    EXPECT_EQ(h.cap->count("Failed to create SCP staging directory"), 1u);
    EXPECT_FALSE(h.cap->contains(kScpStarted));
    EXPECT_FALSE(h.state.scp_stop.has_value());
    // The section is recorded as applied even though no receiver runs, so repeating it does
    // nothing.
    EXPECT_EQ(h.state.dicom_scp, scp_section(port));

    h.cap->clear();
    hot_apply_inputs(h.state, inputs_with({}, scp_section(port)));
    EXPECT_TRUE(hot_apply_lines(h.cap.sink()).empty());

    hot_apply_inputs(h.state, inputs_with({}, scp_section(port, "OTHER")));
    // The log was not cleared after the silent repeat, so this shows the new title retried
    // creation and logged only the failure, with no stop line since nothing was running.
    EXPECT_EQ(hot_apply_lines(h.cap.sink()), (std::vector<std::string>{"Failed to create SCP staging directory"}));
}

// With no thread to be had, no input starts: each logs its failure with the reason instead of
// its start line, keeps no stop handle for an instance that is not running, and counts its
// section as applied (the same section again starts nothing; a new one tries again).
TEST(HotApplyInputs, InputsWhoseThreadsCannotStartLogTheirFailureInsteadOfStarting) {
    InputsHarness h;
    const uint16_t port = free_port();
    const auto in = inputs_with({config::WatchFolder{h.dir.path(), true, false, false}}, scp_section(port));
    {
        // Thread starts fail only while no_threads is in scope; the second apply below runs with
        // threads available.
        dravlin::test_support::ThreadStartsFail no_threads;
        hot_apply_inputs(h.state, in);
    }
    EXPECT_EQ(hot_apply_lines(h.cap.sink()), (std::vector<std::string>{"Folder watcher failed", "DICOM SCP failed"}));
    for (const auto& e : h.cap->entries())
        if (e.target == kHotApplyTarget) {
            // The error field carries the system error text from the failed thread start.
            EXPECT_EQ(e.field("error"), "Resource temporarily unavailable (os error 11)") << e.message;
        }
    EXPECT_FALSE(h.state.folder_watcher_token.has_value());
    EXPECT_FALSE(h.state.scp_stop.has_value());
    EXPECT_TRUE(h.state.instances->empty());

    h.cap->clear();
    hot_apply_inputs(h.state, in);
    EXPECT_TRUE(hot_apply_lines(h.cap.sink()).empty());
    // Both sections now differ from the applied ones (no folders, new title), so both inputs
    // start. Neither logs a stop line, because neither had a running instance.
    hot_apply_inputs(h.state, inputs_with({}, scp_section(port, "OTHER")));
    EXPECT_EQ(hot_apply_lines(h.cap.sink()), (std::vector<std::string>{kWatcherStarted, kScpStarted}));
}

TEST(HotApplyInputs, StopInputsCancelsTheWatcherAndStopsTheReceiverOnce) {
    InputsHarness h;
    // Called before anything started: no handles exist, so nothing is logged.
    HotApplyState::stop_inputs(h.state);  // nothing started: nothing happens
    EXPECT_TRUE(h.cap->entries().empty());

    const uint16_t port = free_port();
    hot_apply_inputs(h.state, inputs_with({config::WatchFolder{h.dir.path(), true, false, false}}, scp_section(port)));
    ASSERT_TRUE(eventually([&] { return echo(port, "DRAVLIN") == 0; }));
    const runtime::CancellationToken watcher = *h.state.folder_watcher_token;
    h.cap->clear();
    // stop_inputs cancels the watcher and stops the receiver without logging the hot-apply stop
    // lines. The second call finds the handles already cleared and does nothing more.
    HotApplyState::stop_inputs(h.state);
    HotApplyState::stop_inputs(h.state);
    EXPECT_TRUE(watcher.is_cancelled());
    EXPECT_FALSE(h.state.folder_watcher_token.has_value());
    EXPECT_FALSE(h.state.scp_stop.has_value());
    // The watcher's own shutdown line and the closed port both come from the instances,
    // asynchronously.
    EXPECT_TRUE(eventually([&] { return h.cap->contains("Folder watcher shutting down"); }));
    EXPECT_TRUE(eventually([&] { return echo(port, "DRAVLIN") != 0; }));
    EXPECT_FALSE(h.cap->contains(kWatcherStopped));
    EXPECT_FALSE(h.cap->contains(kScpStopped));
    // The bridge keeps going until the supervisor's token ends it.
    EXPECT_FALSE(h.root.is_cancelled());
    // Only after cancelling root can the bridge end, so the join can finish.
    h.root.cancel();
    join_instances(h.state.instances);
}

TEST(ScpBridge, ForwardsUntilTheQueueIsDrainedAndClosedAndATokenDoesNotEndIt) {
    {
        // The bridge is fed from a receiver queue with the production capacity into an ingest
        // queue of 10, which is enough for both files to pass without blocking.
        auto [rtx, rrx] = runtime::channel<dicom::net::ReceivedDicomFile>(kReceiverQueueCapacity);
        auto [itx, irx] = runtime::channel<pipeline::DiscoveredFile>(10);
        // The full form carries a landed time and a series UID. The second file gives only a path
        // and a peer, so it has no series UID.
        const dicom::net::ReceivedDicomFile received_a{"/staging/a.dcm", "PEER", runtime::SteadyClock::now(), "1.2.3"};
        ASSERT_TRUE(rtx.send(received_a));
        ASSERT_TRUE(rtx.send({"/staging/b.dcm", "PEER"}));
        { auto gone = std::move(rtx); }  // the receiver returned: the bridge drains, then ends
        const pipeline::IngestFlight flight = pipeline::IngestFlight::make();
        // Called on this thread with a never-cancelled token: it returns only because the queue
        // was closed, after draining it. Were rtx still alive, this call would block.
        scp_bridge_task(std::move(rrx), std::move(itx), runtime::CancellationToken(), flight);
        auto a = irx.try_recv();
        auto b = irx.try_recv();
        ASSERT_TRUE(a.value && b.value);
        EXPECT_EQ(a.value->path, "/staging/a.dcm");
        EXPECT_EQ(b.value->path, "/staging/b.dcm");
        EXPECT_EQ(b.value->source, "scp");
        // Closed rather than empty, because the bridge dropped its ingest sender when it returned.
        EXPECT_EQ(irx.try_recv().status, runtime::RecvStatus::Closed);
        // Each goes with the time it was taken in, and holds the flight from then until it is gone;
        // one whose series the receiver read holds that series too, whatever its idle time.
        EXPECT_EQ(a.value->landed, received_a.landed);
        EXPECT_EQ(flight.oldest(), received_a.landed);
        EXPECT_EQ(a.value->series_uid, "1.2.3");
        EXPECT_EQ(b.value->series_uid, std::nullopt);
        EXPECT_TRUE(flight.holds_series("1.2.3"));
        // Resetting the optional destroys the file, which releases its hold on the flight. Here
        // that drops the series hold and moves oldest to b's time, and after b goes the flight is
        // empty.
        a.value.reset();
        EXPECT_FALSE(flight.holds_series("1.2.3"));
        EXPECT_EQ(flight.oldest(), b.value->landed);
        b.value.reset();
        EXPECT_FALSE(flight.oldest());
    }
    {
        // After a stop the receiver still finishes its associations, each waiting for its file to
        // be taken off the queue before it answers: the bridge goes on taking them (a full ingest
        // queue no longer holds it up) and ends once the receiver has let go of the queue.
        auto [rtx, rrx] = runtime::channel<dicom::net::ReceivedDicomFile>(1);
        // Both queues hold one item, so a single forwarded file fills the ingest queue, which
        // nobody reads.
        auto [itx, irx] = runtime::channel<pipeline::DiscoveredFile>(1);
        runtime::CancellationToken token;
        // The receiving end is moved into a shared_ptr the lambda owns. The sender is copied in,
        // so the test's itx and irx stay usable.
        runtime::Task t = runtime::spawn_task("bridge-test", [rx = std::make_shared<decltype(rrx)>(std::move(rrx)),
                                                              itx = itx, token]() mutable {
            scp_bridge_task(std::move(*rx), std::move(itx), token);
        });
        // c is forwarded and fills the ingest queue.
        ASSERT_EQ(rtx.send_timeout({"/staging/c.dcm", "PEER"}, 60s), runtime::SendResult::Ok);
        token.cancel();
        // After the cancel, each send into the one-place queue can succeed only because the bridge
        // keeps taking d, e and f, even with the ingest queue full.
        for (const char* f : {"/staging/d.dcm", "/staging/e.dcm", "/staging/f.dcm"})
            ASSERT_EQ(rtx.send_timeout({f, "PEER"}, 60s), runtime::SendResult::Ok) << f;
        // Still running while rtx is alive: the cancelled token alone does not end it.
        EXPECT_EQ(t.join_until(runtime::SteadyClock::now() + 200ms).status, runtime::JoinStatus::TimedOut);
        { auto gone = std::move(rtx); }
        EXPECT_EQ(t.join_until(runtime::SteadyClock::now() + 60s).status, runtime::JoinStatus::Finished);
        // Only c fits in the ingest queue; d, e and f were taken after the stop and are not read
        // here.
        EXPECT_EQ(irx.try_recv().value->path, "/staging/c.dcm");
    }
}

namespace {

// token_store and dir are declared before state because its construction uses the cache path, the
// database file and the fixture's auth options.
struct SyncHarness {
    util::log::ScopedCapture cap;
    util::TempDir dir{"dravlin-hot-sync"};
    cloud::testing::StoreFixture token_store;
    SyncState state;

    SyncHarness()
        : state(dir.path() / "cache", database::DbHandle(database::Database::open(dir.path() / "db.sqlite").value()),
                nullptr, nullptr,
                std::make_shared<cloud::AuthManager>(config::AuthConfig{},
                                                     token_store.auth_options())) {
        // Must be set before any hot_apply_sync call, which records each started task here.
        state.instances = std::make_shared<std::vector<runtime::Task>>();
    }
    ~SyncHarness() {
        // No supervisor token here, so stop_sync alone has to end the instances before the join.
        HotApplyState::stop_sync(state);
        join_instances(state.instances);
    }
};

// Defaults are 300 s poll and a backfill of 100. Tests change one argument to make sections
// differ.
config::SyncConfig sync_section(bool enabled, uint64_t poll = 300, uint32_t backfill = 100) {
    config::SyncConfig s;
    s.enabled = enabled;
    s.poll_interval_secs = poll;
    s.backfill_limit = backfill;
    return s;
}

}  // namespace

TEST(HotApplySync, EverySectionChangeRestartsOrReportsDisabledAndEqualSectionsDoNothing) {
    SyncHarness h;
    hot_apply_sync(h.state, sync_section(false));
    EXPECT_EQ(hot_apply_lines(h.cap.sink()), (std::vector<std::string>{kSyncDisabled}));
    // A different disabled section logs the disabled line again.
    hot_apply_sync(h.state, sync_section(false, 60));
    EXPECT_EQ(hot_apply_lines(h.cap.sink()), (std::vector<std::string>{kSyncDisabled, kSyncDisabled}));

    h.cap->clear();
    hot_apply_sync(h.state, sync_section(true, 60));
    EXPECT_EQ(hot_apply_lines(h.cap.sink()), (std::vector<std::string>{kSyncStarted}));
    // Equal to the applied section: nothing is logged.
    hot_apply_sync(h.state, sync_section(true, 60));
    // Only the backfill changed: a stop line and then a fresh start line.
    hot_apply_sync(h.state, sync_section(true, 60, 5));
    EXPECT_EQ(hot_apply_lines(h.cap.sink()), (std::vector<std::string>{kSyncStarted, kSyncStopped, kSyncStarted}));
    // Each start line left one instance; the disabled applies started none.
    EXPECT_EQ(h.state.instances->size(), 2u);
    // The first instance was still waiting for the sign-in state: it ends without a line.
    EXPECT_EQ((*h.state.instances)[0].join_until(runtime::SteadyClock::now() + 60s).status,
              runtime::JoinStatus::Finished);
    // The log was cleared before the starts and neither instance reached its run line, since the
    // auth manager never left its initial sign-in state.
    EXPECT_FALSE(h.cap->contains(kSyncRunStarted));

    HotApplyState::stop_sync(h.state);
    // The second stop finds no handle and does nothing.
    HotApplyState::stop_sync(h.state);
    EXPECT_FALSE(h.state.sync_stop.has_value());
    join_instances(h.state.instances);
    EXPECT_FALSE(h.cap->contains("Discovery sync failed"));
}

TEST(HotApplySync, ASyncWhoseThreadCannotStartLogsItsFailureInsteadOfStarting) {
    SyncHarness h;
    {
        dravlin::test_support::ThreadStartsFail no_threads;
        // The failure is logged instead of a start line, no stop handle is kept, and the section
        // is still recorded as applied.
        hot_apply_sync(h.state, sync_section(true));
    }
    EXPECT_EQ(hot_apply_lines(h.cap.sink()), (std::vector<std::string>{"Discovery sync failed"}));
    for (const auto& e : h.cap->entries())
        if (e.message == "Discovery sync failed") {
            EXPECT_EQ(e.field("error"), "Resource temporarily unavailable (os error 11)");
        }
    EXPECT_FALSE(h.state.sync_stop.has_value());
    EXPECT_EQ(h.state.sync, sync_section(true));
    // The next, different section starts normally and logs no stop line, since nothing was
    // running.
    hot_apply_sync(h.state, sync_section(true, 60));
    EXPECT_EQ(h.cap->count(kSyncStarted), 1u);
    EXPECT_FALSE(h.cap->contains(kSyncStopped));
}

// The folder watcher instance runs the watcher on a thread of its own; when that thread cannot
// start, the instance reports the failure rather than ending without a word.
TEST(FolderWatcherTask, AWatcherThreadThatCannotStartIsAFailure) {
    util::log::ScopedCapture cap;
    auto [tx, rx] = runtime::channel<pipeline::DiscoveredFile>(1);
    auto rescan = runtime::broadcast_channel<pipeline::Rescan>(1);
    {
        dravlin::test_support::ThreadStartsFail no_threads;
        // Run on this thread with no folders; it returns after logging the failure instead of
        // running a watcher.
        folder_watcher_task({}, tx, std::move(rescan.second), runtime::CancellationToken());
    }
    ASSERT_EQ(cap->count("Folder watcher failed"), 1u);
    // The failure line is the first and only captured entry.
    EXPECT_EQ(cap->entries()[0].field("error"), "Resource temporarily unavailable (os error 11)");
}

TEST(DiscoverySyncTask, RunsOnlyOnceTheSignInStateIsKnownAndStopsOnItsChannel) {
    util::log::ScopedCapture cap;
    util::TempDir dir;
    database::DbHandle db(database::Database::open(dir.path() / "db.sqlite").value());
    auto [auth_tx, auth_rx] = runtime::watch_channel(cloud::AuthState::Initial);
    runtime::CancellationToken stop;
    // [&] captures cap, dir, db and stop by reference; the auth receiver is copied in as a.
    runtime::Task t = runtime::spawn_task("sync-test", [&, a = auth_rx] {
        discovery_sync_task(dir.path(), sync_section(true), db, signed_out_client(), nullptr, a, stop);
    });
    // This only shows that nothing began within 100 ms while the state was still Initial.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(cap->contains(kSyncRunStarted));
    // Once a known state arrives the task runs. Signed out, its sync pass logs the
    // not-authenticated skip.
    auth_tx.send(cloud::AuthState::AuthRequired);
    ASSERT_TRUE(eventually([&] { return cap->contains(kSyncRunStarted); }));
    ASSERT_TRUE(eventually([&] { return cap->contains("Discovery sync skipped: not authenticated yet"); }));
    stop.cancel();
    // The stop ends the running task, which logs its shutdown line.
    EXPECT_EQ(t.join_until(runtime::SteadyClock::now() + 60s).status, runtime::JoinStatus::Finished);
    EXPECT_TRUE(cap->contains("Shutdown signal received, discovery sync stopping"));

    // Still waiting for the sign-in state: a stop ends it without a line, and so does a stop that
    // came before the sign-in state did.
    for (bool auth_known_too : {false, true}) {
        cap->clear();
        auto [atx, arx] = runtime::watch_channel(cloud::AuthState::Initial);
        runtime::CancellationToken waiting_stop;
        runtime::Task w = runtime::spawn_task("sync-wait", [&, a = arx] {
            // A null client is enough here, because the task is stopped before it ever syncs.
            discovery_sync_task(dir.path(), sync_section(true), db, nullptr, nullptr, a, waiting_stop);
        });
        std::this_thread::sleep_for(50ms);
        waiting_stop.cancel();
        if (auth_known_too) atx.send(cloud::AuthState::AuthRequired);
        // Both orders end with no log line at all: a state that arrives after the stop does not
        // make the task run.
        EXPECT_EQ(w.join_until(runtime::SteadyClock::now() + 60s).status, runtime::JoinStatus::Finished);
        EXPECT_TRUE(cap->entries().empty());
    }
}
