// The receiver's accept loop: admission by IP allowlist and association count, one thread per
// association, and the stop sequence.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "dravlin/dicom/net/scp.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/running_work.hpp"
#include "dravlin/runtime/thread.hpp"
#include "dravlin/util/error.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"

namespace dravlin::dicom::net {

using util::fail;
using util::Result;
namespace log = util::log;
namespace fs = std::filesystem;

namespace {

// Turns the stop token into a readable eventfd, so the accept loop's wait ends the moment a stop
// is given instead of at the end of its idle pause. Without its thread (none could be started)
// the loop still sees the stop, at the end of each idle pause.
class StopWaker {
public:
    explicit StopWaker(runtime::CancellationToken stop) : efd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        try {
            thread_ = runtime::start_thread([this, stop = std::move(stop)] { loop(stop); });
        } catch (const std::system_error& e) {
            log::warn(kScpLogTarget, "Stop waker unavailable; a stop is seen at the end of each idle pause",
                      {{"error", util::os_error_text(e.code())}});
            if (efd_ >= 0) ::close(efd_);
            efd_ = -1;
        }
    }
    ~StopWaker() {
        token_.cancel();
        if (thread_.joinable()) thread_.join();
        if (efd_ >= 0) ::close(efd_);
    }
    StopWaker(const StopWaker&) = delete;
    StopWaker& operator=(const StopWaker&) = delete;
    int fd() const { return efd_; }

private:
    void loop(const runtime::CancellationToken& stop) {
        // The stop first: one already given is told even when the loop is over too.
        if (runtime::wait_any(runtime::WaitOrder::Fixed, {stop, token_}) != 0) return;
        uint64_t one = 1;
        if (efd_ >= 0) (void)!::write(efd_, &one, sizeof one);
    }

    int efd_;
    runtime::CancellationToken token_;
    std::thread thread_;
};

// Waits until a connection is pending, the stop is published, or `limit` passes.
void wait_activity(int listen_fd, int stop_fd, Millis limit) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    ::poll(p, stop_fd >= 0 ? 2 : 1, static_cast<int>(limit.count()));
}

struct Handle {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
};

void association_worker(Socket connection, std::string peer, ScpConfig config, fs::path staging_dir,
                        ReceivedSender received_tx, std::shared_ptr<std::atomic<size_t>> active, Millis io_timeout,
                        std::shared_ptr<StagingFlush> flush, dicom::StagedFileCheck staged_check) {
    AssociationOutcome out;
    try {
        out = handle_association(std::move(connection), config, staging_dir, std::move(received_tx), io_timeout,
                                 std::move(flush), std::move(staged_check));
    } catch (const std::exception& e) {
        out.error = ScpError::association(std::string("association handler failed: ") + e.what());
    }
    // The slot is free before anything else happens on this thread.
    active->fetch_sub(1);
    if (out.error)
        log::warn(kScpLogTarget, "Association handling failed", {{"peer", peer}, {"error", out.error->display()}});
}

std::string host_of(const std::string& bind_addr) {
    if (bind_addr.size() >= 2 && bind_addr.front() == '[' && bind_addr.back() == ']')
        return bind_addr.substr(1, bind_addr.size() - 2);
    return bind_addr;
}

// One run of the accept loop, from the bound listener to the end of the stop sequence.
class AcceptLoop {
public:
    AcceptLoop(Listener listener, ScpConfig config, fs::path staging_dir, ReceivedSender received_tx,
               runtime::CancellationToken stop, ScpTuning tuning, dicom::StagedFileCheck staged_check)
        : listener_(std::move(listener)),
          config_(std::move(config)),
          staging_dir_(std::move(staging_dir)),
          received_tx_(std::move(received_tx)),
          stop_(std::move(stop)),
          tuning_(tuning),
          flush_(std::make_shared<StagingFlush>(staging_dir_)),
          staged_check_(std::move(staged_check)),
          waker_(stop_) {}

    // On any way out other than the stop sequence, running associations go on by themselves.
    ~AcceptLoop() {
        for (auto& h : handles_)
            if (h.thread.joinable()) h.thread.detach();
    }
    AcceptLoop(const AcceptLoop&) = delete;
    AcceptLoop& operator=(const AcceptLoop&) = delete;

    Result<void, ScpError> run() {
        for (;;) {
            if (stop_.is_cancelled()) return drain();
            // A turn that fails unexpectedly costs the connection it was admitting, never the
            // listening port: the loop logs it and goes on after a short pause.
            std::optional<Result<void, ScpError>> ended;
            if (!log::run_turn(kScpLogTarget, kScpTaskName, [&] { ended = turn(); }))
                wait_activity(-1, waker_.fd(), tuning_.accept_error);
            if (ended) return std::move(*ended);
        }
    }

private:
    // Accepts and admits at most one connection; a value when the loop must end.
    std::optional<Result<void, ScpError>> turn() {
        if (auto r = listener_.set_nonblocking(); !r) return Result<void, ScpError>(fail(ScpError::io(r.error().display())));
        prune_finished();

        sockaddr_storage peer{};
        auto acc = listener_.accept(peer);
        if (!acc) {
            log::error(kScpLogTarget, "Failed to accept connection", {{"error", acc.error().display()}});
            wait_activity(-1, waker_.fd(), tuning_.accept_error);
            return std::nullopt;
        }
        if (!acc->valid()) {
            wait_activity(listener_.fd(), waker_.fd(), tuning_.accept_idle);
            return std::nullopt;
        }
        admit(std::move(*acc), peer);
        return std::nullopt;
    }

    void prune_finished() {
        for (auto it = handles_.begin(); it != handles_.end();) {
            if (it->finished->load()) {
                it->thread.join();  // already done: returns at once
                it = handles_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void admit(Socket conn, const sockaddr_storage& peer) {
        std::string peer_text = sockaddr_text(peer);
        if (!config_.ip_allowlist.empty()) {
            std::string ip = sockaddr_ip_text(peer);
            bool ok = false;
            for (const auto& e : config_.ip_allowlist) ok = ok || e == ip;
            if (!ok) {
                log::warn(kScpLogTarget, "Rejecting connection: IP not in allowlist", {{"peer", peer_text}});
                return;
            }
        }
        size_t n = active_->load();
        if (n >= tuning_.max_associations) {
            log::warn(kScpLogTarget, "Rejecting association: max concurrent limit reached",
                      {{"peer", peer_text}, {"active", n}, {"max", tuning_.max_associations}});
            return;
        }
        log::info(kScpLogTarget, "Incoming DICOM association", {{"peer", peer_text}});
        if (auto r = conn.set_blocking(true); !r) {
            log::warn(kScpLogTarget, "Failed to set stream to blocking mode", {{"error", r.error().display()}});
            return;
        }
        conn.set_timeouts(tuning_.io_timeout, tuning_.io_timeout);
        (void)conn.set_nodelay();
        start_association(std::move(conn), std::move(peer_text));
    }

    // The association's thread. One that cannot be started (the system is out of threads or
    // memory) refuses this connection alone: it is closed without a word, its slot is given back,
    // and the loop goes on listening.
    void start_association(Socket conn, std::string peer_text) {
        auto finished = std::make_shared<std::atomic<bool>>(false);
        // Room for the handle first: once the thread runs, nothing may fail before it is kept.
        handles_.push_back(Handle{std::thread(), finished});
        active_->fetch_add(1);
        std::string peer_for_log = peer_text;
        try {
            handles_.back().thread = runtime::start_thread(
                [conn = std::move(conn), peer_text = std::move(peer_text), cfg = config_, staging_dir = staging_dir_,
                 tx = received_tx_, active = active_, finished, io = tuning_.io_timeout, flush = flush_,
                 staged_check = staged_check_]() mutable {
                    // Counted until it ends: an association still running when the process ends
                    // keeps it from running static destructors under this thread.
                    runtime::RunningWork running;
                    association_worker(std::move(conn), std::move(peer_text), std::move(cfg), std::move(staging_dir),
                                       std::move(tx), std::move(active), io, std::move(flush), std::move(staged_check));
                    finished->store(true);
                });
        } catch (const std::system_error& e) {
            // The connection went with the thread's state that was never run.
            handles_.pop_back();
            active_->fetch_sub(1);
            log::error(kScpLogTarget, "Failed to start association thread",
                       {{"peer", peer_for_log}, {"error", util::os_error_text(e.code())}});
        } catch (...) {
            // Anything else ends the turn (logged by it), the same way.
            handles_.pop_back();
            active_->fetch_sub(1);
            throw;
        }
    }

    Result<void, ScpError> drain() {
        log::info(kScpLogTarget, "DICOM SCP shutting down, waiting for active associations");
        // The port is released before the wait, so a receiver started with new settings can
        // bind it while the old associations finish.
        listener_.close();
        if (!handles_.empty())
            log::info(kScpLogTarget, "Waiting for association handler threads to finish", {{"remaining", handles_.size()}});
        for (auto& h : handles_)
            if (h.thread.joinable()) h.thread.join();
        handles_.clear();
        log::info(kScpLogTarget, "All association handler threads finished");
        return {};
    }

    Listener listener_;
    ScpConfig config_;
    fs::path staging_dir_;
    ReceivedSender received_tx_;
    runtime::CancellationToken stop_;
    ScpTuning tuning_;
    std::shared_ptr<std::atomic<size_t>> active_ = std::make_shared<std::atomic<size_t>>(0);
    // One for all associations, so that those storing at the same moment share directory flushes.
    std::shared_ptr<StagingFlush> flush_;
    dicom::StagedFileCheck staged_check_;
    std::vector<Handle> handles_;
    StopWaker waker_;
};

}  // namespace

Result<void, ScpError> run_scp_listener(Listener listener, ScpConfig config, fs::path staging_dir,
                                        ReceivedSender received_tx, runtime::CancellationToken stop, ScpTuning tuning,
                                        dicom::StagedFileCheck staged_check) {
    AcceptLoop loop(std::move(listener), std::move(config), std::move(staging_dir), std::move(received_tx),
                    std::move(stop), tuning, std::move(staged_check));
    return loop.run();
}

Result<void, ScpError> run_scp(ScpConfig config, fs::path staging_dir, ReceivedSender received_tx,
                               runtime::CancellationToken stop, ScpTuning tuning, dicom::StagedFileCheck staged_check) {
    const std::string addr = config.bind_addr + ":" + std::to_string(config.port);
    if (auto r = util::create_dir_all(staging_dir, 0700); !r) return fail(ScpError::staging(r.error().display()));

    const auto deadline = std::chrono::steady_clock::now() + tuning.bind_retry;
    std::optional<Listener> listener;
    for (;;) {
        auto l = Listener::bind(host_of(config.bind_addr), config.port, 128);
        if (l) {
            listener.emplace(std::move(*l));
            break;
        }
        // A receiver being replaced may still hold the port for a moment.
        if (l.error().kind == NetError::Kind::Io && l.error().code == EADDRINUSE &&
            std::chrono::steady_clock::now() < deadline && !stop.is_cancelled()) {
            std::this_thread::sleep_for(Millis(50));
            continue;
        }
        return fail(ScpError::bind(addr, l.error().display()));
    }
    log::info(kScpLogTarget, "DICOM SCP listener started", {{"ae_title", config.ae_title}, {"addr", addr}});
    try {
        return run_scp_listener(std::move(*listener), std::move(config), std::move(staging_dir), std::move(received_tx),
                                std::move(stop), tuning, std::move(staged_check));
    } catch (const std::exception& e) {
        return fail(ScpError::association(std::string("Task join error: ") + e.what()));
    }
}

void run_scp_task(ScpConfig config, fs::path staging_dir, ReceivedSender received_tx, runtime::CancellationToken stop,
                  ScpTuning tuning, dicom::StagedFileCheck staged_check) {
    auto r = run_scp(std::move(config), std::move(staging_dir), std::move(received_tx), std::move(stop), tuning,
                     std::move(staged_check));
    if (!r) log::error(kScpTaskLogTarget, "DICOM SCP failed", {{"error", r.error().display()}});
}

}  // namespace dravlin::dicom::net
