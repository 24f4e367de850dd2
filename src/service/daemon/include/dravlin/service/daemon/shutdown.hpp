#pragma once
// The tail of the service's life: stop every registered task through the root cancellation
// token and join them within a bound.

#include <chrono>
#include <functional>
#include <string>

#include "dravlin/service/tasks/subsystem_manager.hpp"

namespace dravlin::service {

inline constexpr std::chrono::seconds kGracefulShutdownTimeout{30};

// Cancels the root token and joins the tasks in start order until `timeout` has passed; logs
// the outcome. Never fails. A task still running at the
// bound is left running; the result is false then.
bool graceful_shutdown(SubsystemManager& manager,
                       std::chrono::nanoseconds timeout = kGracefulShutdownTimeout);

// "30" for 30 s, "1.5" for 1500 ms: the number shown in the shutdown lines.
std::string seconds_text(std::chrono::nanoseconds d);

}  // namespace dravlin::service
