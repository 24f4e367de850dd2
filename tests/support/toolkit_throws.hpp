#pragma once
// A file that DCMTK 3.6.7's own read throws out of (std::out_of_range, from its check of a directory
// record's type): 337 bytes of Explicit VR Big Endian holding a Directory Record Sequence whose one
// record has a type of 85 bytes. Kept among the DICOM fuzz seeds, and read from there.

#include <filesystem>
#include <stdexcept>
#include <string>

#include "dravlin/util/files.hpp"

namespace dravlin::test_support {

inline const std::filesystem::path kToolkitThrowingFile =
    std::filesystem::path(DRAVLIN_SOURCE_DIR) / "fuzz/dicom/seeds/directory_record_type_too_long.dcm";

// Its bytes, for a test that writes them where a door reads them.
inline std::string toolkit_throwing_bytes() {
    auto bytes = util::read_file(kToolkitThrowingFile);
    if (!bytes) throw std::runtime_error("cannot read " + kToolkitThrowingFile.string());
    return std::move(*bytes);
}

}  // namespace dravlin::test_support
