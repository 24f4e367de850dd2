// Ingest through the real binary: files copied into a watched folder become one series ready for
// upload; an instance the receiver answered but never recorded survives a kill -9; instances built
// to break a DICOM reader are refused while the service stays up and small.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "ct_series.hpp"
#include "dravlin/database/database.hpp"
#include "dravlin/dicom/net/association.hpp"
#include "dravlin/dicom/net/command.hpp"
#include "dravlin/util/files.hpp"
#include "control_client.hpp"
#include "hostile_dicom.hpp"
#include "e2e_support.hpp"
#include "../test_ports.hpp"

namespace {

namespace fs = std::filesystem;
namespace db = dravlin::database;
using namespace std::chrono_literals;
using namespace dravlin::e2e::testing;
using dravlin::test_support::CtSeriesSpec;

// One number read from the service's database through a read-only connection; nullopt while the
// file cannot be read.
std::optional<int64_t> query_int(const fs::path& path, const std::string& sql) {
    auto conn = db::Database::open_read_only(path);
    if (!conn) return std::nullopt;
    auto r = db::guarded([&] { return conn->connection().prepare(sql).query_i64(); });
    if (!r) return std::nullopt;
    return *r;
}

std::optional<nlohmann::json> record_with(const ServiceRun& run, const std::string& message, const std::string& field,
                                          const nlohmann::json& value) {
    for (auto& r : run.records(message))
        if (r.contains(field) && r[field] == value) return r;
    return std::nullopt;
}

bool has_dcmtk_peers() {
    return std::system("command -v storescu >/dev/null 2>&1 && command -v echoscu >/dev/null 2>&1") == 0;
}

int run_quiet(const std::string& cmd) {
    const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The data set of a Part-10 file: what follows its meta group.
std::string data_set_of(const std::string& file) {
    uint32_t group_length = 0;
    for (int i = 0; i < 4; ++i) group_length |= static_cast<uint32_t>(static_cast<uint8_t>(file.at(140 + i))) << (8 * i);
    return file.substr(144 + group_length);
}

// The Status of the next answer on the association, or nullopt when none came.
std::optional<uint16_t> next_status(dravlin::dicom::net::Association& a) {
    auto pdu = a.receive();
    if (!pdu) return std::nullopt;
    auto* pd = std::get_if<dravlin::dicom::net::PData>(&*pdu);
    if (!pd || pd->pdvs.empty()) return std::nullopt;
    return dravlin::dicom::net::read_command_u16(pd->pdvs[0].data, dravlin::dicom::net::kTagStatus);
}

// An association with the receiver on `port` that calls itself `calling_ae` and proposes CT Image
// Storage in `transfer_syntax`, requested again until the service has started listening; nullopt
// when it never did within a minute.
std::optional<dravlin::dicom::net::Association> associate_when_listening(uint16_t port, const std::string& calling_ae,
                                                                         const std::string& transfer_syntax) {
    namespace net = dravlin::dicom::net;
    net::RequestorOptions o;
    o.calling_ae = calling_ae;
    o.called_ae = "DRAVLIN";
    o.presentation_contexts = {{1, "1.2.840.10008.5.1.4.1.1.2", {transfer_syntax}}};
    o.connect_timeout = 2s;
    std::optional<net::Association> peer;
    if (!eventually(
            [&] {
                auto a = net::Association::request("127.0.0.1", port, o);
                if (a) peer.emplace(std::move(*a));
                return a.has_value();
            },
            60s))
        return std::nullopt;
    return peer;
}

TEST(IngestE2E, TwoHundredFilesCopiedIntoAWatchedFolderBecomeOneSeriesReadyForUpload) {
    REQUIRE_NAMESPACES();
    ServiceRun run;
    run.notify = ServiceRun::Notify::Unset;
    const fs::path in = run.root / "in";
    fs::create_directories(in);
    const CtSeriesSpec spec;
    const auto slices = dravlin::test_support::write_ct_series(run.root / "made", 200, spec);

    nlohmann::json config = base_config();
    config["inputs"] = {{"watch_folders", {{{"path", in.string()}, {"enabled", true}}}}};
    config["behavior"] = {{"series_idle_timeout_seconds", 2}};
    run.write_config(config);
    run.start();
    ASSERT_TRUE(eventually([&] { return !run.records("Watching for filesystem events").empty(); }, 60s))
        << run.output();

    for (const auto& f : slices) fs::copy_file(f, in / f.filename());
    const std::string count_sql = "SELECT COUNT(*) FROM instances JOIN series ON series.id = instances.series_id "
                                  "WHERE series.series_uid = '" + spec.series_uid + "'";
    ASSERT_TRUE(eventually([&] { return query_int(run.db_path(), count_sql) == 200; }, 60s))
        << query_int(run.db_path(), count_sql).value_or(-1) << "\n" << run.output();
    EXPECT_EQ(query_int(run.db_path(), "SELECT COUNT(*) FROM series"), 1);
    EXPECT_EQ(query_int(run.db_path(), "SELECT instance_count FROM series"), 200);
    EXPECT_EQ(query_int(run.db_path(), "SELECT COUNT(*) FROM instances WHERE file_path LIKE '" + in.string() + "/ct%.dcm'"),
              200);

    // Idle for the timeout: the tracker hands the whole series over, read back from the database.
    ASSERT_TRUE(eventually(
        [&] {
            return record_with(run, "Series idle timeout expired, staging for upload", "series_uid", spec.series_uid)
                .has_value();
        },
        30s))
        << run.output();
    auto expired = record_with(run, "Series idle timeout expired, staging for upload", "series_uid", spec.series_uid);
    EXPECT_EQ((*expired)["instance_count"], 200);
    // The hand-over is done once the orchestrator has taken the series on (its row leaves
    // DISCOVERED); a stop before that would race it.
    const std::string taken_sql = "SELECT COUNT(*) FROM series WHERE state <> 'DISCOVERED'";
    EXPECT_TRUE(eventually([&] { return query_int(run.db_path(), taken_sql) == 1; }, 30s)) << run.output();
    auto status = run.stop();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(run.records("Failed to build SeriesReady from DB").empty());
    EXPECT_TRUE(run.records("SeriesReady channel closed; orchestrator gone").empty());
}

// The receiver answers success once the instance is in the staging directory; recording it is the
// validator's later step. The test holds the database's write lock so that step cannot happen,
// kills the service, and expects the restart to record the instance and carry its series on: on
// the service's own disk, and on a staging folder that keeps no extended attributes.
void answered_but_not_recorded_before_a_kill(ServiceRun& run, const fs::path& staging) {
    const uint16_t port = dravlin::test_support::free_port("127.0.0.1");
    CtSeriesSpec spec;
    spec.series_uid = "1.2.826.0.1.3680043.2.1125.7.9.1";
    const fs::path slice = run.root / "slice.dcm";
    dravlin::test_support::write_ct_slice(slice, spec, 0);
    const std::string sop = dravlin::test_support::ct_sop_uid(spec, 0);

    nlohmann::json config = base_config();
    config["inputs"] = {{"watch_folders", nlohmann::json::array()},
                        {"dicom_scp", {{"enabled", true}, {"ae_title", "DRAVLIN"}, {"port", port}, {"bind_addr", "127.0.0.1"}}}};
    config["behavior"] = {{"series_idle_timeout_seconds", 1}};
    run.write_config(config);
    run.start();
    const std::string peer = " -aet E2ESCU -aec DRAVLIN 127.0.0.1 " + std::to_string(port);
    ASSERT_TRUE(eventually([&] { return run_quiet("timeout 15 echoscu -to 3" + peer) == 0; }, 60s)) << run.output();

    {
        auto holder = db::Database::open(run.db_path());
        ASSERT_TRUE(holder) << holder.error().display();
        ASSERT_TRUE(db::guarded([&] { holder->connection().execute_batch("BEGIN IMMEDIATE"); }));
        ASSERT_EQ(run_quiet("timeout 300 storescu -to 120" + peer + " " + slice.string()), 0) << run.output();
        ASSERT_TRUE(fs::exists(staging / (sop + ".dcm")));
        run.kill_hard();
        // A transfer the kill cut short leaves its temporary file behind.
        ASSERT_TRUE(dravlin::util::write_file(staging / "9.9.9.dcm.77-0.partial", "half"));
    }
    const std::string recorded_sql = "SELECT COUNT(*) FROM instances WHERE sop_uid = '" + sop + "'";
    ASSERT_EQ(query_int(run.db_path(), recorded_sql), 0);

    run.start();
    ASSERT_TRUE(eventually([&] { return query_int(run.db_path(), recorded_sql) == 1; }, 60s)) << run.output();
    EXPECT_EQ(query_int(run.db_path(), "SELECT COUNT(*) FROM instances WHERE file_path = "
                                       "'/var/lib/quillmere-dravlin/staging/" + sop + ".dcm'"),
              1);
    EXPECT_EQ(query_int(run.db_path(), "SELECT COUNT(*) FROM series WHERE source = 'scp' AND series_uid = '" +
                                           spec.series_uid + "'"),
              1);
    // One line per start; the second start's one counts.
    ASSERT_TRUE(eventually([&] { return run.records("Staging rescan complete").size() == 2; }, 30s));
    EXPECT_EQ(run.records("Staging rescan complete")[1]["requeued"], 1);
    EXPECT_EQ(run.records("Staging rescan complete")[1]["partials_removed"], 1);
    EXPECT_FALSE(fs::exists(staging / "9.9.9.dcm.77-0.partial"));
    ASSERT_TRUE(eventually(
        [&] {
            return record_with(run, "Series idle timeout expired, staging for upload", "series_uid", spec.series_uid)
                .has_value();
        },
        30s))
        << run.output();
    auto status = run.stop();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << run.output();
    EXPECT_TRUE(
        run.records("Settled marks of the staging directory could not be read; received files are not rescanned")
            .empty());
}

TEST(IngestE2E, InstanceAnsweredButNotRecordedBeforeAKillIsRecordedAfterTheRestart) {
    REQUIRE_NAMESPACES();
    if (!has_dcmtk_peers()) GTEST_SKIP() << "needs storescu and echoscu";
    ServiceRun run;
    run.notify = ServiceRun::Notify::Unset;
    answered_but_not_recorded_before_a_kill(run, run.lib / "staging");
}

TEST(IngestE2E, InstanceAnsweredButNotRecordedBeforeAKillIsRecordedAfterTheRestartOnAStagingFolderWithoutXattrs) {
    REQUIRE_NAMESPACES();
    if (!has_dcmtk_peers()) GTEST_SKIP() << "needs storescu and echoscu";
    ServiceRun run;
    run.notify = ServiceRun::Notify::Unset;
    const auto why = with_staging_on_ramfs(
        run, [&](const fs::path& staging) { answered_but_not_recorded_before_a_kill(run, staging); });
    if (why) GTEST_SKIP() << *why;
}

// A stop does not cut a transfer off: SIGINT while a peer is in the middle of an image lets the
// association go on until the peer releases it, every image is answered success and kept, and the
// process then ends normally. The peer is our own requester, which holds back the rest of the
// image until the service has logged that it waits for the association.
TEST(IngestE2E, SigintLetsAnAssociationInProgressFinishWithEveryImageAcknowledged) {
    namespace net = dravlin::dicom::net;
    REQUIRE_NAMESPACES();
    ServiceRun run;
    run.notify = ServiceRun::Notify::Unset;
    const uint16_t port = dravlin::test_support::free_port("127.0.0.1");
    CtSeriesSpec spec;
    spec.series_uid = "1.2.826.0.1.3680043.2.1125.7.9.2";
    spec.rows = spec.columns = 128;
    const auto slices = dravlin::test_support::write_ct_series(run.root / "made", 3, spec);

    nlohmann::json config = base_config();
    config["inputs"] = {{"watch_folders", nlohmann::json::array()},
                        {"dicom_scp", {{"enabled", true}, {"ae_title", "DRAVLIN"}, {"port", port}, {"bind_addr", "127.0.0.1"}}}};
    run.write_config(config);
    run.start();

    auto peer = associate_when_listening(port, "SLOWSCU", "1.2.840.10008.1.2.1");
    ASSERT_TRUE(peer) << run.output();
    ASSERT_TRUE(peer->context(1) && peer->context(1)->accepted());

    std::vector<std::string> data;
    for (const auto& f : slices) data.push_back(data_set_of(dravlin::util::read_file(f).value()));
    auto command = [&](size_t i) {
        return net::build_c_store_rq(static_cast<uint16_t>(i + 1), "1.2.840.10008.5.1.4.1.1.2",
                                     dravlin::test_support::ct_sop_uid(spec, i));
    };
    ASSERT_TRUE(peer->send_pdata_command(1, command(0)));
    ASSERT_TRUE(peer->send_data(1, data[0]));
    EXPECT_EQ(next_status(*peer), net::kStatusSuccess);

    // The second image half sent when the interrupt comes.
    const size_t half = data[1].size() / 2;
    ASSERT_TRUE(peer->send_pdata_command(1, command(1)));
    ASSERT_TRUE(peer->send_data_fragment(1, std::string_view(data[1]).substr(0, half), false));
    ASSERT_TRUE(wait_until_waiting_for_sigint(run.pid));
    ASSERT_EQ(::kill(run.pid, SIGINT), 0);
    ASSERT_TRUE(eventually([&] { return !run.records("Waiting for association handler threads to finish").empty(); },
                           30s))
        << run.output();
    EXPECT_EQ(run.records("Waiting for association handler threads to finish")[0]["remaining"], 1);

    ASSERT_TRUE(peer->send_data_fragment(1, std::string_view(data[1]).substr(half), true)) << run.output();
    EXPECT_EQ(next_status(*peer), net::kStatusSuccess) << run.output();
    ASSERT_TRUE(peer->send_pdata_command(1, command(2)));
    ASSERT_TRUE(peer->send_data(1, data[2]));
    EXPECT_EQ(next_status(*peer), net::kStatusSuccess) << run.output();
    EXPECT_TRUE(peer->release());

    const auto status = run.wait_exit();
    ASSERT_TRUE(status.has_value()) << run.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << run.output();
    EXPECT_FALSE(run.records("All association handler threads finished").empty()) << run.output();
    EXPECT_FALSE(run.records("Dravlin Service stopped").empty());
    for (size_t i = 0; i < slices.size(); ++i) {
        const fs::path staged = run.lib / "staging" / (dravlin::test_support::ct_sop_uid(spec, i) + ".dcm");
        ASSERT_TRUE(fs::exists(staged)) << staged;
        EXPECT_TRUE(data_set_of(dravlin::util::read_file(staged).value()) == data[i]) << staged;
    }
}

// A large file of zero bytes in one watch folder, and a link to it, hold back no other folder: a
// series in another folder is recorded while they lie there, from the start's scan and again after
// a rescan has handed them to the validator once more, and the discard warning names the file.
// (Read as data sets, they took a minute or two a gibibyte, every pass.)
TEST(IngestE2E, AFileOfZeroBytesInOneWatchFolderHoldsBackNoOther) {
    REQUIRE_NAMESPACES();
    ServiceRun run;
    const fs::path held = run.root / "held", in = run.root / "in";
    fs::create_directories(held);
    fs::create_directories(in);
    const fs::path zeros = held / "zeros.img", link = held / "zeros-link.dcm";
    ASSERT_TRUE(dravlin::util::write_file(zeros, ""));
    ASSERT_EQ(::truncate(zeros.c_str(), off_t{8} << 30), 0);  // a hole: no room taken on the disk
    fs::create_symlink(zeros, link);
    CtSeriesSpec first, second;
    first.rows = first.columns = second.rows = second.columns = 64;
    second.series_uid += ".2";
    for (const auto& f : dravlin::test_support::write_ct_series(run.root / "first", 10, first))
        fs::copy_file(f, in / f.filename());
    const auto later = dravlin::test_support::write_ct_series(run.root / "second", 10, second);

    nlohmann::json config = base_config();
    config["inputs"] = {{"watch_folders",
                         {{{"path", held.string()}, {"enabled", true}}, {{"path", in.string()}, {"enabled", true}}}}};
    run.write_config(config);
    run.start();
    auto recorded = [&](const CtSeriesSpec& spec) {
        return query_int(run.db_path(), "SELECT COUNT(*) FROM instances JOIN series ON series.id = "
                                        "instances.series_id WHERE series.series_uid = '" + spec.series_uid + "'");
    };
    // The bound only ends a hang; the series is recorded within its usual few seconds.
    ASSERT_TRUE(eventually([&] { return recorded(first) == 10; }, 60s)) << run.output();
    // Read beside the other folder's files, not before them: warned of once the reads are done.
    const char* discarded = "Arquivos descartados na ingestão: não são DICOM";
    ASSERT_TRUE(eventually([&] { return !run.records(discarded).empty(); }, 60s)) << run.output();
    const auto warned = run.records(discarded);
    ASSERT_EQ(warned.size(), 1u) << run.output();  // the folder's first discard; its second is counted
    EXPECT_EQ(warned[0]["folder"], held.string());
    EXPECT_TRUE(warned[0]["path"] == zeros.string() || warned[0]["path"] == link.string()) << warned[0].dump();

    Curl curl(run.root.path(), run.ipc_port(), run.read(run.lib / "ipc.token"));
    ASSERT_TRUE(eventually([&] { return curl.post("/actions/rescan").status == 200; }, 10s)) << run.output();
    ASSERT_TRUE(eventually([&] { return !run.records("Rescan manual concluído").empty(); }, 60s)) << run.output();
    for (const auto& f : later) fs::copy_file(f, in / ("second-" + f.filename().string()));
    ASSERT_TRUE(eventually([&] { return recorded(second) == 10; }, 60s)) << run.output();
    EXPECT_EQ(recorded(first), 10);
    ASSERT_TRUE(run.stop().has_value());
}

// The toolkit's own lines only say again, louder, what ours report. At the default filter a file in
// a watched folder that is not DICOM, and a received data set that is refused, each leave our
// warning and no WARN or ERROR line of the toolkit (which would page someone).
TEST(IngestE2E, WhatTheToolkitCannotReadIsReportedByOurLinesAlone) {
    namespace net = dravlin::dicom::net;
    REQUIRE_NAMESPACES();
    ServiceRun run;
    run.notify = ServiceRun::Notify::Unset;
    const uint16_t port = dravlin::test_support::free_port("127.0.0.1");
    const fs::path in = run.root / "in";
    fs::create_directories(in);
    CtSeriesSpec spec;
    spec.rows = spec.columns = 64;
    const fs::path slice = run.root / "slice.dcm";
    dravlin::test_support::write_ct_slice(slice, spec, 0);

    nlohmann::json config = base_config();
    config["inputs"] = {{"watch_folders", {{{"path", in.string()}, {"enabled", true}}}},
                        {"dicom_scp", {{"enabled", true}, {"ae_title", "DRAVLIN"}, {"port", port}, {"bind_addr", "127.0.0.1"}}}};
    run.write_config(config);
    run.start();
    ASSERT_TRUE(eventually([&] { return !run.records("Watching for filesystem events").empty(); }, 60s))
        << run.output();

    std::string text;
    for (int i = 0; i < 20; ++i) text += "Notes on the plan, not an image. ";
    ASSERT_TRUE(dravlin::util::write_file(in / "notes.dcm", text));

    // Explicit VR data on an Implicit VR context: the toolkit cannot make sense of it.
    auto peer = associate_when_listening(port, "E2ESCU", "1.2.840.10008.1.2");
    ASSERT_TRUE(peer) << run.output();
    const std::string sop = dravlin::test_support::ct_sop_uid(spec, 0);
    ASSERT_TRUE(peer->send_pdata_command(1, net::build_c_store_rq(1, "1.2.840.10008.5.1.4.1.1.2", sop)));
    ASSERT_TRUE(peer->send_data(1, data_set_of(dravlin::util::read_file(slice).value())));
    EXPECT_EQ(next_status(*peer), net::kStatusCannotUnderstand);
    EXPECT_TRUE(peer->release());

    ASSERT_TRUE(eventually([&] { return !run.records("Arquivos descartados na ingestão: não são DICOM").empty(); },
                           30s))
        << run.output();
    // The receiver's line may be queued for the log file after the validator's warning.
    EXPECT_TRUE(eventually([&] { return run.records("Received data set refused").size() == 1u; }, 30s))
        << run.output();
    auto status = run.stop();
    ASSERT_TRUE(status.has_value());
    for (const auto& line : run.log_lines())
        EXPECT_FALSE(line.target.starts_with("dravlin_dicom::dcmtk") && (line.level == "WARN" || line.level == "ERROR"))
            << line.level << " " << line.target << ": " << line.message;
}

// A value in kB of a line of /proc/<pid>/status ("VmRSS", "VmHWM"); nullopt once it cannot be read.
std::optional<uint64_t> status_kib(pid_t pid, std::string_view key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
            return std::stoull(line.substr(key.size() + 1));
    return std::nullopt;
}

// The service's resident memory while a test runs: its peak, sampled every few milliseconds from
// the kernel's own high-water mark, and the process killed once it holds more than `kill_above`
// bytes, so that a fault which eats memory fails the test without taking the machine's memory from
// everything else that runs on it.
class ServiceMemory {
public:
    ServiceMemory(pid_t pid, uint64_t kill_above) : pid_(pid), kill_above_(kill_above), thread_([this] { run(); }) {}
    ~ServiceMemory() { stop(); }
    ServiceMemory(const ServiceMemory&) = delete;
    ServiceMemory& operator=(const ServiceMemory&) = delete;

    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // VmHWM is the kernel's own peak: what it says now is the peak so far, while the process lives.
    uint64_t peak_bytes() const {
        const auto hwm = status_kib(pid_, "VmHWM");
        return std::max<uint64_t>(peak_.load(), hwm ? *hwm * 1024 : 0);
    }
    bool killed() const { return killed_; }

private:
    void sample() {
        if (const auto hwm = status_kib(pid_, "VmHWM")) peak_ = std::max<uint64_t>(peak_.load(), *hwm * 1024);
        const auto rss = status_kib(pid_, "VmRSS");
        if (rss && *rss * 1024 > kill_above_ && !killed_) {
            killed_ = true;
            ::kill(pid_, SIGKILL);
        }
    }
    void run() {
        while (!done_) {
            sample();
            std::this_thread::sleep_for(5ms);
        }
    }

    const pid_t pid_;
    const uint64_t kill_above_;
    std::atomic<uint64_t> peak_{0};
    std::atomic<bool> killed_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

constexpr uint64_t kMiB = uint64_t{1} << 20;
// What one instance may take the whole service to, whatever its shape.
constexpr uint64_t kServiceMemoryBound = 256 * kMiB;

bool is_failure_status(uint16_t status) {
    const uint16_t kind = status & dravlin::dicom::net::kStatusClassMask;
    return kind == 0xA000 || kind == 0xC000;
}

// `hostile` (an Implicit VR Little Endian data set of a CT instance named `hostile_sop`) is sent by
// one C-STORE from our own requester, which sends bytes as they are (DCMTK's storescu would have to
// read them first). The service answers a failure status, keeps running, stores and records the
// normal CT instance storescu sends next, records nothing of the other, and its resident memory
// stays within the bound throughout.
void expect_refused_and_service_unharmed(const std::string& hostile, const std::string& hostile_sop) {
    namespace net = dravlin::dicom::net;
    ServiceRun run;
    run.notify = ServiceRun::Notify::Unset;
    const uint16_t port = dravlin::test_support::free_port("127.0.0.1");
    CtSeriesSpec normal;
    normal.series_uid = "1.2.826.0.1.3680043.2.1125.7.60.2";
    const fs::path slice = run.root / "normal.dcm";
    dravlin::test_support::write_ct_slice(slice, normal, 0);
    const std::string normal_sop = dravlin::test_support::ct_sop_uid(normal, 0);

    nlohmann::json config = base_config();
    config["inputs"] = {{"watch_folders", nlohmann::json::array()},
                        {"dicom_scp", {{"enabled", true}, {"ae_title", "DRAVLIN"}, {"port", port}, {"bind_addr", "127.0.0.1"}}}};
    run.write_config(config);
    run.start();
    auto peer = associate_when_listening(port, "E2ESCU", "1.2.840.10008.1.2");
    ASSERT_TRUE(peer) << run.output();
    ASSERT_TRUE(peer->context(1) && peer->context(1)->accepted());
    // The receiver answered: the process is the service by now, not the set-up that execs it.
    ServiceMemory memory(run.pid, 4 * kServiceMemoryBound);

    ASSERT_TRUE(peer->send_pdata_command(1, net::build_c_store_rq(1, "1.2.840.10008.5.1.4.1.1.2", hostile_sop)));
    ASSERT_TRUE(peer->send_data(1, hostile)) << run.output();
    const auto status = next_status(*peer);
    ASSERT_FALSE(memory.killed()) << "the service went past " << 4 * kServiceMemoryBound / kMiB << " MiB";
    ASSERT_TRUE(status.has_value()) << "no answer; the service:\n" << run.output();
    EXPECT_TRUE(is_failure_status(*status)) << std::hex << *status;
    (void)peer->release();
    peer->close();

    // Looked at without reaping it: the run still owns the process.
    siginfo_t ended{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(run.pid), &ended, WEXITED | WNOHANG | WNOWAIT), 0);
    ASSERT_EQ(ended.si_pid, 0) << "the service ended (signal or status " << ended.si_status << ")\n" << run.output();
    const std::string peer_args = " -aet E2ESCU -aec DRAVLIN 127.0.0.1 " + std::to_string(port);
    ASSERT_EQ(run_quiet("timeout 300 storescu -to 120" + peer_args + " " + slice.string()), 0) << run.output();
    ASSERT_TRUE(eventually(
        [&] { return query_int(run.db_path(), "SELECT COUNT(*) FROM instances WHERE sop_uid = '" + normal_sop + "'") == 1; },
        60s))
        << run.output();
    EXPECT_EQ(query_int(run.db_path(), "SELECT COUNT(*) FROM instances WHERE sop_uid = '" + hostile_sop + "'"), 0);
    EXPECT_FALSE(fs::exists(run.lib / "staging" / (hostile_sop + ".dcm")));
    EXPECT_LT(memory.peak_bytes(), kServiceMemoryBound) << memory.peak_bytes() / kMiB << " MiB";
    memory.stop();
    const auto stopped = run.stop();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE(WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0) << run.output();
}

// A CT slice as a bare Implicit VR Little Endian data set, with `element` (tag `tag`) put among its
// elements.
std::string ct_with(const fs::path& dir, const CtSeriesSpec& spec, uint32_t tag, const std::string& element) {
    CtSeriesSpec bare = spec;
    bare.part10 = false;
    const fs::path file = dir / "bare-ct.dcm";
    dravlin::test_support::write_ct_slice(file, bare, 0);
    return dravlin::test_support::with_element_in_order(dravlin::util::read_file(file).value(), tag, element);
}

// A private sequence of a creator in DCMTK's private dictionary, nested 300,000 levels deep with
// every length defined (12 MB): nothing in the bytes says it is a sequence, DCMTK's dictionary does,
// and its recursive read of it ran the receiving thread off its stack (the service died).
TEST(IngestE2E, APrivateSequenceNestedLevelWithinLevelIsRefusedByTheReceiver) {
    REQUIRE_NAMESPACES();
    if (!has_dcmtk_peers()) GTEST_SKIP() << "needs storescu and echoscu";
    dravlin::util::TempDir made("hostile-ct");
    CtSeriesSpec spec;
    spec.series_uid = "1.2.826.0.1.3680043.2.1125.7.60.1";
    const std::string data_set =
        ct_with(made.path(), spec, 0x00090010, dravlin::test_support::nested_private_sequences(300000));
    expect_refused_and_service_unharmed(data_set, dravlin::test_support::ct_sop_uid(spec, 0));
}

// A CT whose one sequence holds 5,000,000 empty items (40 MB): each one an object of its own in a
// reader that builds the data set, it would take more than all the memory the service reads in, so
// it is refused before it is read (one of a third of that is read within that memory, waiting its
// turn with the others).
TEST(IngestE2E, ACtWhoseSequenceHoldsMoreItemsThanTheReadMemoryIsRefusedByTheReceiver) {
    REQUIRE_NAMESPACES();
    if (!has_dcmtk_peers()) GTEST_SKIP() << "needs storescu and echoscu";
    dravlin::util::TempDir made("hostile-ct");
    CtSeriesSpec spec;
    spec.series_uid = "1.2.826.0.1.3680043.2.1125.7.60.3";
    constexpr uint32_t kReferencedImageSequence = 0x00081140;
    const std::string data_set = ct_with(made.path(), spec, kReferencedImageSequence,
                                         dravlin::test_support::sequence_of_empty_items(kReferencedImageSequence, 5000000));
    expect_refused_and_service_unharmed(data_set, dravlin::test_support::ct_sop_uid(spec, 0));
}

// A CT whose one sequence holds 3,000,000 empty items (24 MB) would take some 770 MiB to read:
// room all the service's reads share, but far beyond its bytes. It is refused before it is read,
// without waiting for that room or taking it (the service took some 760 MiB for it).
TEST(IngestE2E, ACtWhoseSequenceHoldsFarMoreItemsThanItsBytesJustifyIsRefusedByTheReceiver) {
    REQUIRE_NAMESPACES();
    if (!has_dcmtk_peers()) GTEST_SKIP() << "needs storescu and echoscu";
    dravlin::util::TempDir made("hostile-ct");
    CtSeriesSpec spec;
    spec.series_uid = "1.2.826.0.1.3680043.2.1125.7.60.4";
    constexpr uint32_t kReferencedImageSequence = 0x00081140;
    const std::string data_set = ct_with(made.path(), spec, kReferencedImageSequence,
                                         dravlin::test_support::sequence_of_empty_items(kReferencedImageSequence, 3000000));
    expect_refused_and_service_unharmed(data_set, dravlin::test_support::ct_sop_uid(spec, 0));
}

}  // namespace
