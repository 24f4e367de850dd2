/*
 * Builds error chains in which each added context becomes the message and the earlier messages
 * become causes, then renders them as indented text. Also formats errno values and tells
 * path-related errno codes apart.
 */
#include "dravlin/util/error.hpp"

#include <cerrno>
#include <cstring>

namespace dravlin::util {

Error Error::context(std::string ctx) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(ctx));
}

// An error "read x" with cause "no file", given context "load", becomes "load" with causes ["read
// x", "no file"].
Error Error::context(std::string ctx) && {
    std::vector<std::string> causes;
    causes.reserve(causes_.size() + 1);
    causes.push_back(std::move(message_));
    for (auto& c : causes_) causes.push_back(std::move(c));
    return Error(std::move(ctx), std::move(causes));
}

std::string Error::chain() const {
    std::string out = message_;
    if (causes_.empty()) return out;
    out += "\n\nCaused by:";
    for (const auto& c : causes_) {
        out += "\n    ";
        // Multi-line causes keep their lines under the same indentation.
        for (char ch : c) {
            out += ch;
            // Each newline inside a cause is followed by the same four-space indent as its first
            // line.
            if (ch == '\n') out += "    ";
        }
    }
    return out;
}

std::string os_error_text(int errnum) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

// True only for the five codes listed, all about the named path itself: missing, a wrong kind of
// entry, a link loop, or a name too long.
bool is_the_files_own_error(int code) {
    switch (code) {
        case ENOENT:
        case ENOTDIR:
        case ELOOP:
        case ENAMETOOLONG:
        case EISDIR: return true;
        default: return false;
    }
}

}  // namespace dravlin::util
