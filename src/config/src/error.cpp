/*
 * Builds ConfigError values of four kinds, each factory setting the kind and its payload. The
 * `about` method can attach a linked file's path to an error. `display`, `debug` and `to_error`
 * then render the error as user text, as a structured debug string, or as a util::Error. The Io
 * and Parse kinds carry their underlying error's text as an extra detail.
 */
#include "dravlin/config/error.hpp"

#include "dravlin/util/paths.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::config {

ConfigError ConfigError::from_io(util::IoError e) {
    ConfigError c;
    c.kind = Kind::Io;
    c.io = std::move(e);
    return c;
}

ConfigError ConfigError::from_json(util::JsonError e) {
    ConfigError c;
    c.kind = Kind::Parse;
    c.json = std::move(e);
    return c;
}

ConfigError ConfigError::validation(std::string t) {
    ConfigError c;
    c.kind = Kind::Validation;
    c.text = std::move(t);
    return c;
}

ConfigError ConfigError::migration(std::string t) {
    ConfigError c;
    c.kind = Kind::Migration;
    c.text = std::move(t);
    return c;
}

// Callable only on an rvalue. The error is left untouched when `linked` is empty or names the
// config path itself. Otherwise the first file recorded is kept, and once any call passes saving
// as true, in_save stays set.
ConfigError ConfigError::about(const std::filesystem::path& config_path, const std::filesystem::path& linked,
                               bool saving) && {
    if (linked.empty() || util::paths_equal(linked, config_path)) return std::move(*this);
    if (file.empty()) file = linked;
    in_save = in_save || saving;
    return std::move(*this);
}

std::string ConfigError::display() const {
    // With file "/srv/c.json": the text "boom" becomes "/srv/c.json: boom", and an Io error during
    // a save becomes "saving /srv/c.json: boom". Text that already begins with "/srv/c.json " is
    // returned unchanged.
    auto of_file = [this](std::string said) {
        if (file.empty()) return said;
        const std::string name = util::path_text(file);
        if (kind == Kind::Io && in_save) return "saving " + name + ": " + said;
        if (util::starts_with(said, name + " ")) return said;
        return name + ": " + said;
    };
    switch (kind) {
        case Kind::Io: return "Failed to read config file: " + of_file(io.display());
        case Kind::Parse: return "Invalid config JSON: " + of_file(json.display());
        case Kind::Validation: return "Invalid config: " + of_file(text);
        case Kind::Migration: return "Migration error: " + of_file(text);
    }
    // Reached only for a kind value outside the four cases.
    return text;
}

std::string ConfigError::debug() const {
    switch (kind) {
        case Kind::Io:
            return "Io(Os { code: " + std::to_string(io.code) + ", message: " + util::debug_str(io.display()) + " })";
        case Kind::Parse: return "Parse(" + json.debug() + ")";
        case Kind::Validation: return "Validation(" + util::debug_str(text) + ")";
        case Kind::Migration: return "Migration(" + util::debug_str(text) + ")";
    }
    return text;
}

util::Error ConfigError::to_error() const {
    switch (kind) {
        // Io and Parse errors pass their own message as a detail beside the display text;
        // Validation and Migration have only the display text.
        case Kind::Io: return util::Error(display(), {io.display()});
        case Kind::Parse: return util::Error(display(), {json.display()});
        case Kind::Validation:
        case Kind::Migration: break;
    }
    return util::Error(display());
}

// The context is applied to the converted util::Error, so it wraps the full display text.
util::Error ConfigError::with_context(std::string ctx) const { return to_error().context(std::move(ctx)); }

}  // namespace dravlin::config
