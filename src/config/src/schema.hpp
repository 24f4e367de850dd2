/*
 * Gives each configuration struct a compile-time Schema specialization, made of a type name and a
 * tuple of FieldDef rows. Each row ties a text key to a pointer to member and a required flag, and
 * is built by the required() or defaulted() helper. The rows sit in a tuple rather than an array
 * because each member pointer has a type of its own. EnumInfo specializations pair the lowercase
 * key spelling of each enumerator with a CamelCase variant spelling at the same index.
 */
#pragma once
// The one table of every configuration type: key, member (whose type gives the kind and whose
// initializer gives the default), required or not, and position (the order below). Both
// decoders and the encoder are driven from here.

#include <array>
#include <string_view>
#include <tuple>

#include "dravlin/config/model.hpp"

namespace dravlin::config::detail {

// One row of a schema. T is the struct that owns the field and M is the field's own type, both
// fixed by the member pointer.
template <class T, class M>
struct FieldDef {
    std::string_view key;
    // Applied to an object as obj.*member, it reaches that object's field for reading or writing.
    M T::*member;
    bool required;
};

// T and M are deduced from the member pointer. Inside Schema<AuthConfig>, required("realm",
// &T::realm) yields FieldDef<AuthConfig, M> with M the type of realm, without spelling either.
// Being constexpr lets every fields tuple below be a compile-time constant.
template <class T, class M>
constexpr FieldDef<T, M> required(std::string_view key, M T::*member) {
    return {key, member, true};
}
// Same as required() except that the flag is false; nothing else tells the two kinds of row apart.
template <class T, class M>
constexpr FieldDef<T, M> defaulted(std::string_view key, M T::*member) {
    return {key, member, false};
}

// Only declared. A struct without a specialization below has an incomplete Schema, so any use of
// its name or fields fails to compile instead of failing at run time.
template <class T>
struct Schema;

// Each specialization keeps two arrays of equal length in the same order, so an index found in one
// picks the matching spelling in the other. Reordering one array without the other swaps meanings.
template <class E>
struct EnumInfo;

template <>
struct EnumInfo<OutputMode> {
    static constexpr std::array<std::string_view, 3> names{"tps_only", "folder_only", "both"};
    static constexpr std::array<std::string_view, 3> variants{"TpsOnly", "FolderOnly", "Both"};
};
template <>
struct EnumInfo<DetectionSource> {
    static constexpr std::array<std::string_view, 3> names{"installer", "ui", "manual"};
    static constexpr std::array<std::string_view, 3> variants{"Installer", "Ui", "Manual"};
};
template <>
struct EnumInfo<DetectionConfidence> {
    // Four entries where the other enums have two or three. Both array sizes are written out, so
    // adding an enumerator means changing both the size and both lists.
    static constexpr std::array<std::string_view, 4> names{"not_detected", "low", "medium", "high"};
    static constexpr std::array<std::string_view, 4> variants{"NotDetected", "Low", "Medium", "High"};
};
template <>
struct EnumInfo<ElektaDeliveryStrategy> {
    static constexpr std::array<std::string_view, 2> names{"elekta_dicom_service", "elekta_indexed_folder"};
    static constexpr std::array<std::string_view, 2> variants{"ElektaDicomService", "ElektaIndexedFolder"};
};

// Only dicomweb_base may be left out; api_base_url and upload_endpoint are required.
template <>
struct Schema<CloudConfig> {
    using T = CloudConfig;
    static constexpr std::string_view name = "CloudConfig";
    static constexpr auto fields = std::make_tuple(required("api_base_url", &T::api_base_url),
                                                   required("upload_endpoint", &T::upload_endpoint),
                                                   defaulted("dicomweb_base", &T::dicomweb_base));
};

// Every AuthConfig field is required, so none of them falls back to its member initializer.
template <>
struct Schema<AuthConfig> {
    using T = AuthConfig;
    static constexpr std::string_view name = "AuthConfig";
    static constexpr auto fields = std::make_tuple(required("keycloak_url", &T::keycloak_url),
                                                   required("realm", &T::realm),
                                                   required("client_id", &T::client_id));
};

// path is the only required key; enabled, recursive and delete_after_upload take their
// initializers when absent.
template <>
struct Schema<WatchFolder> {
    using T = WatchFolder;
    static constexpr std::string_view name = "WatchFolder";
    static constexpr auto fields =
        std::make_tuple(required("path", &T::path), defaulted("enabled", &T::enabled),
                        defaulted("recursive", &T::recursive), defaulted("delete_after_upload", &T::delete_after_upload));
};

// ae_title is the one required key here; port, bind_addr and both allowlists fall back to their
// initializers.
template <>
struct Schema<DicomScpConfig> {
    using T = DicomScpConfig;
    static constexpr std::string_view name = "DicomScpConfig";
    static constexpr auto fields =
        std::make_tuple(defaulted("enabled", &T::enabled), required("ae_title", &T::ae_title),
                        defaulted("port", &T::port), defaulted("bind_addr", &T::bind_addr),
                        defaulted("allowlist", &T::allowlist), defaulted("ip_allowlist", &T::ip_allowlist));
};

template <>
struct Schema<InputsConfig> {
    using T = InputsConfig;
    static constexpr std::string_view name = "InputsConfig";
    static constexpr auto fields =
        std::make_tuple(defaulted("watch_folders", &T::watch_folders), defaulted("dicom_scp", &T::dicom_scp));
};

template <>
struct Schema<FolderOutputConfig> {
    using T = FolderOutputConfig;
    static constexpr std::string_view name = "FolderOutputConfig";
    static constexpr auto fields =
        std::make_tuple(required("path", &T::path), defaulted("enabled", &T::enabled),
                        defaulted("naming_template", &T::naming_template),
                        defaulted("deliver_to_source_folder", &T::deliver_to_source_folder));
};

// Unlike DicomScpConfig, port is required here, as are name, ae_title and host; only calling_aet
// and enabled are defaulted.
template <>
struct Schema<DicomScuDestination> {
    using T = DicomScuDestination;
    static constexpr std::string_view name = "DicomScuDestination";
    static constexpr auto fields =
        std::make_tuple(required("name", &T::name), required("ae_title", &T::ae_title), required("host", &T::host),
                        required("port", &T::port), defaulted("calling_aet", &T::calling_aet),
                        defaulted("enabled", &T::enabled));
};

// All four keys are defaulted, so an outputs section may name any subset of them.
template <>
struct Schema<OutputsConfig> {
    using T = OutputsConfig;
    static constexpr std::string_view name = "OutputsConfig";
    static constexpr auto fields =
        std::make_tuple(defaulted("mode", &T::mode), defaulted("folder", &T::folder),
                        defaulted("local_folder", &T::local_folder), defaulted("dicom_scu", &T::dicom_scu));
};

template <>
struct Schema<BehaviorConfig> {
    using T = BehaviorConfig;
    static constexpr std::string_view name = "BehaviorConfig";
    static constexpr auto fields =
        std::make_tuple(defaulted("series_idle_timeout_seconds", &T::series_idle_timeout_seconds),
                        defaulted("max_files_per_chunk", &T::max_files_per_chunk),
                        defaulted("poll_interval_secs", &T::poll_interval_secs),
                        defaulted("upload_recovery_interval_secs", &T::upload_recovery_interval_secs));
};

// poll_interval_secs also appears in BehaviorConfig. The same key in two schemas names two
// different members, one in each struct.
template <>
struct Schema<SyncConfig> {
    using T = SyncConfig;
    static constexpr std::string_view name = "SyncConfig";
    static constexpr auto fields =
        std::make_tuple(defaulted("enabled", &T::enabled), defaulted("auto_deliver", &T::auto_deliver),
                        defaulted("backfill_limit", &T::backfill_limit),
                        defaulted("backfill_window_days", &T::backfill_window_days),
                        defaulted("poll_interval_secs", &T::poll_interval_secs));
};

template <>
struct Schema<DeliveryConfig> {
    using T = DeliveryConfig;
    static constexpr std::string_view name = "DeliveryConfig";
    static constexpr auto fields =
        std::make_tuple(defaulted("retry_window_secs", &T::retry_window_secs),
                        defaulted("backoff_initial_secs", &T::backoff_initial_secs),
                        defaulted("backoff_max_secs", &T::backoff_max_secs),
                        defaulted("rediscovery_interval_secs", &T::rediscovery_interval_secs),
                        defaulted("max_real_failures", &T::max_real_failures));
};

// called_aet and port are required here; ElektaMonacoConfig::dicom_ready further rejects a blank
// called_aet or a zero port.
template <>
struct Schema<ElektaDicomEndpoint> {
    using T = ElektaDicomEndpoint;
    static constexpr std::string_view name = "ElektaDicomEndpoint";
    static constexpr auto fields =
        std::make_tuple(required("called_aet", &T::called_aet), defaulted("calling_aet", &T::calling_aet),
                        defaulted("host", &T::host), required("port", &T::port));
};

template <>
struct Schema<ElektaMonacoConfig> {
    using T = ElektaMonacoConfig;
    static constexpr std::string_view name = "ElektaMonacoConfig";
    // Every field is defaulted, dicom included. When dicom holds nothing, dicom_ready reports
    // false even if enabled is true.
    static constexpr auto fields =
        std::make_tuple(defaulted("enabled", &T::enabled), defaulted("import_path", &T::import_path),
                        defaulted("detection_source", &T::detection_source),
                        defaulted("detection_confidence", &T::detection_confidence),
                        defaulted("delivery_strategy", &T::delivery_strategy), defaulted("dicom", &T::dicom),
                        defaulted("last_echo_ok_at", &T::last_echo_ok_at));
};

template <>
struct Schema<IntegrationsConfig> {
    using T = IntegrationsConfig;
    static constexpr std::string_view name = "IntegrationsConfig";
    // A one-element tuple, the same shape as every other schema's fields.
    static constexpr auto fields = std::make_tuple(defaulted("elekta_monaco", &T::elekta_monaco));
};

template <>
struct Schema<ServiceConfig> {
    using T = ServiceConfig;
    static constexpr std::string_view name = "ServiceConfig";
    // version, cloud and auth are the only required top-level keys. The tuple order gives each
    // field's position, with version first and integrations last.
    static constexpr auto fields =
        std::make_tuple(required("version", &T::version), required("cloud", &T::cloud), required("auth", &T::auth),
                        defaulted("inputs", &T::inputs), defaulted("outputs", &T::outputs),
                        defaulted("behavior", &T::behavior), defaulted("sync", &T::sync),
                        defaulted("delivery", &T::delivery), defaulted("integrations", &T::integrations));
};

}  // namespace dravlin::config::detail
