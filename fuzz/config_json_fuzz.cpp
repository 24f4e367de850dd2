// Feeds arbitrary bytes to the JSON reader and to both configuration decoders, and checks the
// properties that must hold whatever the input: no crash, the writer's output reads back as the
// same value, the two decoding paths agree where both succeed, and an encoded configuration
// decodes to itself.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dravlin/config/model.hpp"
#include "dravlin/util/json.hpp"
#include "dravlin/util/json_reader.hpp"
#include "dravlin/util/json_writer.hpp"
#include "dravlin/util/text.hpp"

using namespace dravlin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto from_text = config::ServiceConfig::deserialize_text(text);
    auto value = util::parse_json(text);
    if (!value) return 0;

    // Whatever was read, written compactly and pretty, reads back equal.
    for (const std::string& written : {util::write_json_compact(*value), util::write_json_pretty(*value)}) {
        auto again = util::parse_json(written);
        if (!again || !util::json_equal(*value, *again)) __builtin_trap();
    }

    auto from_value = config::ServiceConfig::deserialize(std::move(*value));
    if (from_text) {
        // The text path refuses repeated keys and the value path deep nesting, so where the text
        // decoded and the value was read, the value decodes to the same configuration.
        if (!from_value || !(*from_value == *from_text)) __builtin_trap();
    }
    if (from_value) {
        auto encoded = from_value->to_json_text();
        if (!encoded) __builtin_trap();
        auto decoded = config::ServiceConfig::deserialize_text(*encoded);
        if (!decoded || !(*decoded == *from_value)) __builtin_trap();
        if (*decoded->to_json_text() != *encoded) __builtin_trap();
    }
    return 0;
}
