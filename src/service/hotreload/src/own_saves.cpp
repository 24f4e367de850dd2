#include "dravlin/service/hotreload/own_saves.hpp"

#include <algorithm>

namespace dravlin::service {

void ConfigOwnSaves::record_save_started(std::string text) {
    std::lock_guard lk(mu_);
    if (texts_.size() >= kKept) texts_.pop_front();
    texts_.push_back(std::move(text));
}

void ConfigOwnSaves::record_save_finished(std::string_view text, bool in_place) {
    std::lock_guard lk(mu_);
    ++saves_finished_;
    if (!in_place) return;
    auto last = std::find(texts_.rbegin(), texts_.rend(), text);
    if (last != texts_.rend()) texts_.erase(texts_.begin(), std::prev(last.base()));
}

uint64_t ConfigOwnSaves::saves_finished() const {
    std::lock_guard lk(mu_);
    return saves_finished_;
}

bool ConfigOwnSaves::is_own_save(std::string_view text) const {
    std::lock_guard lk(mu_);
    return std::find(texts_.begin(), texts_.end(), text) != texts_.end();
}

}  // namespace dravlin::service
