#include "dravlin/service/hotreload/own_saves.hpp"

#include <algorithm>

#include "dravlin/config/compare.hpp"

namespace dravlin::service {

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

void ConfigOwnSaves::record_save_ended(uint64_t change) {
    std::lock_guard lk(mu_);
    saved_through_ = change;
}

bool ConfigOwnSaves::saves_caught_up_with(uint64_t changes) const {
    std::lock_guard lk(mu_);
    return saved_through_ >= changes;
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
