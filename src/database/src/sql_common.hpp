#pragma once
// Shared pieces of the query sources.

#include <string>
#include <string_view>

#include "dravlin/database/records.hpp"

namespace dravlin::database::detail {

// "SELECT <series columns> FROM series <rest>"
inline std::string select_series(std::string_view rest) {
    return std::string("SELECT ") + kSeriesColumns + " FROM series " + std::string(rest);
}

inline size_t count_of(int64_t changes) { return changes < 0 ? 0 : static_cast<size_t>(changes); }

}  // namespace dravlin::database::detail
