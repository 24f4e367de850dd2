// The settings built from the configuration, their hot swap, the start-up warning of an output
// mode that leaves DICOM destinations unused, the route filter and the error texts.

#include <gtest/gtest.h>

#include "delivery_support.hpp"

namespace dravlin::delivery {
namespace {

using database::DeliveryStrategy;

// Matched word for word against captured log messages and counted, so a change to this warning's
// wording in the delivery code has to be copied here or both tests that use it fail.
constexpr const char* kUnused =
    "Destino DICOM configurado mas outputs.mode NAO permite SCU: o destino nunca sera usado. Corrija o modo para "
    "'both' ou 'tps_only' (VQD-240)";

// Builds a destination whose AE title is the name with AE_ in front, at loopback port 104 with the
// fifth field empty. Only the name and the enabled flag vary, so a test can tell by name which
// entries from_config kept.
config::DicomScuDestination dest(std::string name, bool enabled) {
    return config::DicomScuDestination{name, "AE_" + name, "127.0.0.1", 104, std::nullopt, enabled};
}

// A folder config replaces local_folder even when it is disabled: the first row gives folder_path
// /out/f with folder_enabled false. Without a folder config, local_folder is used and counts as
// enabled. The template is taken from the folder config, and the default is used only when that
// config or its template is missing.
TEST(DeliverySettings, FolderChoiceRootsTemplateAndDestinations) {
    const std::vector<fs::path> watch = {"/in/a", "/in/disabled"};
    // to_source follows the folder config's fourth field: the first row sets it true and expects
    // true, and rows without a folder config expect false.
    struct Case {
        const char* what;
        std::optional<config::FolderOutputConfig> folder;
        std::optional<fs::path> local_folder;
        std::optional<fs::path> folder_path;
        bool folder_enabled;
        bool to_source;
        std::string naming_template;
    };
    // Expected for rows with no folder config or with a nullopt template. An empty string set in
    // the config stays empty and is not replaced by this default.
    const std::string def(kDefaultNamingTemplate);
    for (const auto& c : std::vector<Case>{
             {"disabled folder hides the local folder", config::FolderOutputConfig{"/out/f", false, "{series_uid}", true},
              fs::path("/out/local"), fs::path("/out/f"), false, true, "{series_uid}"},
             {"local folder alone", std::nullopt, fs::path("/out/local"), fs::path("/out/local"), true, false, def},
             {"neither", std::nullopt, std::nullopt, std::nullopt, false, false, def},
             {"empty template kept", config::FolderOutputConfig{"/out/f", true, "", false}, std::nullopt,
              fs::path("/out/f"), true, false, ""},
             {"no template", config::FolderOutputConfig{"/out/f", true, std::nullopt, false}, std::nullopt,
              fs::path("/out/f"), true, false, def},
         }) {
        SCOPED_TRACE(c.what);
        config::OutputsConfig out;
        out.mode = config::OutputMode::TpsOnly;
        out.folder = c.folder;
        out.local_folder = c.local_folder;
        // The disabled middle entry must be dropped, so the expected list is one then two, in
        // configuration order.
        out.dicom_scu = {dest("one", true), dest("off", false), dest("two", true)};
        config::ElektaMonacoConfig elekta;
        elekta.import_path = "/monaco";
        auto s = DeliverySettings::from_config(out, watch, elekta);
        EXPECT_EQ(s.folder_path, c.folder_path);
        EXPECT_EQ(s.folder_enabled, c.folder_enabled);
        EXPECT_EQ(s.deliver_to_source_folder, c.to_source);
        EXPECT_EQ(s.naming_template, c.naming_template);
        // The roots are every watch path in order, followed by folder_path when one was chosen.
        // local_folder becomes a root only through folder_path, so the "neither" row expects just
        // the two watch paths.
        auto roots = watch;  // disabled watch folders count too
        if (c.folder_path) roots.push_back(*c.folder_path);
        EXPECT_EQ(root_paths(s.allowed_roots), roots);
        ASSERT_EQ(s.scu_destinations.size(), 2u);
        EXPECT_EQ(s.scu_destinations[0].name, "one");
        EXPECT_EQ(s.scu_destinations[1].name, "two");
        // The profile and the mode pass through from_config unchanged, whatever folder was chosen.
        EXPECT_EQ(s.elekta, elekta);
        EXPECT_EQ(s.mode, config::OutputMode::TpsOnly);
    }
}

// A warning is expected only in FolderOnly mode, and only when an enabled destination remains or
// the profile is enabled with a non-blank called AE and a nonzero port. Each derived profile below
// breaks exactly one of these conditions.
TEST(DeliverySettings, WarnsOnlyWhenFolderOnlyLeavesADicomDestinationUnused) {
    config::ElektaMonacoConfig ready;
    ready.enabled = true;
    ready.dicom = config::ElektaDicomEndpoint{"MONACO", "Dravlin", "127.0.0.1", 104};
    auto blank_ae = ready;
    // A called AE made only of whitespace counts as blank, so this profile is not ready.
    blank_ae.dicom->called_aet = " \t";
    auto port_zero = ready;
    port_zero.dicom->port = 0;
    auto disabled = ready;
    disabled.enabled = false;

    struct Case {
        const char* what;
        config::OutputMode mode;
        bool with_scu;
        std::optional<config::ElektaMonacoConfig> elekta;
        // The first field is the number of destinations left after disabled ones are dropped:
        // three configured, two enabled, so "2". The second field tells whether the profile was
        // ready.
        std::optional<std::pair<std::string, std::string>> warned;  // scu_destinations, elekta_profile
    };
    using config::OutputMode;
    for (const auto& c : std::vector<Case>{
             {"folder_only, nothing DICOM", OutputMode::FolderOnly, false, std::nullopt, std::nullopt},
             {"folder_only, blank AE", OutputMode::FolderOnly, false, blank_ae, std::nullopt},
             {"folder_only, port 0", OutputMode::FolderOnly, false, port_zero, std::nullopt},
             {"folder_only, disabled profile", OutputMode::FolderOnly, false, disabled, std::nullopt},
             {"folder_only, ready endpoint", OutputMode::FolderOnly, false, ready, std::pair{"0", "true"}},
             {"folder_only, destinations", OutputMode::FolderOnly, true, std::nullopt, std::pair{"2", "false"}},
             {"tps_only", OutputMode::TpsOnly, true, ready, std::nullopt},
             {"both", OutputMode::Both, true, ready, std::nullopt},
         }) {
        SCOPED_TRACE(c.what);
        // The capture lives for one row, so entries from earlier rows cannot inflate the count.
        util::log::ScopedCapture cap;
        config::OutputsConfig out;
        out.mode = c.mode;
        if (c.with_scu) out.dicom_scu = {dest("a", true), dest("b", true), dest("c", false)};
        // An empty watch list is passed because the roots play no part in the warning. Only the
        // warning is expected in the capture, so the first entry is taken as the warning below.
        DeliverySettings::from_config(out, {}, c.elekta).warn_scu_unused();
        // ASSERT stops the row when the count is wrong, so front() below is never called on a
        // capture that lacks the warning.
        ASSERT_EQ(cap->count(kUnused), c.warned ? 1u : 0u);
        if (!c.warned) continue;
        const auto e = cap->entries().front();
        EXPECT_EQ(e.level, util::log::Level::Warn);
        EXPECT_EQ(e.target, "dravlin_service::delivery");
        EXPECT_EQ(e.field("mode"), "FolderOnly");
        EXPECT_EQ(e.field("scu_destinations"), c.warned->first);
        EXPECT_EQ(e.field("elekta_profile"), c.warned->second);
    }
}

// Building the manager logs one summary entry. apply_outputs then logs a hot-apply entry and,
// because the new mode is FolderOnly with one enabled destination, the unused warning, for three
// entries under kLogTarget.
TEST(DeliverySettings, ManagerLogsItsSettingsAndSwapsThemWhole) {
    util::log::ScopedCapture cap;
    util::TempDir dir("dravlin-settings");
    database::DbHandle db(database::Database::open(dir.path() / "db.sqlite").value());
    config::OutputsConfig out;
    out.local_folder = "/out/local";
    config::DeliveryConfig timing;
    timing.retry_window_secs = 77;
    DeliveryManager m(DeliveryDeps{.db = db,
                                   .outputs = out,
                                   .delivery = timing,
                                   .discovered_cache_dir = dir.path() / "cache",
                                   .watch_paths = {"/in"}},
                      runtime::CancellationToken{});
    // Keeps only entries under the delivery target, so entries from the database or other targets
    // do not shift the indices checked below.
    const auto own = [&] {
        std::vector<util::log::CaptureSink::Entry> v;
        for (auto& e : cap->entries())
            if (e.target == kLogTarget) v.push_back(e);
        return v;
    };
    auto entries = own();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "Delivery manager configured");
    // A default OutputsConfig reports mode Both. local_folder becomes the folder, printed in the
    // option form Some("...").
    EXPECT_EQ(entries[0].field("mode"), "Both");
    EXPECT_EQ(entries[0].field("folder"), "Some(\"/out/local\")");
    EXPECT_EQ(entries[0].field("folder_enabled"), "true");
    EXPECT_EQ(entries[0].field("scu_count"), "0");
    EXPECT_EQ(entries[0].field("elekta"), std::nullopt);  // no profile: the field is left out

    config::OutputsConfig next;
    next.mode = config::OutputMode::FolderOnly;
    next.dicom_scu = {dest("a", true)};
    config::ElektaMonacoConfig elekta;
    m.apply_outputs(next, {"/in", "/in2"}, elekta);
    entries = own();
    ASSERT_EQ(entries.size(), 3u);
    // The second entry is the swap. With no folder config and no local_folder the folder prints
    // None, and the default-built profile reports false.
    EXPECT_EQ(entries[1].message, "Delivery outputs hot-applied (VQD-198)");
    EXPECT_EQ(entries[1].field("folder"), "None");
    EXPECT_EQ(entries[1].field("elekta"), "false");
    EXPECT_EQ(entries[2].message, kUnused);

    const auto s = m.settings_snapshot();
    EXPECT_EQ(s.mode, config::OutputMode::FolderOnly);
    // The roots are rebuilt from the new watch list alone, because no folder path is appended.
    EXPECT_EQ(root_paths(s.allowed_roots), (std::vector<fs::path>{"/in", "/in2"}));
    EXPECT_FALSE(s.folder_path);
    EXPECT_EQ(m.timing().retry_window_secs, 77u);  // timings are not hot-applied
}

// An empty filter matches any route. A destination must equal the whole label with ASCII case
// folded, so a port one digit longer or shorter fails. A strategy must equal the route, and when
// both are set, both must hold.
TEST(DeliveryFilter, MatchesByStrategyAndLabelIgnoringAsciiCase) {
    const std::string label = "PACS@host:104";
    struct Case {
        DeliveryFilter filter;
        DeliveryStrategy route;
        bool matches;
    };
    for (const auto& [filter, route, matches] : std::vector<Case>{
             {{}, DeliveryStrategy::SourceFolder, true},
             {{"pacs@HOST:104", std::nullopt, false}, DeliveryStrategy::DicomScu, true},
             {{"PACS@host:1044", std::nullopt, false}, DeliveryStrategy::DicomScu, false},
             {{"PACS@host:10", std::nullopt, false}, DeliveryStrategy::DicomScu, false},
             {{std::nullopt, DeliveryStrategy::DicomScu, true}, DeliveryStrategy::DicomScu, true},
             {{std::nullopt, DeliveryStrategy::DicomScu, false}, DeliveryStrategy::ElektaDicomService, false},
             {{"PACS@host:104", DeliveryStrategy::GenericFolder, false}, DeliveryStrategy::DicomScu, false},
         }) {
        // Prints the destination, or "-" when it is absent, together with the route text, so a
        // failing row can be found.
        EXPECT_EQ(filter.matches(route, label), matches)
            << filter.destination.value_or("-") << " " << database::strategy_text(route);
    }
    // Only ASCII letters fold: other bytes compare as they are.
    EXPECT_FALSE((DeliveryFilter{"/DATA/ÇA", std::nullopt, false}).matches(DeliveryStrategy::GenericFolder, "/data/ça"));
    // The non-ASCII bytes are the same on both sides and only ASCII letters differ in case, so the
    // match holds.
    EXPECT_TRUE((DeliveryFilter{"/DATA/ça", std::nullopt, false}).matches(DeliveryStrategy::GenericFolder, "/data/ça"));
}

// Each factory puts a fixed prefix before the wrapped error's own display text. The cloud case
// checks only the prefix, because the rest comes from CloudError.
TEST(DeliveryError, DisplaysTheVariantPrefixAndTheCarriedText) {
    EXPECT_EQ(DeliveryError::failed("x").display(), "Delivery failed: x");
    // A stop shows as it always has, but is told apart from a failure by its kind.
    EXPECT_EQ(DeliveryError::interrupted().display(), "Delivery failed: delivery interrupted by shutdown");
    EXPECT_TRUE(DeliveryError::interrupted().is_interrupted());
    // The same message made through failed() is not an interruption, so is_interrupted depends on
    // the kind, not on the text.
    EXPECT_FALSE(DeliveryError::failed("delivery interrupted by shutdown").is_interrupted());
    EXPECT_EQ(DeliveryError::io(util::IoError::from_errno(ENOENT)).display(),
              "IO error: No such file or directory (os error 2)");
    EXPECT_EQ(DeliveryError::database(database::DbError::migration("m")).display(),
              "Database error: Migration failed: m");
    EXPECT_EQ(DeliveryError::scu(dicom::net::ScuError::no_presentation_context()).display(),
              "SCU error: No presentation context accepted by remote SCP");
    EXPECT_EQ(DeliveryError::cloud(cloud::CloudError(cloud::CloudError::Kind::Http, "boom")).display().rfind(
                  "Cloud error: ", 0),
              0u);
}

}  // namespace
}  // namespace dravlin::delivery
