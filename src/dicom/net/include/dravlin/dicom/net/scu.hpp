#pragma once
// The DICOM sender (storage SCU): one C-ECHO or one C-STORE per call, each over its own TCP
// connection and association that never outlive the call. Nothing here retries or keeps state
// between calls; callers (delivery, the destination health check, the connection tests of the
// control interface) decide what to do with the result. Logs under "dravlin_dicom::scu".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravlin/dicom/net/socket.hpp"
#include "dravlin/dicom/read_memory.hpp"
#include "dravlin/runtime/pool.hpp"
#include "dravlin/util/error.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::dicom::net {

inline constexpr std::string_view kScuLogTarget = "dravlin_dicom::scu";

// Limits of each TCP connection attempt and of each single read or write on the connection.
inline constexpr Millis kEchoConnectTimeout{5000};
inline constexpr Millis kEchoReadTimeout{10000};
inline constexpr Millis kEchoWriteTimeout{10000};
inline constexpr Millis kStoreConnectTimeout{10000};
inline constexpr Millis kStoreReadTimeout{300000};
inline constexpr Millis kStoreWriteTimeout{120000};
// Maximum PDU length proposed in both association requests.
inline constexpr uint32_t kScuMaxPduLength = 16384;

// The sender's error. Which fields are set depends on the kind (see the constructors).
struct ScuError {
    enum class Kind : uint8_t {
        Connect,                // host, text (the association layer's error), port
        Association,            // text
        NoPresentationContext,  // nothing
        StoreFailed,            // status, detail ("" or " — <comment>")
        Unconfirmed,            // text: the data set went out, no valid C-STORE-RSP came back
        ReadFile,               // path, io: the file's read failed or found no room, not the file
        Io,                     // io
        Join,                   // text
        Protocol,               // text
        ParseFile,              // path, text
        Encode,                 // transfer_syntax, text
        Interrupted,            // nothing: the caller's interrupt check ended a network wait
    };
    Kind kind = Kind::Protocol;
    std::string host;
    uint16_t port = 0;
    std::string text;
    uint16_t status = 0;
    std::string detail;
    std::filesystem::path path;
    std::string transfer_syntax;
    util::IoError io;

    static ScuError connect(std::string host, std::string error, uint16_t port);
    static ScuError association(std::string text);
    static ScuError no_presentation_context();
    static ScuError store_failed(uint16_t status, std::string detail);
    static ScuError unconfirmed(std::string text);
    static ScuError read_file(std::filesystem::path path, util::IoError error);
    static ScuError io_error(util::IoError error);
    static ScuError join(std::string text);
    static ScuError protocol(std::string text);
    static ScuError parse_file(std::filesystem::path path, std::string error);
    static ScuError encode(std::string transfer_syntax, std::string error);
    static ScuError interrupted();
    // The caller's interrupt check ended a network wait: no verdict on the destination.
    bool is_interrupted() const { return kind == Kind::Interrupted; }
    // The file was not read, for a reason of its read's and not of what it holds (the read failed,
    // found the file changing, or found no room in the service's read memory): nothing went to the
    // destination, and a later attempt may read it.
    bool file_not_read() const { return kind == Kind::ReadFile; }

    // "Failed to connect to {host}:{port}: {error}", "C-STORE failed with status 0xA700 — ...", ...
    std::string display() const;
};

template <class T>
using ScuResult = util::Result<T, ScuError>;

// How a destination took a C-STORE that did not fail.
struct StoreOutcome {
    enum class Kind : uint8_t {
        Success,              // status 0x0000, or no Status element
        AcceptedWithWarning,  // status 0xBxxx
    };
    Kind kind = Kind::Success;
    uint16_t status = 0;  // AcceptedWithWarning: the status received
    std::string comment;  // AcceptedWithWarning: "" or " — " and the response's Error Comment

    static StoreOutcome success() { return {}; }
    static StoreOutcome accepted_with_warning(uint16_t status, std::string comment) {
        return {Kind::AcceptedWithWarning, status, std::move(comment)};
    }
    bool operator==(const StoreOutcome&) const = default;
};

// Optional overrides of one call. The defaults are the service's: leave them alone outside tests.
struct ScuCallOptions {
    std::optional<Millis> connect_timeout;
    std::optional<Millis> read_timeout;
    std::optional<Millis> write_timeout;
    // Asked while the call waits on the network; true ends the call with an `Interrupted` error
    // up to the last byte of a C-STORE's data set. After it the object may be stored: a C-STORE
    // stopped while waiting for its answer is `Unconfirmed`, and one whose success answer came
    // is a success even when the stop cuts its release short.
    std::function<bool()> interrupted;
    // How a C-STORE's load of its file (and of its encoded copy) waits for room in the service's
    // read memory; its stop is the caller's.
    ReadWait read_wait;
};

// Checks that a destination answers a C-ECHO. Blocking. An empty called AE title is sent as
// "ANY-SCP".
ScuResult<void> send_c_echo(std::string_view calling_ae, std::string_view host, uint16_t port,
                            std::string_view called_ae, const ScuCallOptions& options = {});

// Sends one Part-10 file with C-STORE. Blocking; holds the whole object and its encoded data set
// in memory. An `Unconfirmed` error means the destination may hold the object: never send it
// again on the strength of that error alone.
ScuResult<StoreOutcome> send_c_store(const std::filesystem::path& path, std::string_view calling_ae,
                                     std::string_view host, uint16_t port, std::string_view called_ae,
                                     const ScuCallOptions& options = {});

// send_c_echo as a job on `pool`, waited for here; the job's result unchanged, or `Join` when the
// job ended by an exception or was never run (pool shut down).
ScuResult<void> send_c_echo_async(runtime::BlockingPool& pool, std::string_view calling_ae, std::string_view host,
                                  uint16_t port, std::string_view called_ae);
// The same on a task thread of its own, for callers without a pool.
ScuResult<void> send_c_echo_async(std::string_view calling_ae, std::string_view host, uint16_t port,
                                  std::string_view called_ae);

// A failed association set-up as the sender reports it: `NoPresentationContext` when the text
// mentions a presentation context (any ASCII case), else `Connect`.
ScuError classify_association_error(std::string error_text, std::string_view host, uint16_t port);

// Debug forms used in the sender's log fields and texts: Some(32816) / None and
// Some("0xB000") / None.
std::string debug_command_field(std::optional<uint16_t> command);
std::string debug_status(std::optional<uint16_t> status);
// "0xB000": "0x" and four upper-case hex digits.
std::string status_hex(uint16_t status);

// The transfer syntaxes proposed for a file in its own transfer syntax: that one first, then
// Explicit and Implicit VR Little Endian unless already listed. An empty UID is never proposed.
std::vector<std::string> store_transfer_syntaxes(std::string_view file_transfer_syntax);

}  // namespace dravlin::dicom::net
