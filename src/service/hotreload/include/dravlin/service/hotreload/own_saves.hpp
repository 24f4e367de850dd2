#pragma once
// What the service knows the configuration file to hold, shared by the reloader, which saves the
// file, and the file watcher, which reads it back:
// - the texts of the service's own saves that the file may still hold. A file holding one of them
//   is never taken for an edit on disk: a change made through the control interface is live
//   before its save reaches the disk, so in between the file holds the previous save, different
//   from the live value and still no edit. Only a save that reached the disk counts: text that a
//   failed save never wrote is the operator's when it turns up in the file.
// - how many changes have had their save: changes are counted as the change channel counts the
//   values sent on it, from its making, with which this record is made. While a change sent has
//   not had its save, a file read then may hold an edit made before that change, which the
//   change's save is about to replace, so it must not be applied over the change. Changes are
//   judged by their count, never by their values: a change may put back the value saved before
//   while another change's save is still under way. A commit that sent nothing (a change whose
//   answer the control interface's time limit took) leaves nothing to wait for.
// - the file as the last save found it, when that save did not reach the disk. The save was to
//   replace it as it replaces any edit it finds: an edit made before the change is no newer for the
//   save having failed, and is never applied over the change. The file is judged by what a write
//   changes: which file it is, its size, its modification time and its text. A change of its
//   metadata alone (its mode, owner or links, an operator's chmod -R) moves only its change time
//   and leaves it the file the save found. A later write of the file, the same text included, is
//   an edit like any other; so is a touch, which sets the modification time as a write does and
//   leaves nothing to tell it from a write of the same text.
// - the configuration the file was last known to hold (as loaded at start, then as each save
//   left it), so that a save can tell an edit on disk it replaces from the file as it was.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dravlin/config/model.hpp"
#include "dravlin/config/shared.hpp"
#include "dravlin/util/error.hpp"
#include "dravlin/util/files.hpp"

namespace dravlin::service {

// The configuration file read whole, with the stamp it kept throughout the read: none when it
// changed meanwhile (a writer is at work, and its events follow) or could not be looked at.
struct ConfigFileRead {
    util::Result<std::string, util::IoError> text;
    std::optional<util::FileStamp> stamp;
};
// Reads `path` with `read` (config::read_config_bytes, or config::read_config_text for a text
// checked as UTF-8).
ConfigFileRead read_config_file(const std::filesystem::path& path,
                                util::Result<std::string, util::IoError> (*read)(const std::filesystem::path&));

// A file as it was seen: its stamp and its content.
struct ConfigFileState {
    util::FileStamp stamp;
    std::string text;
};

// What a file read whole is to the file that a failed save left in place.
enum class LeftEdit {
    // Another text, or no failed save left one.
    None,
    // Still that file: the same file, size, modification time and text.
    InPlace,
    // The same text, written again since: rewritten, renamed over the file or touched.
    WrittenAgain,
};

class ConfigOwnSaves {
public:
    // Texts kept at most; beyond it the oldest is forgotten. Only the last save that reached the
    // disk and the one under way are kept, so this is a guard only.
    static constexpr size_t kKept = 8;

    // `live` was just loaded from the file: the file holds it.
    explicit ConfigOwnSaves(const config::SharedConfig& live);

    // A save of `text` begins: from now on the file may hold it.
    void record_save_started(std::string text);
    // The save of `text`, the encoding of `saved`, has ended; `reached_disk` says whether the file
    // now holds the text. Once a save is in place the file can no longer hold an earlier one; a
    // save that did not reach the disk is forgotten.
    void record_save_finished(std::string_view text, const config::ServiceConfig& saved, bool reached_disk);
    // The save of change number `change` (the change channel's version of it) has ended, whether
    // or not it reached the disk (or could be encoded). `left`: when it did not reach the disk, the
    // file as that save found it when it began, which the file may still hold; none otherwise.
    void record_save_ended(uint64_t change, std::optional<ConfigFileState> left);

    // Whether every change up to change number `changes` (the change channel's version) has had its
    // save.
    bool saves_caught_up_with(uint64_t changes) const;
    // What a file read whole with `stamp` and `text` is to the file as the last save found it, that
    // save having not reached the disk: while it is still that file, it is an edit older than the
    // change that save was for. Its change time is not looked at.
    LeftEdit left_by_unsaved_change(const util::FileStamp& stamp, std::string_view text) const;
    // Whether `text` is a save of the service that the file may hold.
    bool is_own_save(std::string_view text) const;
    // Whether `c` is the configuration the file was last known to hold.
    bool is_known_file_content(const config::ServiceConfig& c) const;

private:
    mutable std::mutex mu_;
    std::deque<std::string> texts_;  // oldest first
    config::ServiceConfig file_content_;
    uint64_t saved_through_ = 0;  // the change number whose save ended last
    std::optional<ConfigFileState> left_by_unsaved_;
};

using SharedConfigOwnSaves = std::shared_ptr<ConfigOwnSaves>;

}  // namespace dravlin::service
