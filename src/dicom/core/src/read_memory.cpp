/*
 * Keeps one process-wide read memory budget behind a mutex; it is created at kReadMemoryBudget on
 * the first ask, unless one was set before that.
 */
#include "dravlin/dicom/read_memory.hpp"

#include <mutex>

namespace dravlin::dicom {
namespace {

std::mutex g_budget_mutex;
std::shared_ptr<runtime::MemoryBudget> g_budget;

}  // namespace

std::shared_ptr<runtime::MemoryBudget> read_memory_budget() {
    std::lock_guard lock(g_budget_mutex);
    if (!g_budget) g_budget = std::make_shared<runtime::MemoryBudget>(kReadMemoryBudget);
    return g_budget;
}

// Callers that already hold the old budget keep using it; setting null makes the next ask create a
// fresh default budget.
void set_read_memory_budget(std::shared_ptr<runtime::MemoryBudget> budget) {
    std::lock_guard lock(g_budget_mutex);
    g_budget = std::move(budget);
}

}  // namespace dravlin::dicom
