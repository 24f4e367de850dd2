#include "dravlin/cloud/client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::cloud {

namespace log = util::log;
namespace fs = std::filesystem;

namespace {

// Reads every file of a chunk to its end through one small buffer: a file that cannot be opened or
// read fails here, before the request starts. Gives each file's stamp as it was read, which the
// send checks, so a file changed in between is not sent. A stop ends it between two files.
util::Result<std::vector<http::FileStamp>, CloudError> read_through(const std::vector<std::string>& chunk,
                                                                    const Stop& stop) {
    std::vector<char> buffer(1 << 20);
    std::vector<http::FileStamp> stamps;
    stamps.reserve(chunk.size());
    for (const auto& path : chunk) {
        if (stop.is_cancelled()) return util::fail(CloudError::interrupted("upload cancelled"));
        auto failed = [&](int errnum) { return util::fail(CloudError::unreadable_file(path, errnum)); };
        // Non-blocking: a FIFO put where the file was is never waited on; it goes no further.
        util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (!fd.valid()) return failed(errno);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return failed(errno);
        if (S_ISDIR(st.st_mode)) return failed(EISDIR);
        if (!S_ISREG(st.st_mode)) return util::fail(CloudError::not_a_regular_file(path));
        for (;;) {
            const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return failed(errno);
            if (n == 0) break;
        }
        stamps.push_back(http::FileStamp::of(st));
    }
    return stamps;
}

// Not the cloud's doing: the breaker does not count it. A file that changed after it was read,
// however often, or one that could not be read for no fault of its own (its disk or its share
// failed).
bool ours_not_the_clouds(const CloudError& error) {
    return error.kind() == CloudError::Kind::FileChanged || error.read_may_succeed_later();
}

}  // namespace

std::vector<std::pair<std::string, uint64_t>> files_with_sizes(const std::vector<std::string>& files) {
    std::vector<std::pair<std::string, uint64_t>> out;
    out.reserve(files.size());
    for (const auto& file : files) {
        std::error_code ec;
        const auto size = fs::file_size(file, ec);  // follows symbolic links
        out.emplace_back(file, ec ? 0 : static_cast<uint64_t>(size));
    }
    return out;
}

std::vector<std::vector<std::string>> chunk_files_for_upload(const std::vector<std::pair<std::string, uint64_t>>& files,
                                                             size_t max_files, uint64_t max_bytes) {
    auto saturating_add = [](uint64_t a, uint64_t b) {
        return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
    };
    std::vector<std::vector<std::string>> chunks;
    std::vector<std::string> current;
    uint64_t current_bytes = 0;
    for (const auto& [path, size] : files) {
        if (!current.empty() && (current.size() >= max_files || saturating_add(current_bytes, size) > max_bytes)) {
            chunks.push_back(std::move(current));
            current.clear();
            current_bytes = 0;
        }
        current.push_back(path);
        current_bytes = saturating_add(current_bytes, size);
    }
    if (!current.empty()) chunks.push_back(std::move(current));
    return chunks;
}

// --- upload -------------------------------------------------------------------------------------

util::Result<UploadResponse, CloudError> CloudClient::upload_chunk_once(const std::string& series_uid,
                                                                        const std::vector<std::string>& chunk,
                                                                        const Stop& stop) {
    const std::string url = join_url(base_url(), config_.upload_endpoint);
    // The token is settled first, by the rule every cloud request follows (asked for only when the
    // URL gets one): without it nothing is read. The body follows once its files are read through.
    auto request = http::Request::post_multipart(url, {});
    if (auto ok = authorize(request, stop); !ok) return util::fail(std::move(ok).error());

    // Every file of the chunk is read in full before anything is sent, so an unreadable file sends
    // nothing; the request then streams the files from disk (from the page cache, just filled)
    // instead of holding up to 256 MiB of them in memory per upload.
    auto stamps = read_through(chunk, stop);
    if (!stamps) return util::fail(std::move(stamps).error());
    std::vector<http::Part> parts;
    parts.reserve(chunk.size() + 1);
    parts.push_back(http::Part::field("series_uid", series_uid));
    for (size_t i = 0; i < chunk.size(); ++i) {
        parts.push_back(http::Part::from_file("file", util::utf8_lossy(fs::path(chunk[i]).filename().native()),
                                              "application/dicom", chunk[i], (*stamps)[i]));
    }

    log::debug(kClientLogTarget, "sending multipart upload",
               {{"series_uid", series_uid}, {"url", url}, {"file_count", chunk.size()}});
    request.body = http::MultipartBody{std::move(parts)};
    auto response = http_->send(request);
    if (!response) {
        // A file that changed after it was read through is not sent: another read of it would be
        // bytes nobody checked. Its own kind, since a later upload that reads it again can send it.
        const http::TransportError& error = response.error();
        if (error.kind == http::TransportError::Kind::Io && error.file_changed)
            return util::fail(CloudError::file_changed(error.file));
        if (error.kind == http::TransportError::Kind::Io && !error.file.empty())
            return util::fail(CloudError::unreadable_file(error.file, error.os_error));
        return util::fail(CloudError::http(error));
    }

    if (response->is_success()) {
        auto reply = decode_upload_response(response->body);
        if (!reply)
            return util::fail(CloudError::unexpected("failed to parse upload response: " +
                                                     http::quoted_body(reply.error().display())));
        return std::move(*reply);
    }
    std::string body = http::quoted_body(response->body);
    if (response->status >= 500 && response->status <= 599) {
        log::warn(kClientLogTarget, "server error on upload", {{"status", response->status}, {"body", body}});
        return util::fail(CloudError::server_error(response->status));
    }
    return util::fail(CloudError::client_error(response->status, std::move(body)));
}

util::Result<UploadResponse, CloudError> CloudClient::upload_chunk(const std::string& series_uid,
                                                                   const std::vector<std::string>& chunk,
                                                                   const Stop& stop) {
    size_t attempt = 0;
    bool refreshed = false;
    for (;;) {
        auto reply = upload_chunk_once(series_uid, chunk, stop);
        if (reply) return reply;
        CloudError error = std::move(reply).error();
        // A stop is not a failure of the cloud: the breaker is left alone. Nor is a file of ours
        // that changed after it was read or that its share failed to give us: the cloud had no
        // part in it.
        if (error.is_interrupted() || stop.is_cancelled() || ours_not_the_clouds(error))
            return util::fail(std::move(error));

        if (error.kind() == CloudError::Kind::ClientError && error.status() == 401 && !refreshed) {
            log::warn(kClientLogTarget, "401 received, force-refreshing token and retrying", {{"series_uid", series_uid}});
            auto token = tokens_.force_refresh();
            if (!token) {
                log::error(kClientLogTarget, "token force-refresh failed",
                           {{"series_uid", series_uid}, {"error", token.error().display()}});
                return util::fail(CloudError::auth(token.error()));
            }
            refreshed = true;
            continue;
        }
        if (error.is_transient()) {
            if (attempt < kBackoff.size()) {
                const auto nominal = kBackoff[attempt];
                log::warn(kClientLogTarget, "retryable error, backing off",
                          {{"series_uid", series_uid},
                           {"attempt", attempt + 1},
                           {"backoff_secs", static_cast<uint64_t>(nominal.count())},
                           {"error", error.display()}});
                const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::duration<double>(static_cast<double>(nominal.count()) * options_.backoff_scale));
                if (stop.wait_for(wait)) return util::fail(CloudError::interrupted("upload cancelled"));
                ++attempt;
                continue;
            }
            log::error(kClientLogTarget, "all retries exhausted", {{"series_uid", series_uid}, {"attempts", attempt + 1}});
            breaker_.record_failure();
            return util::fail(std::move(error));
        }
        breaker_.record_failure();
        return util::fail(std::move(error));
    }
}

util::Result<UploadOutcome, CloudError> CloudClient::upload_series(const std::string& series_uid,
                                                                   const std::vector<std::string>& files,
                                                                   const Stop& stop) {
    if (auto open = breaker_.check(); !open) return util::fail(open.error());
    const size_t total_files = files.size();
    const auto chunks = chunk_files_for_upload(files_with_sizes(files), kMaxFilesPerChunk, kMaxBytesPerChunk);
    log::info(kClientLogTarget, "starting series upload",
              {{"series_uid", series_uid}, {"total_files", total_files}, {"chunk_count", chunks.size()}});

    // Every file of a series of several chunks is read through before the first chunk goes: a
    // file that cannot be read is found while the cloud holds nothing of the series, which can then
    // be sent whole later, instead of after the cloud took part of it.
    if (chunks.size() > 1) {
        auto read = read_through(files, stop);
        if (!read) {
            CloudError error = std::move(read).error();
            if (!error.is_interrupted() && !ours_not_the_clouds(error)) breaker_.record_failure();
            return util::fail(std::move(error));
        }
    }

    UploadOutcome outcome;
    outcome.chunk_count = chunks.size();
    bool all_skipped = !chunks.empty();
    for (size_t i = 0; i < chunks.size(); ++i) {
        log::info(kClientLogTarget, "uploading chunk",
                  {{"series_uid", series_uid},
                   {"chunk", i + 1},
                   {"chunk_count", chunks.size()},
                   {"files_in_chunk", chunks[i].size()}});
        auto reply = upload_chunk(series_uid, chunks[i], stop);
        // Once the cloud took part of the series, a file of ours that changed or that its share
        // failed to give is read again here, a few times: left for later, the series would go up
        // again whole, and the part taken twice.
        for (size_t retry = 0; !reply && i > 0 && retry < kReadRetryBackoff.size() && !stop.is_cancelled() &&
                               ours_not_the_clouds(reply.error());
             ++retry) {
            const auto nominal = kReadRetryBackoff[retry];
            const CloudError& error = reply.error();
            log::warn(kClientLogTarget, "file not read after the cloud took part of the series; chunk tried again",
                      {{"series_uid", series_uid},
                       {"chunk", i + 1},
                       {"path", error.kind() == CloudError::Kind::FileChanged ? error.detail()
                                                                              : error.unreadable_path()},
                       {"error", error.display()},
                       {"attempt", retry + 1},
                       {"backoff_secs", static_cast<uint64_t>(nominal.count())}});
            const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::duration<double>(static_cast<double>(nominal.count()) * options_.backoff_scale));
            if (stop.wait_for(wait)) return util::fail(CloudError::interrupted("upload cancelled"));
            reply = upload_chunk(series_uid, chunks[i], stop);
        }
        if (!reply) return util::fail(std::move(reply).error().with_chunks_taken(i));
        for (auto& id : reply->upload_ids) outcome.upload_ids.push_back(std::move(id));
        outcome.total_instances += reply->total_instances;  // wraps like the service's u32
        for (auto& e : reply->errors) outcome.errors.push_back(std::move(e));
        const bool skipped = reply->skipped_unsupported || reply->status == "skipped";
        if (!skipped) all_skipped = false;
    }

    if (!outcome.errors.empty() &&
        static_cast<double>(outcome.errors.size()) / static_cast<double>(total_files) > 0.5) {
        breaker_.record_failure();
        return util::fail(CloudError::too_many_errors(outcome.errors.size(), total_files));
    }
    breaker_.record_success();
    outcome.skipped = all_skipped;
    if (all_skipped) {
        log::info(kClientLogTarget,
                  "series upload skipped — every instance was a non-segmentable modality (VQD-219)",
                  {{"series_uid", series_uid}});
    } else {
        log::info(kClientLogTarget, "series upload completed",
                  {{"series_uid", series_uid},
                   log::fmt_field("upload_ids", util::debug_list(outcome.upload_ids)),
                   {"total_instances", outcome.total_instances},
                   {"error_count", outcome.errors.size()}});
    }
    return outcome;
}

}  // namespace dravlin::cloud
