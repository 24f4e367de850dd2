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

    // Before the save can reach the file.
    void saving(std::string text);
    // After it. Once a save is in place the file can no longer hold an earlier one; a failed save
    // may have left the file as it was or with the new text, so both stay.
    void saved(std::string_view text, bool in_place);
    // Saves ended so far: a read during which this moved may have read a file that was replaced
    // under it.
    uint64_t ended() const;
    bool holds(std::string_view text) const;

private:
    mutable std::mutex mu_;
    std::deque<std::string> texts_;  // oldest first
    uint64_t ended_ = 0;
};

using SharedConfigOwnSaves = std::shared_ptr<ConfigOwnSaves>;

}  // namespace dravlin::service
