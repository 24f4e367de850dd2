/*
 * Implements the CloudClient's DICOMweb work: finding the RTSTRUCT instances of a study, and
 * downloading one instance or a result link to a file. Each UID is checked before it enters a URL
 * path, and requests go through authorize() so the token reaches only configured origins.
 * Discovery lists a study's series and keeps those with modality RTSTRUCT. It then reads each
 * one's metadata and keeps instances whose SOP class is RT Structure Set Storage. Downloads stream
 * the body into "<dest>.tmp" through an open callback handed to the transport, then fsync, close
 * and rename it onto dest. On failure they remove the temp file and the directories the download
 * made.
 */
#include "dravlin/cloud/client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "dravlin/dicom/uids.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::cloud {

namespace log = util::log;
namespace fs = std::filesystem;

namespace {

// A UID goes into a URL path only when it is a DICOM UID: no "/", "?", "#" or ".." can then
// change which resource is asked for.
util::Result<void, CloudError> check_uid_for_url(std::string_view uid) {
    if (util::is_dicom_uid(uid)) return {};
    return util::fail(
        CloudError::unexpected("refusing to put " + util::debug_str(uid) + " into a URL: not a DICOM UID"));
}

// The first element of a DICOM JSON value, when it is a string.
const std::string* first_string(const std::optional<DicomValue>& value) {
    // Returns a pointer into value, valid only while that value lives. It is null when the value
    // is absent or empty or its first element is not a string.
    if (!value || value->values.empty() || !value->values.front().is_string()) return nullptr;
    return &value->values.front().get_ref<const std::string&>();
}

// Removes the directories from `dir` up to `top` (both included) that are empty, deepest first:
// the ones a failed download made.
void remove_made_dirs(fs::path dir, const fs::path& top) {
    for (;;) {
        // Stops when rmdir fails (for example, the directory is not empty), after removing top
        // itself, or at a root. With dir "out/a/b" and top "out/a", it removes b, then a, then
        // stops.
        if (::rmdir(dir.c_str()) != 0 || dir == top || !dir.has_relative_path()) return;
        dir = dir.parent_path();
    }
}

}  // namespace

// --- DICOMweb -----------------------------------------------------------------------------------

util::Result<std::vector<DiscoveredRtstruct>, CloudError> CloudClient::find_rtstructs_for_study(
    const std::string& study_uid, const Stop& stop) {
    // The study UID is checked before any request is made.
    if (auto ok = check_uid_for_url(study_uid); !ok) return util::fail(ok.error());
    const std::string list_url = dicomweb_base_url() + "/studies/" + study_uid + "/series";
    log::debug(kClientLogTarget, "listing study series for RTSTRUCT discovery", {{"url", list_url}});
    auto listed = send_authorized(http::Request::get(list_url).header("Accept", "application/json"), stop);
    if (!listed) return util::fail(std::move(listed).error());
    if (!listed->is_success())
        return util::fail(CloudError::unexpected("study series search failed: status " + http::status_text(listed->status) +
                                                 ": " + http::quoted_body(listed->body)));
    auto entries = decode_series_list(listed->body);
    if (!entries)
        return util::fail(CloudError::unexpected("failed to parse study series list: " +
                                                 http::quoted_body(entries.error().display())));

    std::vector<std::string> rt_series;
    for (const auto& entry : *entries)
        if (entry.modality && util::iequals_ascii(*entry.modality, "RTSTRUCT")) rt_series.push_back(entry.series_instance_uid);
    if (rt_series.empty()) {
        log::debug(kClientLogTarget, "no RTSTRUCT series found in study series list", {{"study_uid", study_uid}});
        // A study with no RTSTRUCT series gives an empty list, not an error.
        return std::vector<DiscoveredRtstruct>();
    }

    std::vector<DiscoveredRtstruct> found;
    for (const auto& series_uid : rt_series) {
        // Series UIDs come from the server's reply, so each is checked too before it goes into the
        // metadata URL.
        if (auto ok = check_uid_for_url(series_uid); !ok) return util::fail(ok.error());
        const std::string url = dicomweb_base_url() + "/studies/" + study_uid + "/series/" + series_uid + "/metadata";
        log::debug(kClientLogTarget, "querying DICOMweb metadata for all RTSTRUCT SOP UIDs", {{"url", url}});
        auto request = http::Request::get(url).header("Accept", "application/dicom+json");
        // Metadata replies get their own size cap, max_metadata_bytes.
        request.max_body = options_.max_metadata_bytes;
        auto meta = send_authorized(std::move(request), stop);
        // If any one series fails, the whole discovery fails, and RTSTRUCTs already found in
        // earlier series are dropped.
        if (!meta) return util::fail(std::move(meta).error());
        if (!meta->is_success())
            return util::fail(CloudError::unexpected("DICOMweb metadata query failed: status " +
                                                     http::status_text(meta->status) + ": " +
                                                     http::quoted_body(meta->body)));
        auto instances = decode_dicomweb_metadata(meta->body);
        if (!instances)
            return util::fail(CloudError::unexpected("failed to parse DICOMweb metadata: " +
                                                     http::quoted_body(instances.error().display())));
        size_t count = 0;
        for (const auto& instance : *instances) {
            const std::string* sop_class = first_string(instance.sop_class_uid);
            const std::string* sop_uid = first_string(instance.sop_instance_uid);
            // Instances without a string SOP class or SOP instance UID, or of another class, are
            // skipped without an error.
            if (!sop_class || *sop_class != dicom::kRtStructureSetStorage || !sop_uid) continue;
            found.push_back({series_uid, *sop_uid});
            ++count;
        }
        log::debug(kClientLogTarget, "RTSTRUCT SOP UIDs found in DICOMweb metadata",
                   {{"study_uid", study_uid}, {"series_uid", series_uid}, {"count", count}});
        if (count == 0)
            log::debug(kClientLogTarget, "RTSTRUCT series found but no SOP instance in its metadata",
                       {{"study_uid", study_uid}, {"rt_series_uid", series_uid}});
    }
    log::info(kClientLogTarget, "RTSTRUCT(s) discovered via study series search",
              {{"study_uid", study_uid}, {"count", found.size()}});
    return found;
}

util::Result<http::Response, CloudError> CloudClient::download_to(http::Request request, const fs::path& dest,
                                                                  const Stop& stop) {
    // Through a temporary name and a rename: a cut-off body never leaves a partial RTSTRUCT at
    // dest, and a previous file there stays whole until the new one is complete. Nothing, not
    // even the directory, is made before the first byte of a 2xx body.
    fs::path tmp = dest;
    // For example, "out/rt.dcm" is written first as "out/rt.dcm.tmp".
    tmp += ".tmp";
    const fs::path parent = dest.parent_path();
    util::UniqueFd fd;
    std::optional<fs::path> made_top;  // the highest directory this download made
    std::optional<util::IoError> open_error;
    // Called by the transport through BodyFile, or directly below for an empty body. Before
    // creating directories, it walks up from parent while each path is missing. If only "out"
    // exists and parent is "out/a/b", made_top ends as "out/a". An error from exists() ends the
    // walk early.
    auto open = [&]() -> util::Result<int, util::IoError> {
        if (!parent.empty()) {
            std::error_code ec;
            for (fs::path p = parent; p.has_relative_path() && !fs::exists(p, ec) && !ec; p = p.parent_path())
                made_top = p;
            if (auto made = util::create_dir_all(parent); !made) {
                // Saved so the caller can report a local file error rather than the transport's
                // own error for this failure.
                open_error = made.error();
                return util::fail(made.error());
            }
        }
        // O_TRUNC clears a temp file left by an earlier attempt, and O_NOFOLLOW makes the open
        // fail if the temp name is a symlink.
        fd = util::UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd.valid()) {
            open_error = util::IoError::last();
            return util::fail(*open_error);
        }
        return fd.get();
    };
    // Can run at any stage open() reached: the temp file is unlinked only if it was opened, and
    // the made directories are removed only if some were recorded.
    auto discard = [&] {
        if (fd.valid()) {
            fd.reset();
            ::unlink(tmp.c_str());
        }
        if (made_top) remove_made_dirs(parent, *made_top);
    };

    if (auto ok = authorize(request, stop); !ok) return util::fail(std::move(ok).error());
    // max_download_bytes caps how much of the body is written to the file.
    request.body_file = http::BodyFile{open, options_.max_download_bytes};
    auto response = http_->send(request);
    if (!response) {
        discard();
        // A failure in open() takes precedence; after that, transport Io errors keep their errno
        // as an Io error, and everything else stays an Http error (or Interrupted).
        if (open_error) return util::fail(CloudError::io(*open_error));
        if (response.error().kind == http::TransportError::Kind::Io)
            return util::fail(CloudError::io(util::IoError::from_errno(response.error().os_error)));
        return util::fail(CloudError::http(response.error()));
    }
    if (!response->is_success()) {
        discard();
        // A non-2xx reply comes back as a success value holding the response, and the callers
        // check its status.
        return std::move(*response);
    }
    // An empty body never opened the file.
    if (!fd.valid()) {
        // A 2xx reply with an empty body still produces an empty file at dest.
        if (auto opened = open(); !opened) {
            discard();
            return util::fail(CloudError::io(opened.error()));
        }
    }
    util::Result<void, util::IoError> done;
    // Each step runs only if the one before succeeded. fsync comes before rename so that the file
    // under the final name has its data on disk.
    if (::fsync(fd.get()) != 0) done = util::fail(util::IoError::last());
    if (done && ::close(fd.release()) != 0) done = util::fail(util::IoError::last());
    if (done && ::rename(tmp.c_str(), dest.c_str()) != 0) done = util::fail(util::IoError::last());
    if (!done) {
        // After a successful close the descriptor was released, so this reset closes it only when
        // fsync failed. dest was never replaced, because rename did not succeed.
        fd.reset();
        ::unlink(tmp.c_str());
        if (made_top) remove_made_dirs(parent, *made_top);
        return util::fail(CloudError::io(done.error()));
    }
    return std::move(*response);
}

util::Result<fs::path, CloudError> CloudClient::download_rtstruct(const std::string& study_uid,
                                                                  const std::string& series_uid,
                                                                  const std::string& sop_uid, const fs::path& dest,
                                                                  const Stop& stop) {
    // All three UIDs are checked before any of them enters the URL.
    for (const auto* uid : {&study_uid, &series_uid, &sop_uid})
        if (auto ok = check_uid_for_url(*uid); !ok) return util::fail(ok.error());
    const std::string url =
        dicomweb_base_url() + "/studies/" + study_uid + "/series/" + series_uid + "/instances/" + sop_uid;
    log::info(kClientLogTarget, "downloading RTSTRUCT via DICOMweb", {{"url", url}, {"dest", util::path_text(dest)}});
    auto response = download_to(http::Request::get(url).header("Accept", "application/dicom"), dest, stop);
    if (!response) return util::fail(std::move(response).error());
    if (!response->is_success())
        return util::fail(CloudError::unexpected("DICOMweb instance download failed with status " +
                                                 http::status_text(response->status)));
    log::info(kClientLogTarget, "RTSTRUCT downloaded via DICOMweb",
              {{"dest", util::path_text(dest)}, {"bytes", response->body_size}, {"sop_uid", sop_uid}});
    return dest;
}

util::Result<fs::path, CloudError> CloudClient::download_result(const std::string& result_url, const fs::path& dest,
                                                                const Stop& stop) {
    // A result link may be signed in its query: the log keeps scheme, host and path only.
    log::info(kClientLogTarget, "downloading result", {{"result_url", http::redact_url(result_url)}, {"dest", util::path_text(dest)}});
    // result_url may be absolute, in which case it is used as is and gets the token only if its
    // origin is trusted, or relative to the base.
    const std::string url = join_url(base_url(), result_url);
    auto response = download_to(http::Request::get(url), dest, stop);
    if (!response) return util::fail(std::move(response).error());
    if (!response->is_success())
        return util::fail(CloudError::unexpected("download failed with status " + http::status_text(response->status)));
    log::info(kClientLogTarget, "result downloaded", {{"dest", util::path_text(dest)}, {"bytes", response->body_size}});
    return dest;
}

}  // namespace dravlin::cloud
