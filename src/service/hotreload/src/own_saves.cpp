#include "dravlin/service/hotreload/own_saves.hpp"

#include <algorithm>

#include <sys/stat.h>

#include "dravlin/config/compare.hpp"

namespace dravlin::service {

namespace {
std::optional<util::FileStamp> stamp_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return util::FileStamp::of(st);
}
}  // namespace

ConfigFileRead read_config_file(const std::filesystem::path& path,
                                util::Result<std::string, util::IoError> (*read)(const std::filesystem::path&)) {
    // Looked at before and after the read: a write in between moves the change time, a rename over
    // the file puts another file there. (A rewrite of the same size within one tick of the kernel's
    // clock may leave the stamp as it was: where the stamp decides, the text is compared as well.)
    const auto before = stamp_of(path);
    ConfigFileRead out{read(path), std::nullopt};
    if (before && stamp_of(path) == before) out.stamp = before;
    return out;
}

ConfigOwnSaves::ConfigOwnSaves(const config::SharedConfig& live) : file_content_(live->snapshot()) {}

void ConfigOwnSaves::record_save_started(std::string text) {
    std::lock_guard lk(mu_);
    if (texts_.size() >= kKept) texts_.pop_front();
    texts_.push_back(std::move(text));
}

void ConfigOwnSaves::record_save_finished(std::string_view text, const config::ServiceConfig& saved, bool reached_disk) {
    std::lock_guard lk(mu_);
    auto last = std::find(texts_.rbegin(), texts_.rend(), text);
    if (last == texts_.rend()) return;
    if (reached_disk) {
        texts_.erase(texts_.begin(), std::prev(last.base()));
        file_content_ = saved;
    } else {
        // Only this save's own entry goes: the same text saved earlier may still be in the file.
        texts_.erase(std::prev(last.base()));
    }
}

void ConfigOwnSaves::record_save_ended(uint64_t change, std::optional<ConfigFileState> left) {
    std::lock_guard lk(mu_);
    saved_through_ = change;
    left_by_unsaved_ = std::move(left);
}

bool ConfigOwnSaves::saves_caught_up_with(uint64_t changes) const {
    std::lock_guard lk(mu_);
    return saved_through_ >= changes;
}

LeftEdit ConfigOwnSaves::left_by_unsaved_change(const util::FileStamp& stamp, std::string_view text) const {
    std::lock_guard lk(mu_);
    if (!left_by_unsaved_ || left_by_unsaved_->text != text) return LeftEdit::None;
    const util::FileStamp& left = left_by_unsaved_->stamp;
    const bool same_write = left.device == stamp.device && left.inode == stamp.inode && left.size == stamp.size &&
                            left.mtime_sec == stamp.mtime_sec && left.mtime_nsec == stamp.mtime_nsec;
    return same_write ? LeftEdit::InPlace : LeftEdit::WrittenAgain;
}

bool ConfigOwnSaves::is_own_save(std::string_view text) const {
    std::lock_guard lk(mu_);
    return std::find(texts_.begin(), texts_.end(), text) != texts_.end();
}

bool ConfigOwnSaves::is_known_file_content(const config::ServiceConfig& c) const {
    std::lock_guard lk(mu_);
    return config::configs_equal(c, file_content_);
}

}  // namespace dravlin::service
