// GET /config and POST /config: the live configuration read whole, and patched. The patch never
// touches the file itself: the reloader saves what this sends, and the supervisor applies it.
// Neither route writes a log event.

#include "dravlin/config/error.hpp"
#include "dravlin/ipc/router.hpp"
#include "dravlin/ipc/routes_config.hpp"

namespace dravlin::ipc {

void merge_json(util::Json& target, const util::Json& patch) {
    if (!target.is_object() || !patch.is_object()) {
        target = patch;
        return;
    }
    util::JsonMembers members(target);
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        // A missing key is appended (as null) after the existing ones.
        util::Json& slot = members.slot(it.key());
        if (slot.is_object() && it.value().is_object()) {
            merge_json(slot, it.value());
        } else {
            slot = it.value();
        }
    }
}

JsonResult handle_get_config(const IpcState& state) {
    auto encoded = state.config->read([](const config::ServiceConfig& c) { return c.serialize(); });
    if (!encoded) return util::fail(ApiError::internal(encoded.error().display()));
    return std::move(encoded).value();
}

JsonResult handle_update_config(const IpcState& state, const util::Json& patch, AnswerClaim* claim) {
    // The patch is merged into a copy and decoded without the lock, so readers never wait for
    // that work; only the replacement and the send run under the write lock, and only when no
    // other change landed meanwhile. Otherwise the patch is merged again onto that change, so
    // concurrent patches all take effect, each on top of the one before, and the channel's latest
    // value always holds all of them.
    for (;;) {
        if (claim && claim->taken_by_time_limit()) return util::fail(ApiError::abandoned());
        auto [document, generation] =
            state.config->read_versioned([](const config::ServiceConfig& live) { return live.serialize(); });
        if (!document) return util::fail(ApiError::internal(document.error().display()));
        merge_json(*document, patch);
        auto decoded = config::ServiceConfig::deserialize(std::move(document).value());
        if (!decoded) return util::fail(ApiError::bad_request(config::ConfigError::validation(decoded.error().display()).display()));
        if (auto valid = decoded->validate(); !valid) return util::fail(ApiError::bad_request(valid.error().display()));
        auto committed = state.config->write_if_unchanged(generation, [&](config::ServiceConfig& live) -> JsonResult {
            // Past this point the answer is the change's own, never the time limit's.
            if (claim && !claim->for_handler()) return util::fail(ApiError::abandoned());
            live = *decoded;
            // Without a receiver left the value is dropped: nothing is saved or applied, the live
            // configuration still changed.
            if (state.config_tx) (void)state.config_tx->send(std::move(decoded).value());
            return ok_response();
        });
        if (committed) return std::move(*committed);
    }
}

void add_config_routes(Router& router) {
    auto limit = router.request_limit();
    router.add(Route{"GET", "/config", BodyRule::None, limit,
                     [](RequestContext& ctx) { return json_reply(handle_get_config(*ctx.state)); }});
    router.add(Route{"POST", "/config", BodyRule::Json, limit, [](RequestContext& ctx) {
                         return json_reply(handle_update_config(*ctx.state, *ctx.body, ctx.claim.get()));
                     }});
}

}  // namespace dravlin::ipc
