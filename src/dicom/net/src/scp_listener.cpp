// The receiver's accept loop: admission by IP allowlist and association count, one thread per
// association, and the stop sequence.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "dravlin/dicom/net/scp.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"

namespace dravlin::dicom::net {

using util::fail;
using util::Result;
namespace log = util::log;
namespace fs = std::filesystem;

namespace {


// Turns the stop token into a readable eventfd, so the accept loop's wait ends the moment a stop
// is given instead of at the end of its idle pause.
class StopWaker {
public:
    explicit StopWaker(runtime::CancellationToken stop) : efd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        thread_ = std::thread([this, stop = std::move(stop)] { loop(stop); });
    }
    ~StopWaker() {
        token_.cancel();
        thread_.join();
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
                        std::shared_ptr<StagingFlush> flush) {
    AssociationOutcome out;
    try {
        out = handle_association(std::move(connection), config, staging_dir, std::move(received_tx), io_timeout,
                                 std::move(flush));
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

}  // namespace

Result<void, ScpError> run_scp_listener(Listener listener, ScpConfig config, fs::path staging_dir,
                                        ReceivedSender received_tx, runtime::CancellationToken stop, ScpTuning tuning) {
    auto active = std::make_shared<std::atomic<size_t>>(0);
    // One for all associations, so that those storing at the same moment share directory flushes.
    auto flush = std::make_shared<StagingFlush>(staging_dir);
    std::vector<Handle> handles;
    // On any way out other than the stop sequence, running associations go on by themselves.
    struct DetachRest {
        std::vector<Handle>& h;
        ~DetachRest() {
            for (auto& x : h)
                if (x.thread.joinable()) x.thread.detach();
        }
    } detach_rest{handles};
    StopWaker waker(stop);

    for (;;) {
        if (stop.is_cancelled()) {
            log::info(kScpLogTarget, "DICOM SCP shutting down, waiting for active associations");
            // The port is released before the wait, so a receiver started with new settings can
            // bind it while the old associations finish.
            listener.close();
            if (!handles.empty())
                log::info(kScpLogTarget, "Waiting for association handler threads to finish", {{"remaining", handles.size()}});
            for (auto& h : handles) h.thread.join();
            handles.clear();
            log::info(kScpLogTarget, "All association handler threads finished");
            return {};
        }
        if (auto r = listener.set_nonblocking(); !r) return fail(ScpError::io(r.error().display()));

        for (auto it = handles.begin(); it != handles.end();) {
            if (it->finished->load()) {
                it->thread.join();  // already done: returns at once
                it = handles.erase(it);
            } else {
                ++it;
            }
        }

        sockaddr_storage peer{};
        auto acc = listener.accept(peer);
        if (!acc) {
            log::error(kScpLogTarget, "Failed to accept connection", {{"error", acc.error().display()}});
            wait_activity(-1, waker.fd(), tuning.accept_error);
            continue;
        }
        if (!acc->valid()) {
            wait_activity(listener.fd(), waker.fd(), tuning.accept_idle);
            continue;
        }
        Socket conn = std::move(*acc);
        std::string peer_text = sockaddr_text(peer);

        if (!config.ip_allowlist.empty()) {
            std::string ip = sockaddr_ip_text(peer);
            bool ok = false;
            for (const auto& e : config.ip_allowlist) ok = ok || e == ip;
            if (!ok) {
                log::warn(kScpLogTarget, "Rejecting connection: IP not in allowlist", {{"peer", peer_text}});
                continue;
            }
        }
        size_t n = active->load();
        if (n >= tuning.max_associations) {
            log::warn(kScpLogTarget, "Rejecting association: max concurrent limit reached",
                      {{"peer", peer_text}, {"active", n}, {"max", tuning.max_associations}});
            continue;
        }
        log::info(kScpLogTarget, "Incoming DICOM association", {{"peer", peer_text}});
        if (auto r = conn.set_blocking(true); !r) {
            log::warn(kScpLogTarget, "Failed to set stream to blocking mode", {{"error", r.error().display()}});
            continue;
        }
        conn.set_timeouts(tuning.io_timeout, tuning.io_timeout);
        (void)conn.set_nodelay();

        auto finished = std::make_shared<std::atomic<bool>>(false);
        active->fetch_add(1);
        std::thread t([conn = std::move(conn), peer_text, cfg = config, staging_dir, tx = received_tx, active, finished,
                       io = tuning.io_timeout, flush]() mutable {
            association_worker(std::move(conn), std::move(peer_text), std::move(cfg), std::move(staging_dir),
                               std::move(tx), std::move(active), io, std::move(flush));
            finished->store(true);
        });
        handles.push_back(Handle{std::move(t), std::move(finished)});
    }
}

Result<void, ScpError> run_scp(ScpConfig config, fs::path staging_dir, ReceivedSender received_tx,
                               runtime::CancellationToken stop, ScpTuning tuning) {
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
                                std::move(stop), tuning);
    } catch (const std::exception& e) {
        return fail(ScpError::association(std::string("Task join error: ") + e.what()));
    }
}

void run_scp_task(ScpConfig config, fs::path staging_dir, ReceivedSender received_tx, runtime::CancellationToken stop,
                  ScpTuning tuning) {
    auto r = run_scp(std::move(config), std::move(staging_dir), std::move(received_tx), std::move(stop), tuning);
    if (!r) log::error(kScpTaskLogTarget, "DICOM SCP failed", {{"error", r.error().display()}});
}

}  // namespace dravlin::dicom::net
