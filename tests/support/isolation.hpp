#pragma once
// What a test process does before anything else, so that it cannot disturb the machine it runs on
// or be disturbed by it: a network namespace of its own with only loopback up (the service's fixed
// control ports, the web view's development port and every port a test picks are then the
// process's alone, whatever else runs on the machine), a session key ring of its own, and HOME
// pointed at a private temp dir (a component that falls back to HOME writes there, never into the
// runner's). The user key ring stays the runner's: tests give every token store a key ring of
// their own, and the service runs in a user namespace of its own (e2e_support.hpp).
//
// Called at the start of main, while the process has one thread: a namespace taken later would
// hold only the calling thread.

namespace dravlin::test_support {

// Moves the process into a private network namespace with loopback up (as root directly, else
// inside a user namespace of its own), joins a new session key ring and gives it a private HOME. A step that cannot be taken
// is reported on stderr and the tests run without it.
void isolate_test_process();

// True once isolate_test_process() has put the process into a network namespace of its own.
bool network_isolated();

}  // namespace dravlin::test_support
