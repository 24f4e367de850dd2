#pragma once
// The series queries of the control interface: the series list, one series, and the series found
// in the cloud by the discovery sync.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dravlin/ipc/api.hpp"
#include "dravlin/ipc/state.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::ipc {

class Router;

struct SeriesListQuery {
    std::optional<std::string> state;
    std::optional<int64_t> limit;
    std::optional<int64_t> offset;

    // The query string (without '?'); the error is the decoder's reason.
    static util::Result<SeriesListQuery, std::string> decode(std::string_view raw);
};

// The page as sent (compact JSON); pages are kept between requests while the database does not
// change (DbHandle::kept_text), so requests that repeat a query share one read and one rendering.
util::Result<std::shared_ptr<const std::string>, ApiError> handle_list_series(const IpcState& state,
                                                                               const SeriesListQuery& query);
JsonResult handle_list_discovered(const IpcState& state, const SeriesListQuery& query);
JsonResult handle_get_series(const IpcState& state, const std::string& uid);

// Mounting: GET /series, /series/{uid}, /discovered.
void add_series_routes(Router& router);

}  // namespace dravlin::ipc
