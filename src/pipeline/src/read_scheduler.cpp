#include "read_scheduler.hpp"

#include <algorithm>
#include <utility>

#include "dravlin/pipeline/log_targets.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/util/log.hpp"

namespace dravlin::pipeline::detail {

namespace log = util::log;

void ReadScheduler::submit(const std::string& source, std::shared_ptr<std::vector<ToRead>> run) {
    (void)pool_.submit([source, run, tx = *tx_, stop = stop_]() mutable {
        ReadBatch batch{std::move(source), {}, {}};
        // Whatever happens, the run comes back: a source whose batch never came would be read
        // no more, and its files would hold their series for good. With room made for every
        // file first, nothing below but the read itself can fail, and the read's failure is
        // the file's outcome.
        try {
            batch.done.reserve(run->size());
            batch.given_back.reserve(run->size());
        } catch (...) {
            // Handed back before it is said: a line that fails as well loses no file.
            batch.done.clear();
            batch.given_back = std::move(*run);
            (void)tx.try_send(std::move(batch));
            log::warn(kValidatorLogTarget, "Reading files failed; the files not read are read again",
                      {{"error", runtime::exception_text(std::current_exception())}});
            return;
        }
        uint64_t kept = 0;
        bool out_of_room = false;
        for (ToRead& file : *run) {
            // What is not read yet at the stop is left, like the files still in the queue.
            if (stop.is_cancelled()) {
                batch.done.push_back(ReadDone{std::move(file), std::nullopt});
                continue;
            }
            if (kept >= kReadAheadBytes || out_of_room) {
                batch.given_back.push_back(std::move(file));
                continue;
            }
            ReadDone done{std::move(file), std::nullopt};
            // A run that keeps data sets holds their room: its next read takes room at once or
            // not at all, never waiting for room while it holds some (others may wait for that
            // room and hold what it waits for). A file that finds none is given back with the
            // rest, and read again once the data sets are staged.
            const dicom::ReadWait wait{stop, kept > 0 ? std::chrono::milliseconds(0) : dicom::kReadRoomPatience};
            try {
                done.parsed.emplace(dicom::read_dicom_file(done.file.item.path, wait));
            } catch (...) {
                done.parsed.emplace(
                    util::fail(dicom::ParseError::read_failed(runtime::exception_text(std::current_exception()))));
            }
            if (kept > 0 && !*done.parsed && (*done.parsed).error().no_room) {
                out_of_room = true;
                batch.given_back.push_back(std::move(done.file));
                continue;
            }
            // A data set kept holds its room in the read memory until staged: counted at what it
            // took there, so a run hands its data sets on before its next read waits for that room.
            if (*done.parsed && !(*done.parsed)->part10)
                kept += std::max<uint64_t>((*done.parsed)->stamp.size,
                                           (*done.parsed)->headerless.get_deleter().lease.bytes());
            batch.done.push_back(std::move(done));
        }
        // The channel holds a run of every read under way: never full.
        (void)tx.try_send(std::move(batch));
    });
}

}  // namespace dravlin::pipeline::detail
