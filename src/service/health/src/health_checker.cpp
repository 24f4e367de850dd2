/*
 * Sends a C-ECHO to each enabled DICOM SCU destination and publishes one health record per
 * destination. `run` waits on the interval or the stop token and, on each tick, runs `run_cycle`,
 * so cycles never overlap. `run_cycle` takes copies of the destinations and of the previous
 * records, probes the destinations one by one, and then swaps the whole list in a single
 * `replace`.
 */
#include "dravlin/service/health/health_checker.hpp"

#include "dravlin/config/compare.hpp"
#include "dravlin/runtime/interval.hpp"
#include "dravlin/service/tasks/waits.hpp"
#include "dravlin/util/log.hpp"

namespace dravlin::service {

namespace log = util::log;

DestinationHealthChecker::DestinationHealthChecker(config::SharedConfig config, config::SharedDestinationHealth health,
                                                   HealthCheckerOptions options)
    : config_(std::move(config)), health_(std::move(health)), options_(std::move(options)) {
    // `run_cycle` calls `wall_clock` without checking it, so an empty one is filled in here; an
    // empty pacing clock is left as it is for `Interval` to handle.
    if (!options_.wall_clock) options_.wall_clock = util::system_wall_clock();
}

dicom::net::ScuResult<void> DestinationHealthChecker::probe(const std::string& calling_ae, const std::string& host,
                                                            uint16_t port, const std::string& called_ae) const {
    // A test probe takes precedence over the pool; without either, each C-ECHO gets its own task
    // thread.
    if (options_.probe) return options_.probe(calling_ae, host, port, called_ae);
    if (options_.pool) return dicom::net::send_c_echo_async(*options_.pool, calling_ae, host, port, called_ae);
    return dicom::net::send_c_echo_async(calling_ae, host, port, called_ae);
}

void DestinationHealthChecker::run_cycle() {
    // Copies only: neither lock is held while a destination is probed.
    const auto destinations = config_->read(
        [](const config::ServiceConfig& c) { return config::enabled_scu_destinations(c.outputs.dicom_scu); });
    const auto previous = health_->snapshot();
    // One timestamp serves the whole cycle, so every record from a cycle carries the same
    // `last_checked_at` even though the probes run one after another.
    const std::string checked_at = util::rfc3339(options_.wall_clock());

    std::vector<config::DestinationHealth> next;
    next.reserve(destinations.size());
    for (const auto& d : destinations) {
        const std::string calling_ae = d.calling_aet.value_or(std::string(kDefaultScuCallingAe));
        auto result = probe(calling_ae, d.host, d.port, d.ae_title);

        config::DestinationHealth record;
        record.name = d.name;
        record.ae_title = d.ae_title;
        record.host = d.host;
        record.port = d.port;
        record.last_checked_at = checked_at;
        if (result) {
            log::debug(kHealthLogTarget, "C-ECHO ok", {{"dest", d.name}, {"host", d.host}, {"port", d.port}});
            record.reachable = true;
            record.last_ok_at = checked_at;
        } else {
            const std::string error = result.error().display();
            log::warn(kHealthLogTarget, "Destino SCU inalcançável (C-ECHO falhou) — gerando alerta",
                      {{"dest", d.name}, {"host", d.host}, {"port", d.port}, {"error", error}});
            record.reachable = false;
            record.last_error = error;
            // `last_ok_at` is carried over from the earlier record with the same name, taking the
            // first match. A destination that is new or was never reached keeps it empty.
            for (const auto& p : previous) {
                if (p.name == d.name) {
                    record.last_ok_at = p.last_ok_at;
                    break;
                }
            }
        }
        next.push_back(std::move(record));
    }
    // This runs even when no destination is enabled, so an empty configuration clears the list.
    health_->replace(std::move(next));
}

runtime::TaskEnd DestinationHealthChecker::run(runtime::CancellationToken stop) {
    log::info(kHealthLogTarget, "DestinationHealthChecker started");
    runtime::Interval interval(options_.period, options_.clock);
    for (;;) {
        if (select_interval_or_cancel(interval, stop) == IntervalOrCancel::Cancelled) {
            log::info(kHealthLogTarget, "DestinationHealthChecker received shutdown signal");
            log::info(kHealthLogTarget, "DestinationHealthChecker stopped");
            return runtime::TaskEnd::Stopped;
        }
        log::run_turn(kHealthLogTarget, "scu-health-check", [this] { run_cycle(); });
    }
}

}  // namespace dravlin::service
