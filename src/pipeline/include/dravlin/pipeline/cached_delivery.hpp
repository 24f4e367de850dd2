#pragma once
// What the discovery sync asks of the delivery side: deliver the RTSTRUCTs already cached for a
// discovered series. The delivery manager implements it; the pipeline sits below delivery and
// knows it only through this interface.

#include <cstdint>
#include <string>
#include <vector>

#include "dravlin/util/result.hpp"

namespace dravlin::pipeline {

struct RedeliveryReport {
    // Every problem met, in order: a cached file missing or not DICOM, the route errors of each
    // RTSTRUCT, or the notice that nothing is cached for the series.
    std::vector<std::string> errors;
    // Cached RTSTRUCTs delivered without a route error after at least one route was tried.
    uint64_t delivered = 0;
    // Cached RTSTRUCT rows of the series, each tried once.
    uint64_t attempted = 0;

    bool operator==(const RedeliveryReport&) const = default;
};

class CachedDelivery {
public:
    virtual ~CachedDelivery() = default;
    // The error is a display text ready for the operator.
    virtual util::Result<RedeliveryReport, std::string> deliver_cached(const std::string& series_uid) = 0;
};

}  // namespace dravlin::pipeline
