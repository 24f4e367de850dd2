/*
 * Supplies the deferred-file warning texts, each chosen by whether staging or the database failed,
 * a log field for the time left until a retry round, and the test that tells received files from
 * watch-folder files by their source.
 */
#include "retry_lanes.hpp"

#include "dravlin/util/paths.hpp"
#include "dravlin/util/time.hpp"

namespace dravlin::pipeline::detail {

const char* first_failure_text(DeferCause cause) {
    return cause == DeferCause::Staging ? "Staging failed; the file is tried again later"
                                        : "Recording failed on the database side; the file is tried again later";
}
const char* no_room_text(DeferCause cause) {
    return cause == DeferCause::Staging
               ? "Staging failed and too many files wait for it; the file is taken up again once there is room"
               : "Recording failed on the database side and too many files wait; the file is taken up again once "
                 "there is room";
}
const char* failed_again_text(DeferCause cause) {
    return cause == DeferCause::Staging
               ? "Staging failed again; the files waiting for it are tried again later"
               : "Recording failed again on the database side; the files waiting for it are tried again later";
}

// A missing due time, or one already reached, gives a zero duration rather than a negative one.
std::string wait_text(std::optional<TimePoint> due, TimePoint now) {
    return util::duration_text(due && *due > now ? *due - now : std::chrono::nanoseconds(0));
}

// Received files carry the fixed kScpSource path as their source; it is compared through
// util::paths_equal, not as plain strings.
bool is_received_source(const std::string& source) { return util::paths_equal(fs::path(source), fs::path(kScpSource)); }
bool is_received(const DiscoveredFile& item) { return is_received_source(item.source); }

}  // namespace dravlin::pipeline::detail
