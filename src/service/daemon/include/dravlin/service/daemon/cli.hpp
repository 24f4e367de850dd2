#pragma once
// The command line of dravlin-service: two flags that change nothing, help and version.

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace dravlin::service {

inline constexpr const char* kProgramName = "dravlin-service";
inline constexpr const char* kVersion = "1.7.0";

struct Cli {
    bool console = false;
    bool service = false;
};

// Outcome of parsing: either a Cli to run with, or an exit status to end the process with
// (0 after --help/--version, 2 after a usage error), the text having been printed already.
struct CliParse {
    std::optional<Cli> cli;
    int exit_status = 0;
};

// Parses argv; prints help/version on `out` and usage errors on `err`.
CliParse parse_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace dravlin::service
