/*
 * Cancels every subsystem through the manager's shared token, waits for them to join within a
 * timeout, and renders that timeout in seconds for the log lines.
 */
#include "dravlin/service/daemon/shutdown.hpp"

#include <fmt/format.h>

#include "dravlin/util/log.hpp"

namespace dravlin::service {

// Truncates to whole milliseconds, then prints an integer for exact seconds and otherwise trims
// trailing zeros: 30000 ms gives "30", while 1500 ms gives "1.500" and then "1.5".
std::string seconds_text(std::chrono::nanoseconds d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000);
    std::string s = fmt::format("{:.3f}", static_cast<double>(ms) / 1000.0);
    while (s.back() == '0') s.pop_back();
    return s;
}

bool graceful_shutdown(SubsystemManager& manager, std::chrono::nanoseconds timeout) {
    const std::string secs = seconds_text(timeout);
    util::log::info(kDaemonTarget, fmt::format("Initiating graceful shutdown (timeout: {}s)", secs));
    manager.cancel_token.cancel();
    // The deadline starts after the cancel, so the timeout measures only the join.
    auto deadline = runtime::SteadyClock::now() + timeout;
    bool all_joined = manager.join_all(deadline);
    if (!all_joined) {
        util::log::warn(kDaemonTarget,
                        fmt::format("Graceful shutdown timed out after {}s — some tasks may still be running", secs));
    }
    util::log::info(kDaemonTarget, "All subsystems stopped, flushing logs");
    return all_joined;
}

}  // namespace dravlin::service
