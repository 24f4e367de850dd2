#pragma once
// DCMTK's own logger (oflog) must never write to the terminal by itself: its console appender
// is replaced by one that forwards into our pipeline with the target "dravlin_dicom::dcmtk".
// Every DCMTK record arrives at DEBUG (its TRACE records at TRACE), whatever level DCMTK gave it:
// each failure it reports reaches our callers as an error value, and their own line says what
// became of the file or data set, so its WARN and ERROR lines would page someone for nothing.
// Records more verbose than the bridge level are dropped at the source; that level follows the
// most verbose level any sink's filter enables (WARN, so nothing, until the pipeline sets it).

#include <optional>
#include <string_view>

#include "dravlin/util/log.hpp"

namespace dravlin::service {

inline constexpr std::string_view kDcmtkLogTarget = "dravlin_dicom::dcmtk";

// Idempotent and thread-safe; meant as the hook of dicom::set_dcmtk_log_hook.
void route_dcmtk_logging();

// The most verbose level DCMTK passes on; nullopt passes nothing. Takes effect at once when the
// routing is in place, otherwise when it is put in place. Thread-safe.
void set_dcmtk_log_level(std::optional<util::log::Level> level);

}  // namespace dravlin::service
