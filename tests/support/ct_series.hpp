#pragma once
// Generated CT series for tests and benchmarks: slices of one series written with DCMTK, as
// Part-10 files or as bare Implicit VR Little Endian data sets (no preamble, no meta group).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dravlin::test_support {

struct CtSeriesSpec {
    std::string study_uid = "1.2.826.0.1.3680043.2.1125.7.1";
    std::string series_uid = "1.2.826.0.1.3680043.2.1125.7.1.1";
    // Slice i (from 0) gets "<series_uid>.<i + 1>" unless a prefix is given.
    std::optional<std::string> sop_uid_prefix;
    // One SOP Instance UID for every slice (e.g. one that is not a valid UID); overrides the prefix.
    std::optional<std::string> sop_uid;
    std::optional<std::string> modality = "CT";  // none: the element is left out
    std::optional<std::string> patient_id = "CTGEN001";
    std::optional<std::string> patient_name = "Gerado^Paciente";
    std::optional<std::string> description = "Generated CT";
    std::optional<std::string> study_date = "20240102";
    uint16_t rows = 16;
    uint16_t columns = 16;
    bool part10 = true;  // false: a bare data set without the Part-10 header
    // Another version of the same slices: other pixel values and comments of the same length give
    // a file of the same size.
    uint16_t pixel_shift = 0;
    std::optional<std::string> image_comments;
};

// The SOP Instance UID of slice `index`.
std::string ct_sop_uid(const CtSeriesSpec& spec, size_t index);

// Writes slice `index` to `file` (the directory must exist); throws std::runtime_error on failure.
void write_ct_slice(const std::filesystem::path& file, const CtSeriesSpec& spec, size_t index);

// Writes `count` slices as "<dir>/<file_prefix><index>.dcm" (creating dir); returns their paths.
std::vector<std::filesystem::path> write_ct_series(const std::filesystem::path& dir, size_t count,
                                                   const CtSeriesSpec& spec = {}, const std::string& file_prefix = "ct");

}  // namespace dravlin::test_support
