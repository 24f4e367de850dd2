#pragma once
// The ingest queue between the inputs (folder watcher, storage-receiver bridge, start-up staging
// rescan) and the file validator, and the flight of the files on their way through it.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "dravlin/runtime/wait.hpp"

namespace dravlin::pipeline {

namespace fs = std::filesystem;

inline constexpr size_t kIngestQueueCapacity = 500;
// The places of the ingest queue the folder watcher may fill. The others are kept for the storage
// receiver's files, each of which a peer waits on for its answer: a folder backlog, which waits in
// its folder at no cost, never leaves them to race it for every place the validator frees.
inline constexpr size_t kFolderIngestRoom = 400;
// The source of the items of the storage receiver.
inline constexpr const char* kScpSource = "scp";

// The files that have landed and are not recorded yet: waiting in the folder watcher, in the ingest
// queue or in the validator's hands. When the ingest path holds a backlog, a series whose files all
// landed together must not be taken for complete because part of them are still on their way: the
// series tracker hands a series on only once no file that landed before its idle time ran out is
// still in flight. Each such file, and each stretch in which an input may hold files it has not
// looked at yet (a scan under way, notifications not yet taken), is a ticket that holds its time
// until the last copy of it is gone. A handle: copies share the same flight.
class IngestFlight {
public:
    // One hold on the flight at a time of landing; copies share it, and it ends with the last one.
    // An empty ticket holds nothing.
    class Ticket {
    public:
        Ticket() = default;
        bool holds() const { return static_cast<bool>(hold_); }

    private:
        friend class IngestFlight;
        std::shared_ptr<const void> hold_;
    };

    // A flight that holds nothing: its tickets are empty. What an input not wired to the tracker
    // hands on with one is taken as landing when it is recorded.
    IngestFlight() = default;
    // A flight of its own, as the series tracker keeps.
    static IngestFlight make();

    // A hold at `landed`, until the ticket and all its copies are gone.
    Ticket land(runtime::TimePoint landed) const;
    // The earliest time a ticket holds; none while nothing is in flight.
    std::optional<runtime::TimePoint> oldest() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// An item of the ingest queue.
struct DiscoveredFile {
    fs::path path;
    std::string source;  // the watch-folder root as configured, or "scp" for files of the storage receiver
    bool delete_after_upload = false;
    // When the file landed: its last notification, the start of the scan that found it, its receipt by
    // the storage receiver, or the validator's new try of it. Its series' idle time counts from here
    // when the item holds a ticket of the tracker's flight; without one (nothing kept its series
    // waiting for it on its way), from when it is recorded.
    runtime::TimePoint landed = runtime::SteadyClock::now();
    // Holds the flight until the item is gone: recorded, dropped, or left to be tried again later.
    IngestFlight::Ticket in_flight{};
};

}  // namespace dravlin::pipeline
