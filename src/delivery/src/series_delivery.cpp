// Delivery of one ingest series whose cloud job has finished: find its RTSTRUCTs, download each,
// deliver it to the routes, and fold the outcomes into the series' final state.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "dravlin/delivery/manager.hpp"
#include "dravlin/delivery/naming.hpp"
#include "dravlin/dicom/parser.hpp"
#include "dravlin/util/files.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"
#include "dravlin/util/text.hpp"

namespace dravlin::delivery {

namespace state = database::series_state;

namespace {

constexpr const char* kNotDicomText = "Downloaded file is not a valid DICOM file (missing DICM preamble)";

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// Name prefix of the per-delivery download directories.
constexpr std::string_view kDownloadDirPrefix = "delivery-";

// A directory of our own for one delivery's downloads, created fresh (mkdtemp: exclusive, 0700)
// inside the service's private download root, and removed with what is left in it.
class DownloadDir {
public:
    static util::Result<DownloadDir, util::IoError> create(const fs::path& root) {
        if (auto made = util::create_dir_all(root, 0700); !made) return util::fail(made.error());
        std::string pattern = (root / (std::string(kDownloadDirPrefix) + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) return util::fail(util::IoError::last());
        return DownloadDir(pattern);
    }
    DownloadDir(DownloadDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    DownloadDir& operator=(DownloadDir&&) = delete;
    ~DownloadDir() {
        if (path_.empty()) return;
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    explicit DownloadDir(fs::path p) : path_(std::move(p)) {}
    fs::path path_;
};

}  // namespace

fs::path DeliveryManager::downloads_root() const {
    if (!downloads_dir_.empty()) return downloads_dir_;
    return cache_dir_.parent_path() / "delivery-downloads";
}

size_t DeliveryManager::remove_leftover_downloads() {
    const fs::path root = downloads_root();
    // Only the directories a delivery makes.
    const size_t removed = util::remove_leftovers(root, [](const std::string& name, bool is_dir) {
        return is_dir && util::starts_with(name, kDownloadDirPrefix);
    });
    if (removed > 0)
        util::log::info(kLogTarget, "Removed delivery downloads left by an earlier run",
                        {{"count", removed}, {"path", util::path_text(root)}});
    return removed;
}

util::SystemTime DeliveryManager::utc_now() const {
    return tuning_.now ? tuning_.now() : std::chrono::system_clock::now();
}

void DeliveryManager::keep_in_cache(const database::SeriesRecord& series, const fs::path& file,
                                    const std::string& sop_uid) {
    const fs::path dest = cache_dir_ / cached_rtstruct_file_name(sop_uid);
    auto kept = [&]() -> util::Result<void, util::IoError> {
        if (auto made = util::create_dir_all(cache_dir_, 0700); !made) return util::fail(made.error());
        if (::rename(file.c_str(), dest.c_str()) == 0) {
            (void)::chmod(dest.c_str(), 0600);
            return {};
        }
        if (errno != EXDEV) return util::fail(util::IoError::last());
        auto data = util::read_file(file);
        if (!data) return util::fail(data.error());
        // A temporary of its own: "<name>.tmp" is the one a download of the same SOP streams into.
        util::AtomicWrite how;
        how.mode = 0600;
        return util::write_file_atomic(dest, *data, how);
    }();
    if (!kept)
        util::log::warn(kLogTarget, "Delivered RTSTRUCT could not be kept in the cache; a redelivery will not find it",
                        {{"series_uid", series.series_uid},
                         {"sop_uid", sop_uid},
                         {"path", util::path_text(dest)},
                         {"error", kept.error().display()}});
    remove_quietly(file);
}

util::Result<void, DeliveryError> DeliveryManager::deliver_series(const database::SeriesRecord& series) {
    const std::string& uid = series.series_uid;
    util::log::info(kLogTarget, "Starting delivery for series", {{"series_uid", uid}});

    if (auto r = db_.lock()->mark_first_delivery_attempt(uid); !r)
        return util::fail(DeliveryError::database(r.error()));

    // Discovery: a failed query counts as an empty answer.
    std::vector<cloud::DiscoveredRtstruct> refs;
    if (auto found = client_->find_rtstructs_for_study(series.study_uid, stop_)) {
        refs = std::move(*found);
    } else {
        if (found.error().is_interrupted() || stop_.is_cancelled()) return util::fail(DeliveryError::interrupted());
        util::log::warn(kLogTarget, "DICOMweb discovery failed, falling back to result_url",
                        {{"series_uid", uid}, {"error", found.error().display()}});
    }

    if (refs.empty()) {
        int64_t attempts = 0;
        {
            auto r = db_.lock()->increment_download_attempts(uid);
            if (!r) return util::fail(DeliveryError::database(r.error()));
            attempts = *r;
        }
        if (!series.result_url) {
            if (auto r = db_.lock()->set_series_state(uid, state::kAwaitingRtstruct, "RTSTRUCT not yet available"); !r)
                return util::fail(DeliveryError::database(r.error()));
            util::log::info(kLogTarget, "No RTSTRUCT yet; awaiting within delivery window",
                            {{"series_uid", uid}, {"attempts", attempts}});
            return {};
        }
        if (attempts < kResultUrlFallbackAfter) {
            util::log::info(kLogTarget, "RTSTRUCT not found via DICOMweb, will retry (indexing latency)",
                            {{"series_uid", uid}, {"attempts", attempts}});
            return {};
        }
        util::log::warn(kLogTarget, "RTSTRUCT not found via DICOMweb, falling back to result_url",
                        {{"series_uid", uid}, {"attempts", attempts}});
    }

    // The download directory is made before the series is marked, so a failure here leaves the
    // series where the next cycle finds it again.
    auto dir = DownloadDir::create(downloads_root());
    if (!dir) return util::fail(DeliveryError::io(dir.error()));

    if (auto r = db_.lock()->set_series_state(uid, state::kDelivering, std::nullopt); !r)
        return util::fail(DeliveryError::database(r.error()));

    auto tally = refs.empty() ? download_result_url(series, dir->path())
                              : download_and_deliver_discovered(series, refs, dir->path());
    if (!tally) return util::fail(tally.error());

    // Fold, by the rule every kind of delivery shares. A stop that cut the routes short is not a
    // verdict on the series: it stays "DELIVERING", which the start-up recovery returns to
    // "READY_TO_DELIVER", and is delivered again after the restart; what did arrive is skipped
    // then by the log.
    const std::string errors = util::join(tally->errors, "; ");
    database::DeliveryRoutesSummary summary;
    summary.complete = tally->all_ok;
    summary.failure_text = errors;
    summary.unconfirmed = tally->unconfirmed;
    summary.unconfirmed_at_stop = tally->unconfirmed_at_stop;
    summary.blocked = tally->blocked;
    summary.interrupted = !tally->all_ok && stop_.is_cancelled();
    const auto decided = database::series_delivery_outcome(summary);
    if (!decided) return util::fail(DeliveryError::interrupted());
    const database::SeriesDeliveryOutcome& outcome = *decided;

    // One write of the outcome, and the tracker under the same hold of the database lock.
    {
        auto db = db_.lock();
        auto recorded = db->record_delivery_outcome(uid, outcome);
        if (!recorded) return util::fail(DeliveryError::database(recorded.error()));
        using Kind = database::SeriesDeliveryOutcome::Kind;
        if (*recorded == database::OutcomeRecorded::KeptBlocked) {
            util::log::warn(kLogTarget, "Entrega bloqueada; estado preservado para acao do operador (VQD-237)",
                            {{"series_uid", uid}, {"errors", errors}});
        } else if (outcome.kind == Kind::Failed) {
            util::log::warn(kLogTarget, "Some deliveries failed", {{"series_uid", uid}, {"errors", errors}});
        } else {
            if (outcome.kind == Kind::Delivered)
                util::log::info(kLogTarget, "All deliveries completed successfully", {{"series_uid", uid}});
            else
                util::log::warn(kLogTarget,
                                "Delivery completed but some destinations were unconfirmed; marked "
                                "DELIVERED_UNCONFIRMED (not retried, to avoid duplicates)",
                                {{"series_uid", uid}, {"unconfirmed", tally->unconfirmed}});
            if (tracker_) tracker_->remove(uid);
        }
    }
    if (!tally->all_ok) return util::fail(DeliveryError::failed(errors));
    return {};
}

util::Result<DeliveryTally, DeliveryError> DeliveryManager::download_result_url(const database::SeriesRecord& series,
                                                                                const fs::path& dir) {
    const std::string& uid = series.series_uid;
    const fs::path path = dir / ("rtstruct_" + uid_file_component(uid) + ".dcm");

    auto fail_series = [&](const std::string& text) -> util::Result<void, DeliveryError> {
        auto r = db_.lock()->record_delivery_outcome(uid, database::SeriesDeliveryOutcome::failed(text));
        if (!r) return util::fail(DeliveryError::database(r.error()));
        return {};
    };

    auto downloaded = client_->download_result(*series.result_url, path, stop_);
    if (!downloaded) {
        if (downloaded.error().is_interrupted() || stop_.is_cancelled())
            return util::fail(DeliveryError::interrupted());
        util::log::error(kLogTarget, "Failed to download RTSTRUCT",
                         {{"series_uid", uid}, {"error", downloaded.error().display()}});
        if (auto r = fail_series("Download failed: " + downloaded.error().display()); !r) return util::fail(r.error());
        return util::fail(DeliveryError::cloud(downloaded.error()));
    }
    const auto preamble = dicom::check_part10_preamble(path);
    if (preamble.found == dicom::Part10Preamble::Unread) {
        // A read of our own download that failed is no verdict on what the cloud sent: the series
        // is downloaded again at a later cycle, like one whose read failed below.
        const std::string error = "IO error: " + preamble.error.display();
        util::log::warn(kLogTarget, "Downloaded RTSTRUCT could not be read; delivered at a later cycle",
                        {{"series_uid", uid}, {"path", util::path_text(path)}, {"error", preamble.error.display()}});
        if (auto r = fail_series(error); !r) return util::fail(r.error());
        return util::fail(DeliveryError::failed(error));
    }
    if (preamble.found == dicom::Part10Preamble::Absent) {
        util::log::error(kLogTarget, "Downloaded RTSTRUCT is not a valid DICOM file",
                         {{"series_uid", uid}, {"path", util::path_text(path)}, {"err_msg", kNotDicomText}});
        auto r = fail_series(kNotDicomText);
        remove_quietly(path);
        if (!r) return util::fail(r.error());
        return util::fail(DeliveryError::failed(kNotDicomText));
    }

    // The job result names no SOP: it is read from the file, so every route's log row and
    // duplicate check are about this object, not about any earlier delivery without a UID.
    std::optional<std::string> sop_uid;
    std::optional<std::string> rt_series_uid;
    if (auto meta = dicom::parse_dicom_file(path, dicom::ReadWait{stop_})) {
        sop_uid = meta->sop_instance_uid;
        rt_series_uid = meta->series_instance_uid;
    } else {
        // Not read for want of memory or for its read, not for the file: delivered at a later
        // cycle, UID and all. A file that cannot be read for what it holds goes to the routes,
        // which each refuse it.
        const char* later = nullptr;
        switch (meta.error().cause) {
            case dicom::ParseError::Cause::Stopped: return util::fail(DeliveryError::interrupted());
            case dicom::ParseError::Cause::NoRoom:
                later = "Downloaded RTSTRUCT not read for want of memory; delivered at a later cycle";
                break;
            case dicom::ParseError::Cause::Read:
                later = "Downloaded RTSTRUCT could not be read as it was; delivered at a later cycle";
                break;
            case dicom::ParseError::Cause::File: break;
        }
        if (later != nullptr) {
            util::log::warn(kLogTarget, later, {{"series_uid", uid}, {"error", meta.error().display()}});
            if (auto r = fail_series(meta.error().display()); !r) return util::fail(r.error());
            return util::fail(DeliveryError::failed(meta.error().display()));
        }
    }
    DeliveryOutcome outcome = deliver_rtstruct(series, path, sop_uid, DeliveryFilter{});

    DeliveryTally tally;
    tally.all_ok = outcome.errors.empty();
    tally.unconfirmed = outcome.unconfirmed;
    tally.unconfirmed_at_stop = outcome.unconfirmed_at_stop;
    tally.blocked = outcome.blocked;
    tally.errors = std::move(outcome.errors);
    if (tally.all_ok && sop_uid) {
        // Recorded like a DICOMweb result, so a redelivery finds it and a later rediscovery of
        // the same SOP does not deliver it twice.
        if (auto r = db_.lock()->record_downloaded_rtstruct(series.id, *sop_uid, rt_series_uid); !r) {
            remove_quietly(path);
            return util::fail(DeliveryError::database(r.error()));
        }
        keep_in_cache(series, path, *sop_uid);
    } else {
        remove_quietly(path);
    }
    return tally;
}

util::Result<DeliveryTally, DeliveryError> DeliveryManager::download_and_deliver_discovered(
    const database::SeriesRecord& series, const std::vector<cloud::DiscoveredRtstruct>& refs, const fs::path& dir) {
    const std::string& uid = series.series_uid;
    DeliveryTally tally;
    for (const auto& ref : refs) {
        // Nothing more is fetched or sent once the service stops.
        if (stop_.is_cancelled()) return util::fail(DeliveryError::interrupted());
        const std::string& sop = ref.sop_uid;
        {
            auto done = db_.lock()->is_rtstruct_downloaded(sop);
            if (!done) return util::fail(DeliveryError::database(done.error()));
            if (*done) {
                util::log::info(kLogTarget, "RTSTRUCT SOP already downloaded, skipping (dedup)",
                                {{"series_uid", uid}, {"sop_uid", sop}});
                continue;
            }
        }
        if (auto r = db_.lock()->set_rtstruct_sop_uid(uid, sop); !r)
            return util::fail(DeliveryError::database(r.error()));

        const fs::path path = dir / ("rtstruct_" + uid_file_component(sop) + ".dcm");
        auto downloaded = client_->download_rtstruct(series.study_uid, ref.series_uid, sop, path, stop_);
        if (!downloaded) {
            if (downloaded.error().is_interrupted() || stop_.is_cancelled())
                return util::fail(DeliveryError::interrupted());
            util::log::error(kLogTarget, "Failed to download RTSTRUCT via DICOMweb",
                             {{"series_uid", uid}, {"sop_uid", sop}, {"error", downloaded.error().display()}});
            tally.all_ok = false;
            tally.errors.push_back("download(" + sop + "): " + downloaded.error().display());
            continue;
        }
        const auto preamble = dicom::check_part10_preamble(path);
        if (preamble.found == dicom::Part10Preamble::Unread) {
            // Our read of it failed, not what the cloud sent: this one is downloaded again when
            // the failed series is retried, like one whose download failed.
            util::log::warn(kLogTarget, "Downloaded RTSTRUCT could not be read; delivered at a later cycle",
                            {{"series_uid", uid},
                             {"sop_uid", sop},
                             {"path", util::path_text(path)},
                             {"error", preamble.error.display()}});
            tally.all_ok = false;
            tally.errors.push_back("read(" + sop + "): " + preamble.error.display());
            continue;
        }
        if (preamble.found == dicom::Part10Preamble::Absent) {
            util::log::error(kLogTarget, "Downloaded RTSTRUCT is not a valid DICOM file",
                             {{"series_uid", uid}, {"sop_uid", sop}, {"path", util::path_text(path)}});
            tally.all_ok = false;
            tally.errors.push_back("invalid DICOM (" + sop + ")");
            remove_quietly(path);
            continue;
        }
        util::log::info(kLogTarget, "RTSTRUCT downloaded and validated",
                        {{"series_uid", uid}, {"sop_uid", sop}, {"path", util::path_text(path)}});
        DeliveryOutcome outcome = deliver_rtstruct(series, path, sop, DeliveryFilter{});
        if (outcome.blocked) tally.blocked = true;
        if (!outcome.errors.empty()) {
            remove_quietly(path);
            tally.all_ok = false;
            for (auto& e : outcome.errors) tally.errors.push_back(std::move(e));
            continue;
        }
        if (auto r = db_.lock()->record_downloaded_rtstruct(series.id, sop, ref.series_uid); !r) {
            remove_quietly(path);
            return util::fail(DeliveryError::database(r.error()));
        }
        // Kept where redelivery looks for it, so an operator can deliver it again.
        keep_in_cache(series, path, sop);
        ++tally.delivered_count;
        tally.unconfirmed += outcome.unconfirmed;
        tally.unconfirmed_at_stop += outcome.unconfirmed_at_stop;
    }
    return tally;
}

util::Result<void, DeliveryError> DeliveryManager::rediscovery_pass(uint64_t window_secs) {
    std::vector<database::SeriesRecord> candidates;
    {
        auto r = db_.lock()->list_rediscovery_candidates(
            static_cast<int64_t>(std::min<uint64_t>(window_secs, INT64_MAX)),
            static_cast<int64_t>(std::min<uint64_t>(delivery_.rediscovery_interval_secs, INT64_MAX)));
        if (!r) return util::fail(DeliveryError::database(r.error()));
        candidates = std::move(*r);
    }
    if (candidates.empty()) return {};
    auto dir = DownloadDir::create(downloads_root());
    if (!dir) return util::fail(DeliveryError::io(dir.error()));

    for (const auto& c : candidates) {
        if (stop_.is_cancelled()) return util::fail(DeliveryError::interrupted());
        const std::string& uid = c.series_uid;
        auto found = client_->find_rtstructs_for_study(c.study_uid, stop_);
        if (!found) {
            if (found.error().is_interrupted() || stop_.is_cancelled())
                return util::fail(DeliveryError::interrupted());
            util::log::warn(kLogTarget, "Re-discovery DICOMweb query failed",
                            {{"series_uid", uid}, {"error", found.error().display()}});
        } else if (!found->empty()) {
            auto tally = download_and_deliver_discovered(c, *found, dir->path());
            if (!tally && tally.error().is_interrupted()) return util::fail(tally.error());
            if (!tally) {
                util::log::warn(kLogTarget, "Re-discovery delivery failed",
                                {{"series_uid", uid}, {"error", tally.error().display()}});
            } else if (tally->delivered_count > 0) {
                util::log::info(kLogTarget, "Re-discovery delivered new RTSTRUCT SOP(s) (protocol change / late)",
                                {{"series_uid", uid}, {"new_delivered", tally->delivered_count}});
            }
        }
        if (auto r = db_.lock()->mark_discovery_checked(uid); !r) return util::fail(DeliveryError::database(r.error()));
    }
    return {};
}

}  // namespace dravlin::delivery
