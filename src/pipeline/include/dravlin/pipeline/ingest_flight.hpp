#pragma once
// The flight of the files on their way from the inputs to the records, and the rule of what holds
// a series back from being handed on while they are.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dravlin/runtime/wait.hpp"
#include "dravlin/runtime/watch.hpp"

namespace dravlin::pipeline {

namespace fs = std::filesystem;

// Files handed back to the folder watcher to be read again once quiet wait for it at most this many.
inline constexpr size_t kMaxChangingFiles = 10000;

// The files that have landed and are not recorded yet: waiting in the folder watcher, in the ingest
// queue, in the validator's hands or on its retry list. When the ingest path holds a backlog, a
// series whose files all landed together must not be taken for complete because part of them are
// still on their way: the series tracker hands a series on only once nothing that may still add to
// it holds it. Each such file is a ticket that holds until the last copy of it is gone:
//   - a file of a known source (a watch folder, or the receiver) holds, from when it landed, the
//     series that source has added to (and those no file has added to yet, there for a retry);
//   - a file whose series is known (read, and waiting to be tried again, or received: the receiver
//     read it before it answered) holds that series alone, whatever the time, until it is recorded
//     or dropped;
//   - a file whose read failed, waiting to be read again, holds what a file of its source on its way
//     holds, from when it first landed, until it has waited for the stuck threshold: then nothing,
//     with a WARN naming the file and its folder, so that a share that fails for good does not hold
//     its folder's series for good;
//   - a look (the folder watcher while it may hold files it has not looked at yet: a scan under
//     way, notifications not yet taken) holds, from when it landed, every series a watch folder
//     has added to, but only while it answers: a look inside a folder that has shown no progress
//     for the stuck threshold holds nothing, with a WARN naming the folder, until it moves again;
//   - a file in the hands of one folder's worker (IngestFlight::lane_look) holds, from when it
//     landed, the series that folder has added to, under the same condition: while the worker
//     answers;
//   - a landing of no source holds every series whose idle time ran out after it.
// A handle: copies share the same flight.
class IngestFlight {
public:
    // One hold on the flight; copies share it, and it ends with the last one. An empty ticket
    // holds nothing.
    class Ticket {
    public:
        Ticket() = default;
        bool holds() const { return static_cast<bool>(hold_); }
        // One ticket that holds what all of them hold, until it and its copies are gone.
        static Ticket all(std::vector<Ticket> tickets);

    private:
        friend class IngestFlight;
        std::shared_ptr<const void> hold_;
    };

    class Look;

    // A flight that holds nothing: its tickets are empty. What an input not wired to the tracker
    // hands on with one is taken as landing when it is recorded.
    IngestFlight() = default;
    // A flight of its own, as the series tracker keeps: `clock` times the looks, which stop
    // holding once they have shown no progress for `stuck_after`.
    static IngestFlight make(runtime::TimeSource clock = {},
                             std::chrono::nanoseconds stuck_after = std::chrono::seconds(120));

    // The clock of the flight's times, which those who land files on it read too: the one it was
    // made with (empty, the steady clock, for a flight that holds nothing).
    runtime::TimeSource clock() const;

    // A hold at `landed` of every series, until the ticket and all its copies are gone.
    Ticket land(runtime::TimePoint landed) const;
    // A hold at `landed` of the series `source` has added to (the watch-folder root as configured,
    // or kScpSource) and of those no file has added to yet.
    Ticket land(runtime::TimePoint landed, const std::string& source) const;
    // A hold of one series, whatever its idle time.
    Ticket hold_series(const std::string& series_uid) const;
    // The hold of `file`, whose read failed: like land(landed, source) until it has held for the
    // stuck threshold (the flight's clock), then nothing. Holds of one file made while another of
    // its holds is out share that one's landing and time, so a file tried again and again does not
    // start its wait afresh at each failure.
    Ticket hold_unread(runtime::TimePoint landed, const std::string& source, const fs::path& file) const;
    // The watch folders' look at `landed`: see Look.
    Look look(runtime::TimePoint landed) const;
    // The look of the worker that does the folder watcher's work in the watch folder `source`:
    // it holds nothing of its own, only through the tickets it lands (Look::land), and those only
    // while it answers.
    Look lane_look(const std::string& source) const;

    // How long a look inside a folder or a file whose read failed holds at most.
    std::chrono::nanoseconds stuck_after() const;

    // The earliest time a ticket or a look that answers holds; none while nothing does.
    std::optional<runtime::TimePoint> oldest() const;
    // Whether a hold of the series alone is out.
    bool holds_series(const std::string& series_uid) const;

    // What holds the series at one moment; read by the tracker at each check.
    struct Holds {
        std::optional<runtime::TimePoint> any;      // the earliest landing of no source
        std::optional<runtime::TimePoint> folders;  // the earliest look that answers
        std::map<std::string, runtime::TimePoint> sources;  // the earliest landing of each source
        std::set<std::string> series;

        // Whether the series, whose idle time ran out at `idle_end` and to which `sources` have
        // added, is held: by a file that landed at or before `idle_end` that may be one of its
        // own, or by a hold of the series itself.
        bool hold(const std::string& series_uid, runtime::TimePoint idle_end,
                  const std::set<std::string>& sources) const;
    };
    // The holds at `now` (the flight's clock). A look that has stopped answering, and a file whose
    // read failed that has waited for the stuck threshold, are left out, and the first reading that
    // leaves one out warns of it.
    Holds holds_at(runtime::TimePoint now) const;

    // Files left for a scan of the watch folders to find again hold their series through `holds`
    // until the next scan of every folder (a rescan, or a new watcher's first scan) takes it over
    // and the files it finds are gone. False, and `holds` given back at once, when no watcher
    // listens for such requests (none runs: no scan will come).
    bool leave_for_rescan(Ticket holds) const;
    // The folder watcher: the requests (a version per request) and the holds left for them,
    // taken once; an empty ticket when none are left.
    runtime::WatchReceiver<uint64_t> rescan_requests() const;
    Ticket take_rescan_holds() const;

    // A watch-folder file found changing after, or while, it was read: the folder watcher reads
    // it again once it has been quiet, holding `hold` until then.
    struct ChangingFile {
        fs::path path;
        std::string source;
        bool delete_after_upload = false;
        Ticket hold;
    };
    // Hands the file to the folder watcher. False, and the file handed back untouched, when no
    // watcher listens or kMaxChangingFiles already wait for one to take them.
    bool read_again_when_quiet(ChangingFile& file) const;
    // The folder watcher: a new version for each file handed over, and the files, taken once.
    runtime::WatchReceiver<uint64_t> changing_files() const;
    std::vector<ChangingFile> take_changing_files() const;

private:
    struct State;
    struct Rescans;
    std::shared_ptr<State> state_;
    // Apart from the state the tickets hold: the holds left for a rescan are tickets themselves.
    std::shared_ptr<Rescans> rescans_;
};

// The folder watcher's hold while it may hold files it has not looked at yet. Between at() (or a
// progress()) and idle(), the watcher is inside a folder (listing it, reading what it holds), and
// a look that stays there without progress for the flight's stuck threshold stops holding: a
// folder whose share hangs must not hold the series of every other folder for good. Waiting for
// room in the ingest queue, or for anything but the folder, is idle. Copies share the hold.
class IngestFlight::Look {
public:
    // Inside a folder for as long as it lives: every access the watcher makes to a watch folder
    // is made under one, so that a folder whose share hangs is the one the look names.
    class [[nodiscard]] Inside {
    public:
        Inside(const Look& look, const fs::path& folder) : look_(&look) { look.at(folder); }
        ~Inside() { look_->idle(); }
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;
        void progress() const { look_->progress(); }

    private:
        const Look* look_;
    };

    Look() = default;
    bool holds() const { return static_cast<bool>(state_); }
    Inside inside(const fs::path& folder) const { return Inside(*this, folder); }
    // Inside `folder` (the watch folder as configured) from now.
    void at(const fs::path& folder) const;
    // Still inside it, and moving.
    void progress() const;
    // Not inside any folder.
    void idle() const;
    // A lane's look: a hold at `landed` of its folder's series, while the look answers. An empty
    // ticket for another look.
    Ticket land(runtime::TimePoint landed) const;

private:
    friend class IngestFlight;
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace dravlin::pipeline
