#pragma once
// The error of every configuration file operation. Its display texts are read by operators and
// by the desktop app, so they never change.

#include <filesystem>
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
    // The file a link at the configuration path leads to, when the error is that file's: named in
    // the display text. Empty for the path itself, whose texts stay as they have always been.
    std::filesystem::path file;
    // With `file`: an Io error of a save, said to be one.
    bool in_save = false;

    static ConfigError from_io(util::IoError e);
    static ConfigError from_json(util::JsonError e);
    static ConfigError validation(std::string t);
    static ConfigError migration(std::string t);

    // The same error, of `file` when that is not `config_path` itself but the file a link there
    // leads to, and with `saving` of its save.
    ConfigError about(const std::filesystem::path& config_path, const std::filesystem::path& file,
                      bool saving = false) &&;

    // "Failed to read config file: {}", "Invalid config JSON: {}", "Invalid config: {}",
    // "Migration error: {}". The error of a linked file names it at the head of {} ("<file>: ...",
    // unless the text begins with its name already), and a save's Io error says so ("saving
    // <file>: ...").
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
