#pragma once
// The state shared by the control interface's request handlers, and the shared records the
// service start-up creates for it and for its own tasks.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "dravlin/cloud/auth.hpp"
#include "dravlin/config/divergence.hpp"
#include "dravlin/config/model.hpp"
#include "dravlin/database/database.hpp"
#include "dravlin/delivery/delivery.hpp"
#include "dravlin/pipeline/folder_watcher.hpp"
#include "dravlin/runtime/broadcast.hpp"
#include "dravlin/runtime/wait.hpp"
#include "dravlin/runtime/watch.hpp"
#include "dravlin/util/json.hpp"
#include "dravlin/util/log_buffer.hpp"

namespace dravlin::ipc {

// A value behind a reader-writer lock. Readers and writers run a function under the lock; keep
// it short and never block in it. Every write raises a generation, so that a writer can prepare
// its change from a copy without the lock and then commit it only if nothing was written since.
template <class T>
class RwLocked {
public:
    explicit RwLocked(T value) : value_(std::move(value)) {}

    template <class F>
    auto read(F&& f) const {
        std::shared_lock lk(mu_);
        return f(static_cast<const T&>(value_));
    }
    // What f makes of the value, and the generation it saw.
    template <class F>
    auto read_versioned(F&& f) const {
        std::shared_lock lk(mu_);
        return std::pair(f(static_cast<const T&>(value_)), generation_);
    }
    template <class F>
    auto write(F&& f) {
        std::unique_lock lk(mu_);
        ++generation_;
        return f(value_);
    }
    // Runs f under the write lock when the generation is still `generation`; nullopt (f not run)
    // when something was written since.
    template <class F>
    auto write_if_unchanged(uint64_t generation, F&& f) -> std::optional<decltype(f(std::declval<T&>()))> {
        std::unique_lock lk(mu_);
        if (generation != generation_) return std::nullopt;
        ++generation_;
        return f(value_);
    }
    T snapshot() const {
        std::shared_lock lk(mu_);
        return value_;
    }
    void replace(T value) {
        std::unique_lock lk(mu_);
        ++generation_;
        std::swap(value_, value);
    }

private:
    mutable std::shared_mutex mu_;
    T value_;
    uint64_t generation_ = 0;
};

// The live configuration.
using SharedConfig = std::shared_ptr<RwLocked<config::ServiceConfig>>;
// The sending side of the ConfigChangeChannel, shared by the control interface and the file watcher.
using ConfigSender = std::shared_ptr<runtime::WatchSender<config::ServiceConfig>>;
using SharedConfigDivergence = std::shared_ptr<RwLocked<config::ConfigDivergence>>;

// The latest C-ECHO result of one enabled DICOM destination.
struct DestinationHealth {
    std::string name;
    std::string ae_title;
    std::string host;
    uint16_t port = 0;
    bool reachable = false;
    std::optional<std::string> last_checked_at;  // RFC 3339
    std::optional<std::string> last_ok_at;       // RFC 3339
    std::optional<std::string> last_error;
};
using SharedDestinationHealth = std::shared_ptr<RwLocked<std::vector<DestinationHealth>>>;

// The record's JSON form: every field under its own name, in declared order, absent optional
// fields as null.
util::Json to_json(const DestinationHealth& record);

// A rescan request for the folder watcher (no content).
using Rescan = pipeline::Rescan;

// What every request handler of the control interface receives. Built once by the service
// start-up and never changed afterwards; everything that changes lives behind the handles it
// holds. A null shared pointer (or an empty optional) is a handle the start-up did not provide;
// every route answers sensibly without it.
struct IpcState {
    std::string token;
    runtime::TimePoint started_at;
    database::DbHandle db;
    SharedConfig config;
    std::shared_ptr<std::atomic<bool>> pipeline_paused;
    std::optional<database::DbHandle> read_db;
    ConfigSender config_tx;
    util::SharedLogBuffer log_buffer;
    std::shared_ptr<cloud::AuthManager> auth;
    std::optional<runtime::BroadcastSender<Rescan>> rescan_tx;
    std::shared_ptr<delivery::DeliveryTrigger> delivery;
    SharedDestinationHealth destination_health;
    SharedConfigDivergence config_divergence;

    // The handle for reads: the read-only one when present, else the write one.
    const database::DbHandle& db_for_reads() const { return read_db ? *read_db : db; }
};

}  // namespace dravlin::ipc
