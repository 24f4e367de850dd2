#pragma once
// What a file already at an instance's staged name is to the service, as the caller that keeps the
// records answers it: the DICOM toolkit keeps no records of what it stages, and both the staging
// of files (staging.hpp) and the storage receiver ask through this.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "dravlin/util/result.hpp"

namespace dravlin::dicom {

enum class StagedFileUse : uint8_t {
    Recorded,    // an instance row names the file: it is never replaced
    Unrecorded,  // no row names it yet, but it is on its way to one (handed on): never replaced
    Free,        // nothing names it or waits for it: the next copy of an instance takes its place
};

// Asked only where a file is at a staged name and holds an instance, with that file and the SOP
// Instance UID it holds. An error says the caller could not tell (its records unreadable): the
// staging then fails, as a failure of the staging side (ParseError::in_staging).
using StagedFileCheck = std::function<util::Result<StagedFileUse, std::string>(const std::filesystem::path& staged,
                                                                              std::string_view held_sop_uid)>;

}  // namespace dravlin::dicom
