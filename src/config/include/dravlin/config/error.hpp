#pragma once
// The error of every configuration file operation. Its display texts are read by operators and
// by the desktop app, so they never change.

#include <string>

#include "dravlin/util/error.hpp"
#include "dravlin/util/json.hpp"

namespace dravlin::config {

struct ConfigError {
    enum class Kind { Io, Parse, Validation, Migration };

    Kind kind = Kind::Io;
    util::IoError io;      // Io
    util::JsonError json;  // Parse
    std::string text;      // Validation, Migration

    static ConfigError from_io(util::IoError e);
    static ConfigError from_json(util::JsonError e);
    static ConfigError validation(std::string t);
    static ConfigError migration(std::string t);

    // "Failed to read config file: {}", "Invalid config JSON: {}", "Invalid config: {}",
    // "Migration error: {}".
    std::string display() const;
    // The variant name with the inner value's debug form: Io(...), Parse(Error(...)),
    // Validation("..."), Migration("...").
    std::string debug() const;
    // The display text with its cause (the inner error of Io and Parse) as a chain.
    util::Error to_error() const;
    // ctx, then the display text, then the inner error's text.
    util::Error with_context(std::string ctx) const;
};

}  // namespace dravlin::config
