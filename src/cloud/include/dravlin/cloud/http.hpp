#pragma once
// The outgoing HTTP layer shared by the sign-in code and the cloud client, on libcurl.
//
// Every request runs on its own easy handle; the handles of one `Client` share a connection
// cache, DNS cache and TLS sessions, so consecutive requests to the same host reuse their
// connection. TLS peers are always verified, redirects are never followed (a 3xx is returned as
// the response), only http and https are spoken, and every request has a connect and a total
// time limit. A request may carry a cancellation token that the transfer checks at least once a
// second, so a stop ends a hung request promptly. Every reply body has a size limit: a few MiB
// in memory unless the request says otherwise, or a larger one for a body streamed to a file, so
// a server that sends without end cannot run the process out of memory. This layer never logs:
// headers and bodies carry tokens and patient data.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <sys/stat.h>

#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/util/error.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::cloud::http {

// The largest reply body kept in memory unless a request sets its own: JSON, sign-on and error
// replies are far smaller.
inline constexpr uint64_t kDefaultMaxBody = 8ULL << 20;
// How much of a reply body an error text or a log field quotes.
inline constexpr size_t kMaxQuotedBody = 4096;

// A reply body as an error text or a log field may quote it: invalid UTF-8 replaced, and cut to
// kMaxQuotedBody bytes with a note saying so.
std::string quoted_body(std::string_view body);

// The standard reason phrase of a status code ("Bad Request" for 400), or "<unknown status code>"
// for a code without one.
std::string_view reason_phrase(uint16_t status);
// "<code> <reason phrase>", e.g. "404 Not Found", "599 <unknown status code>": the form every
// error text uses for a status, whatever reason the server sent.
std::string status_text(uint16_t status);

// The URL as it may appear in a log or error text: no user information, query or fragment (a
// signed link carries its credential there).
std::string redact_url(std::string_view url);

using Headers = std::vector<std::pair<std::string, std::string>>;

// Which file, at which size, modification and change time (see util::FileStamp).
using FileStamp = util::FileStamp;

// One part of a multipart/form-data body. Its content is either bytes in memory, shared so a large
// upload is not copied, or a file streamed from disk while the request is sent.
struct Part {
    std::string name;
    std::optional<std::string> filename;  // the part's filename parameter; none for plain fields
    std::string content_type;             // empty: no Content-Type header on the part
    std::shared_ptr<const std::string> data;
    std::filesystem::path file;  // used when `data` is null

    // A plain text field.
    static Part field(std::string name, std::string value);
    // A file part whose bytes are in memory.
    static Part bytes(std::string name, std::optional<std::string> filename, std::string content_type,
                      std::shared_ptr<const std::string> data);
    std::optional<FileStamp> stamp;  // for `file`; none: taken when the request is built

    // A file part streamed from `path` as the request is sent. The file is opened when its turn
    // comes and closed after it; when the file then is not the one of `stamp` (the file as the
    // caller last saw it; without one, as it was when the request was built), or changes while it
    // is sent, the request is aborted instead of sending other bytes than those the caller saw.
    static Part from_file(std::string name, std::optional<std::string> filename, std::string content_type,
                          std::filesystem::path path, std::optional<FileStamp> stamp = std::nullopt);
};

struct NoBody {};
// Bytes sent as they are with the given Content-Type (JSON, for example).
struct RawBody {
    std::string content_type;
    std::string bytes;
};
// application/x-www-form-urlencoded, fields in order.
struct FormBody {
    std::vector<std::pair<std::string, std::string>> fields;
};
// multipart/form-data, parts in order.
struct MultipartBody {
    std::vector<Part> parts;
};
using Body = std::variant<NoBody, RawBody, FormBody, MultipartBody>;

// Where the body of a 2xx reply goes instead of memory: written to a descriptor as it arrives.
struct BodyFile {
    // Called at the first byte of a 2xx body (never for an empty one); gives the descriptor to
    // write to, which stays the caller's, or the error that ends the request.
    std::function<util::Result<int, util::IoError>()> open;
    uint64_t max_bytes = 0;
};

struct Request {
    std::string method = "GET";  // "HEAD" sends no body and reads none
    std::string url;
    Headers headers;
    Body body;
    // Limits of this request; unset: the client's.
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::optional<std::chrono::milliseconds> total_timeout;
    // Checked while the request runs; a cancelled token aborts it (TransportError::Kind::Aborted),
    // waking it at once when it waits for the network.
    std::optional<runtime::CancellationToken> stop;
    // The largest body kept in memory; unset: the client's. A longer reply is a TooLarge error.
    std::optional<uint64_t> max_body;
    // Set: a 2xx body goes there, up to its own limit; other replies stay in memory.
    std::optional<BodyFile> body_file;

    static Request get(std::string url);
    static Request head(std::string url);
    static Request post_json(std::string url, std::string json_text);
    static Request post_form(std::string url, std::vector<std::pair<std::string, std::string>> fields);
    static Request post_multipart(std::string url, std::vector<Part> parts);
    Request& header(std::string name, std::string value);
};

struct Response {
    uint16_t status = 0;
    Headers headers;  // of the final response, in the order received
    std::string body;        // empty when the body went to the request's BodyFile
    uint64_t body_size = 0;  // bytes of body received, in memory or written to the file
    bool body_in_file = false;

    bool is_success() const { return status >= 200 && status <= 299; }
    // The first header of that name (ASCII case ignored).
    std::optional<std::string> header(std::string_view name) const;
};

// A request that produced no response: it could not be sent, timed out, was aborted, or its
// reply could not be read.
struct TransportError {
    enum class Kind : uint8_t {
        Connect,     // name resolution, TCP connect, TLS handshake or certificate check
        Timeout,     // the connect or total limit ran out
        Aborted,     // the request's cancellation token was cancelled
        Send,        // the connection failed while the request was sent
        Receive,     // the connection failed or closed while the reply was read
        InvalidUrl,  // a malformed URL or a scheme other than http and https
        Io,          // a file part could not be read or changed, or a body could not be written to its file
        TooLarge,    // the reply body is longer than the request's limit
        Other,
    };
    TransportError() = default;
    TransportError(Kind k, std::string text, std::filesystem::path file_part = {}, int errnum = 0)
        : kind(k), message(std::move(text)), file(std::move(file_part)), os_error(errnum) {}

    Kind kind = Kind::Other;
    std::string message;  // the display text: what failed, the URL without its query, libcurl's detail
    // For Io: the file part that could not be read and the errno (EIO when it came up short), or
    // just the errno when the body could not be written. `file_changed`: the file part was not, or
    // no longer, the file the request was built for.
    std::filesystem::path file;
    int os_error = 0;
    bool file_changed = false;

    bool is_timeout() const { return kind == Kind::Timeout; }
    bool is_connect() const { return kind == Kind::Connect; }
    bool is_interrupted() const { return kind == Kind::Aborted; }
    const std::string& display() const { return message; }
};

struct ClientOptions {
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds total_timeout = std::chrono::seconds(300);
    uint64_t max_body = kDefaultMaxBody;
    std::string user_agent = "dravlin-service";
    // The longest a transfer waits for the network before it looks at its progress, and at its
    // stop, again. A stop also wakes a waiting transfer at once.
    std::chrono::milliseconds look_period = std::chrono::seconds(1);
};

class Client {
public:
    // Fails only when libcurl cannot be initialised.
    static util::Result<std::shared_ptr<Client>, TransportError> create(ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request and reads the whole reply (up to its limit). Any status, 3xx and 5xx
    // included, is a response. Safe to call from several threads at once.
    util::Result<Response, TransportError> send(const Request& request) const;

    const ClientOptions& options() const { return options_; }

private:
    struct Shared;
    Client(ClientOptions options, std::unique_ptr<Shared> shared);
    ClientOptions options_;
    std::unique_ptr<Shared> shared_;
};

}  // namespace dravlin::cloud::http
