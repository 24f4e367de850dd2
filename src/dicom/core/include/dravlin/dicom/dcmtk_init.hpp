#pragma once
// The one place where the program prepares DCMTK: data dictionary, global parser flags and the
// library's own logger. Every entry point (service, tests, fuzzers) calls init_dcmtk() before
// touching a dataset; the toolkit's operations call it too, so forgetting it is harmless.

#include <functional>
#include <string>

#include "dravlin/util/result.hpp"

namespace dravlin::dicom {

// Called once by init_dcmtk(), after DCMTK's own logger has been switched off. The service registers a
// hook that routes DCMTK's log output into its own sinks. Register before the first init_dcmtk().
// Note for such a hook: parse_dicom_file stops before the pixel data on purpose, and DCMTK reports
// each such stop at WARN ("Element PixelData (7fe0,0010) encountered, skipping rest of dataset");
// that one is expected and should not reach the service log as a warning.
void set_dcmtk_log_hook(std::function<void()> hook);

// Idempotent and thread-safe. Makes sure the data dictionary is loaded (falling back to the Debian
// dictionary path through DCMDICTPATH when the built-in default finds nothing), turns off DCMTK's
// automatic input data correction, quiets its logger and runs the log hook. The error text says
// which dictionary could not be loaded.
util::Result<void, std::string> init_dcmtk();

}  // namespace dravlin::dicom
