#include "dravlin/service/hotreload/own_saves.hpp"

#include <algorithm>

namespace dravlin::service {

void ConfigOwnSaves::saving(std::string text) {
    std::lock_guard lk(mu_);
    if (texts_.size() >= kKept) texts_.pop_front();
    texts_.push_back(std::move(text));
}

void ConfigOwnSaves::saved(std::string_view text, bool in_place) {
    std::lock_guard lk(mu_);
    ++ended_;
    if (!in_place) return;
    auto last = std::find(texts_.rbegin(), texts_.rend(), text);
    if (last != texts_.rend()) texts_.erase(texts_.begin(), std::prev(last.base()));
}

uint64_t ConfigOwnSaves::ended() const {
    std::lock_guard lk(mu_);
    return ended_;
}

bool ConfigOwnSaves::holds(std::string_view text) const {
    std::lock_guard lk(mu_);
    return std::find(texts_.begin(), texts_.end(), text) != texts_.end();
}

}  // namespace dravlin::service
