#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "dravlin/pipeline/ingest_flight.hpp"
#include "dravlin/pipeline/ingest_queue.hpp"
#include "dravlin/pipeline/log_targets.hpp"
#include "dravlin/util/log.hpp"
#include "dravlin/util/paths.hpp"
#include "dravlin/util/time.hpp"

namespace dravlin::pipeline {

namespace log = util::log;

struct IngestFlight::State {
    std::mutex mu;
    runtime::TimeSource clock;
    std::chrono::nanoseconds stuck_after{};
    std::multiset<runtime::TimePoint> any;
    std::map<std::string, std::multiset<runtime::TimePoint>> sources;
    std::map<std::string, size_t> series;
    std::set<Look::State*> looks;
};

struct IngestFlight::Rescans {
    std::mutex mu;
    runtime::WatchSender<uint64_t> tx;
    std::vector<Ticket> holds;

    explicit Rescans(runtime::WatchSender<uint64_t> sender) : tx(std::move(sender)) {}
};

struct IngestFlight::Look::State {
    std::shared_ptr<IngestFlight::State> flight;
    runtime::TimePoint landed;
    // Under the flight's lock.
    fs::path folder;
    std::optional<runtime::TimePoint> inside_since;  // the last progress inside a folder; none when idle
    std::optional<runtime::TimePoint> warned_for;    // the progress whose stall was warned of

    State(std::shared_ptr<IngestFlight::State> f, runtime::TimePoint at) : flight(std::move(f)), landed(at) {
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
    TimeHold(std::shared_ptr<FlightState> s, runtime::TimePoint landed, const std::string* of_source)
        : state(std::move(s)) {
        std::lock_guard lock(state->mu);
        if (of_source) {
            source = *of_source;
            held = &state->sources[source];
        } else {
            held = &state->any;
        }
        at = held->insert(landed);
    }
    ~TimeHold() {
        std::lock_guard lock(state->mu);
        held->erase(at);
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

void take_earlier(std::optional<runtime::TimePoint>& earliest, runtime::TimePoint t) {
    if (!earliest || t < *earliest) earliest = t;
}

}  // namespace

IngestFlight::Ticket IngestFlight::Ticket::all(std::vector<Ticket> tickets) {
    std::erase_if(tickets, [](const Ticket& t) { return !t.holds(); });
    Ticket out;
    if (tickets.size() == 1) return tickets.front();
    if (!tickets.empty()) out.hold_ = std::make_shared<const std::vector<Ticket>>(std::move(tickets));
    return out;
}

IngestFlight IngestFlight::make(runtime::TimeSource clock, std::chrono::nanoseconds stuck_after) {
    auto [tx, rx] = runtime::watch_channel<uint64_t>(0);
    IngestFlight flight;
    flight.state_ = std::make_shared<State>();
    flight.rescans_ = std::make_shared<Rescans>(std::move(tx));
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

IngestFlight::Look IngestFlight::look(runtime::TimePoint landed) const {
    Look look;
    if (state_) look.state_ = std::make_shared<Look::State>(state_, landed);
    return look;
}

void IngestFlight::Look::at(const fs::path& folder) const {
    if (!state_) return;
    const runtime::TimePoint now = runtime::now_of(state_->flight->clock);
    std::lock_guard lock(state_->flight->mu);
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
    state_->inside_since.reset();
}

std::optional<runtime::TimePoint> IngestFlight::oldest() const {
    if (!state_) return std::nullopt;
    const runtime::TimePoint now = runtime::now_of(state_->clock);
    std::lock_guard lock(state_->mu);
    std::optional<runtime::TimePoint> earliest;
    if (!state_->any.empty()) take_earlier(earliest, *state_->any.begin());
    for (const auto& [source, held] : state_->sources) take_earlier(earliest, *held.begin());
    for (const Look::State* look : state_->looks)
        if (!look->stalled(now)) take_earlier(earliest, look->landed);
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
    {
        std::lock_guard lock(state_->mu);
        if (!state_->any.empty()) out.any = *state_->any.begin();
        for (const auto& [source, held] : state_->sources) out.sources.emplace(source, *held.begin());
        for (const auto& [uid, count] : state_->series) out.series.insert(uid);
        for (Look::State* look : state_->looks) {
            if (!look->stalled(now)) {
                take_earlier(out.folders, look->landed);
                continue;
            }
            if (look->warned_for != look->inside_since) {
                look->warned_for = look->inside_since;
                stalled.emplace_back(look->folder, now - *look->inside_since);
            }
        }
    }
    for (const auto& [folder, waited] : stalled)
        log::warn(kWatcherLogTarget, kFolderStalled,
                  {{"path", util::path_text(folder)}, {"waited", util::duration_text(waited)}});
    return out;
}

bool IngestFlight::Holds::hold(const std::string& series_uid, runtime::TimePoint idle_end,
                               const std::set<std::string>& added_by) const {
    if (series.count(series_uid)) return true;
    auto landed_in_time = [&](const std::optional<runtime::TimePoint>& t) { return t && *t <= idle_end; };
    if (landed_in_time(any)) return true;
    // A series no file has added to yet (there for a retry) may get files from anywhere.
    if (added_by.empty()) {
        if (landed_in_time(folders)) return true;
        return std::any_of(sources.begin(), sources.end(), [&](const auto& s) { return s.second <= idle_end; });
    }
    for (const std::string& source : added_by) {
        auto it = sources.find(source);
        if (it != sources.end() && it->second <= idle_end) return true;
    }
    // What the watch folders have not looked at yet may add to a series of any of them; the
    // receiver's series are never theirs to hold.
    const bool from_folders = std::any_of(added_by.begin(), added_by.end(),
                                          [](const std::string& s) { return s != kScpSource; });
    return from_folders && landed_in_time(folders);
}

bool IngestFlight::leave_for_rescan(Ticket holds) const {
    if (!rescans_) return false;
    {
        std::lock_guard lock(rescans_->mu);
        if (rescans_->tx.receiver_count() == 0) return false;
        rescans_->holds.push_back(std::move(holds));
    }
    rescans_->tx.send_replace(rescans_->tx.version() + 1);
    return true;
}

runtime::WatchReceiver<uint64_t> IngestFlight::rescan_requests() const {
    if (!rescans_) {
        // A flight of no tracker: requests never come.
        static const auto unused = runtime::watch_channel<uint64_t>(0);
        return unused.first.subscribe();
    }
    return rescans_->tx.subscribe();
}

IngestFlight::Ticket IngestFlight::take_rescan_holds() const {
    if (!rescans_) return {};
    std::vector<Ticket> taken;
    {
        std::lock_guard lock(rescans_->mu);
        taken = std::exchange(rescans_->holds, {});
    }
    return Ticket::all(std::move(taken));
}

}  // namespace dravlin::pipeline
