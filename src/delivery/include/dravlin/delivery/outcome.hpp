#pragma once
// What the delivery of one RTSTRUCT to its routes came to.

#include <cstddef>
#include <string>
#include <vector>

namespace dravlin::delivery {

struct DeliveryOutcome {
    // One entry per failed or refused route, in route order, prefixed by the route.
    std::vector<std::string> errors;
    // DICOM sends that went out without a confirming response...
    size_t unconfirmed = 0;
    // ...of which the service's stop ended the wait for the response.
    size_t unconfirmed_at_stop = 0;
    // A route refused because the folder could not be resolved: the block is recorded on the
    // series, which keeps it for the operator.
    bool blocked = false;
    // Routes that passed the filter, whatever came of them.
    size_t attempted = 0;
    // Routes left for a later cycle, each with its entry in `errors`: the RTSTRUCT could not be
    // read for them for no fault of its own (its read failed or found no room). Nothing is
    // recorded for them; when they are all the errors, the RTSTRUCT only has to be delivered again.
    size_t left_for_later = 0;
    // A route was cut short by the service's stop (its entry in `errors` says so): the RTSTRUCT
    // is neither delivered nor failed, and is delivered again after the restart.
    bool interrupted = false;
};

}  // namespace dravlin::delivery
