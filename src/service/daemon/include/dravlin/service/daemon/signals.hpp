#pragma once
// SIGINT is the service's only handled signal, and only once start-up is over: before that it
// keeps its default action and ends the process at once. Every other thread is started with
// SIGINT blocked (runtime::start_thread), so the signal always goes to the main thread.

namespace dravlin::service {

// First thing in main: SIGPIPE ignored, SIGINT at its default action and not blocked in the main
// thread, whatever the parent left.
void prepare_process_signals();

// The shutdown trigger: blocks SIGINT in the main thread, waits for one SIGINT and logs
// "Ctrl+C received". From then on the signal stays blocked everywhere, so a second SIGINT
// changes nothing. When the wait cannot be set up it returns at once.
void wait_for_sigint();

}  // namespace dravlin::service
