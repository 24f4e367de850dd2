#pragma once
// The whole runtime kit.
#include "dravlin/runtime/broadcast.hpp"
#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/channel.hpp"
#include "dravlin/runtime/interval.hpp"
#include "dravlin/runtime/memory_budget.hpp"
#include "dravlin/runtime/pool.hpp"
#include "dravlin/runtime/semaphore.hpp"
#include "dravlin/runtime/task.hpp"
#include "dravlin/runtime/wait.hpp"
#include "dravlin/runtime/watch.hpp"
