#pragma once
// DCMTK's own logger (oflog) must never write to the terminal by itself: its console appender
// is replaced by one that forwards WARN and above into our pipeline with the target
// "dravlin_dicom::dcmtk"; everything below WARN is silenced at the source.

#include <string_view>

namespace dravlin::service {

inline constexpr std::string_view kDcmtkLogTarget = "dravlin_dicom::dcmtk";

// Idempotent and thread-safe; meant as the hook of dicom::set_dcmtk_log_hook.
void route_dcmtk_logging();

}  // namespace dravlin::service
