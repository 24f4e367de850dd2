/*
 * Counts the live RunningWork objects across the process: constructing one adds one, destroying
 * one subtracts one, and count() reads the total.
 */
#include "dravlin/runtime/running_work.hpp"

#include <atomic>

namespace dravlin::runtime {

namespace {

std::atomic<size_t> g_running_work{0};

}  // namespace

RunningWork::RunningWork() { g_running_work.fetch_add(1); }

RunningWork::~RunningWork() { g_running_work.fetch_sub(1); }

size_t RunningWork::count() { return g_running_work.load(); }

}  // namespace dravlin::runtime
