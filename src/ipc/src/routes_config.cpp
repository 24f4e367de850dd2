// GET /config and POST /config: the live configuration read whole, and patched. The patch never
// touches the file itself: the reloader saves what this sends, and the supervisor applies it.
// Neither route writes a log event.

#include "dravlin/config/error.hpp"
#include "dravlin/ipc/control_routes.hpp"
#include "dravlin/ipc/router.hpp"

namespace dravlin::ipc {

namespace {

HandlerResult json_reply(JsonResult r) {
    if (!r) return util::fail(std::move(r).error());
    return Reply::json(*r);
}

}  // namespace

void merge_json(util::Json& target, const util::Json& patch) {
    if (!target.is_object() || !patch.is_object()) {
        target = patch;
        return;
    }
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        // operator[] appends a missing key (as null) after the existing ones.
        util::Json& slot = target[it.key()];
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

JsonResult handle_update_config(const IpcState& state, const util::Json& patch, const runtime::CancellationToken& cancel) {
    // The whole read-merge-replace-send runs under the write lock, so concurrent patches are
    // applied one after the other, each on top of the previous one, and the channel's latest
    // value always holds all of them.
    return state.config->write([&](config::ServiceConfig& live) -> JsonResult {
        if (cancel.is_cancelled()) return util::fail(ApiError::abandoned());
        auto document = live.serialize();
        if (!document) return util::fail(ApiError::internal(document.error().display()));
        merge_json(*document, patch);
        auto decoded = config::ServiceConfig::deserialize(std::move(document).value());
        if (!decoded) return util::fail(ApiError::bad_request(config::ConfigError::validation(decoded.error().display()).display()));
        if (auto valid = decoded->validate(); !valid) return util::fail(ApiError::bad_request(valid.error().display()));
        live = *decoded;
        // Without a receiver left the value is dropped: nothing is saved or applied, the live
        // configuration still changed.
        if (state.config_tx) (void)state.config_tx->send(std::move(decoded).value());
        return ok_response();
    });
}

void add_config_routes(Router& router) {
    auto limit = router.request_limit();
    router.add(Route{"GET", "/config", BodyRule::None, limit,
                     [](RequestContext& ctx) { return json_reply(handle_get_config(*ctx.state)); }});
    router.add(Route{"POST", "/config", BodyRule::Json, limit, [](RequestContext& ctx) {
                         return json_reply(handle_update_config(*ctx.state, *ctx.body, ctx.cancel));
                     }});
}

}  // namespace dravlin::ipc
