#pragma once
// The generated CT series of a benchmark (tests/support/ct_series) as <dir>/ct<i>.dcm. Files an
// earlier run left in the same work directory are reused rather than written again.

#include <filesystem>
#include <vector>

#include "ct_series.hpp"

namespace dravlin::bench {

inline std::vector<std::filesystem::path> ct_files(const std::filesystem::path& dir, size_t count,
                                                   const test_support::CtSeriesSpec& spec) {
    std::filesystem::create_directories(dir);
    std::vector<std::filesystem::path> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        out.push_back(dir / ("ct" + std::to_string(i) + ".dcm"));
        if (!std::filesystem::exists(out.back())) test_support::write_ct_slice(out.back(), spec, i);
    }
    return out;
}

}  // namespace dravlin::bench
