/*
 * Performs HTTP requests over libcurl for the cloud client. Request builders describe a method,
 * url, headers and one kind of body; Client::send turns one request into a Response or a
 * TransportError. Each send builds a Transfer that holds the easy handle and everything libcurl
 * points into. It then configures the handle in set_up, adds headers and body in attach_body
 * (memory parts read through MemoryReader, file parts streamed through FileReader), runs the
 * transfer on its own multi handle in perform, and maps the outcome in classify. Reply bodies go
 * to memory, or for a 2xx reply with a BodyFile into that file, each under a byte limit. Clients
 * share one libcurl share handle guarded by per-kind mutexes.
 */
#include "dravlin/cloud/http.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <limits>
#include <mutex>

#include "dravlin/util/error.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/paths.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::cloud::http {

namespace {

// Returned by reason_phrase for any status code it does not list.
constexpr std::string_view kUnknownStatus = "<unknown status code>";
// Larger than libcurl's 64 KiB default: multi-megabyte uploads go out in fewer, bigger writes.
constexpr long kUploadBufferSize = 1L << 20;
// The download buffer size requested from libcurl, 512 KiB, so large replies reach write_body in
// fewer calls.
constexpr long kReceiveBufferSize = 512L * 1024;

// Case-insensitive comparison for ASCII letters only, used for header names. Other bytes must
// match exactly.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Maps libcurl codes onto the coarse kinds callers act on. Name resolution, connection and TLS
// failures all count as Connect, and any code not listed becomes Other.
TransportError::Kind classify(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return TransportError::Kind::Timeout;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS: return TransportError::Kind::Connect;
        case CURLE_ABORTED_BY_CALLBACK: return TransportError::Kind::Aborted;
        case CURLE_SEND_ERROR: return TransportError::Kind::Send;
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_WEIRD_SERVER_REPLY: return TransportError::Kind::Receive;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL: return TransportError::Kind::InvalidUrl;
        case CURLE_READ_ERROR: return TransportError::Kind::Io;
        default: return TransportError::Kind::Other;
    }
}

// Connect, Send and Other share the "error sending request" text. TooLarge shares the receive
// text, and its size detail is added by classify.
std::string_view kind_summary(TransportError::Kind kind) {
    switch (kind) {
        case TransportError::Kind::Timeout: return "request timed out";
        case TransportError::Kind::Aborted: return "request aborted";
        case TransportError::Kind::Receive: return "error reading response";
        case TransportError::Kind::InvalidUrl: return "invalid request";
        case TransportError::Kind::Io: return "error reading request body";
        case TransportError::Kind::TooLarge: return "error reading response";
        case TransportError::Kind::Connect:
        case TransportError::Kind::Send:
        case TransportError::Kind::Other: break;
    }
    return "error sending request";
}

TransportError make_error(CURLcode code, const char* detail, const std::string& url) {
    TransportError err;
    err.kind = classify(code);
    err.message = std::string(kind_summary(err.kind)) + " for url (" + redact_url(url) + "): ";
    err.message += (detail && *detail) ? detail : curl_easy_strerror(code);
    // libcurl's own detail often ends in a newline.
    while (!err.message.empty() && (err.message.back() == '\n' || err.message.back() == '\r')) err.message.pop_back();
    return err;
}

// Deleters that let unique_ptr release each libcurl object with its matching cleanup call.
struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Reads an in-memory part without copying it into libcurl.
struct MemoryReader {
    // Shares ownership of the part's bytes, so they stay alive for as long as the reader exists,
    // whatever happens to the Part.
    std::shared_ptr<const std::string> data;
    size_t offset = 0;
};

// Copies at most size * nitems bytes from the current offset. At the end it returns 0, which
// libcurl takes as the end of the part. memory_seek keeps the offset within the data, so `left`
// never underflows.
size_t memory_read(char* buffer, size_t size, size_t nitems, void* arg) noexcept {
    auto* reader = static_cast<MemoryReader*>(arg);
    const size_t left = reader->data->size() - reader->offset;
    const size_t n = std::min(left, size * nitems);
    std::memcpy(buffer, reader->data->data() + reader->offset, n);
    reader->offset += n;
    return n;
}

// Only absolute seeks from 0 up to and including the data size are honoured. Any other seek tells
// libcurl it cannot seek.
int memory_seek(void* arg, curl_off_t offset, int origin) noexcept {
    auto* reader = static_cast<MemoryReader*>(arg);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > reader->data->size())
        return CURL_SEEKFUNC_CANTSEEK;
    reader->offset = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// Streams a file part. The file is opened at its first read and closed once its bytes are sent,
// so a request of hundreds of files holds one descriptor at a time. A failed open or read, a file
// that ends before its size, and a file that is not the one of the stamp (another file put in its
// place, or one grown, cut or rewritten since) abort the transfer instead of sending other bytes
// than the caller saw. The stamp is compared when the file is opened and again before its last
// bytes go out.
struct FileReader {
    // fd is -1 while the file is closed, both before the first read and after the last bytes are
    // sent.
    std::filesystem::path path;
    int fd = -1;
    FileStamp stamp;
    // Taken from the stamp rather than from the file, so the part's announced length is the size
    // the caller saw.
    uint64_t size = 0;
    uint64_t offset = 0;
    int error = 0;         // errno of a failed open or read; EIO when the file came up short
    bool changed = false;  // the file is not (or no longer) the one of the stamp
    FileReader() = default;
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    ~FileReader() {
        if (fd >= 0) ::close(fd);
    }

    // Compares the open descriptor's fstat with the stamp. A failed fstat records errno, and a
    // mismatch records `changed`. Either case returns false, and the caller aborts the transfer.
    bool still_the_same() {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            error = errno;
            return false;
        }
        if (FileStamp::of(st) != stamp) {
            changed = true;
            return false;
        }
        return true;
    }
};

// Reads the next chunk of the file part, opening and checking the file on first use. After the
// last bytes the descriptor is closed. If libcurl later seeks back, fd is -1 again, so the file is
// reopened and its stamp checked anew.
size_t file_read(char* buffer, size_t size, size_t nitems, void* arg) noexcept {
    auto* reader = static_cast<FileReader*>(arg);
    const uint64_t left = reader->size - reader->offset;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, size * nitems));
    // A zero-length request, or one at the part's end, returns 0 without touching the file. This
    // also covers an empty file, which is never opened.
    if (want == 0) return 0;
    if (reader->fd < 0) {
        // Non-blocking: a FIFO put in the file's place is not waited on, and its stamp is not the file's.
        reader->fd = ::open(reader->path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (reader->fd < 0) {
            reader->error = errno;
            return CURL_READFUNC_ABORT;
        }
        if (!reader->still_the_same()) return CURL_READFUNC_ABORT;
    }
    // pread at the tracked offset, so a seek only needs to move `offset` and the descriptor's own
    // position never matters. A read interrupted by a signal is retried.
    ssize_t n;
    do {
        n = ::pread(reader->fd, buffer, want, static_cast<off_t>(reader->offset));
    } while (n < 0 && errno == EINTR);
    // End of file before `size` bytes means the file is shorter than its stamp. Such a read is
    // recorded as EIO rather than as an errno.
    if (n <= 0) {
        reader->error = n < 0 ? errno : EIO;
        return CURL_READFUNC_ABORT;
    }
    // Checked only when this read completes the part. A file of 10 bytes read as 6 + 4 is stamped
    // again during the second read, before those 4 bytes are handed over.
    if (reader->offset + static_cast<uint64_t>(n) == reader->size) {
        // Written to while it was sent: the bytes already out are not the file's any more.
        if (!reader->still_the_same()) return CURL_READFUNC_ABORT;
        ::close(reader->fd);
        reader->fd = -1;
    }
    reader->offset += static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
}

// Same range rule as memory_seek. Only `offset` moves; an open descriptor stays open because pread
// uses explicit offsets.
int file_seek(void* arg, curl_off_t offset, int origin) noexcept {
    auto* reader = static_cast<FileReader*>(arg);
    if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > reader->size) return CURL_SEEKFUNC_CANTSEEK;
    reader->offset = static_cast<uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// Builds an Io error that names the redacted url and the file, and keeps the path and errno. A
// changed file gets its own text and the file_changed flag instead of an OS error text.
TransportError file_error(const FileReader& reader, const std::string& url) {
    TransportError err{TransportError::Kind::Io,
                       "error reading request body for url (" + redact_url(url) + "): " + util::path_text(reader.path) + ": ",
                       reader.path, reader.error};
    if (reader.changed) {
        err.file_changed = true;
        err.message += "changed after it was read";
    } else {
        err.message += util::os_error_text(reader.error);
    }
    return err;
}

// For failures found before the transfer starts, such as a failed stat. A throwaway reader carries
// the path and errno into the common formatter.
TransportError file_error(const std::filesystem::path& path, int errnum, const std::string& url) {
    FileReader reader;
    reader.path = path;
    reader.error = errnum;
    return file_error(reader, url);
}

// Takes a reply body: in memory, or for a 2xx reply with a BodyFile into its descriptor, each up
// to its limit. Going past a limit ends the transfer (the limit is kept for the error text).
struct BodyReceiver {
    // Set once in set_up. easy is needed to read the status code when the first body bytes arrive.
    CURL* easy = nullptr;
    Response* response = nullptr;
    uint64_t memory_limit = 0;
    const BodyFile* file = nullptr;
    // Decided at the first body bytes and fixed for the rest of the reply. classify uses it to set
    // body_in_file.
    enum class Target : uint8_t { Undecided, Memory, File } target = Target::Undecided;
    // The body file's descriptor, opened on the first bytes bound for the file.
    int fd = -1;
    uint64_t received = 0;
    uint64_t limit_passed = 0;  // the limit the body went past; 0 while within
    std::optional<util::IoError> file_error;
    std::string failure;  // an exception thrown while taking the body (out of memory)

    // The cap depends on where the body goes: max_bytes of the BodyFile for a file, or the memory
    // limit otherwise.
    uint64_t limit() const { return target == Target::File ? file->max_bytes : memory_limit; }
};

// Stores one chunk and returns its length. Returning 0 makes libcurl end the transfer with a write
// error, and classify then reports the reason recorded here.
size_t take_body(BodyReceiver& rx, const char* ptr, size_t n) {
    if (rx.target == BodyReceiver::Target::Undecided) {
        long status = 0;
        curl_easy_getinfo(rx.easy, CURLINFO_RESPONSE_CODE, &status);
        rx.target = (rx.file && status >= 200 && status <= 299) ? BodyReceiver::Target::File
                                                                 : BodyReceiver::Target::Memory;
    }
    // received never exceeds the limit, so the subtraction cannot underflow. With a limit of 1000,
    // 900 received and a 200-byte chunk, 200 > 100, so limit_passed becomes 1000 and the transfer
    // ends. A chunk that exactly fills the limit is accepted.
    if (n > rx.limit() - rx.received) {
        rx.limit_passed = rx.limit();
        return 0;
    }
    if (rx.target == BodyReceiver::Target::File) {
        // The file is opened when its first bytes arrive, so a reply that goes to memory never
        // opens it.
        if (rx.fd < 0) {
            auto opened = rx.file->open();
            if (!opened) {
                rx.file_error = std::move(opened).error();
                return 0;
            }
            rx.fd = *opened;
        }
        if (auto written = util::write_all(rx.fd, std::string_view(ptr, n)); !written) {
            rx.file_error = written.error();
            return 0;
        }
    } else {
        rx.response->body.append(ptr, n);
    }
    rx.received += n;
    return n;
}

// libcurl calls this from C code, so no exception may escape. One thrown while storing, for
// example by append running out of memory, is kept as text for classify, and 0 ends the transfer.
size_t write_body(char* ptr, size_t size, size_t nmemb, void* userdata) noexcept {
    auto& rx = *static_cast<BodyReceiver*>(userdata);
    try {
        return take_body(rx, ptr, size * nmemb);
    } catch (const std::exception& e) {
        rx.failure = e.what();
    } catch (...) {
        rx.failure = "unknown exception";
    }
    return 0;
}

// Collects the headers of the final response as name/value pairs in arrival order, and keeps
// duplicates. Lines without a colon, such as the blank line that ends the headers, are skipped.
// Names are kept as sent, and values are trimmed of spaces and tabs at both ends.
size_t write_header(char* ptr, size_t size, size_t nitems, void* userdata) noexcept try {
    auto* headers = static_cast<Headers*>(userdata);
    std::string_view line(ptr, size * nitems);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A new status line (after a 100 Continue, say) starts the final response's headers afresh.
    if (line.starts_with("HTTP/")) {
        headers->clear();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * nitems;
} catch (...) {
    return 0;  // out of memory: the transfer ends with a write error
}

// Polled by libcurl during the transfer. A nonzero return aborts it, and the transfer ends with
// CURLE_ABORTED_BY_CALLBACK.
int check_cancel(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    const auto* token = static_cast<const runtime::CancellationToken*>(clientp);
    return token->is_cancelled() ? 1 : 0;
}

// Percent-escapes each name and value and joins them as name=value with '&'. {("a", "b c"), ("x",
// "1")} gives "a=b%20c&x=1". An item whose escape returns null contributes empty text.
std::string form_encode(CURL* easy, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    auto escape = [&](const std::string& s) {
        char* escaped = curl_easy_escape(easy, s.data(), static_cast<int>(s.size()));
        std::string text = escaped ? escaped : "";
        curl_free(escaped);
        return text;
    };
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        out += escape(name);
        out += '=';
        out += escape(value);
    }
    return out;
}


// Everything one request's transfer uses. libcurl keeps pointers into all of it until the
// transfer has ended, so it lives in one place for the whole call and never moves.
struct Transfer {
    // Declared first, so it is destroyed after every other member.
    std::unique_ptr<CURL, EasyDeleter> easy;
    // libcurl writes its detailed error text here. perform also writes its own texts into it.
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    Response response;
    BodyReceiver receiver;
    // Used for libcurl's announced-length check and for the TooLarge message when that check
    // fires.
    uint64_t largest_reply = 0;  // the larger of the reply's two limits
    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    // The request body's storage: form text, multipart parts and their readers.
    std::string form_text;
    std::unique_ptr<curl_mime, MimeDeleter> mime;
    // Held through unique_ptr so each reader's address, which libcurl keeps, stays the same as the
    // vector grows.
    std::vector<std::unique_ptr<MemoryReader>> readers;
    std::vector<std::unique_ptr<FileReader>> files;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Adds one header line to the list. A failed append returns null and leaves the list as it
    // was, so that header is simply not sent.
    void add_header(const std::string& line) {
        // Appending returns the list's head: the first call creates it, later ones keep it.
        if (curl_slist* head = curl_slist_append(header_list.get(), line.c_str()); head && !header_list) {
            header_list.reset(head);
        }
    }
};

// The handle, its safety settings and time limits, where the reply goes and the cancellation.
util::Result<void, TransportError> set_up(Transfer& t, const Request& request, const ClientOptions& options,
                                          CURLSH* share) {
    // Creates and configures the easy handle for one request. Each setting points into `t` or the
    // request, so both must outlive the transfer.
    t.easy.reset(curl_easy_init());
    if (!t.easy) return util::fail(make_error(CURLE_FAILED_INIT, nullptr, request.url));
    CURL* h = t.easy.get();

    // Connections, DNS answers and TLS sessions come from the client's share handle and are reused
    // across requests.
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf.data());
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Only http and https urls are accepted. Redirects are not followed, so a 3xx reply comes back
    // to the caller as the response.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for its timeouts, since transfers can run on threads other
    // than the main one.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
    // Per-request timeouts, in milliseconds, override the client's defaults.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.value_or(options.connect_timeout).count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(request.total_timeout.value_or(options.total_timeout).count()));
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferSize);

    BodyReceiver& receiver = t.receiver;
    receiver.easy = h;
    receiver.response = &t.response;
    // The memory limit comes from the request if it sets one, otherwise from the client options.
    receiver.memory_limit = request.max_body.value_or(options.max_body);
    if (request.body_file) receiver.file = &*request.body_file;
    // libcurl refuses a reply whose announced length passes this before any of it is read; a
    // body without a length is held to the limits by the write callback.
    t.largest_reply = std::max(receiver.memory_limit, receiver.file ? receiver.file->max_bytes : 0);
    if (request.method != "HEAD")  // a HEAD reply announces the length of a body it does not send
        curl_easy_setopt(
            h, CURLOPT_MAXFILESIZE_LARGE,
            static_cast<curl_off_t>(std::min<uint64_t>(t.largest_reply, std::numeric_limits<curl_off_t>::max())));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &receiver);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &write_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t.response.headers);
    // A stop that has already fired fails the request before any network work. Otherwise the
    // progress callback checks the token while the transfer runs.
    if (request.stop) {
        if (request.stop->is_cancelled())
            return util::fail(make_error(CURLE_ABORTED_BY_CALLBACK, nullptr, request.url));
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &check_cancel);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &*request.stop);
    }
    return {};
}

// The parts of a multipart body: bytes from memory, or files streamed from disk as they are sent.
util::Result<void, TransportError> attach_multipart(Transfer& t, const MultipartBody& multipart,
                                                    const std::string& url) {
    // Builds the MIME body part by part. Every part gets a read callback, and its bytes are read
    // only while the request is being sent.
    t.mime.reset(curl_mime_init(t.easy.get()));
    for (const auto& part : multipart.parts) {
        curl_mimepart* mp = curl_mime_addpart(t.mime.get());
        curl_mime_name(mp, part.name.c_str());
        if (part.data) {
            auto& reader = t.readers.emplace_back(std::make_unique<MemoryReader>(MemoryReader{part.data, 0}));
            curl_mime_data_cb(mp, static_cast<curl_off_t>(part.data->size()), &memory_read, &memory_seek, nullptr,
                              reader.get());
        } else {
            // Before sending, a file part must stat as a regular file. A directory fails with
            // EISDIR, and any other non-regular file with EINVAL.
            auto& reader = t.files.emplace_back(std::make_unique<FileReader>());
            reader->path = part.file;
            struct stat st {};
            if (::stat(part.file.c_str(), &st) != 0) return util::fail(file_error(part.file, errno, url));
            if (!S_ISREG(st.st_mode))
                return util::fail(file_error(part.file, S_ISDIR(st.st_mode) ? EISDIR : EINVAL, url));
            // A stamp supplied by the caller wins over the current stat, so a file that changed
            // since the caller looked fails at its first read.
            reader->stamp = part.stamp.value_or(FileStamp::of(st));
            reader->size = reader->stamp.size;
            curl_mime_data_cb(mp, static_cast<curl_off_t>(reader->size), &file_read, &file_seek, nullptr,
                              reader.get());
        }
        // A null filename leaves the part without one.
        curl_mime_filename(mp, part.filename ? part.filename->c_str() : nullptr);
        if (!part.content_type.empty()) curl_mime_type(mp, part.content_type.c_str());
    }
    curl_easy_setopt(t.easy.get(), CURLOPT_MIMEPOST, t.mime.get());
    return {};
}

// The headers, the body and the method.
util::Result<void, TransportError> attach_body(Transfer& t, const Request& request) {
    CURL* h = t.easy.get();
    // The caller's headers, then "Expect:" so a large body does not wait for a 100 Continue.
    for (const auto& [name, value] : request.headers) t.add_header(name + ": " + value);
    // An empty "Expect:" line removes the header libcurl would otherwise add, so the body is sent
    // at once.
    t.add_header("Expect:");

    if (const auto* raw = std::get_if<RawBody>(&request.body)) {
        if (!raw->content_type.empty()) t.add_header("Content-Type: " + raw->content_type);
        // POSTFIELDS does not copy. The bytes stay in the request, which the caller keeps alive
        // for the whole send.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, raw->bytes.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(raw->bytes.size()));
    } else if (const auto* form = std::get_if<FormBody>(&request.body)) {
        // Kept in the Transfer because POSTFIELDS points at it until the transfer ends.
        t.form_text = form_encode(h, form->fields);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, t.form_text.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.form_text.size()));
    } else if (const auto* multipart = std::get_if<MultipartBody>(&request.body)) {
        if (auto attached = attach_multipart(t, *multipart, request.url); !attached) return attached;
    }

    // A GET without a body uses HTTPGET. A GET with a body, and any other method besides HEAD and
    // POST, is sent as CUSTOMREQUEST with whatever body was set above.
    const bool no_body = std::holds_alternative<NoBody>(request.body);
    if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method == "GET" && no_body) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        // A body already makes this a POST; an empty one still sends "Content-Length: 0".
        if (no_body) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        }
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.header_list.get());
    return {};
}

// What became of the transfer: the response, or the error that ended it, the file part's or the
// reply's own before libcurl's.
util::Result<Response, TransportError> classify(Transfer& t, CURLcode rc, const Request& request) {
    const BodyReceiver& receiver = t.receiver;
    if (rc != CURLE_OK) {
        for (const auto& file : t.files)
            if (file->error != 0 || file->changed) return util::fail(file_error(*file, request.url));
        const std::string where = " for url (" + redact_url(request.url) + "): ";
        if (receiver.limit_passed != 0 || rc == CURLE_FILESIZE_EXCEEDED) {
            // limit_passed is set when the write callback refused a chunk. Otherwise libcurl
            // refused the announced length, which was checked against largest_reply.
            const uint64_t limit = receiver.limit_passed != 0 ? receiver.limit_passed : t.largest_reply;
            return util::fail(TransportError{TransportError::Kind::TooLarge, "error reading response" + where +
                                                                                 "reply larger than " +
                                                                                 std::to_string(limit) + " bytes"});
        }
        if (receiver.file_error) {
            TransportError err{TransportError::Kind::Io,
                               "error writing response body" + where + receiver.file_error->display()};
            err.os_error = receiver.file_error->code;
            return util::fail(std::move(err));
        }
        if (!receiver.failure.empty())
            return util::fail(TransportError{TransportError::Kind::Other,
                                             "error reading response" + where + receiver.failure});
        return util::fail(make_error(rc, t.errbuf.data(), request.url));
    }

    long status = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    // libcurl reports the status as a long, so it is clamped into the uint16_t range.
    t.response.status = static_cast<uint16_t>(std::clamp(status, 0L, 65535L));
    // Counts the bytes stored in memory or written to the file. A HEAD reply leaves it at 0.
    t.response.body_size = receiver.received;
    t.response.body_in_file = receiver.target == BodyReceiver::Target::File;
    return std::move(t.response);
}

// Runs the set-up transfer to its end. It waits for the network at most `look_period` before
// libcurl looks at its progress (the stop included) again, and a stop wakes the wait at once: a
// stopped transfer ends as aborted, whatever it was waiting for.
CURLcode perform(Transfer& t, const Request& request, std::chrono::milliseconds look_period) {
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi) return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(multi.get(), t.easy.get()) != CURLM_OK) return CURLE_FAILED_INIT;
    // Detaches the easy handle from the multi handle on every return path. Declared after `multi`,
    // it runs before the multi cleanup.
    struct Removal {
        CURLM* multi;
        CURL* easy;
        ~Removal() { curl_multi_remove_handle(multi, easy); }
    } removal{multi.get(), t.easy.get()};
    // Dropped first: no wake-up reaches the multi handle once it is being taken apart.
    runtime::CancellationToken::OnCancel wake;
    if (request.stop) wake = request.stop->on_cancel([m = multi.get()] { curl_multi_wakeup(m); });
    // The period is clamped to 1 ms up to INT_MAX ms. A zero period therefore polls every 1 ms
    // rather than spinning.
    const int wait_ms = static_cast<int>(std::clamp<int64_t>(look_period.count(), 1, std::numeric_limits<int>::max()));
    auto failed = [&](CURLMcode mc) {
        std::snprintf(t.errbuf.data(), t.errbuf.size(), "%s", curl_multi_strerror(mc));
        return mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
    };
    for (;;) {
        int running = 0;
        // Each round moves the transfer as far as it can go without blocking. Once `running`
        // reaches 0 the result is waiting in the message queue.
        if (const CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) return failed(mc);
        if (running == 0) break;
        // Checked between rounds, so a stop that arrives while libcurl is connecting or waiting
        // still ends the transfer.
        if (request.stop && request.stop->is_cancelled()) {
            // In the words libcurl uses when the progress check aborts.
            std::snprintf(t.errbuf.data(), t.errbuf.size(), "Callback aborted");
            return CURLE_ABORTED_BY_CALLBACK;
        }
        if (const CURLMcode mc = curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr); mc != CURLM_OK)
            return failed(mc);
    }
    // The transfer's own result comes from its DONE message. If no such message is found, the
    // result is CURLE_FAILED_INIT.
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
        if (msg->msg == CURLMSG_DONE) return msg->data.result;
    return CURLE_FAILED_INIT;
}

}  // namespace

// Standard reason phrases for the listed codes. Any other code gives kUnknownStatus.
std::string_view reason_phrase(uint16_t status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return kUnknownStatus;
    }
}

std::string redact_url(std::string_view url) {
    std::string out(url.substr(0, url.find_first_of("?#")));
    const auto scheme_end = out.find("://");
    if (scheme_end != std::string::npos) {
        const auto authority_start = scheme_end + 3;
        const auto authority_end = out.find('/', authority_start);
        // The search for '@' stops at the first '/' after the authority. The check against
        // authority_start ignores an '@' found before it, inside the scheme.
        const auto at = out.rfind('@', authority_end == std::string::npos ? out.size() : authority_end);
        if (at != std::string::npos && at >= authority_start) out.erase(authority_start, at + 1 - authority_start);
    }
    return out;
}

// 404 gives "404 Not Found", and an unlisted 599 gives "599 <unknown status code>".
std::string status_text(uint16_t status) {
    return std::to_string(status) + " " + std::string(reason_phrase(status));
}

// Bodies up to kMaxQuotedBody bytes are returned whole, with invalid UTF-8 replaced. Longer ones
// are cut, and the text notes how many bytes are shown out of how many.
std::string quoted_body(std::string_view body) {
    if (body.size() <= kMaxQuotedBody) return util::utf8_lossy(body);
    // Cut at a character boundary: a UTF-8 sequence split in two would show as a replacement.
    size_t cut = kMaxQuotedBody;
    while (cut > kMaxQuotedBody - 4 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
    return util::utf8_lossy(body.substr(0, cut)) + "… [cut: " + std::to_string(cut) + " of " +
           std::to_string(body.size()) + " bytes shown]";
}

// A plain form field: the value is held in shared storage, with no filename and no content type.
Part Part::field(std::string name, std::string value) {
    Part p;
    p.name = std::move(name);
    p.data = std::make_shared<const std::string>(std::move(value));
    return p;
}

Part Part::bytes(std::string name, std::optional<std::string> filename, std::string content_type,
                 std::shared_ptr<const std::string> data) {
    Part p;
    p.name = std::move(name);
    p.filename = std::move(filename);
    p.content_type = std::move(content_type);
    // Null data becomes an empty string, so a memory reader always has data to read.
    p.data = data ? std::move(data) : std::make_shared<const std::string>();
    return p;
}

// No check on the path is made here. attach_multipart stats the file when the request is sent, and
// the stamp, if given, is enforced during the upload.
Part Part::from_file(std::string name, std::optional<std::string> filename, std::string content_type,
                     std::filesystem::path path, std::optional<FileStamp> stamp) {
    Part p;
    p.name = std::move(name);
    p.filename = std::move(filename);
    p.content_type = std::move(content_type);
    p.file = std::move(path);
    p.stamp = stamp;
    return p;
}

Request Request::get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
}

// HEAD sets NOBODY in attach_body, and set_up skips the announced-length limit for it.
Request Request::head(std::string url) {
    Request r;
    r.method = "HEAD";
    r.url = std::move(url);
    return r;
}

Request Request::post_json(std::string url, std::string json_text) {
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.body = RawBody{"application/json", std::move(json_text)};
    return r;
}

Request Request::post_form(std::string url, std::vector<std::pair<std::string, std::string>> fields) {
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.body = FormBody{std::move(fields)};
    return r;
}

Request Request::post_multipart(std::string url, std::vector<Part> parts) {
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.body = MultipartBody{std::move(parts)};
    return r;
}

// Appends rather than replaces, so repeated names are all sent in order. It returns the request
// for chaining.
Request& Request::header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

// Returns the value of the first header whose name matches, ignoring ASCII case.
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return value;
    return std::nullopt;
}

// The share handle and the locks libcurl asks for when handles on several threads use it.
struct Client::Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    ~Shared() {
        if (share) curl_share_cleanup(share);
    }

    // libcurl passes only its own lock kinds, all below CURL_LOCK_DATA_LAST.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userptr) noexcept {
        static_cast<Shared*>(userptr)->locks[static_cast<size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* userptr) noexcept {
        static_cast<Shared*>(userptr)->locks[static_cast<size_t>(data)].unlock();
    }
};

Client::Client(ClientOptions options, std::unique_ptr<Shared> shared)
    : options_(std::move(options)), shared_(std::move(shared)) {}

Client::~Client() = default;

// curl_global_init runs once per process. Its result is kept, so every later create fails the same
// way if it failed.
util::Result<std::shared_ptr<Client>, TransportError> Client::create(ClientOptions options) {
    static std::once_flag global_once;
    static CURLcode global_code = CURLE_OK;
    std::call_once(global_once, [] { global_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global_code != CURLE_OK)
        return util::fail(TransportError{TransportError::Kind::Other,
                                         std::string("HTTP client initialisation failed: ") +
                                             curl_easy_strerror(global_code)});

    // The share handle gets the lock callbacks, with this Shared as their user data, before
    // anything is shared through it.
    auto shared = std::make_unique<Shared>();
    shared->share = curl_share_init();
    if (!shared->share)
        return util::fail(TransportError{TransportError::Kind::Other,
                                         "HTTP client initialisation failed: no connection cache"});
    curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
    // Connections, DNS answers and TLS sessions are shared. Any of them being refused fails the
    // creation.
    for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
        if (CURLSHcode rc = curl_share_setopt(shared->share, CURLSHOPT_SHARE, data); rc != CURLSHE_OK)
            return util::fail(TransportError{TransportError::Kind::Other,
                                             std::string("HTTP client initialisation failed: ") +
                                                 curl_share_strerror(rc)});
    }
    return std::shared_ptr<Client>(new Client(std::move(options), std::move(shared)));
}

// Builds, runs and classifies one request. The Transfer lives on this call's stack, so every
// pointer libcurl holds stays valid until classify has moved the response out.
util::Result<Response, TransportError> Client::send(const Request& request) const {
    Transfer transfer;
    if (auto ready = set_up(transfer, request, options_, shared_->share); !ready)
        return util::fail(std::move(ready).error());
    if (auto ready = attach_body(transfer, request); !ready) return util::fail(std::move(ready).error());
    const CURLcode rc = perform(transfer, request, options_.look_period);
    return classify(transfer, rc, request);
}

}  // namespace dravlin::cloud::http
