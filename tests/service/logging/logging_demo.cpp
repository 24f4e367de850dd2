// Manual check: DRAVLIN_LOG=debug NO_COLOR=1 ./dravlin_logging_demo <dir>
// prints a few typical events on standard error and leaves the day's JSON file in <dir>.
#include <cstdio>
#include <optional>
#include <string>

#include "dravlin/service/logging/logging.hpp"

using namespace dravlin;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <log dir>\n", argv[0]);
        return 2;
    }
    // A wrong argument count exits with 2. A failed init prints the error's display text under
    // "Caused by" and exits with 1.
    auto r = service::init_logging(argv[1]);
    if (!r) {
        std::fprintf(stderr, "Failed to initialize logging\n\nCaused by:\n    %s\n", r.error().display().c_str());
        return 1;
    }
    // handles is kept to the end of main so the buffer can be read below, and so the file lines
    // its guard queued are written when it is destroyed.
    auto handles = std::move(r).value();
    namespace log = util::log;
    log::info("dravlin_service::daemon", "Dravlin Service starting", {{"version", "1.7.0"}});
    log::debug("dravlin_dicom::scp", "Association accepted",
               {{"calling_ae", "CT_SCANNER"}, {"peer", "127.0.0.1:50512"}, {"correlation_id", "3f2a"}});
    log::info("dravlin_dicom::parser", "Parsed file",
              {{"modality", std::optional<std::string>("CT")}, {"instances", 212}, {"size_mb", 1.5}, {"rtstruct", false}});
    log::warn("dravlin_cloud::client", "Upload retry", {log::fmt_field("delay", "10s"), {"attempt", 2u}});
    // The lone Latin-1 byte makes this text invalid UTF-8, which exercises the replacement path.
    log::error("dravlin_service::daemon", "Delivery failed", {{"patient", "M\xfcller^Hans"}});
    log::trace("dravlin_service::daemon", "trace is below debug: not shown");
    auto tail = handles.buffer->tail(1000);
    // The replace error handler keeps dump from throwing on invalid UTF-8, and the indent of 2
    // makes the last entry readable on the terminal.
    std::fprintf(stderr, "--- buffer holds %zu entries; last as JSON:\n%s\n", tail.size(),
                 tail.back().to_json().dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    return 0;
}
