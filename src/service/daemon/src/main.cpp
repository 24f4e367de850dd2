// dravlin-service: reads the command line, runs the service and turns its result into the exit
// status (0 after a graceful shutdown, 1 when start-up failed, 2 on a command-line error).

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "dravlin/runtime/running_work.hpp"
#include "dravlin/service/daemon/cli.hpp"
#include "dravlin/service/daemon/daemon.hpp"
#include "dravlin/service/daemon/signals.hpp"

int main(int argc, char** argv) {
    using namespace dravlin::service;
    // Before anything else: until the service waits for it, SIGINT ends the process at once.
    prepare_process_signals();
    // Memory freed by the service's many threads stays cached in per-thread allocator arenas (up
    // to eight per core), so resident memory climbs with traffic and stays. Two arenas keep it
    // near the working set at no measured cost in throughput. An operator's MALLOC_ARENA_MAX rules.
    if (!std::getenv("MALLOC_ARENA_MAX")) ::mallopt(M_ARENA_MAX, 2);

    auto parsed = parse_cli(argc, argv, std::cout, std::cerr);
    if (!parsed.cli) return parsed.exit_status;
    // Neither flag changes anything: the service runs the same way with or without them.
    (void)parsed.cli->console;
    (void)parsed.cli->service;

    auto result = async_main();
    if (!result) {
        std::cerr << "Error: " << result.error().chain() << std::endl;
        return 1;
    }
    if (dravlin::runtime::RunningWork::count() != 0) {
        // Tasks that outlived the shutdown bound, or a manual delivery or device sign-in the
        // control interface started and nobody waits for, still run: end without running
        // destructors under them.
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        ::_exit(0);
    }
    return 0;
}
