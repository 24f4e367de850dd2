/*
 * Checks the config codec that turns JSON into ServiceConfig and back. Decoding runs on two paths,
 * straight from text and from a value first parsed with util::parse_json, and decode_both runs
 * both and demands equal results. The decode tests cover defaults, the named and positional forms,
 * short arrays, and the exact error message each path gives, with a position on the text path. The
 * encode tests compare to_json_text with a golden file, round-trip the config built by
 * full_config, and check escapes, dropped unknown members, paths that are not valid UTF-8, and the
 * key order of serialize.
 */
#include <gtest/gtest.h>

#include "dravlin/config/codec.hpp"
#include "dravlin/util/json_reader.hpp"
#include "dravlin/util/json_writer.hpp"
#include "test_support.hpp"

namespace dravlin::config {
namespace {

using namespace dravlin::config::testing;

// Decodes the same text twice, once with deserialize_text and once through util::parse_json and
// deserialize, and expects both to succeed and agree, so every test that uses it covers both paths
// at once.
ServiceConfig decode_both(std::string_view text) {
    auto a = ServiceConfig::deserialize_text(text);
    EXPECT_TRUE(a) << a.error().display();
    auto v = util::parse_json(text);
    EXPECT_TRUE(v);
    auto b = ServiceConfig::deserialize(std::move(*v));
    EXPECT_TRUE(b) << b.error().display();
    // gtest ASSERT macros only work in functions returning void, so failures are recorded with
    // EXPECT and a default ServiceConfig is returned instead of dereferencing a failed result; the
    // calling test then fails on its own comparisons.
    if (!a || !b) return ServiceConfig{};
    // Any member on which the two decoders differ fails here, and the message names the input
    // text.
    EXPECT_EQ(*a, *b) << "text and value paths disagree on " << text;
    return *a;
}

// doc() with no argument is the smallest accepted document; only version, cloud and auth are set,
// so every other section must come out at its default.
TEST(ConfigDecode, MinimalDocumentGetsEveryDefault) {
    ServiceConfig c = decode_both(doc());
    EXPECT_EQ(c.version, 1u);
    EXPECT_EQ(c.cloud.api_base_url, "https://a.example");
    EXPECT_EQ(c.cloud.dicomweb_base, std::nullopt);
    EXPECT_EQ(c.auth.client_id, "c");
    EXPECT_TRUE(c.inputs.watch_folders.empty());
    EXPECT_FALSE(c.inputs.dicom_scp);
    EXPECT_EQ(c.outputs.mode, OutputMode::Both);
    EXPECT_FALSE(c.outputs.folder);
    EXPECT_FALSE(c.outputs.local_folder);
    EXPECT_TRUE(c.outputs.dicom_scu.empty());
    // Aggregate values are positional in member order: idle timeout 60, chunk size 500, poll
    // interval 30, upload recovery 120, the order the object form in the next test also lists
    // them.
    EXPECT_EQ(c.behavior, (BehaviorConfig{60, 500, 30, 120}));
    // Sync defaults in member order: disabled, no auto-delivery, backfill limit 100, window of 30
    // days, poll every 300 seconds.
    EXPECT_EQ(c.sync, (SyncConfig{false, false, 100, 30, 300}));
    // Delivery defaults: retry window 86400 seconds (one day), backoff from 30 up to 1800,
    // rediscovery every 600, and 5 real failures allowed.
    EXPECT_EQ(c.delivery, (DeliveryConfig{86400, 30, 1800, 600, 5}));
    EXPECT_FALSE(c.integrations.elekta_monaco);
}

// Each spelling here must decode to the same config as the minimal document: an empty object or an
// empty array for a section means all defaults, and a unit enum value may be a plain string or a
// one-key map to null. Null for an optional section means absent, and unknown keys are skipped,
// even repeated ones or ones inside a known section.
TEST(ConfigDecode, AbsentEmptyAndArraySectionsAreEqual) {
    ServiceConfig base = decode_both(doc());
    for (const char* extra : {R"("behavior": {})", R"("behavior": [])", R"("outputs": {})", R"("outputs": [])",
                              R"("inputs": {}, "sync": {}, "delivery": [], "integrations": {})",
                              R"("outputs": {"mode": {"both": null}})", R"("outputs": {"mode": "both"})",
                              R"("inputs": {"dicom_scp": null}, "integrations": {"elekta_monaco": null})",
                              R"("unknown": [1, {"x": null}], "unknown": "again", "behavior": {"zzz": 1})"})
        EXPECT_EQ(decode_both(doc(extra)), base) << extra;
}

// The same configuration written twice: once with named members, and once positionally, where each
// struct is an array in member order, each optional struct is an array or null, and each unit enum
// value is a one-key map.
TEST(ConfigDecode, ObjectAndArrayFormsDecodeAlike) {
    const char* object_form = R"({
      "version": 1,
      "cloud": {"api_base_url": "https://a", "upload_endpoint": "/u", "dicomweb_base": "dw"},
      "auth": {"keycloak_url": "https://k", "realm": "r", "client_id": "c"},
      "inputs": {"watch_folders": [{"path": "/in", "enabled": false, "recursive": true, "delete_after_upload": true}],
                 "dicom_scp": {"enabled": true, "ae_title": "SCP", "port": 104, "bind_addr": "127.0.0.1",
                               "allowlist": ["A"], "ip_allowlist": ["10.0.0.1"]}},
      "outputs": {"mode": "tps_only", "folder": {"path": "/out", "enabled": false, "naming_template": "{x}",
                  "deliver_to_source_folder": true}, "local_folder": "/lf",
                  "dicom_scu": [{"name": "n", "ae_title": "AE", "host": "h", "port": 11112, "calling_aet": "ME",
                                 "enabled": false}]},
      "behavior": {"series_idle_timeout_seconds": 1, "max_files_per_chunk": 2, "poll_interval_secs": 0,
                   "upload_recovery_interval_secs": 4},
      "sync": {"enabled": true, "auto_deliver": true, "backfill_limit": 5, "backfill_window_days": 6,
               "poll_interval_secs": 7},
      "delivery": {"retry_window_secs": 8, "backoff_initial_secs": 9, "backoff_max_secs": 10,
                   "rediscovery_interval_secs": 11, "max_real_failures": 12},
      "integrations": {"elekta_monaco": {"enabled": true, "import_path": "/imp", "detection_source": "ui",
                       "detection_confidence": "high", "delivery_strategy": "elekta_indexed_folder",
                       "dicom": {"called_aet": "MON", "calling_aet": "ME", "host": "m", "port": 104},
                       "last_echo_ok_at": "2025-01-01T00:00:00+00:00"}}
    })";
    // In the positional form mode becomes {"tps_only": null}, and the folder, watch folder and SCU
    // entries become nested arrays in member order.
    const char* array_form = R"([1, ["https://a", "/u", "dw"], ["https://k", "r", "c"],
      [[["/in", false, true, true]], [true, "SCP", 104, "127.0.0.1", ["A"], ["10.0.0.1"]]],
      [{"tps_only": null}, ["/out", false, "{x}", true], "/lf", [["n", "AE", "h", 11112, "ME", false]]],
      [1, 2, 0, 4], [true, true, 5, 6, 7], [8, 9, 10, 11, 12],
      [[true, "/imp", "ui", "high", "elekta_indexed_folder", ["MON", "ME", "m", 104], "2025-01-01T00:00:00+00:00"]]
    ])";
    ServiceConfig a = decode_both(object_form);
    ServiceConfig b = decode_both(array_form);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.inputs.watch_folders.at(0).path, fs::path("/in"));
    EXPECT_EQ(a.outputs.dicom_scu.at(0).calling_aet, "ME");
    // The JSON name "ui" maps to the enumerator DetectionSource::Ui.
    EXPECT_EQ(a.integrations.elekta_monaco->detection_source, DetectionSource::Ui);
    // Zero is kept as given; the decoder sets no lower bound on the poll interval.
    EXPECT_EQ(a.behavior.poll_interval_secs, 0u);
}

// Short arrays and objects missing members both fall back to per-field defaults; only members
// without a default are required.
TEST(ConfigDecode, ItemDefaultsAndShortArrays) {
    auto cloud = decode_json_text<CloudConfig>(R"(["https://a", "/u"])");
    ASSERT_TRUE(cloud);
    EXPECT_EQ(cloud->dicomweb_base, std::nullopt);
    // decode_json works on an already parsed value and decode_json_text on raw text; both are used
    // here on single sub-structs, not only on ServiceConfig.
    auto ep = decode_json<ElektaDicomEndpoint>(*util::parse_json(R"({"called_aet": "MON", "port": 104})"));
    ASSERT_TRUE(ep);
    // Absent calling_aet and host take defaults, while called_aet and port have none, as the
    // missing field cases below show.
    EXPECT_EQ(ep->calling_aet, "Dravlin");
    EXPECT_EQ(ep->host, "127.0.0.1");
    auto four = decode_json_text<ElektaDicomEndpoint>(R"(["MON", "ME", "h", 104])");
    ASSERT_TRUE(four);
    EXPECT_EQ(*four, (ElektaDicomEndpoint{"MON", "ME", "h", 104}));
    auto dest = decode_json_text<DicomScuDestination>(R"({"name": "n", "ae_title": "a", "host": "h", "port": 65535})");
    ASSERT_TRUE(dest);
    EXPECT_EQ(dest->calling_aet, std::nullopt);
    EXPECT_TRUE(dest->enabled);
    // 65535, the largest u16, is accepted; 65536 is refused in the error table.
    EXPECT_EQ(dest->port, 65535);
    auto mon = decode_json_text<ElektaMonacoConfig>(R"({"detection_source": null})");
    ASSERT_TRUE(mon);
    EXPECT_EQ(mon->detection_source, std::nullopt);
    EXPECT_EQ(mon->detection_confidence, DetectionConfidence::NotDetected);
    EXPECT_EQ(mon->delivery_strategy, ElektaDeliveryStrategy::ElektaDicomService);
    // 4294967295 is the largest u32 and must come through unchanged; one more is refused in the
    // error table.
    auto big = decode_json_text<BehaviorConfig>(R"({"max_files_per_chunk": 4294967295})");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->max_files_per_chunk, 4294967295u);
    auto wf = decode_json_text<WatchFolder>(R"({"path": "/x"})");
    ASSERT_TRUE(wf);
    // A watch folder given only its path is enabled and not recursive.
    EXPECT_TRUE(wf->enabled);
    EXPECT_FALSE(wf->recursive);
}

// Errors that read the same on both paths (the text path adds a position).
TEST(ConfigDecode, ErrorsCommonToBothPaths) {
    // extra is spliced into doc() as further top-level members, and message is the expected
    // display text.
    struct Case {
        const char* extra;
        // In an invalid length message the number is the index of the first required element the
        // array lacks. For example, [] for DicomScpConfig stops at ae_title, index 1, and ["MON"]
        // for the endpoint stops at port, index 3, because the elements in between have defaults.
        const char* message;
    } cases[] = {
        {R"("outputs": {"mode": "Both"})", "unknown variant `Both`, expected one of `tps_only`, `folder_only`, `both`"},
        {R"("integrations": {"elekta_monaco": {"delivery_strategy": "dicom"}})",
         "unknown variant `dicom`, expected `elekta_dicom_service` or `elekta_indexed_folder`"},
        {R"("outputs": {"mode": {"both": 1}})", "invalid type: integer `1`, expected unit"},
        {R"("outputs": {"mode": {"Both": null}})",
         "unknown variant `Both`, expected one of `tps_only`, `folder_only`, `both`"},
        {R"("behavior": null)", "invalid type: null, expected struct BehaviorConfig"},
        {R"("behavior": "x")", "invalid type: string \"x\", expected struct BehaviorConfig"},
        {R"("inputs": {"dicom_scp": {"ae_title": "A", "port": 70000}})", "invalid value: integer `70000`, expected u16"},
        {R"("inputs": {"dicom_scp": {"ae_title": "A", "port": 65536}})", "invalid value: integer `65536`, expected u16"},
        {R"("inputs": {"dicom_scp": {"ae_title": "A", "port": -1}})", "invalid value: integer `-1`, expected u16"},
        {R"("inputs": {"dicom_scp": {"ae_title": "A", "port": 104.0}})", "invalid type: floating point `104.0`, expected u16"},
        {R"("inputs": {"dicom_scp": {"ae_title": "A", "port": "104"}})", "invalid type: string \"104\", expected u16"},
        {R"("inputs": {"dicom_scp": {"ae_title": "A", "allowlist": "AE1"}})",
         "invalid type: string \"AE1\", expected a sequence"},
        {R"("inputs": {"dicom_scp": {"ae_title": "A", "allowlist": ["AE1", null]}})",
         "invalid type: null, expected a string"},
        {R"("inputs": {"dicom_scp": {}})", "missing field `ae_title`"},
        {R"("inputs": {"dicom_scp": []})", "invalid length 1, expected struct DicomScpConfig with 6 elements"},
        {R"("inputs": {"watch_folders": [{"path": "/x", "enabled": "true"}]})",
         "invalid type: string \"true\", expected a boolean"},
        {R"("inputs": {"watch_folders": [{"path": "/x", "enabled": null}]})", "invalid type: null, expected a boolean"},
        {R"("inputs": {"watch_folders": [{"path": 5}]})", "invalid type: integer `5`, expected path string"},
        {R"("inputs": {"watch_folders": [{}]})", "missing field `path`"},
        {R"("inputs": {"watch_folders": {}})", "invalid type: map, expected a sequence"},
        {R"("outputs": {"dicom_scu": [{"name": "n", "ae_title": "a", "host": "h"}]})", "missing field `port`"},
        {R"("behavior": {"max_files_per_chunk": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"("behavior": {"series_idle_timeout_seconds": 1e3})", "invalid type: floating point `1000.0`, expected u64"},
        {R"("behavior": {"series_idle_timeout_seconds": 18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {R"("behavior": {"series_idle_timeout_seconds": true})", "invalid type: boolean `true`, expected u64"},
        {R"("integrations": {"elekta_monaco": {"dicom": ["MON"]}})",
         "invalid length 3, expected struct ElektaDicomEndpoint with 4 elements"},
        {R"("integrations": {"elekta_monaco": {"dicom": {"port": 104}}})", "missing field `called_aet`"},
        {R"("integrations": {"elekta_monaco": {"last_echo_ok_at": 5}})", "invalid type: integer `5`, expected a string"},
        // A NUL would cut the path every system call sees: refused in each path field.
        {R"("inputs": {"watch_folders": [{"path": "/in\u0000x"}]})",
         "invalid value: string \"/in\\0x\", expected a path without NUL characters"},
        {R"("outputs": {"folder": {"path": "/tmp/x\u0000y"}})",
         "invalid value: string \"/tmp/x\\0y\", expected a path without NUL characters"},
        {R"("outputs": {"local_folder": "\u0000"})",
         "invalid value: string \"\\0\", expected a path without NUL characters"},
        {R"("integrations": {"elekta_monaco": {"import_path": "/monaco/\u0000"}})",
         "invalid value: string \"/monaco/\\0\", expected a path without NUL characters"},
    };
    for (const auto& c : cases) {
        std::string text = doc(c.extra);
        // As these expectations use them, value_path and text_message give the bare message of
        // each path, and text_path keeps the position, whose presence is all that is checked here.
        EXPECT_EQ(value_path(text), c.message) << c.extra;
        EXPECT_EQ(text_message(text), c.message) << c.extra;
        EXPECT_NE(text_path(text).find(" at line "), std::string::npos) << c.extra;
    }
}

// No text field has a use for NUL: a host "127.0.0.1\0evil" would reach the resolver as
// 127.0.0.1. Each text field of a full document in turn holds one; the others stay plain.
TEST(ConfigDecode, NulIsRefusedInEveryTextField) {
    // Each '@name' placeholder marks one text field; the case list is built from the placeholders
    // themselves, so a placeholder added to the form becomes a case.
    const std::string form = R"({"version": 1,
      "cloud": {"api_base_url": "@api_base_url", "upload_endpoint": "@upload_endpoint",
                "dicomweb_base": "@dicomweb_base"},
      "auth": {"keycloak_url": "@keycloak_url", "realm": "@realm", "client_id": "@client_id"},
      "inputs": {"dicom_scp": {"ae_title": "@scp_ae_title", "bind_addr": "@bind_addr", "allowlist": ["@allowlist"],
                               "ip_allowlist": ["@ip_allowlist"]}},
      "outputs": {"folder": {"path": "/out", "naming_template": "@naming_template"},
                  "dicom_scu": [{"name": "@scu_name", "ae_title": "@scu_ae_title", "host": "@scu_host", "port": 104,
                                 "calling_aet": "@scu_calling_aet"}]},
      "integrations": {"elekta_monaco": {"dicom": {"called_aet": "@called_aet", "calling_aet": "@monaco_calling_aet",
                                                   "host": "@monaco_host", "port": 104},
                                         "last_echo_ok_at": "@last_echo_ok_at"}}})";
    std::vector<std::string> fields;
    // Scans for each '@' and takes the text up to the next quote, so a placeholder name runs from
    // the '@' to its closing quote.
    for (size_t at = form.find('@'); at != std::string::npos; at = form.find('@', at + 1))
        fields.push_back(form.substr(at, form.find('"', at) - at));
    // Guards the scan: three placeholders in cloud, three in auth, four in the SCP section, five
    // in outputs and four in the integration section.
    ASSERT_EQ(fields.size(), 19u);
    auto with_nul_in = [&](const std::string& field) {
        std::string text = form;
        for (const auto& f : fields)
            text.replace(text.find(f), f.size(), f == field ? R"(127.0.0.1\u0000evil)" : "v");
        return text;
    };
    // With a name that matches no placeholder, every field is plain, and the document must decode
    // cleanly, so any refusal below can only come from the NUL.
    EXPECT_EQ(value_path(with_nul_in("")), "ok");
    EXPECT_EQ(text_path(with_nul_in("")), "ok");
    // Text fields report "a string without NUL characters", while path fields report "a path".
    const std::string refused = R"(invalid value: string "127.0.0.1\0evil", expected a string without NUL characters)";
    for (const auto& field : fields) {
        const std::string text = with_nul_in(field);
        EXPECT_EQ(value_path(text), refused) << field;
        EXPECT_EQ(text_message(text), refused) << field;
    }
}

// Cases where the text decoder fails earlier than the value decoder, so the two paths word the
// same fault differently.
TEST(ConfigDecode, ErrorsThatDifferBetweenPaths) {
    struct Case {
        const char* extra;
        const char* value_message;
        const char* text_message;
    } cases[] = {
        {R"("outputs": {"mode": {}})", "invalid value: map, expected map with a single key", "expected value"},
        {R"("outputs": {"mode": {"both": null, "tps_only": null}})", "invalid value: map, expected map with a single key",
         "expected value"},
        {R"("outputs": {"mode": 2})", "invalid type: integer `2`, expected string or map", "expected value"},
        {R"("outputs": {"mode": null})", "invalid type: null, expected string or map", "expected value"},
        {R"("outputs": {"mode": ["both"]})", "invalid type: sequence, expected string or map", "expected value"},
        {R"("integrations": {"elekta_monaco": {"detection_confidence": null}})",
         "invalid type: null, expected string or map", "expected value"},
        {R"("auth": ["k", "r", "c", "extra"])", "invalid length 4, expected fewer elements in array",
         "trailing characters"},
    };
    for (const auto& c : cases) {
        std::string extra = c.extra;
        // A fixed prefix rather than doc(): cloud is a two-element array, which leaves
        // dicomweb_base at its default, and auth is added unless the case supplies its own.
        std::string text = "{\"version\": 1, \"cloud\": [\"https://a\", \"/u\"], ";
        // rfind with position 0 tests whether extra starts with the auth key; only the last case
        // does, and a second auth member would be a duplicate field on the text path.
        if (extra.rfind("\"auth\"", 0) != 0) text += "\"auth\": [\"k\", \"r\", \"c\"], ";
        text += extra + "}";
        EXPECT_EQ(value_path(text), c.value_message) << c.extra;
        EXPECT_EQ(text_message(text), c.text_message) << c.extra;
    }
    // A comma before the closing bracket is a syntax error on the text path, with its own message.
    EXPECT_EQ(text_message(R"({"version": 1, "auth": ["k", "r", "c",]})"), "trailing comma");
}

TEST(ConfigDecode, TopLevelErrorsAndPositions) {
    // Column 4 is the last character of "null", read before the type was rejected; the value path
    // reports the same fault without a position.
    EXPECT_EQ(text_path("null"), "invalid type: null, expected struct ServiceConfig at line 1 column 4");
    EXPECT_EQ(value_path("null"), "invalid type: null, expected struct ServiceConfig");
    // Empty input fails at column 0, before any character is read.
    EXPECT_EQ(text_path(""), "EOF while parsing a value at line 1 column 0");
    // Whitespace after the document is allowed, but anything else, even a second well-formed
    // object, is trailing characters.
    EXPECT_EQ(text_path(doc() + " \n\t "), "ok");
    EXPECT_EQ(text_message(doc() + " {}"), "trailing characters");
    EXPECT_EQ(text_message(doc() + " x"), "trailing characters");
    // On the value path the text is parsed before decoding, so the syntax error arrives with a
    // position: column 3 is the x after the final brace and the space.
    EXPECT_EQ(value_path(doc() + " x"), "trailing characters at line 5 column 3");

    // A repeated known key: the value path keeps the last one, the text path names the second key.
    std::string dup = "{\"version\": 1,\n \"cloud\": {\"api_base_url\": \"a\", \"upload_endpoint\": \"/u\"},\n"
                      " \"auth\": [\"k\", \"r\", \"c\"],\n \"cloud\": {\"api_base_url\": \"b\", \"upload_endpoint\": \"/v\"}}";
    EXPECT_EQ(text_path(dup), "duplicate field `cloud` at line 4 column 8");
    // The value path does not refuse the duplicate: the second cloud object, with api_base_url
    // "b", wins.
    auto v = ServiceConfig::deserialize(*util::parse_json(dup));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->cloud.api_base_url, "b");
    EXPECT_EQ(text_message(doc(R"("behavior": {"poll_interval_secs": 1, "poll_interval_secs": 2})")),
              "duplicate field `poll_interval_secs`");

    // Missing fields are found at the object's end; the value path has no position.
    EXPECT_EQ(text_path("{\"version\": 1,\n \"cloud\": {\"upload_endpoint\": \"/u\"}}"),
              "missing field `api_base_url` at line 2 column 34");
    EXPECT_EQ(value_path("{\"version\": 1, \"cloud\": {\"upload_endpoint\": \"/u\"}}"), "missing field `api_base_url`");
    // "Version" is an unknown key.
    std::string wrong_case = doc();
    wrong_case.replace(wrong_case.find("\"version\""), 9, "\"Version\"");
    // Key matching is case-sensitive: "Version" is skipped as unknown, which leaves version
    // missing.
    EXPECT_EQ(text_message(wrong_case), "missing field `version`");
    // ["a"] gives CloudConfig only api_base_url; upload_endpoint has no default and sits at index
    // 1, hence invalid length 1 while the struct expects 3.
    EXPECT_EQ(text_message("[1, [\"a\"]]"), "invalid length 1, expected struct CloudConfig with 3 elements");
    // Likewise cloud, at index 1 of the top-level array, is required; 9 is ServiceConfig's member
    // count and matches the keys that serialize writes.
    EXPECT_EQ(value_path("[1]"), "invalid length 1, expected struct ServiceConfig with 9 elements");
}

// Malformed one-key map forms for an enum on the text path; each is rejected at the first token
// that breaks the shape.
TEST(ConfigDecode, EnumOneMemberFormOnTextPath) {
    struct Case {
        const char* mode;
        const char* message;
    } cases[] = {
        {R"({"both" 1})", "expected `:`"},
        {R"({5: null})", "key must be a string"},
        {R"({"both": null, "x": null})", "expected value"},
        {R"({"both": true})", "invalid type: boolean `true`, expected unit"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_message(doc(std::string(R"("outputs": {"mode": )") + c.mode + "}")), c.message) << c.mode;
    // Input cut off inside the enum value reports which construct was still open at the end of the
    // input.
    EXPECT_EQ(text_message(R"({"version": 1, "outputs": {"mode": {)"), "EOF while parsing an object");
    EXPECT_EQ(text_message(R"({"version": 1, "outputs": {"mode": "bo)"), "EOF while parsing a string");
    EXPECT_EQ(text_message(R"({"version": 1, "outputs": {"mode": {"both": null)"), "EOF while parsing an object");
}

// Gives depth opening brackets followed by as many closing ones; depth 2 gives "[[]]".
std::string nested_arrays(int depth) {
    return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
}

TEST(ConfigDecode, IgnoredMembersNestAsDeepAsTheyLike) {
    // An unknown member nested 20000 deep is skipped on the text path, while the value path
    // accepts 126 levels and fails at 127 with a recursion error that carries a position.
    EXPECT_EQ(text_path(doc("\"deep\": " + nested_arrays(200))), "ok");
    EXPECT_EQ(text_path(doc("\"deep\": " + nested_arrays(20000))), "ok");
    EXPECT_EQ(value_path(doc("\"deep\": " + nested_arrays(126))), "ok");
    std::string v127 = value_path(doc("\"deep\": " + nested_arrays(127)));
    EXPECT_EQ(v127.rfind("recursion limit exceeded at line ", 0), 0u) << v127;
    // Ignored values must still be well-formed.
    EXPECT_EQ(text_message(doc("\"deep\": [1, }")), "expected value");
}

// Only the first three positional members are given; the remaining six take their defaults.
TEST(ConfigDecode, TopLevelArrayDecodes) {
    auto v = ServiceConfig::deserialize(*util::parse_json(R"([1, ["https://a", "/u"], ["k", "r", "c"]])"));
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(v->auth.realm, "r");
}

TEST(ConfigDicomReady, Cases) {
    // Builds a config that varies only enabled and the endpoint; the other members keep their
    // defaults.
    auto make = [](bool enabled, std::optional<ElektaDicomEndpoint> ep) {
        ElektaMonacoConfig m;
        m.enabled = enabled;
        m.dicom = std::move(ep);
        return m;
    };
    // Each false case breaks one condition: disabled, no endpoint, a blank called AE title, or
    // port 0.
    EXPECT_FALSE(make(false, ElektaDicomEndpoint{"MON", "D", "h", 104}).dicom_ready());
    EXPECT_FALSE(make(true, std::nullopt).dicom_ready());
    EXPECT_FALSE(make(true, ElektaDicomEndpoint{" \t ", "D", "h", 104}).dicom_ready());
    EXPECT_FALSE(make(true, ElektaDicomEndpoint{"\xe3\x80\x80", "D", "h", 104}).dicom_ready());
    EXPECT_FALSE(make(true, ElektaDicomEndpoint{"MON", "D", "h", 0}).dicom_ready());
    // Spaces around the called AE title, an empty calling AE title and host, and the indexed
    // folder strategy do not stop readiness.
    auto ready = make(true, ElektaDicomEndpoint{"  MON  ", "", "", 104});
    ready.delivery_strategy = ElektaDeliveryStrategy::ElektaIndexedFolder;
    EXPECT_TRUE(ready.dicom_ready());
}

// Only the required members are given, so the golden file holds every default as the encoder
// writes it.
TEST(ConfigEncode, DefaultConfigurationMatchesGoldenFile) {
    auto c = ServiceConfig::deserialize(*util::parse_json(
        R"({"version": 1, "cloud": {"api_base_url": "https://api.dravlin.example", "upload_endpoint": "/upload"},
            "auth": {"keycloak_url": "https://auth.dravlin.example", "realm": "dravlin", "client_id": "dravlin-desktop"}})"));
    ASSERT_TRUE(c);
    auto text = c->to_json_text();
    ASSERT_TRUE(text);
    auto golden = util::read_file(golden_path("default_config.json"));
    ASSERT_TRUE(golden);
    EXPECT_EQ(*text, *golden);
    // The text ends at the closing brace with no newline after it.
    EXPECT_EQ(text->back(), '}');
    // An empty list is written inline as [] at four spaces of indent, not spread over several
    // lines.
    EXPECT_NE(text->find("\n    \"watch_folders\": [],\n"), std::string::npos);
}

// Fills every optional section and uses non-ASCII UTF-8 in a path and a null calling_aet, so the
// encode tests reach each kind of value.
ServiceConfig full_config() {
    ServiceConfig c = decode_both(doc());
    c.cloud.dicomweb_base = "dicomweb";
    // WatchFolder is positional: path, enabled, recursive, delete_after_upload, the same order as
    // the array form.
    c.inputs.watch_folders = {WatchFolder{"/data/in", true, true, false}, WatchFolder{"/data/S\xc3\xa3o", false, false, true}};
    c.inputs.dicom_scp = DicomScpConfig{true, "SCP", 104, "::", {"A", "B"}, {}};
    c.outputs.mode = OutputMode::FolderOnly;
    c.outputs.folder = FolderOutputConfig{"/out", true, "RS_{patient_name}.dcm", true};
    c.outputs.local_folder = fs::path("/local");
    c.outputs.dicom_scu = {DicomScuDestination{"pacs", "PACS", "10.0.0.2", 11112, std::nullopt, true}};
    ElektaMonacoConfig m;
    m.enabled = true;
    m.import_path = fs::path("/monaco/import");
    m.detection_source = DetectionSource::Installer;
    m.detection_confidence = DetectionConfidence::Medium;
    m.dicom = ElektaDicomEndpoint{"MON", "Dravlin", "127.0.0.1", 104};
    m.last_echo_ok_at = "2025-06-01T10:00:00+00:00";
    c.integrations.elekta_monaco = m;
    return c;
}

TEST(ConfigEncode, WriteReadWriteIsIdempotent) {
    ServiceConfig c = full_config();
    // Encoding twice must give the same text, and decoding that text must give back c and then the
    // same text again.
    auto first = c.to_json_text();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, *c.to_json_text());
    ServiceConfig back = decode_both(*first);
    EXPECT_EQ(back, c);
    EXPECT_EQ(*back.to_json_text(), *first);
    EXPECT_NE(first->find("\"detection_source\": \"installer\""), std::string::npos);
    EXPECT_NE(first->find("\"mode\": \"folder_only\""), std::string::npos);
    // The unset optional calling_aet is written as null rather than left out.
    EXPECT_NE(first->find("\"calling_aet\": null"), std::string::npos);
    // Layout of a list of objects: brace at six spaces, members at eight.
    EXPECT_NE(first->find("    \"watch_folders\": [\n      {\n        \"path\": \"/data/in\",\n"), std::string::npos);
    // Closing a list of objects: brace at six spaces, then bracket at four followed by a comma,
    // then the next member.
    EXPECT_NE(first->find("\n      }\n    ],\n    \"dicom_scp\": {"), std::string::npos);
}

TEST(ConfigEncode, StringEscapes) {
    ServiceConfig c = decode_both(doc());
    // The literal is split after \x1f because that hex escape would otherwise take the following
    // 'e' as one more hex digit.
    c.auth.realm = "a\"b\tc\nd\x1f" "e/S\xc3\xa3o Paulo\\";
    auto text = c.to_json_text();
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(R"("realm": "a\"b\tc\nd\u001fe/São Paulo\\")"), std::string::npos) << *text;
    // Decoding the escaped text gives back the original bytes.
    EXPECT_EQ(decode_both(*text).auth.realm, c.auth.realm);
}

// Unknown members are skipped on decode and not kept, so the written text has none of them.
TEST(ConfigEncode, UnknownMembersAreNotWritten) {
    ServiceConfig c = decode_both(doc(R"("extra": 1, "behavior": {"old_key": true})"));
    auto text = c.to_json_text();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("extra"), std::string::npos);
    EXPECT_EQ(text->find("old_key"), std::string::npos);
}

TEST(ConfigEncode, InvalidUtf8PathFails) {
    // Each pass puts a path that is not valid UTF-8 into a different path field of a fresh full
    // config.
    for (int which = 0; which < 4; ++which) {
        ServiceConfig c = full_config();
        fs::path bad("/data/Jos\xe9");
        if (which == 0) c.inputs.watch_folders[1].path = bad;
        if (which == 1) c.outputs.folder->path = bad;
        if (which == 2) c.outputs.local_folder = bad;
        if (which == 3) c.integrations.elekta_monaco->import_path = bad;
        auto text = c.to_json_text();
        ASSERT_FALSE(text) << which;
        // The error text is the same whichever of the four fields holds the bad path, so it does
        // not say which field it was.
        EXPECT_EQ(text.error().display(), "path contains invalid UTF-8 characters");
        // serialize, which builds a value instead of text, fails on the same path.
        EXPECT_FALSE(c.serialize());
    }
}

TEST(ConfigEncode, SerializeGivesDeclaredOrderAndNulls) {
    // serialize yields an ordered object whose keys follow member declaration order.
    auto v = decode_both(doc()).serialize();
    ASSERT_TRUE(v);
    std::vector<std::string> keys;
    for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "cloud", "auth", "inputs", "outputs", "behavior", "sync",
                                              "delivery", "integrations"}));
    // An absent optional section is kept as null, not left out.
    EXPECT_TRUE((*v)["inputs"]["dicom_scp"].is_null());
    EXPECT_TRUE((*v)["behavior"]["poll_interval_secs"].is_number_unsigned());
    // variant_name gives the C++ enumerator name, while to_json_name gives the snake_case name
    // used in JSON.
    EXPECT_EQ(variant_name(OutputMode::TpsOnly), "TpsOnly");
    EXPECT_EQ(to_json_name(ElektaDeliveryStrategy::ElektaIndexedFolder), "elekta_indexed_folder");
}

// A value built in code stores 104 as a signed integer, as the assertion checks; the decoder must
// still accept it as a u16 when it is not negative.
TEST(ConfigDecode, ValuePathAcceptsSignedNonNegativeIntegersBuiltInMemory) {
    auto v = *util::parse_json(doc());
    v["inputs"] = {{"dicom_scp", {{"ae_title", "A"}, {"port", 104}}}};
    ASSERT_TRUE(v["inputs"]["dicom_scp"]["port"].is_number_integer());
    auto c = ServiceConfig::deserialize(v);
    ASSERT_TRUE(c) << c.error().display();
    EXPECT_EQ(c->inputs.dicom_scp->port, 104);
}

}  // namespace
}  // namespace dravlin::config
