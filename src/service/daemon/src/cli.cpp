/*
 * Parses the two flags with CLI11 and maps its outcome onto CliParse: help and version print their
 * text and give status 0, a parse error prints its message and gives 2, and a clean parse returns
 * the flags.
 */
#include "dravlin/service/daemon/cli.hpp"

#include <CLI/CLI.hpp>
#include <ostream>
#include <string_view>

namespace dravlin::service {

namespace {

void build_command(CLI::App& app, Cli& cli) {
    app.name(kProgramName);
    app.description("Dravlin Service - Quillmere DICOM pipeline daemon");
    app.set_version_flag("-V,--version", std::string(kProgramName) + " " + kVersion);
    app.add_flag("--console", cli.console,
                 "Run in console/interactive mode (for debugging). On Windows this bypasses the Service Control "
                 "Manager")
        ->group("Cli")
        ->disable_flag_override();
    // Hidden: an empty group keeps it out of the help text.
    app.add_flag("--service", cli.service,
                 "Internal flag: set by the Windows SCM to launch as a service. Do not use manually")
        ->group("")
        ->disable_flag_override();
}

}  // namespace

CliParse parse_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    Cli cli;
    CLI::App app;
    build_command(app, cli);
    try {
        // The parser lets a flag take "true" as a value; these flags take none at all.
        for (int i = 1; i < argc; ++i) {
            std::string_view a = argv[i];
            if (a == "--") break;
            for (std::string_view flag : {"--console", "--service"}) {
                if (a.size() > flag.size() && a.substr(0, flag.size()) == flag && a[flag.size()] == '=')
                    throw CLI::ArgumentMismatch::FlagOverride(std::string(flag));
            }
        }
        // The FlagOverride thrown above is a ParseError, so it ends in the exit status 2 below.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        app.exit(e, out, err);
        return CliParse{std::nullopt, 0};
    } catch (const CLI::CallForAllHelp& e) {
        app.exit(e, out, err);
        return CliParse{std::nullopt, 0};
    } catch (const CLI::CallForVersion& e) {
        app.exit(e, out, err);
        return CliParse{std::nullopt, 0};
    } catch (const CLI::ParseError& e) {
        app.exit(e, out, err);
        return CliParse{std::nullopt, 2};
    }
    return CliParse{cli, 0};
}

}  // namespace dravlin::service
