#pragma once
// SIGINT is the service's only handled signal; it is taken synchronously on the main thread.

namespace dravlin::service {

// First thing in main, before any thread exists: SIGPIPE ignored, SIGINT blocked (every thread
// started later inherits the block, so the signal stays pending until the main thread waits).
void prepare_process_signals();

// An interrupt that came before the service began waiting for it has its default effect: the
// process ends at once, without the shutdown sequence. Called between start-up steps.
void sigint_checkpoint();

// The shutdown trigger: waits for one SIGINT and logs "Ctrl+C received". A second SIGINT stays
// blocked and changes nothing. When the wait cannot be set up it returns at once.
void wait_for_sigint();

}  // namespace dravlin::service
