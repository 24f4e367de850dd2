// GET /integrations/elekta, POST /integrations/elekta/detect and POST /integrations/elekta/test:
// the Elekta Monaco profile with what keeps it from working, a proposal found on this machine,
// and one C-ECHO to the profile's endpoint. None of them changes the configuration or the
// database, and none writes a log event: a detection becomes a setting only through POST /config.

#include <chrono>

#include "dravlin/config/codec.hpp"
#include "dravlin/database/vocab.hpp"
#include "dravlin/dicom/net/scu.hpp"
#include "dravlin/ipc/router.hpp"
#include "dravlin/ipc/routes_elekta.hpp"
#include "dravlin/util/paths.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::ipc {

namespace {

// Builds one alert as {code, detail}. Every alert from elekta_alerts passes through here, so a
// client can match on the stable code and show the detail text.
util::Json alert(std::string_view code, std::string detail) {
    util::Json j = util::Json::object();
    j["code"] = code;
    j["detail"] = std::move(detail);
    return j;
}

// Returns the configuration by value, taken once per request, so all checks within one request see
// the same values even if the configuration changes meanwhile.
config::ServiceConfig config_copy(const IpcState& state) { return state.config->snapshot(); }

}  // namespace

// Computes the profile's problems from configuration alone, with no database or network access.
// The three checks are independent, so one profile can raise several alerts at once. For example,
// an enabled profile without a port gets endpoint_incomplete, plus echo_never_succeeded unless an
// echo time is stored.
util::Json elekta_alerts(const config::ServiceConfig& config) {
    const auto& profile = config.integrations.elekta_monaco;
    util::Json alerts = util::Json::array();
    // A DICOM destination is unusable by configuration only in folder-only output mode. The alert
    // fires when any SCU destination is enabled or the Monaco profile has a complete endpoint,
    // even if that profile is disabled.
    if (config.outputs.mode == config::OutputMode::FolderOnly) {
        bool enabled_destination = false;
        // ORs over every destination; an empty list leaves it false.
        for (const auto& d : config.outputs.dicom_scu) enabled_destination = enabled_destination || d.enabled;
        if (enabled_destination || (profile && profile->dicom_ready())) {
            alerts.push_back(alert("dicom_destination_unreachable_by_mode",
                                   "outputs.mode = " + std::string(config::variant_name(config.outputs.mode)) +
                                       " nao permite envio DICOM; o destino configurado nunca sera usado"));
        }
    }
    // Relies only on the stored last_echo_ok_at. POST /integrations/elekta/test writes nothing, so
    // a successful test by itself does not clear this alert.
    if (profile && profile->enabled && !profile->last_echo_ok_at)
        alerts.push_back(alert("echo_never_succeeded", "o perfil esta ativo mas nenhum C-ECHO bem-sucedido foi registrado"));
    // A disabled profile raises neither this alert nor the previous one, whatever its endpoint.
    if (profile && profile->enabled && !profile->dicom_ready())
        alerts.push_back(alert("endpoint_incomplete", "AE Title e/ou porta do receptor ausentes"));
    return alerts;
}

// Only series whose state the vocabulary counts as delivery-blocked produce an entry; the rest
// yield nullopt and are skipped by the caller. An absent error_message becomes JSON null.
std::optional<util::Json> blocked_series_entry(const database::SeriesRecord& series) {
    if (!database::series_state::is_delivery_blocked(series.state)) return std::nullopt;
    util::Json j = util::Json::object();
    j["series_uid"] = series.series_uid;
    j["state"] = series.state;
    j["error_message"] = util::json_or_null(series.error_message);
    return j;
}

// Combines the encoded profile, the configuration alerts and the blocked series into one answer.
util::Json handle_elekta_status(const IpcState& state) {
    const config::ServiceConfig config = config_copy(state);
    util::Json alerts = elekta_alerts(config);

    // A database failure only empties the list.
    util::Json blocked = util::Json::array();
    {
        // The read connection is locked only inside this block, and is released before the profile
        // is encoded.
        auto db = state.db_for_reads().lock();
        // No state filter and offset 0, so only one page of at most ELEKTA_BLOCKED_SCAN_LIMIT
        // series is scanned. Blocked series beyond that page are not listed.
        auto rows = db->list_series(std::nullopt, ELEKTA_BLOCKED_SCAN_LIMIT, 0);
        if (rows) {
            for (const auto& series : *rows)
                if (auto entry = blocked_series_entry(series)) blocked.push_back(std::move(*entry));
        }
    }

    util::Json profile = nullptr;
    if (const auto& p = config.integrations.elekta_monaco) {
        // An encoding failure leaves profile null, the same answer as having no profile at all.
        if (auto encoded = config::encode_json(*p)) profile = std::move(encoded).value();
    }
    util::Json j = util::Json::object();
    j["profile"] = std::move(profile);
    j["alerts"] = std::move(alerts);
    j["blocked_series"] = std::move(blocked);
    return j;
}

// Searches for an import folder, using the configured import_path as a hint, then for a mergecom
// file relative to that folder or search.cms_folder. It returns a proposal only; nothing is
// stored.
util::Json handle_elekta_detect(const IpcState& state, const MonacoSearch& search) {
    const config::ServiceConfig config = config_copy(state);
    std::optional<std::string> hint;
    if (const auto& p = config.integrations.elekta_monaco; p && p->import_path)
        hint = util::path_text(*p->import_path);

    // With public_root set, the folder search is given that root; otherwise the one-argument
    // search is used.
    auto folder = search.public_root ? dicom::elekta::find_monaco_import_folder(hint, search.public_root)
                                     : dicom::elekta::find_monaco_import_folder(hint);
    auto mergecom = dicom::elekta::find_mergecom_app(folder, search.cms_folder);
    dicom::elekta::MergecomEndpoint endpoint;
    // Without a mergecom file the endpoint stays default-constructed, so endpoint_found is false.
    if (mergecom) endpoint = dicom::elekta::read_mergecom_app(*mergecom);
    // Both the title and the port are required; either one alone counts as not found.
    const bool endpoint_found = endpoint.ae_title && endpoint.port;

    // Folder plus endpoint gives high, folder alone gives medium, endpoint alone gives low, and
    // neither gives not_detected.
    std::string_view confidence = folder && endpoint_found ? "high"
                                  : folder                 ? "medium"
                                  : endpoint_found         ? "low"
                                                           : "not_detected";
    util::Json j = util::Json::object();
    j["import_path"] = folder ? util::Json(util::path_text(*folder)) : util::Json(nullptr);
    j["called_aet"] = util::json_or_null(endpoint.ae_title);
    j["port"] = util::json_or_null(endpoint.port);
    // The host is always the fixed kDetectionHost, never a detected value.
    j["host"] = kDetectionHost;
    j["detection_confidence"] = confidence;
    j["detection_source"] = config::to_json_name(config::DetectionSource::Ui);
    return j;
}

// Sends one C-ECHO to the profile's endpoint and answers ok with the elapsed time, or with the
// error text. A missing profile or dicom section is answered as a bad request.
JsonResult handle_elekta_test(const IpcState& state) {
    const config::ServiceConfig config = config_copy(state);
    const auto& profile = config.integrations.elekta_monaco;
    if (!profile || !profile->dicom) return util::fail(ApiError::bad_request(std::string(kElektaNoEndpointText)));
    // The values exactly as configured: a disabled profile, blank titles or port 0 are tested too.
    const config::ElektaDicomEndpoint endpoint = *profile->dicom;

    // Uses the monotonic clock, so the measured time covers the whole echo call and wall-clock
    // changes cannot skew it.
    const auto started = std::chrono::steady_clock::now();
    auto echo = dicom::net::send_c_echo_async(endpoint.calling_aet, endpoint.host, endpoint.port, endpoint.called_aet);
    const auto elapsed = std::chrono::steady_clock::now() - started;

    util::Json j = util::Json::object();
    j["ok"] = static_cast<bool>(echo);
    if (echo) {
        // Elapsed time is reported only on success; a failure carries only the error text.
        j["elapsed_ms"] = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    } else {
        j["error"] = echo.error().display();
    }
    // The tested endpoint is echoed back in both cases, so the client can show what was tried.
    j["called_aet"] = endpoint.called_aet;
    j["host"] = endpoint.host;
    j["port"] = endpoint.port;
    return j;
}

// None of these routes accepts a body, and all share the router's ordinary request limit.
void add_elekta_routes(Router& router) {
    auto limit = router.request_limit();
    router.add(Route{"GET", "/integrations/elekta", BodyRule::None, limit,
                     [](RequestContext& ctx) -> HandlerResult { return Reply::json(handle_elekta_status(*ctx.state)); }});
    router.add(Route{"POST", "/integrations/elekta/detect", BodyRule::None, limit,
                     [](RequestContext& ctx) -> HandlerResult { return Reply::json(handle_elekta_detect(*ctx.state)); }});
    router.add(Route{"POST", "/integrations/elekta/test", BodyRule::None, limit,
                     [](RequestContext& ctx) { return json_reply(handle_elekta_test(*ctx.state)); }});
}

}  // namespace dravlin::ipc
