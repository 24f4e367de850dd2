#include <mutex>
#include <set>

#include "dravlin/pipeline/ingest_queue.hpp"

namespace dravlin::pipeline {

struct IngestFlight::State {
    std::mutex mu;
    std::multiset<runtime::TimePoint> held;
};

namespace {

// One time held in the flight; gives it back when the last ticket sharing it goes.
template <class State>
struct Hold {
    std::shared_ptr<State> state;
    typename decltype(State::held)::iterator at;
    Hold(std::shared_ptr<State> s, runtime::TimePoint landed) : state(std::move(s)) {
        std::lock_guard lock(state->mu);
        at = state->held.insert(landed);
    }
    ~Hold() {
        std::lock_guard lock(state->mu);
        state->held.erase(at);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
};

}  // namespace

IngestFlight IngestFlight::make() {
    IngestFlight flight;
    flight.state_ = std::make_shared<State>();
    return flight;
}

IngestFlight::Ticket IngestFlight::land(runtime::TimePoint landed) const {
    Ticket ticket;
    if (state_) ticket.hold_ = std::make_shared<const Hold<State>>(state_, landed);
    return ticket;
}

std::optional<runtime::TimePoint> IngestFlight::oldest() const {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mu);
    if (state_->held.empty()) return std::nullopt;
    return *state_->held.begin();
}

}  // namespace dravlin::pipeline
