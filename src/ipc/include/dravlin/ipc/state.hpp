#pragma once
// The state shared by the control interface's request handlers.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "dravlin/config/destination_health.hpp"
#include "dravlin/config/shared.hpp"
#include "dravlin/database/database.hpp"
#include "dravlin/delivery/trigger.hpp"
#include "dravlin/pipeline/folder_watcher.hpp"
#include "dravlin/pipeline/series_tracker.hpp"
#include "dravlin/runtime/broadcast.hpp"
#include "dravlin/runtime/wait.hpp"
#include "dravlin/util/log_buffer.hpp"

namespace dravlin::cloud {
class AuthManager;
}  // namespace dravlin::cloud

namespace dravlin::ipc {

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
    config::SharedConfig config;
    std::shared_ptr<std::atomic<bool>> pipeline_paused;
    std::optional<database::DbHandle> read_db;
    config::ConfigSender config_tx;
    util::SharedLogBuffer log_buffer;
    std::shared_ptr<cloud::AuthManager> auth;
    std::optional<runtime::BroadcastSender<Rescan>> rescan_tx;
    std::shared_ptr<delivery::DeliveryTrigger> delivery;
    config::SharedDestinationHealth destination_health;
    config::SharedConfigDivergence config_divergence;
    // The series tracker: a series a retry sets back for upload is handed to it, which hands it to
    // the upload at its idle timeout. Without it the series is only set back.
    std::optional<pipeline::SeriesTracker> tracker;

    // The handle for reads: the read-only one when present, else the write one.
    const database::DbHandle& db_for_reads() const { return read_db ? *read_db : db; }
};

}  // namespace dravlin::ipc
