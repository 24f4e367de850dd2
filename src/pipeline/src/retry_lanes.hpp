#pragma once
// The validator's retry lists: the files waiting for the service's own side (its staging folder,
// its database) to work again, and the files left while those lists had no room for them.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dravlin/pipeline/file_validator.hpp"
#include "dravlin/pipeline/ingest_queue.hpp"
#include "dravlin/runtime/wait.hpp"
#include "dravlin/util/files.hpp"

namespace dravlin::pipeline::detail {

using runtime::SteadyClock;
using runtime::TimePoint;

// Why an item is tried again: a failure that is none of the file's own (of the service's side, or of reading it).
enum class DeferCause : uint8_t {
    // its copy could not be made or placed (the folder read-only, full, an I/O error), or the file
    // itself could not be read whole as it was (a read error, a file changed while it was read)
    Staging,
    Database,  // its rows could not be written (an I/O error, a full disk, the database busy)
};

// An item whose staging or recording failed for a reason of the service's own, to be tried again.
// Once read, its series is known, and it holds that series while it waits.
struct DeferredFile {
    DiscoveredFile item;
    std::string error;
    DeferCause cause = DeferCause::Staging;
    std::optional<std::string> series_uid;
    bool in_round = false;
    // The stamp of its file at the read that judged it; none when that read failed.
    std::optional<util::FileStamp> judged;
};

// A file on the retry list: a watch-folder file is read again when its round comes, a time no
// writer chose, and what that read finds is compared with what was judged before.
struct WaitingFile {
    DiscoveredFile item;
    std::optional<util::FileStamp> judged;
};

// The files waiting for the service's own side (its staging folder, its database) to work again,
// one entry per path, in a lane per side they wait for (StagingRetry). Each lane keeps its own
// back-off: a round at its time that fails again doubles the lane's wait; a round brought forward
// leaves it as it is. A lane is brought forward only by a sign that its own side works: a copy
// staged for the files waiting for staging, rows written for the files waiting for the database.
class RetryLanes {
public:
    explicit RetryLanes(StagingRetry timing) : timing_(timing) {
        for (Lane& lane : lanes_) lane.wait = timing.first_wait;
    }

    enum class Added : uint8_t { Yes, AlreadyWaiting, NoRoom };

    // The files waiting, those out for a round of tries included.
    size_t size() const { return paths_.size() + lanes_[0].taken.size() + lanes_[1].taken.size(); }
    bool waits(const fs::path& path) const { return paths_.count(path.native()) > 0; }
    size_t waiting_for(DeferCause cause) const { return lane(cause).files.size(); }
    // When the next round is due, of every lane or of one; none while no file waits there.
    std::optional<TimePoint> due() const {
        std::optional<TimePoint> first;
        for (const Lane& l : lanes_)
            if (!l.files.empty() && (!first || l.due < *first)) first = l.due;
        return first;
    }
    std::optional<TimePoint> due(DeferCause cause) const {
        const Lane& l = lane(cause);
        if (l.files.empty()) return std::nullopt;
        return l.due;
    }

    // A file that failed outside a round waits behind the others of its lane. One that waits
    // already keeps its place, taking the newer item's flags (a rescan finds it again while the
    // outage lasts); one out for a round of tries comes back from it as it went.
    Added add(DeferredFile file, TimePoint now) {
        const std::string& path = file.item.path.native();
        if (lanes_[0].taken.count(path) || lanes_[1].taken.count(path)) return Added::AlreadyWaiting;
        if (paths_.count(path)) {
            for (Lane& l : lanes_) {
                const auto it = std::find_if(l.files.begin(), l.files.end(),
                                             [&](const WaitingFile& f) { return f.item.path.native() == path; });
                if (it != l.files.end()) *it = WaitingFile{std::move(file.item), file.judged};
            }
            return Added::AlreadyWaiting;
        }
        if (size() >= timing_.capacity) return Added::NoRoom;
        Lane& l = lane(file.cause);
        if (l.files.empty()) start_afresh(l, now);
        push_back(l, WaitingFile{std::move(file.item), file.judged});
        return Added::Yes;
    }

    // A file left while the list had no room, taken up again: it waits like one that failed for
    // `cause`, due at once. False when the list has no room for it.
    bool take_up(DiscoveredFile file, DeferCause cause, TimePoint now) {
        if (add(DeferredFile{std::move(file), {}, cause, std::nullopt, false, std::nullopt}, now) != Added::Yes)
            return false;
        Lane& l = lane(cause);
        l.due = std::min(l.due, now);
        return true;
    }

    // The round due at `now`: the files of each lane that is due, from its first, up to `most` in
    // all. They leave the list until round_ended.
    std::vector<WaitingFile> take_round(TimePoint now, size_t most) {
        std::vector<WaitingFile> round;
        for (Lane& l : lanes_) {
            l.in_round = !l.files.empty() && l.due <= now && round.size() < most;
            for (; l.in_round && !l.files.empty() && round.size() < most; l.files.pop_front()) {
                paths_.erase(l.files.front().item.path.native());
                l.taken.insert(l.files.front().item.path.native());
                round.push_back(std::move(l.files.front()));
            }
        }
        return round;
    }

    // A round ended. Files that failed again go to the back of the lane of what they wait for
    // now, in their order, so a lane's next round starts with the files behind them. A lane in
    // the round none of whose files failed again has the rest due at once. One whose round came at
    // its back-off's time and failed doubles its wait: those are returned, worth a warning; one
    // brought forward keeps its back-off's time.
    std::vector<DeferCause> round_ended(std::vector<DeferredFile>& again, TimePoint now) {
        bool failed[2] = {false, false};
        for (const DeferredFile& d : again)
            for (size_t i = 0; i < 2; ++i) failed[i] = failed[i] || lanes_[i].taken.count(d.item.path.native()) > 0;
        for (DeferredFile& d : again) {
            if (paths_.count(d.item.path.native())) continue;
            Lane& l = lane(d.cause);
            if (l.files.empty() && !l.in_round) start_afresh(l, now);
            push_back(l, WaitingFile{std::move(d.item), d.judged});
        }
        std::vector<DeferCause> backed_off;
        for (size_t i = 0; i < 2; ++i) {
            Lane& l = lanes_[i];
            if (!l.in_round) continue;
            l.in_round = false;
            l.taken.clear();
            l.last_round = now;
            if (l.files.empty()) {
                l.wait = timing_.first_wait;
            } else if (!failed[i]) {
                l.due = now;
            } else {
                if (now >= l.backoff_due) {
                    l.wait = std::min(l.wait * 2, timing_.longest_wait);
                    l.backoff_due = now + l.wait;
                    backed_off.push_back(cause_of(i));
                }
                l.due = l.backoff_due;
            }
        }
        return backed_off;
    }

    // The side the files of this lane wait for works again: their next round comes earlier, never
    // sooner than `first_wait` after the lane's last one; the wait stays as it is.
    void works(DeferCause cause, TimePoint now) {
        Lane& l = lane(cause);
        if (l.files.empty()) return;
        const TimePoint earliest = l.last_round ? std::max(now, *l.last_round + timing_.first_wait) : now;
        l.due = std::min(l.due, earliest);
    }

private:
    struct Lane {
        std::deque<WaitingFile> files;
        std::chrono::milliseconds wait{};
        TimePoint due{};          // the next round
        TimePoint backoff_due{};  // the next round by the back-off alone
        std::optional<TimePoint> last_round;
        bool in_round = false;
        std::set<std::string> taken;  // the paths of its files in the round
    };

    static size_t index_of(DeferCause cause) { return cause == DeferCause::Staging ? 0 : 1; }
    static DeferCause cause_of(size_t index) { return index == 0 ? DeferCause::Staging : DeferCause::Database; }
    Lane& lane(DeferCause cause) { return lanes_[index_of(cause)]; }
    const Lane& lane(DeferCause cause) const { return lanes_[index_of(cause)]; }

    void start_afresh(Lane& l, TimePoint now) {
        l.wait = timing_.first_wait;
        l.backoff_due = l.due = now + l.wait;
    }
    void push_back(Lane& l, WaitingFile file) {
        paths_.insert(file.item.path.native());
        l.files.push_back(std::move(file));
    }

    StagingRetry timing_;
    Lane lanes_[2];
    std::set<std::string> paths_;
};

// The warnings of a deferred file, by what failed.
const char* first_failure_text(DeferCause cause);
const char* no_room_text(DeferCause cause);
const char* failed_again_text(DeferCause cause);
// How long until `due`, as a log field.
std::string wait_text(std::optional<TimePoint> due, TimePoint now);
bool is_received(const DiscoveredFile& item);
bool is_received_source(const std::string& source);

// The files left while the retry list had no room for them. Each holds its series until it is
// taken up again, one hold per series (what is kept grows with the series, never with the files,
// and at most `max_series` are held). A file of a series beyond those, or of a series not known
// (its read failed), holds what a file of its source on its way holds instead, from the first such
// file's landing: one hold per source, so its source's series are held whole rather than split.
// They are taken up again once the list has room: the watch folders' by a scan of every folder,
// which takes the holds over (IngestFlight::leave_for_rescan), the received ones by a listing of
// the staging folder, which sends them to be read again.
class LeftFiles {
public:
    explicit LeftFiles(size_t max_series) : max_series_(max_series) {}

    bool any() const { return folders_ || received_; }
    bool received() const { return received_; }
    // What the last received file left waited for.
    DeferCause received_cause() const { return received_cause_; }

    void leave(const DiscoveredFile& item, DeferCause cause, const std::optional<std::string>& series_uid,
               const IngestFlight& flight) {
        if (is_received(item)) {
            received_ = true;
            received_cause_ = cause;
        } else {
            folders_ = true;
        }
        if (series_uid && holds_.count(*series_uid)) return;
        if (series_uid && holds_.size() < max_series_) {
            holds_.emplace(*series_uid, flight.hold_series(*series_uid));
            return;
        }
        if (!sources_.count(item.source)) sources_.emplace(item.source, flight.land(item.landed, item.source));
    }

    // The holds of every series left so far, from now on the taking up's, and whether files of the
    // watch folders were left.
    std::pair<IngestFlight::Ticket, bool> take() {
        std::vector<IngestFlight::Ticket> all{std::move(carried_)};
        for (auto& [uid, hold] : holds_) all.push_back(std::move(hold));
        for (auto& [source, hold] : sources_) all.push_back(std::move(hold));
        holds_.clear();
        sources_.clear();
        carried_ = {};
        return {IngestFlight::Ticket::all(std::move(all)), std::exchange(folders_, false)};
    }
    // The received files were all taken up, or some are still to be: then the holds stay, to be
    // taken again with the next taking up.
    void received_taken(bool all, IngestFlight::Ticket holds) {
        received_ = !all;
        if (!all) carried_ = std::move(holds);
    }

private:
    size_t max_series_;
    std::map<std::string, IngestFlight::Ticket> holds_;    // by series
    std::map<std::string, IngestFlight::Ticket> sources_;  // by source, past `max_series_`
    IngestFlight::Ticket carried_;
    bool folders_ = false;
    bool received_ = false;
    DeferCause received_cause_ = DeferCause::Staging;
};
}  // namespace dravlin::pipeline::detail
