#pragma once
// The generic error with a context chain. Start-up failures travel as one of these: the failing
// step's context outside, the module error's display text inside.

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "dravlin/util/result.hpp"

namespace dravlin::util {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    // A message with its causes, outermost first.
    Error(std::string message, std::vector<std::string> causes)
        : message_(std::move(message)), causes_(std::move(causes)) {}

    // Wraps this error: the context becomes the message, the old message the first cause.
    Error context(std::string ctx) const&;
    Error context(std::string ctx) &&;

    const std::string& message() const { return message_; }
    const std::vector<std::string>& causes() const { return causes_; }

    // The message alone.
    const std::string& display() const { return message_; }
    // "ctx\n\nCaused by:\n    cause" with one indented line per cause; the message alone when no cause.
    std::string chain() const;

private:
    std::string message_;
    std::vector<std::string> causes_;
};

template <class T>
using Res = Result<T, Error>;

// "<strerror text> (os error N)", the way the service prints operating-system errors.
std::string os_error_text(int errnum);
inline std::string os_error_text(const std::error_code& ec) {
    return ec.category() == std::system_category() || ec.category() == std::generic_category()
               ? os_error_text(ec.value())
               : ec.message();
}

// Whether a failed open, stat or read of a file, with errno `code`, says something of the file
// itself: nothing stands at its path (ENOENT, ENOTDIR), a link stands there where none is followed
// or its links loop (ELOOP), its name is longer than any open takes (ENAMETOOLONG), or it is a
// folder (EISDIR). Any other error is of the disk or the share the file lies on, or of this process
// (EIO, ESTALE, ENOTCONN, ETIMEDOUT, ENOMEM, EMFILE, ...): a later read of the same file may
// succeed. So is a refused permission (EACCES, EPERM): a writer may not have opened its file to
// others yet, and a share whose session lapsed refuses every file until it is set up again. Errors
// that mean no regular file stands there (ENXIO for a socket, ENODEV for a device) are not taken as
// such either, as a share may answer them for a file: a caller that must tell looks at its type.
bool is_the_files_own_error(int code);

// An operating-system error: the errno value and its text in the service's form.
struct IoError {
    int code = 0;
    std::string text;  // when set, shown instead of the errno text (e.g. "stream did not contain valid UTF-8")

    static IoError from_errno(int e) { return IoError{e, {}}; }
    static IoError last() { return from_errno(errno); }
    static IoError custom(std::string t, int e = 0) { return IoError{e, std::move(t)}; }
    std::string display() const { return text.empty() ? os_error_text(code) : text; }
};

inline constexpr std::string_view kInvalidUtf8Stream = "stream did not contain valid UTF-8";

}  // namespace dravlin::util
