/*
 * Tracks ingest work still in flight, so that a series is not handed on while files that could
 * still join it are pending. Callers take Tickets, which are shared handles to RAII holds: a
 * landing time (overall or per source), a series uid, a file whose read failed, or a landing seen
 * through a lane's Look. Each hold and Look registers itself in the shared State under its mutex
 * and unregisters when its last handle is dropped. oldest() and holds_at() read that State; there,
 * looks stalled inside a folder and failed reads past stuck_after stop counting, and Holds::hold
 * judges a series from the holds_at() snapshot. A separate Rescans block passes tickets and
 * changing files to a consumer, waking it by bumping watch-channel versions.
 */
#include <algorithm>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "dravlin/pipeline/ingest_flight.hpp"
#include "dravlin/pipeline/ingest_queue.hpp"
#include "dravlin/pipeline/log_targets.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"
#include "dravlin/util/time.hpp"

namespace dravlin::pipeline {

namespace log = util::log;

// Shared by every copy of a flight and by each hold and look made from it. Apart from `clock` and
// `stuck_after`, which make() sets, every field is read and changed only under `mu`.
struct IngestFlight::State {
    std::mutex mu;
    runtime::TimeSource clock;
    std::chrono::nanoseconds stuck_after{};
    std::multiset<runtime::TimePoint> any;
    // A source's set is removed when its last time goes, so every entry here is non-empty and its
    // begin() is its earliest landing.
    std::map<std::string, std::multiset<runtime::TimePoint>> sources;
    std::map<std::string, size_t> series;
    // Raw pointers to each live Look::State. Each adds itself on construction and removes itself
    // in its destructor, both under `mu`, so no pointer here outlives its object.
    std::set<Look::State*> looks;
    // The files whose read failed, by path: what they hold, and since when.
    struct Unread {
        std::string source;
        runtime::TimePoint landed;
        runtime::TimePoint since;  // the flight's clock
        size_t holds = 0;
        bool warned = false;
    };
    std::map<std::string, Unread> unread;

    // With stuck_after at 120s, since at 10s and now at 130s, the file has waited 120s and counts
    // as expired.
    bool expired(const Unread& u, runtime::TimePoint now) const { return now - u.since >= stuck_after; }
};

// Hand-over point for holds left for a rescan and for files to read again, guarded by its own `mu`
// rather than State's. Each watch sender carries only a version number, whose bump tells
// subscribers to come and take the lists.
struct IngestFlight::Rescans {
    std::mutex mu;
    runtime::WatchSender<uint64_t> tx;
    std::vector<Ticket> holds;
    runtime::WatchSender<uint64_t> changing_tx;
    std::vector<ChangingFile> changing;

    Rescans(runtime::WatchSender<uint64_t> sender, runtime::WatchSender<uint64_t> changing_sender)
        : tx(std::move(sender)), changing_tx(std::move(changing_sender)) {}
};

struct IngestFlight::Look::State {
    std::shared_ptr<IngestFlight::State> flight;
    // The watch folders' look: when it landed. A lane's look: its folder, whose series it holds
    // from the landings of its tickets.
    std::optional<runtime::TimePoint> landed;
    std::optional<std::string> source;
    // Under the flight's lock.
    std::multiset<runtime::TimePoint> landings;
    fs::path folder;
    std::optional<runtime::TimePoint> inside_since;  // the last progress inside a folder; none when idle
    std::optional<runtime::TimePoint> warned_for;    // the progress whose stall was warned of

    // A watch-folders look is made with a time and no source; a lane look is made with a source
    // and no time.
    State(std::shared_ptr<IngestFlight::State> f, std::optional<runtime::TimePoint> at,
          std::optional<std::string> of_source)
        : flight(std::move(f)), landed(at), source(std::move(of_source)) {
        std::lock_guard lock(flight->mu);
        flight->looks.insert(this);
    }
    ~State() {
        std::lock_guard lock(flight->mu);
        flight->looks.erase(this);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Under the flight's lock: inside a folder and without progress for the stuck threshold.
    bool stalled(runtime::TimePoint now) const {
        // Example: with stuck_after 120s, entered at 0s, progress at 50s and now 170s, the look is
        // stalled; idle() clears inside_since and ends it.
        return inside_since && now - *inside_since >= flight->stuck_after;
    }
};

namespace {

constexpr const char* kFolderStalled =
    "Watch folder does not answer; no series is held back for it any more";

// One time held in a set of landings; gives it back when the last ticket sharing it goes.
template <class FlightState>
struct TimeHold {
    std::shared_ptr<FlightState> state;
    std::multiset<runtime::TimePoint>* held;
    std::multiset<runtime::TimePoint>::iterator at;
    std::string source;  // the set's source, forgotten with its last landing; empty for `any`
    // A null of_source selects the `any` set.
    TimeHold(std::shared_ptr<FlightState> s, runtime::TimePoint landed, const std::string* of_source)
        : state(std::move(s)) {
        std::lock_guard lock(state->mu);
        if (of_source) {
            source = *of_source;
            // operator[] creates the source's set when needed. The pointer stays valid because
            // std::map nodes never move, and the set is erased only once it is empty, when no
            // other hold uses it.
            held = &state->sources[source];
        } else {
            held = &state->any;
        }
        // The iterator names this very element, so the destructor erases exactly this entry even
        // when other holds share the same time.
        at = held->insert(landed);
    }
    ~TimeHold() {
        std::lock_guard lock(state->mu);
        held->erase(at);
        // `any` itself is kept; only a per-source set is dropped once empty, keeping the non-empty
        // rule that oldest() and holds_at() rely on.
        if (held->empty() && held != &state->any) state->sources.erase(source);
    }
    TimeHold(const TimeHold&) = delete;
    TimeHold& operator=(const TimeHold&) = delete;
};

// One series held; gives it back when the last ticket sharing it goes.
template <class FlightState>
struct SeriesHold {
    std::shared_ptr<FlightState> state;
    std::string uid;
    SeriesHold(std::shared_ptr<FlightState> s, std::string series_uid)
        : state(std::move(s)), uid(std::move(series_uid)) {
        std::lock_guard lock(state->mu);
        // operator[] starts a new uid at 0, so the first hold makes it 1; the uid stays in
        // `series` until its count is back at 0.
        ++state->series[uid];
    }
    ~SeriesHold() {
        std::lock_guard lock(state->mu);
        auto it = state->series.find(uid);
        if (it != state->series.end() && --it->second == 0) state->series.erase(it);
    }
    SeriesHold(const SeriesHold&) = delete;
    SeriesHold& operator=(const SeriesHold&) = delete;
};

// One hold of a file whose read failed; the file's entry goes with its last hold.
template <class FlightState>
struct UnreadHold {
    std::shared_ptr<FlightState> state;
    std::string path;
    UnreadHold(std::shared_ptr<FlightState> s, runtime::TimePoint landed, const std::string& source, std::string file)
        : state(std::move(s)), path(std::move(file)) {
        // Read before the lock is taken, so the clock is never called while the mutex is held.
        const runtime::TimePoint now = runtime::now_of(state->clock);
        std::lock_guard lock(state->mu);
        // Only the first hold of a path sets source, landing and since; later holds only raise the
        // count, so the stuck time runs from the first failure.
        auto [it, fresh] = state->unread.try_emplace(path);
        if (fresh) {
            it->second.source = source;
            it->second.landed = landed;
            it->second.since = now;
        }
        ++it->second.holds;
    }
    ~UnreadHold() {
        std::lock_guard lock(state->mu);
        auto it = state->unread.find(path);
        // Removing the entry also drops its warned flag, so a new hold of the same path starts
        // afresh and can warn again.
        if (it != state->unread.end() && --it->second.holds == 0) state->unread.erase(it);
    }
    UnreadHold(const UnreadHold&) = delete;
    UnreadHold& operator=(const UnreadHold&) = delete;
};

constexpr const char* kUnreadExpired =
    "A file whose read failed has waited past the stuck threshold; its folder's series are no longer held back for "
    "it";

// A running minimum over optional times: an empty earliest takes the first time given.
void take_earlier(std::optional<runtime::TimePoint>& earliest, runtime::TimePoint t) {
    if (!earliest || t < *earliest) earliest = t;
}

// One landing held through a lane's look; gives it back when the last ticket sharing it goes.
template <class LookState>
struct LookLanding {
    std::shared_ptr<LookState> look;
    std::multiset<runtime::TimePoint>::iterator at;
    LookLanding(std::shared_ptr<LookState> l, runtime::TimePoint landed) : look(std::move(l)) {
        std::lock_guard lock(look->flight->mu);
        // Guarded by the flight's mutex rather than one of the look's own, because oldest() and
        // holds_at() read `landings` under that mutex.
        at = look->landings.insert(landed);
    }
    ~LookLanding() {
        std::lock_guard lock(look->flight->mu);
        look->landings.erase(at);
    }
    LookLanding(const LookLanding&) = delete;
    LookLanding& operator=(const LookLanding&) = delete;
};

}  // namespace

IngestFlight::Ticket IngestFlight::Ticket::all(std::vector<Ticket> tickets) {
    // Empty tickets are dropped first. One that remains is returned as it is; several are kept in
    // one shared vector that releases them all when the last copy goes; none left gives an empty
    // ticket.
    std::erase_if(tickets, [](const Ticket& t) { return !t.holds(); });
    Ticket out;
    if (tickets.size() == 1) return tickets.front();
    if (!tickets.empty()) out.hold_ = std::make_shared<const std::vector<Ticket>>(std::move(tickets));
    return out;
}

IngestFlight IngestFlight::make(runtime::TimeSource clock, std::chrono::nanoseconds stuck_after) {
    // Both channels start at 0, and each sender only ever sends its previous version plus one.
    auto [tx, rx] = runtime::watch_channel<uint64_t>(0);
    auto [changing_tx, changing_rx] = runtime::watch_channel<uint64_t>(0);
    IngestFlight flight;
    // A flight made without make() has no state_ or rescans_; its methods then give empty tickets
    // and looks, report nothing held and refuse hand-overs.
    flight.state_ = std::make_shared<State>();
    flight.rescans_ = std::make_shared<Rescans>(std::move(tx), std::move(changing_tx));
    flight.state_->clock = std::move(clock);
    flight.state_->stuck_after = stuck_after;
    return flight;
}

runtime::TimeSource IngestFlight::clock() const { return state_ ? state_->clock : runtime::TimeSource{}; }

IngestFlight::Ticket IngestFlight::land(runtime::TimePoint landed) const {
    Ticket ticket;
    if (state_) ticket.hold_ = std::make_shared<const TimeHold<State>>(state_, landed, nullptr);
    return ticket;
}

IngestFlight::Ticket IngestFlight::land(runtime::TimePoint landed, const std::string& source) const {
    Ticket ticket;
    if (state_) ticket.hold_ = std::make_shared<const TimeHold<State>>(state_, landed, &source);
    return ticket;
}

IngestFlight::Ticket IngestFlight::hold_series(const std::string& series_uid) const {
    Ticket ticket;
    if (state_) ticket.hold_ = std::make_shared<const SeriesHold<State>>(state_, series_uid);
    return ticket;
}

IngestFlight::Ticket IngestFlight::hold_unread(runtime::TimePoint landed, const std::string& source,
                                               const fs::path& file) const {
    Ticket ticket;
    // The path's native string is the key, so two holds of the same file share one entry.
    if (state_) ticket.hold_ = std::make_shared<const UnreadHold<State>>(state_, landed, source, file.native());
    return ticket;
}

std::chrono::nanoseconds IngestFlight::stuck_after() const {
    // A flight of no tracker holds nothing: the threshold of make()'s default only names a time.
    return state_ ? state_->stuck_after : std::chrono::nanoseconds(std::chrono::seconds(120));
}

IngestFlight::Look IngestFlight::look(runtime::TimePoint landed) const {
    Look look;
    if (state_) look.state_ = std::make_shared<Look::State>(state_, landed, std::nullopt);
    return look;
}

IngestFlight::Look IngestFlight::lane_look(const std::string& source) const {
    Look look;
    if (state_) look.state_ = std::make_shared<Look::State>(state_, std::nullopt, source);
    return look;
}

IngestFlight::Ticket IngestFlight::Look::land(runtime::TimePoint landed) const {
    Ticket ticket;
    // Only a lane look, made with a source, records landings; a watch-folders look gives an empty
    // ticket, its single `landed` time standing for the whole look.
    if (state_ && state_->source) ticket.hold_ = std::make_shared<const LookLanding<State>>(state_, landed);
    return ticket;
}

void IngestFlight::Look::at(const fs::path& folder) const {
    if (!state_) return;
    const runtime::TimePoint now = runtime::now_of(state_->flight->clock);
    std::lock_guard lock(state_->flight->mu);
    // Entering a folder starts its stall clock; without progress() within stuck_after, the look
    // counts as stalled.
    state_->folder = folder;
    state_->inside_since = now;
}

void IngestFlight::Look::progress() const {
    if (!state_) return;
    const runtime::TimePoint now = runtime::now_of(state_->flight->clock);
    std::lock_guard lock(state_->flight->mu);
    state_->inside_since = now;
}

void IngestFlight::Look::idle() const {
    if (!state_) return;
    std::lock_guard lock(state_->flight->mu);
    // Clearing the time ends any stall, so this look's times count again in oldest() and
    // holds_at().
    state_->inside_since.reset();
}

std::optional<runtime::TimePoint> IngestFlight::oldest() const {
    if (!state_) return std::nullopt;
    // Taken once, so every look and every unread file is judged against the same instant.
    const runtime::TimePoint now = runtime::now_of(state_->clock);
    std::lock_guard lock(state_->mu);
    std::optional<runtime::TimePoint> earliest;
    if (!state_->any.empty()) take_earlier(earliest, *state_->any.begin());
    for (const auto& [source, held] : state_->sources) take_earlier(earliest, *held.begin());
    for (const Look::State* look : state_->looks) {
        // A stalled look is skipped whole, its own landing and its lane landings alike, so one
        // hung folder cannot hold back the oldest time.
        if (look->stalled(now)) continue;
        if (look->landed) take_earlier(earliest, *look->landed);
        if (!look->landings.empty()) take_earlier(earliest, *look->landings.begin());
    }
    for (const auto& [path, unread] : state_->unread)
        if (!state_->expired(unread, now)) take_earlier(earliest, unread.landed);
    return earliest;
}

bool IngestFlight::holds_series(const std::string& series_uid) const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    return state_->series.count(series_uid) > 0;
}

IngestFlight::Holds IngestFlight::holds_at(runtime::TimePoint now) const {
    Holds out;
    if (!state_) return out;
    std::vector<std::pair<fs::path, std::chrono::nanoseconds>> stalled;
    std::vector<std::tuple<std::string, std::string, std::chrono::nanoseconds>> expired;  // path, folder, waited
    {
        std::lock_guard lock(state_->mu);
        // The snapshot keeps only earliest times: one for `any`, one per source, with unread files
        // and lane looks folded into the same per-source minimum.
        if (!state_->any.empty()) out.any = *state_->any.begin();
        for (const auto& [source, held] : state_->sources) out.sources.emplace(source, *held.begin());
        for (auto& [path, unread] : state_->unread) {
            if (!state_->expired(unread, now)) {
                auto [at, fresh] = out.sources.emplace(unread.source, unread.landed);
                if (!fresh) at->second = std::min(at->second, unread.landed);
                continue;
            }
            // std::exchange marks the entry warned and returns the old flag, so each expired entry
            // is logged once while it lives, not on every call.
            if (!std::exchange(unread.warned, true)) expired.emplace_back(path, unread.source, now - unread.since);
        }
        for (const auto& [uid, count] : state_->series) out.series.insert(uid);
        for (Look::State* look : state_->looks) {
            if (!look->stalled(now)) {
                // Watch-folders looks reduce to one earliest time in `folders`, tied to no source.
                if (look->landed) take_earlier(out.folders, *look->landed);
                if (look->source && !look->landings.empty()) {
                    const runtime::TimePoint first = *look->landings.begin();
                    auto [at, added] = out.sources.emplace(*look->source, first);
                    if (!added && first < at->second) at->second = first;
                }
                continue;
            }
            // Comparing with the progress time last warned of gives one warning per stall: after
            // progress() sets a new inside_since and the look stalls again, the two times differ
            // and a new warning goes out.
            if (look->warned_for != look->inside_since) {
                look->warned_for = look->inside_since;
                stalled.emplace_back(look->folder, now - *look->inside_since);
            }
        }
    }
    // Warnings are written after the lock is released, so logging never delays the holds and looks
    // waiting on the mutex.
    for (const auto& [folder, waited] : stalled)
        log::warn(kWatcherLogTarget, kFolderStalled,
                  {{"path", util::path_text(folder)}, {"waited", util::duration_text(waited)}});
    for (const auto& [path, folder, waited] : expired)
        log::warn(kValidatorLogTarget, kUnreadExpired,
                  {{"path", util::path_text(fs::path(path))},
                   {"folder", folder},
                   {"waited", util::duration_text(waited)}});
    return out;
}

bool IngestFlight::Holds::hold(const std::string& series_uid, runtime::TimePoint idle_end,
                               const std::set<std::string>& added_by) const {
    if (series.count(series_uid)) return true;
    // A time counts only when it is at or before idle_end: with idle_end at 100s, a landing at
    // 100s holds and one at 101s does not.
    auto landed_in_time = [&](const std::optional<runtime::TimePoint>& t) { return t && *t <= idle_end; };
    if (landed_in_time(any)) return true;
    // A series no file has added to yet (there for a retry) may get files from anywhere.
    if (added_by.empty()) {
        if (landed_in_time(folders)) return true;
        return std::any_of(sources.begin(), sources.end(), [&](const auto& s) { return s.second <= idle_end; });
    }
    // Otherwise only the sources that have added files to the series count.
    for (const std::string& source : added_by) {
        auto it = sources.find(source);
        if (it != sources.end() && it->second <= idle_end) return true;
    }
    // What the watch folders have not looked at yet may add to a series of any of them; the
    // receiver's series are never theirs to hold.
    const bool from_folders = std::any_of(added_by.begin(), added_by.end(),
                                          [](const std::string& s) { return s != kScpSource; });
    // A series added to by kScpSource alone never waits for the watch folders; any other source in
    // added_by lets a folder landing at or before idle_end hold it.
    return from_folders && landed_in_time(folders);
}

bool IngestFlight::leave_for_rescan(Ticket holds) const {
    if (!rescans_) return false;
    {
        std::lock_guard lock(rescans_->mu);
        // With no subscriber nobody would take the holds, so they are not stored, and false leaves
        // the ticket with the caller.
        if (rescans_->tx.receiver_count() == 0) return false;
        rescans_->holds.push_back(std::move(holds));
    }
    // Sent after the lock is released. The bump wakes subscribers, who call take_rescan_holds();
    // several bumps before one take are all collected by that take.
    rescans_->tx.send_replace(rescans_->tx.version() + 1);
    return true;
}

runtime::WatchReceiver<uint64_t> IngestFlight::rescan_requests() const {
    if (!rescans_) {
        // A flight of no tracker: requests never come.
        static const auto unused = runtime::watch_channel<uint64_t>(0);
        // One static channel, shared by every flight without Rescans; its receiver is handed out,
        // but nothing sends on it.
        return unused.first.subscribe();
    }
    return rescans_->tx.subscribe();
}

bool IngestFlight::read_again_when_quiet(ChangingFile& file) const {
    if (!rescans_) return false;
    {
        std::lock_guard lock(rescans_->mu);
        // Refused when nobody subscribes or kMaxChangingFiles are already queued; in both cases
        // the file is not moved from and stays with the caller.
        if (rescans_->changing_tx.receiver_count() == 0 || rescans_->changing.size() >= kMaxChangingFiles) return false;
        rescans_->changing.push_back(std::move(file));
    }
    rescans_->changing_tx.send_replace(rescans_->changing_tx.version() + 1);
    return true;
}

runtime::WatchReceiver<uint64_t> IngestFlight::changing_files() const {
    if (!rescans_) {
        static const auto unused = runtime::watch_channel<uint64_t>(0);
        return unused.first.subscribe();
    }
    return rescans_->changing_tx.subscribe();
}

std::vector<IngestFlight::ChangingFile> IngestFlight::take_changing_files() const {
    if (!rescans_) return {};
    std::lock_guard lock(rescans_->mu);
    // Takes the whole list and leaves it empty, so each file goes to exactly one taker.
    return std::exchange(rescans_->changing, {});
}

IngestFlight::Ticket IngestFlight::take_rescan_holds() const {
    if (!rescans_) return {};
    std::vector<Ticket> taken;
    {
        std::lock_guard lock(rescans_->mu);
        taken = std::exchange(rescans_->holds, {});
    }
    // The taken tickets are merged outside the lock into one ticket; dropping it releases every
    // hold left for the rescan.
    return Ticket::all(std::move(taken));
}

}  // namespace dravlin::pipeline
