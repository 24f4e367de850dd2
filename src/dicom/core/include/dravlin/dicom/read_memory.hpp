#pragma once
// The memory the service's reads of outside DICOM bytes may take, counted for the whole process:
// every association of the receiver, the file validator, the sender and the deliveries take what
// their read will hold from one budget, and give it back once they have let go of what they read.
// A read's cost is what the walk of its elements estimates DCMTK will keep (a few hundred bytes for
// each element and item, measured, and the values it loads), known before DCMTK reads anything,
// with the encoded copies of the data set its caller makes beside the object: all of it is taken in
// one request, which waits its turn for room, up to its patience and its stop. A read that alone
// needs more than the whole budget, or far more than its bytes, is refused at once; a taker that
// holds room never waits for more (it takes it at once, or gives all back and asks for the whole).

#include <chrono>
#include <cstdint>
#include <memory>

#include "dravlin/runtime/cancellation.hpp"
#include "dravlin/runtime/memory_budget.hpp"

namespace dravlin::dicom {

// The service's memory for what its reads of outside DICOM bytes hold at once. The largest real
// read (a structure set of 200 ROIs of 500 contours of 64 points: some 350 MiB in DCMTK, about
// 750 MiB while it is delivered to a planning system with its encoded copy) fits with room for
// the receiver's ordinary traffic beside it; ten associations each sending a file built to take
// hundreds of megabytes hold no more than this between them.
inline constexpr uint64_t kReadMemoryBudget = uint64_t{1} << 30;
// How long a read waits for room by default: a read holds its room for a second or two (the walk
// bounds the work DCMTK does), so a wait this long means the service is overrun, and the caller
// is better off trying again later (a peer is answered 0xA700 well within its own timeouts).
inline constexpr std::chrono::milliseconds kReadRoomPatience{30000};

// How a read waits for room: until `stop` is given, for `patience` at most.
struct ReadWait {
    runtime::CancellationToken stop;  // by default one nobody gives
    std::chrono::milliseconds patience = kReadRoomPatience;
};

// The budget the reads of this process take from: one of kReadMemoryBudget bytes unless a test
// set another.
std::shared_ptr<runtime::MemoryBudget> read_memory_budget();
// For tests: the budget reads take from from now on (a small one, one on a manual clock); null
// puts back the service's own. Leases taken before stay with the budget they came from.
void set_read_memory_budget(std::shared_ptr<runtime::MemoryBudget> budget);

}  // namespace dravlin::dicom
