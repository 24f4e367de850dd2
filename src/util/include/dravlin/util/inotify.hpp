#pragma once
// A file-system change notifier on Linux inotify. It reads events on a thread of its own and
// hands each one (or an error) to a callback on that thread; the callback may block, which
// holds back the reading of further events. Directories are watched non-recursively or with
// every sub-directory, including those created later.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dravlin/util/error.hpp"
#include "dravlin/util/result.hpp"

namespace dravlin::util {

struct FsEvent {
    enum class Kind : uint8_t {
        Create,
        Modify,      // content written (also reported once more when a writer closes the file)
        Attrib,      // metadata changed
        Remove,
        RenameFrom,  // renamed away from `paths[0]`; `cookie` pairs it with its RenameTo
        RenameTo,    // renamed onto `paths[0]`
        Overflow,    // the kernel queue overflowed: events were lost, rescan; `paths` is empty
        Other,       // the watched directory itself was removed, moved or its file system unmounted
        // The kernel ended the watch of `paths[0]` (as given to watch()): the directory was
        // removed, or its file system unmounted. Nothing under it is reported any more until it is
        // watched again; the path may show a new directory already, even one with the same device
        // and inode numbers (a file system mounted again at once). A watch ended by unwatch() is
        // not reported.
        WatchEnded,
    };
    Kind kind = Kind::Other;
    std::vector<std::filesystem::path> paths;  // the watched directory joined with the entry name
    bool is_dir = false;                       // the entry is a directory
    uint32_t cookie = 0;
    uint32_t mask = 0;  // the raw inotify mask
};

using FsEventResult = Result<FsEvent, IoError>;

class Notifier {
public:
    // Runs on the notifier's own thread, one call at a time.
    using Callback = std::function<void(FsEventResult)>;

    // Creates the inotify instance and starts the reading thread.
    static Result<std::unique_ptr<Notifier>, IoError> create(Callback callback);

    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;
    // Stops the thread (see stop()).
    ~Notifier();

    // Watches a directory: its own entries, and with `recursive` every sub-directory below it
    // (those that appear later too). A path that is not a directory fails with ENOTDIR.
    Result<void, IoError> watch(const std::filesystem::path& dir, bool recursive);
    // Ends the watch of `dir` (and, when it was recursive, of its sub-directories).
    Result<void, IoError> unwatch(const std::filesystem::path& dir);

    // Ends the reading thread and waits for it, unless called from the callback itself. A
    // callback blocked in a send must be released first (close the queue it sends into).
    // Idempotent.
    void stop();

private:
    struct State;
    explicit Notifier(std::shared_ptr<State> st);
    std::shared_ptr<State> st_;
};

}  // namespace dravlin::util
