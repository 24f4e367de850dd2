// The delivery file name: a naming template rendered with attribute values as any DICOM sender
// may set them (separators, "..", NUL and control characters, invalid UTF-8, placeholder text),
// then the checks a folder delivery makes before it writes. What must hold for every input:
// - the filtered values carry no separator, control character or dot-only name, UIDs and dates
//   only their digits (and a UID's dots);
// - a value never adds a path component: the rendered name has exactly the template's separators,
//   and the default template always gives one safe file name;
// - no component of a rendered name is hidden: none starts with a dot but "." and "..";
// - a name the path check lets through stays inside the target folder, also taken to its last
//   component for a source folder.
//
// Input layout (FuzzedDataProvider): template, patient id, patient name, study date, series UID,
// then presence bits and the clock.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "dravlin/delivery/naming.hpp"
#include "dravlin/delivery/settings.hpp"
#include "dravlin/util/paths.hpp"

using namespace dravlin;
namespace fs = std::filesystem;

namespace {

bool has_control(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::string last_component(const std::string& name) {
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

size_t separators(std::string_view s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '/')); }

void check_component(const std::string& value) {
    if (value.empty() || value.find('/') != std::string::npos || has_control(value)) __builtin_trap();
    if (value.find_first_not_of('.') == std::string::npos) __builtin_trap();
    if (value.find('{') != std::string::npos || value.find('}') != std::string::npos) __builtin_trap();
}

// Where a folder delivery would write `name` below `base`, if the path check lets it through:
// the directory parts without empty and "." ones, then the file name.
void check_placement(const std::string& name) {
    if (!delivery::is_safe_relative_path(name)) return;
    if (name.front() == '/' || has_control(name)) __builtin_trap();
    const fs::path base = "/srv/delivery/out";
    fs::path target = base / name;
    const fs::path resolved = target.lexically_normal();
    if (!util::path_starts_with(resolved, base) || util::paths_equal(resolved, base)) {
        // Only a name that ends in a separator or "." names the folder itself; the delivery
        // refuses it before writing.
        const std::string last = last_component(name);
        if (!(last.empty() || last == ".")) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string naming_template = in.ConsumeRandomLengthString(256);
    database::SeriesRecord series;
    const std::string patient_id = in.ConsumeRandomLengthString(128);
    const std::string patient_name = in.ConsumeRandomLengthString(128);
    const std::string study_date = in.ConsumeRandomLengthString(64);
    series.series_uid = in.ConsumeRandomLengthString(128);
    if (in.ConsumeBool()) series.patient_id = patient_id;
    if (in.ConsumeBool()) series.patient_name = patient_name;
    if (in.ConsumeBool()) series.study_date = study_date;
    // Any whole second the clock can hold.
    constexpr int64_t kLimit =
        std::chrono::duration_cast<std::chrono::seconds>(util::SystemTime::duration::max()).count() - 1;
    const auto now = util::SystemTime(std::chrono::seconds(in.ConsumeIntegralInRange<int64_t>(-kLimit, kLimit)));

    // The filters on their own.
    for (const std::string* value : {&patient_id, &patient_name, &study_date, static_cast<const std::string*>(&series.series_uid)})
        check_component(delivery::sanitize_name_component(*value));
    const std::string uid = delivery::keep_uid_chars(series.series_uid);
    if (uid.find_first_not_of("0123456789.") != std::string::npos) __builtin_trap();
    const std::string date = delivery::keep_date_digits(study_date);
    if (date.find_first_not_of("0123456789") != std::string::npos) __builtin_trap();

    // The operator's template: values add no component.
    const std::string name = delivery::render_naming_template(naming_template, series, now);
    if (separators(name) != separators(naming_template)) __builtin_trap();
    for (size_t start = 0, slash = 0; slash != std::string::npos; start = slash + 1) {
        slash = name.find('/', start);
        const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!part.empty() && part.front() == '.' && part != "." && part != "..") __builtin_trap();
    }
    if (!has_control(naming_template) && has_control(name)) __builtin_trap();
    check_placement(name);
    // A source folder takes the last component only: whatever it writes lies directly in it.
    const std::string flat = delivery::flatten_name(name);
    check_placement(flat);
    if (delivery::is_safe_relative_path(flat) && flat.find('/') != std::string::npos) {
        const std::string last = last_component(flat);
        if (!last.empty() && last != ".") __builtin_trap();
    }

    // The default template: always one file name that passes the check.
    const std::string default_name = delivery::render_naming_template(delivery::kDefaultNamingTemplate, series, now);
    if (!delivery::is_safe_relative_path(default_name) || default_name.find('/') != std::string::npos)
        __builtin_trap();
    return 0;
}
