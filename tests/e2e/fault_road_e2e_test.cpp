// The whole ingest road under faults drawn from a seed. The service binary runs in its own
// namespaces, signed in to the fake cloud, with four watch folders on a FUSE share of the test's
// own (whose reads, listings and stats hang, fail with EIO or ESTALE, or answer slowly, per file,
// per folder or for the whole share), one plain watch folder, and its receiver fed by storescu on
// several associations at once. Its staging folder lies on a small tmpfs that fills up or turns
// read-only; its database is locked by the test process; it is killed with SIGKILL and started
// again. Writers copy files in pieces with pauses, some with a pause just before the pixel data,
// some rewritten in place; a few files are not DICOM at all.
//
// Once every fault has cleared and the service is quiet: every image answered success and every
// file left whole in a watch folder is recorded once, with the bytes its writer left; every series
// is uploaded once and whole (the fake cloud's record) and ends where a pass takes it on (its job
// followed, or, in the short form, the upload recovery's two minutes not waited for); nothing is
// settled or dropped but the files that are not DICOM; no WARN or ERROR is logged that the faults
// do not explain; the service's memory grew by less than its read budget. And while the share
// hangs, the other doors go on: before a hang is released, what the receiver and the plain folder
// took in meanwhile is recorded (waited for as long as only a door held by the hang would take).
//
// The short form runs two fixed seeds for 45 s each. By hand, fresh seeds and longer runs:
//   DRAVLIN_FAULT_ROAD_SECONDS=600 dravlin_e2e_tests --gtest_filter=FaultRoadByHand.*
// DRAVLIN_FAULT_ROAD_SEED with the seed and length a run printed replays its plan (a run as short as
// the short form checks as it does); DRAVLIN_FAULT_ROAD_KEEP=<folder> keeps each run's plan, the
// service's logs, database and staging folder; DRAVLIN_FAULT_ROAD_LOG sets the service's log filter.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../test_ports.hpp"
#include <sqlite3.h>

#include "dravlin/database/database.hpp"
#include "dravlin/util/time.hpp"
#include "fault_road_plan.hpp"
#include "fault_share.hpp"
#include "pinned_file.hpp"
#include "road_support.hpp"
#include "rss_watch.hpp"

// A namespace of its own: the end-to-end sources are compiled together.
namespace dravlin::e2e::fault_road_test {
namespace {

namespace fs = std::filesystem;
namespace db = dravlin::database;
using namespace std::chrono_literals;
using namespace dravlin;
using namespace dravlin::e2e::testing;
using nlohmann::json;
using test_support::FaultShare;
using test_support::FakeCloud;
using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

constexpr double kShortFormSeconds = 45;
// Each finds, on code that lets them happen, reads hung on the share that hold every door and
// writers whose pause before the pixel data leaves an image recorded without its pixels.
constexpr uint64_t kShortFormSeeds[] = {572, 1949};

// Only a door held by a hang of the share waits this long for what it took in.
constexpr auto kHeldDoorBound = 60s;
// Nothing about the series changes for this long: the road is stuck. The upload recovery takes a
// series left to it once it is two minutes old.
constexpr auto kStuckAfter = 150s;
// How often the series tracker looks for idle series.
constexpr auto kTrackerTick = 5s;
// The whole drain, however busy the machine: only a hang reaches it.
constexpr auto kDrainBound = 15min;
// The read memory budget of the whole service.
constexpr uint64_t kReadBudget = 1ull << 30;
// A log line of a fault is written at most this long after the fault has cleared (a database
// call waits up to 5 s for its lock; a retry's line follows its try).
constexpr auto kLineGrace = 15s;

const std::string kStagingInService = "/var/lib/quillmere-dravlin/staging";

// The states a series leaves only by an operator's hand: the checks say so at once.
bool failed(const std::string& state) {
    return state.find("FAILED") != std::string::npos || state.rfind("DELIVERY_BLOCKED", 0) == 0 ||
           state == "SKIPPED_UNSUPPORTED";
}

// The states of a series uploaded, from which the status poller and the delivery manager take it
// on (its job followed, its result delivered): the road the faults act on ends there.
bool uploaded_and_followed(const std::string& state) {
    static const std::set<std::string> kStates = {"UPLOADED",   "PROCESSING",        "READY_TO_DELIVER",
                                                  "DELIVERING", "AWAITING_RTSTRUCT", "DELIVERED"};
    return kStates.count(state) > 0;
}

double since(Clock::time_point t0, Clock::time_point t) { return std::chrono::duration<double>(t - t0).count(); }

std::string fixed1(double v) {
    std::ostringstream o;
    o << std::fixed << std::setprecision(1) << v;
    return o.str();
}

// The data set of a Part-10 file: what follows its meta group; empty when it is not one.
std::string data_set_of(const std::string& file) {
    if (file.size() < 144 || file.compare(128, 4, "DICM") != 0) return {};
    uint32_t group_length = 0;
    for (int i = 0; i < 4; ++i) group_length |= static_cast<uint32_t>(static_cast<uint8_t>(file[140 + i])) << (8 * i);
    if (144 + static_cast<size_t>(group_length) > file.size()) return {};
    return file.substr(144 + group_length);
}

// The Media Storage SOP Instance UID of a Part-10 file's meta group; empty when it has none.
std::string meta_sop_uid(const std::string& file) {
    if (file.size() < 144 || file.compare(128, 4, "DICM") != 0) return {};
    size_t at = 132;
    while (at + 8 <= file.size()) {
        const auto u16 = [&](size_t i) {
            return static_cast<uint16_t>(static_cast<uint8_t>(file[i]) | static_cast<uint8_t>(file[i + 1]) << 8);
        };
        if (u16(at) != 0x0002) break;
        const uint16_t element = u16(at + 2);
        const std::string vr = file.substr(at + 4, 2);
        size_t length = 0, header = 8;
        if (vr == "OB" || vr == "OW" || vr == "UN" || vr == "SQ" || vr == "UT") {
            if (at + 12 > file.size()) break;
            length = static_cast<size_t>(u16(at + 8)) | static_cast<size_t>(u16(at + 10)) << 16;
            header = 12;
        } else {
            length = u16(at + 6);
        }
        if (at + header + length > file.size()) break;
        if (element == 0x0003) {
            std::string uid = file.substr(at + header, length);
            while (!uid.empty() && (uid.back() == '\0' || uid.back() == ' ')) uid.pop_back();
            return uid;
        }
        at += header + length;
    }
    return {};
}

// Where (7FE0,0010) starts: the header of the pixel data, the last element of these slices.
size_t pixel_data_offset(const std::string& bytes) {
    const std::string tag("\xE0\x7F\x10\x00", 4);
    const size_t at = bytes.rfind(tag);
    return at == std::string::npos ? bytes.size() / 2 : at;
}

// ---------------------------------------------------------------------------------------------
// What the road took in, what happened to it, and what the run found.

// One image the road expects the service to record.
struct Image {
    std::string sop;
    std::string series_uid;
    size_t door = 0;
    bool part10 = true;
    fs::path path;          // a folder's file as the service sees it; the receiver's: the file sent
    std::optional<Clock::time_point> whole;  // left whole by its writer, or answered success
    bool refused = false;   // the receiver answered a failure
    // When its writer was writing it (the first write and the rewrite), on the wall clock.
    std::vector<std::pair<Wall::time_point, Wall::time_point>> writing;
};

// A series as the database holds it.
struct SeriesRow {
    std::string state;
    bool upload_recorded = false;
    int64_t instances = 0;
};

// What a kill -9 left: the series as they stood, and how many requests the cloud had had by then.
struct KillRecord {
    std::map<std::string, SeriesRow> series;
    size_t requests = 0;
};

struct FaultWindow {
    FaultPlan plan;
    Clock::time_point start;
    Wall::time_point wall_start;
    std::optional<Clock::time_point> end;
    std::optional<Wall::time_point> wall_end;
    std::string note;  // what it came to (a rule's hits, a kill's downtime)
};

// Stops every thread of the run at once (a failure, the end).
class Stop {
public:
    void request() {
        {
            std::lock_guard lk(mu_);
            stopped_ = true;
        }
        cv_.notify_all();
    }
    bool requested() const {
        std::lock_guard lk(mu_);
        return stopped_;
    }
    // Sleeps until `t`; false if stopped first.
    bool until(Clock::time_point t) {
        std::unique_lock lk(mu_);
        return !cv_.wait_until(lk, t, [&] { return stopped_; });
    }
    bool sleep(std::chrono::milliseconds d) { return until(Clock::now() + d); }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopped_ = false;
};

class Record {
public:
    explicit Record(Clock::time_point t0) : t0_(t0) {}

    double at(Clock::time_point t) const { return since(t0_, t); }
    double now() const { return at(Clock::now()); }

    // An image and its bytes: what its writer will leave (set again once it has), or the file sent.
    void image(Image img, std::string bytes) {
        std::lock_guard lk(mu_);
        bytes_[img.sop] = std::move(bytes);
        images_[img.sop] = std::move(img);
    }
    void whole(const std::string& sop, std::string bytes) {
        std::lock_guard lk(mu_);
        bytes_.at(sop) = std::move(bytes);
        images_.at(sop).whole = Clock::now();
    }
    void wrote(const std::string& sop, Wall::time_point from, Wall::time_point to) {
        std::lock_guard lk(mu_);
        images_.at(sop).writing.emplace_back(from, to);
    }
    void answered(const std::string& sop, bool success) {
        std::lock_guard lk(mu_);
        auto it = images_.find(sop);
        if (it == images_.end()) return;
        if (success) it->second.whole = Clock::now();
        it->second.refused = !success;
    }
    std::map<std::string, Image> images() const {
        std::lock_guard lk(mu_);
        return images_;
    }
    std::string bytes(const std::string& sop) const {
        std::lock_guard lk(mu_);
        return bytes_.at(sop);
    }
    void junk(const fs::path& path) {
        std::lock_guard lk(mu_);
        junk_.insert(path.string());
    }
    std::set<std::string> junk_paths() const {
        std::lock_guard lk(mu_);
        return junk_;
    }

    size_t open_window(const FaultPlan& plan) {
        std::lock_guard lk(mu_);
        windows_.push_back(FaultWindow{plan, Clock::now(), Wall::now(), std::nullopt, std::nullopt, {}});
        return windows_.size() - 1;
    }
    void close_window(size_t i, std::string note = {}) {
        std::lock_guard lk(mu_);
        windows_[i].end = Clock::now();
        windows_[i].wall_end = Wall::now();
        windows_[i].note = std::move(note);
    }
    std::vector<FaultWindow> windows() const {
        std::lock_guard lk(mu_);
        return windows_;
    }

    void finding(std::string text) {
        std::lock_guard lk(mu_);
        findings_.push_back("+" + fixed1(now()) + " s: " + std::move(text));
    }
    std::vector<std::string> findings() const {
        std::lock_guard lk(mu_);
        return findings_;
    }

    // An upload the cloud took and the database had not recorded yet when the service was killed is
    // made again after the restart, on good grounds; a series complete and not handed on waits for
    // the upload recovery.
    void killed(KillRecord k) {
        std::lock_guard lk(mu_);
        kills_.push_back(std::move(k));
    }
    std::vector<KillRecord> kills() const {
        std::lock_guard lk(mu_);
        return kills_;
    }

private:
    const Clock::time_point t0_;
    mutable std::mutex mu_;
    std::map<std::string, Image> images_;
    std::map<std::string, std::string> bytes_;
    std::set<std::string> junk_;
    std::vector<FaultWindow> windows_;
    std::vector<std::string> findings_;
    std::vector<KillRecord> kills_;
};

// ---------------------------------------------------------------------------------------------
// The state database, read beside the service.

class StateReader {
public:
    explicit StateReader(fs::path path) : path_(std::move(path)) {}

    // SOP Instance UIDs that have a row.
    std::set<std::string> recorded() const {
        std::set<std::string> out;
        query("SELECT sop_uid FROM instances", [&](const db::Row& r) { out.insert(r.text(0)); });
        return out;
    }
    struct InstanceRow {
        std::string series_uid;
        std::string file_path;
        int64_t file_size = 0;
    };
    std::map<std::string, std::vector<InstanceRow>> instances() const {
        std::map<std::string, std::vector<InstanceRow>> out;
        query("SELECT i.sop_uid, s.series_uid, i.file_path, i.file_size FROM instances i JOIN series s ON s.id = "
              "i.series_id",
              [&](const db::Row& r) { out[r.text(0)].push_back({r.text(1), r.text(2), r.i64(3)}); });
        return out;
    }
    std::map<std::string, SeriesRow> series() const {
        std::map<std::string, SeriesRow> out;
        query("SELECT s.series_uid, s.state, s.upload_id IS NOT NULL, (SELECT COUNT(*) FROM instances i WHERE "
              "i.series_id = s.id) FROM series s WHERE s.origin = 'ingest'",
              [&](const db::Row& r) { out[r.text(0)] = SeriesRow{r.text(1), r.i64(2) != 0, r.i64(3)}; });
        return out;
    }
    std::vector<std::string> settled() const {
        std::vector<std::string> out;
        query("SELECT file_path FROM settled_files", [&](const db::Row& r) { out.push_back(r.text(0)); });
        return out;
    }

    // Whether the last query could be answered.
    bool ok() const { return ok_; }

private:
    // Through a connection that may write, though it never does: the first to open the database
    // after a kill -9 makes good what the kill left in its write-ahead log, which a read-only one
    // may not do.
    template <class F>
    void query(const std::string& sql, F each) const {
        ok_ = static_cast<bool>(db::guarded([&] {
            auto conn = db::Connection::open(path_.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
            conn.execute_batch("PRAGMA busy_timeout = 5000; PRAGMA query_only = 1;");
            auto st = conn.prepare(sql);
            while (st.step()) each(st.row());
            return 0;
        }));
    }
    fs::path path_;
    mutable bool ok_ = true;
};

// ---------------------------------------------------------------------------------------------
// storescu, with the time each answer came.

class StoreSend {
public:
    StoreSend(const fs::path& dir, uint16_t port, Record& record, std::map<std::string, std::string> sop_of_file)
        : record_(record), sop_of_file_(std::move(sop_of_file)) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        // Bounded: a receiver that never answers does not hold the run.
        std::vector<std::string> argv = {"timeout", "-s", "KILL", "300", "env", "TCP_NODELAY=1", "storescu", "-v",
                                         "-to", "30", "-ta", "30", "-td", "60", "-aet", "MODALITY", "-aec", "DRAVLIN",
                                         "+sd", "127.0.0.1", std::to_string(port), dir.string()};
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        if (::posix_spawnp(&pid_, "timeout", &actions, nullptr, cargv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] { read_answers(fd); });
    }
    ~StoreSend() {
        kill();
        finish();
    }
    // Waits for storescu's end (it ends by itself within its timeout).
    void finish() {
        if (reader_.joinable()) reader_.join();
        if (pid_ > 0) {
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    // timeout hands the signal on to storescu.
    void kill() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }

private:
    void read_answers(int fd) {
        std::string pending, file;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                static const std::string sending = "I: Sending file: ", answer = "I: Received Store Response (";
                if (line.rfind(sending, 0) == 0) {
                    file = line.substr(sending.size());
                } else if (line.rfind(answer, 0) == 0 && !file.empty()) {
                    auto it = sop_of_file_.find(fs::path(file).filename().string());
                    if (it != sop_of_file_.end())
                        record_.answered(it->second, line.compare(answer.size(), 7, "Success") == 0);
                    file.clear();
                }
            }
        }
        ::close(fd);
    }

    Record& record_;
    std::map<std::string, std::string> sop_of_file_;  // file name -> SOP Instance UID
    pid_t pid_ = -1;
    std::thread reader_;
};

// ---------------------------------------------------------------------------------------------
// One run of the road.

class FaultRoad {
public:
    FaultRoad(RoadPlan plan, bool short_form) : plan_(std::move(plan)), short_form_(short_form) {}

    void run() {
        std::cout << plan_.describe() << std::flush;
        ::testing::Test::RecordProperty("seed", std::to_string(plan_.seed));
        stagefs_ = run_.root / "stagefs";
        fs::create_directories(stagefs_);
        fs::create_directories(run_.lib / "staging");
        run_.extra_binds.emplace_back(stagefs_ / "staging", kStagingInService);
        const auto why = test_support::with_small_tmpfs_over(stagefs_, "size=16m", [&] { in_namespace(); });
        if (why) GTEST_SKIP() << *why;
    }

private:
    // --- set-up, the road, the drain and the checks, on a thread in a mount namespace of its own
    void in_namespace() {
        fs::create_directories(stagefs_ / "staging");
        staging_control_ = run_.root / "stagefs-control";
        fs::create_directories(staging_control_);
        if (::mount(stagefs_.c_str(), staging_control_.c_str(), nullptr, MS_BIND, nullptr) != 0)
            GTEST_SKIP() << "cannot bind-mount the staging file system: " << std::strerror(errno);
        share_backing_ = run_.root / "share-backing";
        share_mount_ = run_.root / "share";
        plain_ = run_.root / "plain";
        for (size_t f = 0; f < kShareFolders; ++f) fs::create_directories(share_backing_ / ("f" + std::to_string(f)));
        fs::create_directories(share_mount_);
        fs::create_directories(plain_);
        std::string why;
        share_ = FaultShare::mount(share_backing_, share_mount_, &why);
        if (!share_) GTEST_SKIP() << why;
        // Whatever ends the run, the share answers everything before the service is killed, and the
        // service is gone before the share closes.
        struct Teardown {
            FaultRoad& road;
            ~Teardown() { road.teardown(); }
        } teardown{*this};

        set_up();
        if (::testing::Test::HasFatalFailure()) return;
        drive();
        if (::testing::Test::HasFatalFailure()) return;
        drain();
        check();
    }

    void set_up() {
        for (const auto& s : plan_.series) {
            RoadSeries rs = RoadSeries::make("1.2.826.0.1.3680043.10.76." + std::to_string(s.number + 1), s.slices,
                                             "Estrada^Falha");
            rs.ct.rows = rs.ct.columns = 64;
            rs.publish(cloud_, run_.root.path());
            series_.push_back(std::move(rs));
        }
        cloud_.accept_token(kAccessToken);
        RoadPlaces at;
        at.watch = plain_;
        at.scp_port = test_support::free_port("127.0.0.1");
        at.out = run_.root / "out";
        at.mode = "folder_only";
        at.idle_secs = plan_.idle_secs;
        scp_port_ = at.scp_port;
        json config = road_config(cloud_, sso_, at);
        json folders = json::array();
        for (size_t f = 0; f < kShareFolders; ++f)
            folders.push_back({{"path", (share_mount_ / ("f" + std::to_string(f))).string()}, {"enabled", true}});
        folders.push_back({{"path", plain_.string()}, {"enabled", true}});
        config["inputs"]["watch_folders"] = folders;
        run_.notify = ServiceRun::Notify::Unset;
        // The service's log filter, for a run looked into by hand.
        if (const char* filter = std::getenv("DRAVLIN_FAULT_ROAD_LOG"))
            run_.extra_env.push_back(std::string("DRAVLIN_LOG=") + filter);
        run_.write_config(config);
        run_.start();
        service_pid_ = run_.pid;
        auto curl = control_client(run_);
        ASSERT_TRUE(curl) << run_.output();
        sign_in_through_device_flow(*curl, sso_);
        if (::testing::Test::HasFatalFailure()) return;
        const std::string echo = "env TCP_NODELAY=1 echoscu -to 3 -aet MODALITY -aec DRAVLIN 127.0.0.1 " +
                                 std::to_string(scp_port_) + " >/dev/null 2>&1; echo $?";
        ASSERT_TRUE(eventually([&] { return run_command(echo) == "0\n"; }, 60s)) << run_.output();
        const auto watching = [&] { return run_.records("Watching for filesystem events").size() == kShareFolders + 1; };
        ASSERT_TRUE(eventually(watching, 60s)) << run_.output();
    }

    // --- the road: writers, senders and faults, each on threads of their own, until the plan ends
    void drive() {
        t0_ = Clock::now();
        record_.emplace(t0_);
        wall_t0_ = Wall::now();
        memory_.emplace([this] {
            const pid_t pid = service_pid_.load();
            return pid > 0 ? test_support::resident_bytes(pid) : 0;
        });
        std::atomic<size_t> running{0};
        std::vector<std::thread> threads;
        const auto start = [&](std::function<void()> body) {
            ++running;
            threads.emplace_back([&running, body = std::move(body)] {
                body();
                --running;
            });
        };
        for (size_t door = 0; door <= kPlainDoor; ++door) start([this, door] { write_door(door); });
        start([this] { send_to_receiver(); });
        for (const FaultKind kind : kFaultKinds) start([this, kind] { run_faults(kind); });
        // The plan's length, every hang judged to its bound, and a margin only a hang of the run's own
        // threads reaches: then every hang is released and the run stops.
        size_t hangs = 0;
        for (const auto& f : plan_.faults) hangs += on_share(f.kind) && f.mode == ShareMode::Hang;
        const auto bound =
            t0_ + std::chrono::seconds(static_cast<int64_t>(plan_.length)) + hangs * kHeldDoorBound + 10min;
        while (running > 0 && Clock::now() < bound) std::this_thread::sleep_for(100ms);
        if (running > 0) {
            record_->finding("the road's writers, senders or faults did not end in time; every hang is released");
            stop_.request();
            share_->clear();
        }
        for (auto& t : threads) t.join();
    }

    // --- the folder writers
    fs::path folder_of(size_t door) const {
        return door == kPlainDoor ? plain_ : share_mount_ / ("f" + std::to_string(door));
    }

    void write_door(size_t door) {
        std::vector<const SeriesPlan*> mine;
        for (const auto& s : plan_.series)
            if (s.door == door) mine.push_back(&s);
        std::map<size_t, double> junk;  // by its number in the plan: when it comes
        for (size_t j = 0; j < plan_.junk.size(); ++j)
            if (plan_.junk[j].door == door) junk[j] = plan_.junk[j].start;
        const auto write_junk_due = [&](bool all) {
            for (auto it = junk.begin(); it != junk.end();) {
                if (!all && record_->now() < it->second) {
                    ++it;
                    continue;
                }
                const fs::path path = folder_of(door) / ("notes-" + std::to_string(it->first) + ".dcm");
                record_->junk(path);
                (void)write_pieces(path, std::string(600, 'j') + " not an image\n", FileWrite{}, false);
                it = junk.erase(it);
            }
        };
        for (size_t k = 0; k < mine.size(); ++k) {
            const SeriesPlan& s = *mine[k];
            if (!stop_.until(t0_ + std::chrono::milliseconds(static_cast<int64_t>(s.start * 1000)))) return;
            write_junk_due(false);
            RoadSeries& rs = series_[s.number];
            rs.ct.part10 = s.part10;
            for (size_t i = 0; i < s.slices; ++i) {
                if (i > 0 && !stop_.sleep(std::chrono::milliseconds(s.gap_ms))) return;
                const std::string name = "s" + std::to_string(s.number) + "-" + std::to_string(i) + ".dcm";
                {
                    std::lock_guard lk(current_mu_);
                    current_[door] = name;
                }
                const auto v1 = slice_bytes(rs.ct, i, 0);
                Image img;
                img.sop = rs.sop(i);
                img.series_uid = rs.ct.series_uid;
                img.door = door;
                img.part10 = s.part10;
                img.path = folder_of(door) / name;
                record_->image(img, v1);
                const FileWrite& w = s.files[i];
                auto from = Wall::now();
                if (!write_pieces(img.path, v1, w, true)) return;
                record_->wrote(img.sop, from, Wall::now());
                std::string final_bytes = v1;
                if (w.rewrite_after_ms >= 0) {
                    if (!stop_.sleep(std::chrono::milliseconds(w.rewrite_after_ms))) return;
                    final_bytes = slice_bytes(rs.ct, i, 1);
                    from = Wall::now();
                    if (!rewrite_in_place(img.path, final_bytes)) return;
                    record_->wrote(img.sop, from, Wall::now());
                }
                record_->whole(img.sop, final_bytes);
            }
        }
        write_junk_due(true);
    }

    // A slice as bytes; `version` 1 is another version of the same size.
    std::string slice_bytes(test_support::CtSeriesSpec ct, size_t index, int version) {
        ct.image_comments = version == 0 ? "version one" : "version two";
        ct.pixel_shift = static_cast<uint16_t>(version * 977);
        const fs::path scratch = run_.root / "made" / (ct.series_uid + "-" + std::to_string(index) + "-" +
                                                        std::to_string(version) + (ct.part10 ? ".dcm" : ".raw"));
        fs::create_directories(scratch.parent_path());
        test_support::write_ct_slice(scratch, ct, index);
        return util::read_file(scratch).value_or("");
    }

    // Writes a new file in the planned pieces, with a pause before the pixel data when planned.
    bool write_pieces(const fs::path& path, const std::string& bytes, const FileWrite& w, bool is_image) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            record_->finding("the writer could not create " + path.string() + ": " + std::strerror(errno));
            return false;
        }
        std::vector<size_t> cuts;  // where each piece ends
        for (size_t p = 1; p < w.pieces; ++p) cuts.push_back(bytes.size() * p / w.pieces);
        size_t pixel_cut = 0;
        if (is_image && w.pixel_pause_ms > 0) {
            pixel_cut = pixel_data_offset(bytes);
            cuts.push_back(pixel_cut);
        }
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        cuts.push_back(bytes.size());
        size_t from = 0, piece = 0;
        bool ok = true;
        for (const size_t to : cuts) {
            if (to <= from) continue;
            const auto n = static_cast<ssize_t>(to - from);
            if (::pwrite(fd, bytes.data() + from, to - from, static_cast<off_t>(from)) != n) {
                record_->finding("the writer could not write " + path.string() + ": " + std::strerror(errno));
                ok = false;
                break;
            }
            from = to;
            if (to == bytes.size()) break;
            int pause = to == pixel_cut ? w.pixel_pause_ms : 0;
            if (pause == 0 && piece < w.pause_ms.size()) pause = w.pause_ms[piece++];
            if (!stop_.sleep(std::chrono::milliseconds(pause))) {
                ok = false;
                break;
            }
        }
        ::close(fd);
        return ok;
    }

    // Another version over the file, in 1 KiB pieces 20 ms apart, as a slow copy over it does.
    bool rewrite_in_place(const fs::path& path, const std::string& bytes) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            record_->finding("the writer could not open " + path.string() + " again: " + std::strerror(errno));
            return false;
        }
        bool ok = true;
        for (size_t from = 0; from < bytes.size() && ok; from += 1024) {
            const size_t n = std::min<size_t>(1024, bytes.size() - from);
            ok = ::pwrite(fd, bytes.data() + from, n, static_cast<off_t>(from)) == static_cast<ssize_t>(n) &&
                 stop_.sleep(20ms);
        }
        ::close(fd);
        return ok;
    }

    // --- the receiver's peers: each series on an association of its own, several at once
    void send_to_receiver() {
        std::vector<std::unique_ptr<StoreSend>> sends;
        for (const auto& s : plan_.series) {
            if (s.door != kReceiverDoor) continue;
            if (!stop_.until(t0_ + std::chrono::milliseconds(static_cast<int64_t>(s.start * 1000)))) break;
            RoadSeries& rs = series_[s.number];
            const fs::path dir = run_.root / "sent" / std::to_string(s.number);
            std::map<std::string, std::string> sop_of_file;
            for (size_t i = 0; i < s.slices; ++i) {
                const fs::path file = dir / ("s" + std::to_string(s.number) + "-" + std::to_string(i) + ".dcm");
                fs::create_directories(dir);
                test_support::write_ct_slice(file, rs.ct, i);
                Image img;
                img.sop = rs.sop(i);
                img.series_uid = rs.ct.series_uid;
                img.door = kReceiverDoor;
                img.path = file;
                record_->image(img, util::read_file(file).value_or(""));
                sop_of_file[file.filename().string()] = img.sop;
            }
            sends.push_back(std::make_unique<StoreSend>(dir, scp_port_, *record_, std::move(sop_of_file)));
        }
        if (stop_.requested())
            for (auto& s : sends) s->kill();
        for (auto& s : sends) s->finish();
    }

    // --- the faults of one kind, one after the other. None begins while a hang of the share is being
    // judged: the other doors' files must not be excused by a fault that came after the hang.
    void run_faults(FaultKind kind) {
        for (const auto& f : plan_.faults) {
            if (f.kind != kind) continue;
            if (!stop_.until(t0_ + std::chrono::milliseconds(static_cast<int64_t>(f.start * 1000)))) return;
            if (!gate_open()) return;
            const auto end = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(f.length * 1000));
            switch (kind) {
                case FaultKind::ShareRead:
                case FaultKind::ShareList:
                case FaultKind::ShareStat: share_fault(f, end); break;
                case FaultKind::StagingFull: staging_full(f, end); break;
                case FaultKind::StagingReadOnly: staging_read_only(f, end); break;
                case FaultKind::DatabaseLock: database_lock(f, end); break;
                case FaultKind::Kill: kill_and_restart(f); break;
            }
        }
    }

    // Waits while a hang is judged; false at the stop.
    bool gate_open() {
        for (;;) {
            {
                std::lock_guard lk(gate_mu_);
                if (judging_ == 0) return true;
            }
            if (!stop_.sleep(100ms)) return false;
        }
    }

    void share_fault(const FaultPlan& f, Clock::time_point end) {
        FaultShare::Rule rule;
        rule.op = f.kind == FaultKind::ShareRead   ? FaultShare::Op::Read
                  : f.kind == FaultKind::ShareList ? FaultShare::Op::List
                                                   : FaultShare::Op::Stat;
        rule.mode = f.mode == ShareMode::Hang     ? FaultShare::Mode::Hang
                    : f.mode == ShareMode::Eio    ? FaultShare::Mode::Eio
                    : f.mode == ShareMode::Estale ? FaultShare::Mode::Estale
                                                  : FaultShare::Mode::Slow;
        rule.delay = std::chrono::milliseconds(f.delay_ms);
        std::string target = "the whole share";
        if (f.target != ShareTarget::WholeShare) {
            rule.where = "f" + std::to_string(f.folder);
            target = "folder " + rule.where;
        }
        if (f.target == ShareTarget::File) {
            std::lock_guard lk(current_mu_);
            if (!current_[f.folder].empty()) rule.where += "/" + current_[f.folder];
            target = "file " + rule.where;
        }
        const size_t w = record_->open_window(f);
        const auto id = share_->add(rule);
        (void)stop_.until(end);
        if (f.mode == ShareMode::Hang && !stop_.requested()) {
            {
                std::lock_guard lk(gate_mu_);
                ++judging_;
            }
            judge_other_doors(w);
            std::lock_guard lk(gate_mu_);
            --judging_;
        }
        const uint64_t hits = share_->hits(id);
        share_->remove(id);
        record_->close_window(w, target + ", " + std::to_string(hits) + " requests met it");
    }

    // Before a hang of the share is released: what the receiver and the plain folder took in while
    // it lasted is recorded, unless the database's lock or a kill held it since (or, for a bare data
    // set of the plain folder, whose copy goes to the staging folder, a fault of that folder).
    void judge_other_doors(size_t window) {
        const auto hang = record_->windows()[window];
        const auto bound = Clock::now() + kHeldDoorBound;
        for (;;) {
            const auto now = Clock::now();
            const auto windows = record_->windows();
            const auto excused = [&](const Image& img) {
                for (const auto& w : windows) {
                    if (on_share(w.plan.kind)) continue;
                    const bool holds_it = w.plan.kind == FaultKind::DatabaseLock || w.plan.kind == FaultKind::Kill ||
                                          (img.door == kPlainDoor && !img.part10);
                    if (holds_it && w.start <= now && (!w.end || *w.end >= *img.whole - 1s)) return true;
                }
                return false;
            };
            const auto recorded = StateReader(run_.db_path()).recorded();
            std::map<size_t, std::vector<std::string>> waiting;  // by door
            size_t count = 0;
            for (const auto& [sop, img] : record_->images()) {
                if (img.door < kPlainDoor || !img.whole || *img.whole < hang.start || *img.whole > now) continue;
                if (recorded.count(sop) || excused(img)) continue;
                waiting[img.door].push_back(img.path.filename().string() + " (whole at +" +
                                            fixed1(record_->at(*img.whole)) + " s)");
                ++count;
            }
            if (count == 0) return;
            if (now >= bound) {
                std::string list;
                for (const auto& [door, files] : waiting) {
                    list += "\n    " + std::to_string(files.size()) + " from the " + door_name(door) + ":";
                    for (size_t i = 0; i < files.size() && i < 4; ++i) list += " " + files[i];
                    if (files.size() > 4) list += " ...";
                }
                record_->finding("a hang of the share (" + hang.plan.describe() + ") held the other doors: with " +
                                 std::to_string(share_->held()) + " requests to the share hung, " +
                                 std::to_string(count) +
                                 " images they took in while it lasted were still not recorded " +
                                 fixed1(std::chrono::duration<double>(kHeldDoorBound).count()) +
                                 " s after it was due to end:" + list);
                return;
            }
            if (!stop_.sleep(250ms)) return;
        }
    }

    void staging_full(const FaultPlan& f, Clock::time_point end) {
        const size_t w = record_->open_window(f);
        const fs::path filler = stagefs_ / "filler";
        bool full = false;
        while (!full && Clock::now() < end && !stop_.requested()) {
            const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0) {
                // Every block left, and then byte by byte what a block's rounding left.
                struct statvfs st {};
                if (::fstatvfs(fd, &st) == 0) {
                    const off_t end = ::lseek(fd, 0, SEEK_END);
                    (void)::fallocate(fd, 0, end, static_cast<off_t>(st.f_bavail * st.f_bsize));
                }
                const std::string chunk(4096, 'f');
                while (::write(fd, chunk.data(), chunk.size()) > 0) {
                }
                full = errno == ENOSPC;
                ::close(fd);
            }
            if (!full) (void)stop_.sleep(100ms);
        }
        (void)stop_.until(end);
        // Read-only meanwhile: removed once it may be.
        const auto bound = Clock::now() + 5min;
        bool removed = false;
        while (!(removed = ::unlink(filler.c_str()) == 0 || errno == ENOENT) && Clock::now() < bound)
            std::this_thread::sleep_for(100ms);
        if (!removed) record_->finding("the staging file system's filler could not be removed");
        record_->close_window(w, full ? "filled" : "could not be filled");
    }

    void staging_read_only(const FaultPlan& f, Clock::time_point end) {
        const size_t w = record_->open_window(f);
        bool turned = false;
        // Through a mount of the file system that nobody else uses: the remount turns the file system
        // read-only, and that mount's own flag with it, which a service started meanwhile would
        // otherwise copy into its namespace and keep. A file being written keeps a file system
        // writable (EBUSY): tried again until it lets go.
        while (!turned && Clock::now() < end && !stop_.requested()) {
            turned = ::mount(nullptr, staging_control_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
            if (!turned) (void)stop_.sleep(20ms);
        }
        (void)stop_.until(end);
        const auto bound = Clock::now() + 5min;
        bool writable = !turned;
        while (!writable && Clock::now() < bound) {
            writable = ::mount(nullptr, staging_control_.c_str(), nullptr, MS_REMOUNT, nullptr) == 0;
            if (!writable) std::this_thread::sleep_for(20ms);
        }
        if (!writable) record_->finding("the staging file system could not be made writable again");
        record_->close_window(w, turned ? "read-only" : "stayed writable (files being written)");
    }

    void database_lock(const FaultPlan& f, Clock::time_point end) {
        const size_t w = record_->open_window(f);
        auto holder = db::Database::open(run_.db_path());
        bool held = false;
        while (holder && !held && Clock::now() < end && !stop_.requested())
            held = static_cast<bool>(db::guarded([&] { holder->connection().execute_batch("BEGIN IMMEDIATE"); }));
        (void)stop_.until(end);
        if (held) (void)db::guarded([&] { holder->connection().execute_batch("ROLLBACK"); });
        record_->close_window(w, held ? "held" : "could not be taken");
    }

    void kill_and_restart(const FaultPlan& f) {
        std::lock_guard service(service_mu_);
        const size_t w = record_->open_window(f);
        // A reader of a hung file is out of reach of any signal until the share answers.
        share_->pause_hangs();
        const bool gone = end_service(60s);
        if (gone) {
            KillRecord k{{}, cloud_.server().request_count()};
            StateReader reader(run_.db_path());
            for (int tries = 0; tries < 50; ++tries) {
                k.series = reader.series();
                if (reader.ok()) break;
                std::this_thread::sleep_for(100ms);
            }
            if (!reader.ok()) record_->finding("the database could not be read after the kill");
            record_->killed(std::move(k));
        }
        share_->resume_hangs();
        if (!gone) {
            record_->finding("the service did not end within 60 s of SIGKILL");
            record_->close_window(w, "not ended");
            stop_.request();
            return;
        }
        std::error_code ec;
        fs::remove(run_.lib / "ipc.port", ec);
        run_.start();
        service_pid_ = run_.pid;
        const bool up = control_client(run_).has_value();
        record_->close_window(w, up ? "started again" : "not started again");
        if (!up) {
            record_->finding("the service did not start again after the kill:\n" + run_.stderr_text());
            stop_.request();
        }
    }

    // SIGKILL and the wait for the end, bounded.
    bool end_service(std::chrono::seconds bound) {
        if (run_.pid <= 0) return true;
        ::kill(run_.pid, SIGKILL);
        const auto until = Clock::now() + bound;
        while (Clock::now() < until) {
            if (::waitpid(run_.pid, nullptr, WNOHANG) == run_.pid) {
                run_.pid = -1;
                service_pid_ = -1;
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // --- once every fault has cleared: until every series is uploaded (or, in the short form, waits
    // for the upload recovery) and nothing has moved for a while, or nothing has moved for longer
    // than any pass waits
    void drain() {
        StateReader state(run_.db_path());
        const auto quiet_for = std::chrono::seconds(plan_.idle_secs) + kTrackerTick + 2s;
        std::string last;
        auto changed = Clock::now();
        const auto bound = Clock::now() + kDrainBound;
        while (Clock::now() < bound) {
            const auto series = state.series();
            const auto left = left_to_recovery(series);
            std::ostringstream fingerprint;
            bool settled = !series.empty();
            for (const auto& [uid, s] : series) {
                // Past its upload a series moves at the status poller's pace, which is not the road's.
                fingerprint << uid << (uploaded_and_followed(s.state) ? "uploaded" : s.state) << s.instances << ";";
                settled = settled && (uploaded_and_followed(s.state) || left.count(uid) || failed(s.state));
            }
            // Uploads, not every request: the delivery side asks the cloud on its own time.
            fingerprint << cloud_.uploads().size();
            for (const auto& [sop, img] : record_->images())
                if (img.whole && !series.count(img.series_uid)) settled = false;
            if (fingerprint.str() != last) {
                last = fingerprint.str();
                changed = Clock::now();
            }
            if (settled && Clock::now() - changed >= quiet_for) return;
            if (Clock::now() - changed >= kStuckAfter) {
                record_->finding("the road stopped moving " +
                                 fixed1(std::chrono::duration<double>(kStuckAfter).count()) +
                                 " s before every series was uploaded");
                return;
            }
            std::this_thread::sleep_for(500ms);
        }
        record_->finding("the road did not settle within the drain's bound");
    }

    // The series that wait for the upload recovery, which takes them two minutes after their last
    // change: complete and not handed on when a kill came (no instance recorded since), or whose
    // staging the database refused. The short form checks them where they stand; a run by hand
    // waits for them to be uploaded.
    std::set<std::string> left_to_recovery(const std::map<std::string, SeriesRow>& series) const {
        std::set<std::string> out;
        if (!short_form_) return out;
        const auto waits = [](const SeriesRow& r) {
            return (r.state == "DISCOVERED" || r.state == "STAGED") && !r.upload_recorded;
        };
        for (const auto& k : record_->kills())
            for (const auto& [uid, then] : k.series) {
                auto now = series.find(uid);
                if (now != series.end() && waits(now->second) && now->second.instances == then.instances)
                    out.insert(uid);
            }
        for (const auto& r : run_.records("Failed to stage series; left for the upload recovery")) {
            const std::string uid = r.value("series_uid", "");
            auto now = series.find(uid);
            if (now != series.end() && waits(now->second)) out.insert(uid);
        }
        return out;
    }

    // --- the checks
    void check() {
        memory_->stop();
        const auto images = record_->images();
        StateReader state(run_.db_path());
        const auto rows = state.instances();
        ASSERT_TRUE(state.ok()) << "the state database could not be read";
        const auto series = state.series();
        ASSERT_TRUE(state.ok()) << "the state database could not be read";
        std::map<std::string, std::set<std::string>> expected;  // series -> SOPs recorded and uploaded
        std::map<std::string, std::set<std::string>> allowed;   // ... plus those whose answer is unknown
        size_t whole = 0;
        for (const auto& [sop, img] : images) {
            if (img.whole) {
                expected[img.series_uid].insert(sop);
                ++whole;
            }
            if (!img.refused) allowed[img.series_uid].insert(sop);
        }

        // Every image answered success, and every file left whole, is recorded once with its bytes.
        for (const auto& [sop, img] : images) {
            if (!img.whole) continue;
            const std::string what = door_name(img.door) + " " + img.path.filename().string() + " (series " +
                                     img.series_uid + ")";
            auto it = rows.find(sop);
            if (it == rows.end()) {
                ADD_FAILURE() << "recorded: " << what << " was "
                              << (img.door == kReceiverDoor ? "answered success" : "left whole") << " at +"
                              << fixed1(record_->at(*img.whole)) << " s and has no instance row";
                continue;
            }
            const auto& row = it->second.front();
            EXPECT_EQ(row.series_uid, img.series_uid) << "recorded: " << what << " is recorded in another series";
            const fs::path stored = readable(row.file_path);
            const std::string bytes = util::read_file(stored).value_or("");
            EXPECT_EQ(static_cast<size_t>(row.file_size), bytes.size())
                << "recorded: " << what << " is recorded at " << row.file_size << " bytes, its file "
                << row.file_path << " holds " << bytes.size();
            const std::string got = img.door == kReceiverDoor || !img.part10 ? data_set_of(bytes) : bytes;
            const std::string sent = record_->bytes(sop);
            const std::string want = img.door == kReceiverDoor ? data_set_of(sent) : sent;
            EXPECT_TRUE(got == want) << "recorded: " << what << " is recorded as " << row.file_path << ", whose "
                                     << (img.part10 || img.door == kReceiverDoor ? "" : "data set ") << "bytes ("
                                     << got.size() << ") are not those its writer left (" << want.size() << ")"
                                     << difference(got, want);
        }

        // Every series uploaded once and whole, with those bytes (but those left to the upload recovery,
        // in the short form, need not have gone up yet).
        const auto left = left_to_recovery(series);
        check_uploads(images, expected, allowed, left);

        // Every series ends uploaded and followed, or where the upload recovery takes it on.
        for (const auto& [uid, sops] : expected) {
            auto it = series.find(uid);
            EXPECT_TRUE(it != series.end() && (uploaded_and_followed(it->second.state) || left.count(uid)))
                << "state: series " << uid << " (" << sops.size() << " images) ends "
                << (it == series.end() ? std::string("without a row") : it->second.state)
                << ": no pass takes it on from there";
        }
        for (const auto& [uid, s] : series)
            EXPECT_TRUE(allowed.count(uid)) << "state: the service holds series " << uid << ", which nobody sent";

        // Nothing settled or dropped but the files that are not DICOM.
        for (const auto& path : state.settled())
            ADD_FAILURE() << "settled: " << path << " was settled, which no fault of its own explains";
        const auto junk = record_->junk_paths();
        for (const auto& [sop, rowset] : rows)
            for (const auto& r : rowset)
                EXPECT_FALSE(junk.count(r.file_path)) << "recorded: " << r.file_path << " is not DICOM";

        check_lines(junk);

        EXPECT_LE(memory_->peak_growth(), kReadBudget)
            << "memory: the service grew by " << (memory_->peak_growth() >> 20) << " MiB over "
            << (memory_->baseline() >> 20) << " MiB, past its read budget of " << (kReadBudget >> 20) << " MiB";

        for (const auto& f : record_->findings()) ADD_FAILURE() << f;

        std::cout << summary(whole, expected.size(), left.size()) << std::flush;
    }

    // Where the test reads a file a row names.
    fs::path readable(const std::string& recorded) const {
        if (recorded.rfind(kStagingInService, 0) == 0)
            return stagefs_ / "staging" / recorded.substr(kStagingInService.size() + 1);
        const std::string mount = share_mount_.string() + "/";
        if (recorded.rfind(mount, 0) == 0) return share_backing_ / recorded.substr(mount.size());
        return recorded;
    }

    static std::string difference(const std::string& got, const std::string& want) {
        if (got == want) return {};
        size_t at = 0;
        while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
        std::string out = "; they part at byte " + std::to_string(at);
        const std::string pixels("\xE0\x7F\x10\x00", 4);
        if (want.find(pixels) != std::string::npos && got.find(pixels) == std::string::npos)
            out += ", and what is recorded has no pixel data";
        return out;
    }

    void check_uploads(const std::map<std::string, Image>& images,
                       const std::map<std::string, std::set<std::string>>& expected,
                       const std::map<std::string, std::set<std::string>>& allowed,
                       const std::set<std::string>& left) {
        struct Upload {
            size_t index;
            std::map<std::string, std::string> parts;  // SOP -> bytes
            std::vector<std::string> repeated;
        };
        std::map<std::string, std::vector<Upload>> uploads;
        for (const auto& req : cloud_.server().requests("POST", FakeCloud::kUploadPath)) {
            if (!req.complete || req.parts.size() < 2 || req.parts[0].name != "series_uid") continue;
            Upload u{req.index, {}, {}};
            for (size_t i = 1; i < req.parts.size(); ++i) {
                const std::string sop = meta_sop_uid(req.parts[i].bytes);
                if (u.parts.count(sop)) u.repeated.push_back(sop);
                u.parts[sop] = req.parts[i].bytes;
            }
            uploads[req.parts[0].bytes].push_back(std::move(u));
        }
        const auto kills = record_->kills();
        for (const auto& [uid, sops] : expected) {
            const auto& ups = uploads[uid];
            if (ups.empty()) {
                if (!left.count(uid))
                    ADD_FAILURE() << "uploaded: series " << uid << " (" << sops.size() << " images) was never uploaded";
                continue;
            }
            // Uploaded again after a kill that came once the cloud had taken the upload and before the
            // database recorded it: the restart cannot know.
            size_t excused = 0;
            for (const auto& k : kills) {
                auto it = k.series.find(uid);
                const bool taken_before =
                    std::any_of(ups.begin(), ups.end(), [&](const Upload& u) { return u.index < k.requests; });
                if (it != k.series.end() && !it->second.upload_recorded && taken_before) ++excused;
            }
            EXPECT_LE(ups.size(), 1 + excused) << "uploaded: series " << uid << " was uploaded " << ups.size()
                                               << " times, " << excused << " of them again after a kill that cut it";
            for (const auto& u : ups) {
                EXPECT_TRUE(u.repeated.empty()) << "uploaded: series " << uid << " carried "
                                                << json(u.repeated).dump() << " twice in one upload";
                std::vector<std::string> missing, foreign;
                for (const auto& sop : sops)
                    if (!u.parts.count(sop)) missing.push_back(sop);
                for (const auto& [sop, bytes] : u.parts)
                    if (!allowed.at(uid).count(sop)) foreign.push_back(sop);
                EXPECT_TRUE(missing.empty()) << "uploaded: series " << uid << " went up without "
                                             << json(missing).dump() << " (" << u.parts.size() << " of "
                                             << sops.size() << " images)";
                EXPECT_TRUE(foreign.empty()) << "uploaded: series " << uid << " went up with "
                                             << json(foreign).dump() << ", which were never sent in it";
                for (const auto& [sop, bytes] : u.parts) {
                    auto img = images.find(sop);
                    if (img == images.end() || !img->second.whole) continue;
                    const Image& i = img->second;
                    const bool whole_file = i.door != kReceiverDoor && i.part10;
                    const std::string got = whole_file ? bytes : data_set_of(bytes);
                    const std::string sent = record_->bytes(sop);
                    const std::string want = i.door == kReceiverDoor ? data_set_of(sent) : sent;
                    EXPECT_TRUE(got == want) << "uploaded: " << door_name(i.door) << " " << i.path.filename().string()
                                             << " (series " << uid << ") went up with bytes its writer did not leave"
                                             << difference(got, want);
                }
            }
        }
    }

    // Every WARN and ERROR logged once the road opened is one a fault explains: its error names what
    // only a fault does here (EIO, ESTALE, a full or read-only staging disk, a locked database), its
    // message is one a fault of that kind brings while it lasts, or it is about a file its writer was
    // still writing: found changed while it was read, or, at the start after a kill, sent on half
    // written by the scan, as a scan does with what it finds. A file that is not DICOM is dropped for
    // its own fault.
    void check_lines(const std::set<std::string>& junk) {
        static const std::string kNotDicom = "Arquivos descartados na ingestão: não são DICOM";
        // Lines a fault brings without its error's text, by kind.
        static const std::map<std::string, std::vector<FaultKind>> kLinesOf = {
            {"Failed to read directory", {FaultKind::ShareList}},
            // A start that cannot stat a watch folder waits for it to appear.
            {"Watch folder does not exist yet; will retry periodically until it appears (VQD-212)",
             {FaultKind::ShareStat}},
        };
        const auto windows = record_->windows();
        std::map<std::string, std::vector<std::pair<Wall::time_point, Wall::time_point>>> writing;
        for (const auto& [sop, img] : record_->images()) writing[img.path.string()] = img.writing;
        const auto during = [](const FaultWindow& w, Wall::time_point t) {
            return t >= w.wall_start - 1s && t <= (w.wall_end ? *w.wall_end : Wall::now()) + kLineGrace;
        };
        // Whether the file's writer was at it within `before` of `t`, or until just after.
        const auto being_written = [&](const std::string& path, Wall::time_point t, std::chrono::seconds before) {
            auto it = writing.find(path);
            if (it == writing.end()) return false;
            return std::any_of(it->second.begin(), it->second.end(),
                               [&](const auto& span) { return span.first <= t + 1s && span.second >= t - before; });
        };
        for (const auto& raw : log_records()) {
            const std::string level = raw.value("level", "");
            if (level != "WARN" && level != "ERROR") continue;
            const auto when = util::parse_rfc3339(raw.value("timestamp", ""));
            if (!when || *when < wall_t0_) continue;
            const json fields = raw.value("fields", json::object());
            const std::string message = fields.value("message", "");
            const std::string path = fields.value("path", "");
            const std::string text = fields.dump();
            if (message == kNotDicom && junk.count(path)) continue;
            bool explained = text.find("changed") != std::string::npos && being_written(path, *when, kLineGrace);
            for (const auto& w : windows) {
                // Only these faults fail an operation with these errors here, and a line may come late:
                // a round of retries that a held validator could not end says so when it ends.
                if (*when >= w.wall_start - 1s)
                    for (const auto& s : signature_of(w.plan))
                        if (text.find(s) != std::string::npos) explained = true;
                if (!during(w, *when)) continue;
                auto it = kLinesOf.find(message);
                if (it != kLinesOf.end() &&
                    std::find(it->second.begin(), it->second.end(), w.plan.kind) != it->second.end())
                    explained = true;
                if (message == kNotDicom && w.plan.kind == FaultKind::Kill && being_written(path, *when, 5s))
                    explained = true;
            }
            if (explained) continue;
            std::string active;
            for (const auto& w : windows)
                if (during(w, *when)) active += "\n    " + w.plan.describe();
            ADD_FAILURE() << "log: " << level << " at +"
                          << fixed1(std::chrono::duration<double>(*when - wall_t0_).count())
                          << " s that no fault explains: " << text
                          << (active.empty() ? "\n  (no fault was active)" : "\n  faults about then:" + active);
        }
    }

    // Texts in a log line that name what a fault does.
    static std::vector<std::string> signature_of(const FaultPlan& f) {
        switch (f.kind) {
            case FaultKind::ShareRead:
            case FaultKind::ShareList:
            case FaultKind::ShareStat:
                if (f.mode == ShareMode::Eio) return {"Input/output error"};
                if (f.mode == ShareMode::Estale) return {"Stale file handle"};
                return {};
            case FaultKind::StagingFull: return {"No space left on device"};
            case FaultKind::StagingReadOnly: return {"Read-only file system"};
            case FaultKind::DatabaseLock: return {"database is locked", "database is busy"};
            case FaultKind::Kill: return {};
        }
        return {};
    }

    std::vector<json> log_records() const {
        std::vector<json> out;
        for (const auto& entry : fs::directory_iterator(run_.log)) {
            std::ifstream f(entry.path());
            std::string line;
            while (std::getline(f, line)) {
                auto j = json::parse(line, nullptr, false);
                if (!j.is_discarded()) out.push_back(std::move(j));
            }
        }
        return out;
    }

    std::string summary(size_t images, size_t series, size_t left) const {
        std::ostringstream o;
        o << "fault road, seed " << plan_.seed << ": " << images << " images in " << series << " series ("
          << left << " left to the upload recovery), settled " << fixed1(record_->now())
          << " s after the road opened; the faults as they came:\n";
        for (const auto& w : record_->windows()) {
            o << "  +" << fixed1(record_->at(w.start)) << " s " << kind_name(w.plan.kind);
            if (w.end) o << " until +" << fixed1(record_->at(*w.end)) << " s";
            if (!w.note.empty()) o << ": " << w.note;
            o << "\n";
        }
        o << "  the service's memory grew by at most " << (memory_->peak_growth() >> 20) << " MiB over "
          << (memory_->baseline() >> 20) << " MiB\n";
        return o.str();
    }

    // --- whatever ended the run: every thread stopped, the share answering, the service gone,
    // then the share closed
    void teardown() {
        stop_.request();
        if (share_) share_->clear();
        {
            std::lock_guard service(service_mu_);
            if (!end_service(60s)) ADD_FAILURE() << "the service did not end within 60 s of SIGKILL";
        }
        if (memory_) memory_->stop();
        keep_what_happened();
        if (share_) share_->close();
    }

    // With DRAVLIN_FAULT_ROAD_KEEP set, the plan, the service's logs, its database and its staging
    // folder are copied there, into a folder named after the seed.
    void keep_what_happened() const {
        const char* keep = std::getenv("DRAVLIN_FAULT_ROAD_KEEP");
        if (keep == nullptr || *keep == '\0') return;
        const fs::path dir = fs::path(keep) / ("seed-" + std::to_string(plan_.seed));
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::create_directories(dir, ec);
        (void)util::write_file(dir / "plan.txt", plan_.describe() + plan_.describe_series());
        const auto copy = fs::copy_options::recursive | fs::copy_options::overwrite_existing;
        fs::copy(run_.log, dir / "log", copy, ec);
        fs::copy(run_.lib, dir / "lib", copy, ec);
        fs::copy(stagefs_ / "staging", dir / "staging", copy, ec);
        (void)util::write_file(dir / "service-output.txt", run_.output());
        if (record_) {
            json kills = json::array();
            for (const auto& k : record_->kills()) {
                json series = json::object();
                for (const auto& [uid, row] : k.series)
                    series[uid] = {
                        {"state", row.state}, {"upload_recorded", row.upload_recorded}, {"instances", row.instances}};
                kills.push_back({{"cloud_requests", k.requests}, {"series", series}});
            }
            (void)util::write_file(dir / "kills.json", kills.dump(1));
        }
        std::cout << "fault road: what happened is kept in " << dir.string() << "\n" << std::flush;
    }

    RoadPlan plan_;
    const bool short_form_;
    test_support::FakeCloud cloud_;
    SignOn sso_;
    ServiceRun run_;
    fs::path stagefs_, staging_control_, share_backing_, share_mount_, plain_;
    std::unique_ptr<FaultShare> share_;
    std::vector<RoadSeries> series_;
    uint16_t scp_port_ = 0;
    Clock::time_point t0_;
    Wall::time_point wall_t0_;
    std::optional<Record> record_;
    std::optional<test_support::RssWatch> memory_;
    std::atomic<pid_t> service_pid_{-1};
    std::mutex service_mu_;
    Stop stop_;
    std::mutex current_mu_;
    std::string current_[kShareFolders + 1];
    std::mutex gate_mu_;
    int judging_ = 0;  // hangs being judged
};

uint64_t env_number(const char* name, uint64_t otherwise) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return otherwise;
    return std::strtoull(v, nullptr, 10);
}

bool ready_for_the_road() {
    return can_run() && dcmtk_tools_present();
}

class FaultRoadE2E : public ::testing::TestWithParam<uint64_t> {};

TEST_P(FaultRoadE2E, EveryImageArrivesOnceWholeThroughRandomFaults) {
    REQUIRE_NAMESPACES();
    if (!ready_for_the_road()) GTEST_SKIP() << "needs curl, sqlite3, unzip, keyctl and the DCMTK tools";
    FaultRoad(make_road_plan(GetParam(), kShortFormSeconds), true).run();
}

INSTANTIATE_TEST_SUITE_P(ShortForm, FaultRoadE2E, ::testing::ValuesIn(kShortFormSeeds));

// By hand: DRAVLIN_FAULT_ROAD_SECONDS long (600 by default), with DRAVLIN_FAULT_ROAD_SEED's plan or
// a fresh one; skipped unless one of the two is set.
TEST(FaultRoadByHand, SeedFromTheEnvironment) {
    if (!std::getenv("DRAVLIN_FAULT_ROAD_SEED") && !std::getenv("DRAVLIN_FAULT_ROAD_SECONDS"))
        GTEST_SKIP() << "set DRAVLIN_FAULT_ROAD_SECONDS (and DRAVLIN_FAULT_ROAD_SEED to replay a plan)";
    REQUIRE_NAMESPACES();
    if (!ready_for_the_road()) GTEST_SKIP() << "needs curl, sqlite3, unzip, keyctl and the DCMTK tools";
    const uint64_t seed = env_number("DRAVLIN_FAULT_ROAD_SEED", (uint64_t{std::random_device{}()} << 32) |
                                                                   std::random_device{}());
    const double length = static_cast<double>(env_number("DRAVLIN_FAULT_ROAD_SECONDS", 600));
    // A run as short as the short form checks as it does.
    FaultRoad(make_road_plan(seed, length), length <= kShortFormSeconds).run();
}

}  // namespace
}  // namespace dravlin::e2e::fault_road_test
