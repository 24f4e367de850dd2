#pragma once
// The "scu-health-check" task: a C-ECHO to every enabled DICOM destination of the outputs, once a
// minute (the first at once), one destination after the other. The results replace the shared
// list of DestinationHealth records as a whole, so a reader sees either the previous cycle or the
// new one. Only the control interface reads the list; delivery never looks at it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "dravlin/config/shared.hpp"
#include "dravlin/dicom/net/scu.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/pool.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/runtime/wait.hpp"
#include "dravlin/runtime/watch.hpp"
#include "dravlin/config/destination_health.hpp"
#include "dravlin/util/json.hpp"
#include "dravlin/util/time.hpp"

namespace dravlin::service {

inline constexpr std::string_view kHealthLogTarget = "dravlin_service::health";
inline constexpr std::chrono::seconds kHealthCheckInterval{60};
// Calling AE title of a destination without `calling_aet`.
inline constexpr std::string_view kDefaultScuCallingAe = "DRAVLIN_SCU";

// One C-ECHO: calling AE title, host, port, called AE title.
using EchoProbe = std::function<dicom::net::ScuResult<void>(const std::string& calling_ae, const std::string& host,
                                                            uint16_t port, const std::string& called_ae)>;

struct HealthCheckerOptions {
    std::chrono::nanoseconds period = kHealthCheckInterval;
    runtime::TimeSource clock;  // paces the ticks; empty: the steady clock
    util::WallClock wall_clock;  // gives last_checked_at; empty: the system clock
    // Where the C-ECHOs run; none: a task thread per C-ECHO.
    std::shared_ptr<runtime::BlockingPool> pool;
    // Replaces the C-ECHO itself (tests); empty: send_c_echo_async.
    EchoProbe probe;
};

class DestinationHealthChecker {
public:
    DestinationHealthChecker(config::SharedConfig config, config::SharedDestinationHealth health,
                             HealthCheckerOptions options = {});

    // The task body: cycles at the timer's pace; Stopped once `stop` is cancelled, the one way it
    // ends. A cycle in progress is finished, and its list stored, before it returns.
    runtime::TaskEnd run(runtime::CancellationToken stop);

    // One probe cycle: reads the live configuration, probes, replaces the list.
    void run_cycle();

private:
    dicom::net::ScuResult<void> probe(const std::string& calling_ae, const std::string& host, uint16_t port,
                                      const std::string& called_ae) const;

    config::SharedConfig config_;
    config::SharedDestinationHealth health_;
    HealthCheckerOptions options_;
};

}  // namespace dravlin::service
