// The Elekta indexed-folder route: one RTSTRUCT committed into a Monaco patient folder in the
// layout Monaco reads natively, and entered in the folder's index.

#include <exception>

#include "dravlin/delivery/manager.hpp"
#include "dravlin/delivery/naming.hpp"
#include "dravlin/dicom/elekta/indexed_folder.hpp"
#include "dravlin/dicom/elekta/rtstruct.hpp"
#include "dravlin/dicom/parser.hpp"
#include "dravlin/util/log.hpp"
#include "delivery_log.hpp"

namespace dravlin::delivery {

namespace elekta = dicom::elekta;
using database::DeliveryStrategy;

namespace {

// The RTSTRUCT not read for the route for no fault of its own (its read failed, or found no room
// in the service's read memory): nothing is recorded, and a later cycle delivers it.
DeliveryError left_for_later(const database::SeriesRecord& series, const dicom::ParseError& error) {
    util::log::warn(kLogTarget, "RTSTRUCT not read for the indexed route; the route is left for a later cycle",
                    {{"series_uid", series.series_uid}, {"error", error.display()}});
    return DeliveryError::not_read("nao foi possivel ler o RTSTRUCT: " + error.display());
}

// Readable, but this route would take more memory than all the service's reads share: it never
// will take less, so the refusal is final, recorded, and says how much.
DeliveryError too_large_for_route(DeliveryAttempt& attempt, const dicom::ParseError& error) {
    const std::string refusal = "RTSTRUCT grande demais para a rota indexada: " + error.display();
    if (auto r = attempt.begin(); !r) return r.error();
    if (auto r = attempt.rejected(refusal); !r) return r.error();
    return DeliveryError::failed(refusal);
}

}  // namespace

util::Result<void, DeliveryError> DeliveryManager::deliver_to_indexed_folder(const ResolvedFolder& target,
                                                                             const database::SeriesRecord& series,
                                                                             const fs::path& file,
                                                                             const std::optional<std::string>& sop_uid,
                                                                             bool force) {
    const fs::path& patient_folder = target.path;
    DeliveryAttempt attempt(db_, series, DeliveryStrategy::ElektaIndexedFolder,
                            trim_trailing_separators(patient_folder), sop_uid);
    // As for the folder route, the row found is a completed one: a commit is never unconfirmed.
    auto done = attempt.already_delivered(force, "Rota indexada ja entregue para este SOP (idempotente)");
    if (!done) return util::fail(done.error());
    if (done->has_value()) return {};
    // Refused like the folder route: nothing is written along where the folder leads now.
    auto checked = target.checked_base();
    if (!checked) return util::fail(DeliveryError::failed(checked.error()));
    // The object, and for the commit its encoded copy and what the folder holds under its name
    // (read to compare), are held in memory: their room is taken from the service's read memory
    // in one request.
    const dicom::ReadWait wait{stop_};
    auto object = dicom::open_dicom_file(file, wait, dicom::WholeRead{.encoded_copies = 2});
    if (!object) {
        if (object.error().is_interrupted()) return util::fail(DeliveryError::interrupted());
        if (object.error().not_the_files_fault()) return util::fail(left_for_later(series, object.error()));
        if (object.error().too_large) return util::fail(too_large_for_route(attempt, object.error()));
        return util::fail(DeliveryError::failed("RTSTRUCT ilegivel: " + object.error().display()));
    }
    const uint64_t encoded = (*object)->getDataset()->calcElementLength(EXS_LittleEndianImplicit, EET_ExplicitLength);
    // Room the copies lack beyond what the read took for them is there at once or not now: a later
    // cycle asks again; copies more than the whole budget are too large for good.
    auto room = dicom::take_copy_room(*object, 2 * encoded, "the RTSTRUCT encoded and compared");
    if (!room && room.error().not_the_files_fault()) return util::fail(left_for_later(series, room.error()));
    if (!room) return util::fail(too_large_for_route(attempt, room.error()));
    const auto identity = elekta::RtstructIdentity::from_object(**object);

    if (auto r = attempt.begin(); !r) return util::fail(r.error());
    const fs::path journal_dir = cache_dir_ / "elekta-journal";

    // The commit opens the patient folder along its canonical path without following a link
    // and works only inside that open folder: a source folder exactly as it was checked
    // against the roots, an import folder as it resolves now. It locks the folder itself;
    // no database lock is held meanwhile. An exception that escapes it rejects the row with its
    // text like a failed commit: only an attempt a stop cut short is left pending for the start-up
    // recovery to close.
    elekta::CommitOptions options;
    options.lock.now = tuning_.now;
    options.checked_real_path = std::move(*checked);
    if (!options.checked_real_path) {
        std::error_code ec;
        auto real = fs::canonical(patient_folder, ec);
        if (!ec) options.checked_real_path = std::move(real);
    }
    std::optional<std::string> object_path;
    std::string commit_error;
    try {
        auto c = elekta::commit_rtstruct(patient_folder, **object, identity, journal_dir, options);
        if (c) object_path = c->object_path.string();
        else commit_error = c.error().display();
    } catch (const std::exception& e) {
        commit_error = std::string("indexed commit task failed: ") + e.what();
    }
    if (object_path) {
        if (auto r = attempt.delivered(*object_path); !r) return util::fail(r.error());
        util::log::info(kLogTarget, "RTSTRUCT gravado no layout nativo Elekta e indexado",
                        {{"series_uid", series.series_uid}});
        return {};
    }
    if (auto r = attempt.rejected(commit_error); !r) return util::fail(r.error());
    return util::fail(DeliveryError::failed(commit_error));
}

}  // namespace dravlin::delivery
