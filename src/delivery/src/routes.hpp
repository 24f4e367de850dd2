#pragma once
// The routes of one RTSTRUCT delivery: which ones the settings offer, and what a route is while
// the dispatcher runs it. A route's folder may depend on the series and on the RTSTRUCT, so a
// route finds where it delivers only when its turn comes: the rows of every route are written
// in route order, and a block is recorded before the filter is asked.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "dravlin/database/records.hpp"
#include "dravlin/database/vocab.hpp"
#include "dravlin/delivery/settings.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::delivery {

// The RTSTRUCT on its way, as every route delivers it. Borrowed from the dispatcher's caller.
struct RtstructJob {
    const database::SeriesRecord& series;
    const std::filesystem::path& file;
    const std::optional<std::string>& sop_uid;  // exactly as the caller passed it
    bool force = false;
};

// What a route's call came to when it did not fail. UnconfirmedAtStop: sent whole, and the
// service's stop ended the wait for the answer. Interrupted: the service's stop cut it short,
// which is no failure (nothing logged as one, nothing recorded as rejected).
enum class RouteSent { Done, Unconfirmed, UnconfirmedAtStop, Interrupted };
// A failed call has logged its failure and answers the text that follows the route's prefix.
// Left for later: the RTSTRUCT could not be read for the route, for no fault of its own (its read
// failed or found no room); nothing is recorded, and a later cycle tries the route again.
struct RouteFailure {
    RouteFailure(std::string text, bool left_for_later = false)
        : text(std::move(text)), left_for_later(left_for_later) {}
    std::string text;
    bool left_for_later = false;
};
using RouteCallResult = util::Result<RouteSent, RouteFailure>;

// Where a route delivers: what the filter is asked about, and the call.
struct RouteTarget {
    database::DeliveryStrategy strategy;
    std::string label;
    std::function<RouteCallResult()> call;
};

// A route that cannot deliver this RTSTRUCT because its folder could not be resolved; the block
// is already recorded for the operator, on the series too.
struct RouteRefusal {
    std::string reason;
    bool counts_as_attempted = false;
};

// A route with nothing to deliver into: it has logged why and ends without an error.
struct NoRouteTarget {};

// A route that could not find where it delivers because the RTSTRUCT could not be read for it, for
// no fault of its own (its read failed or found no room; or the service's stop came first, which is
// no failure at all): nothing is recorded, and the route is left for a later cycle, which reads it
// again. It has logged why.
struct RouteNotRead {
    std::string reason;
    bool stopped = false;
};

using RouteOpening = std::variant<RouteTarget, RouteRefusal, NoRouteTarget, RouteNotRead>;

struct DeliveryRoute {
    // "folder: ", "scu(<name>): ", "elekta_indexed: " or "elekta: ": before each error of the route.
    std::string error_prefix;
    std::function<RouteOpening()> open;
};

// The conditions under which the dispatcher takes each route.
bool offers_folder_route(const DeliverySettings& settings);
// One route per entry of `scu_destinations`.
bool offers_scu_routes(const DeliverySettings& settings);
bool offers_elekta_indexed_route(const DeliverySettings& settings);
bool offers_elekta_service_route(const DeliverySettings& settings);
// Whether any route at all would be taken: what a redelivery checks before it writes anything.
bool offers_any_route(const DeliverySettings& settings);

}  // namespace dravlin::delivery
