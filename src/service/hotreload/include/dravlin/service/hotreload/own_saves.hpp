#pragma once
// The texts of the configuration file that the service saved itself and that the file may still
// hold. The reloader notes each of its saves here; the file watcher takes a file holding one of
// them for the service's own save, never for an edit on disk. A change made through the control
// interface is live before its save reaches the disk, so in between the file holds the previous
// save: different from the live value, and still no edit.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace dravlin::service {

class ConfigOwnSaves {
public:
    // Texts kept at most; beyond it the oldest is forgotten. One save is under way at a time, so
    // only saves that failed one after another can fill it.
    static constexpr size_t kKept = 8;

    // A save of `text` begins: from now on the file may hold it.
    void record_save_started(std::string text);
    // The save of `text` has ended, in place or not. Once a save is in place the file can no
    // longer hold an earlier one; a failed save may have left the file as it was or with the new
    // text, so both stay.
    void record_save_finished(std::string_view text, bool in_place);
    // How many saves have ended so far: a read during which this moved may have read a file that
    // was replaced under it.
    uint64_t saves_finished() const;
    // Whether `text` is a save of the service that the file may hold.
    bool is_own_save(std::string_view text) const;

private:
    mutable std::mutex mu_;
    std::deque<std::string> texts_;  // oldest first
    uint64_t saves_finished_ = 0;
};

using SharedConfigOwnSaves = std::shared_ptr<ConfigOwnSaves>;

}  // namespace dravlin::service
