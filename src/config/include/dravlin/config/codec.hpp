#pragma once
// Decoding and encoding of every configuration type on its own (ServiceConfig has member
// shortcuts). Instantiated for the fifteen configuration types and the four enumerations.
//
// Decoding accepts an object (by key) or an array (fields in declared order); unknown keys are
// ignored, a repeated known key in text fails, absent keys take their defaults, null only for
// optional fields, and no value changes kind. Errors from text carry a position.

#include <string>
#include <string_view>

#include "dravlin/config/model.hpp"
#include "dravlin/util/json.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::config {

template <class T>
util::Result<T, util::JsonError> decode_json(util::Json value);
template <class T>
util::Result<T, util::JsonError> decode_json_text(std::string_view text);
template <class T>
util::Result<util::Json, util::JsonError> encode_json(const T& value);
// Pretty text, the configuration file's layout.
template <class T>
util::Result<std::string, util::JsonError> encode_json_text(const T& value);

}  // namespace dravlin::config
