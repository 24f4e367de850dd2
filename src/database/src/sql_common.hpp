#pragma once
// Shared pieces of the query sources.

#include <string>
#include <string_view>

#include <vector>

#include "dravlin/database/records.hpp"
#include "dravlin/database/sqlite.hpp"

// The assignments that start a series' delivery anew: its attempts, the start of its delivery
// window and its last rediscovery check cleared, so the next delivery attempt opens a whole window
// and the backoff and the result-URL fallback count from nothing again.
#define DRAVLIN_SQL_DELIVERY_ANEW \
    "download_attempts = 0, delivery_attempts = 0, first_delivery_attempt_at = NULL, last_discovery_check_at = NULL"

namespace dravlin::database::detail {

// "SELECT <series columns> FROM series <rest>"
inline std::string select_series(std::string_view rest) {
    return std::string("SELECT ") + kSeriesColumns + " FROM series " + std::string(rest);
}

// The series rows that `rest` ("WHERE ... ORDER BY ... LIMIT ...") selects, with its parameters.
template <class... A>
std::vector<SeriesRecord> query_series(Connection& conn, std::string_view rest, const A&... args) {
    auto st = conn.prepare_cached(select_series(rest));
    if constexpr (sizeof...(A) > 0) st.bind_all(args...);
    return st.query_map(row_to_series);
}

inline size_t count_of(int64_t changes) { return changes < 0 ? 0 : static_cast<size_t>(changes); }

}  // namespace dravlin::database::detail
