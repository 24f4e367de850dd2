// The command line: flags accepted, help without the hidden flag, version text, usage errors.

#include <gtest/gtest.h>

#include <sstream>

#include "dravlin/service/daemon/cli.hpp"

namespace dravlin::service {
namespace {

// Holds what parse_cli returned together with the text it wrote to each stream.
struct Run {
    CliParse parse;
    std::string out;
    std::string err;
};

// Puts a program name in front as argv[0], runs parse_cli with string streams in place of standard
// output and error, and returns the result with both captured texts.
Run run(std::vector<const char*> args) {
    args.insert(args.begin(), "dravlin-service");
    std::ostringstream out, err;
    Run r{parse_cli(static_cast<int>(args.size()), args.data(), out, err), {}, {}};
    r.out = out.str();
    r.err = err.str();
    return r;
}

TEST(Cli, FlagsAreAcceptedAndChangeNothing) {
    // Covers no flags, each flag alone and both together. Every case must parse with status 0 and
    // print nothing.
    for (auto args : std::vector<std::vector<const char*>>{{}, {"--console"}, {"--service"}, {"--console", "--service"}}) {
        auto r = run(args);
        ASSERT_TRUE(r.parse.cli.has_value());
        EXPECT_EQ(r.parse.exit_status, 0);
        EXPECT_TRUE(r.out.empty());
        EXPECT_TRUE(r.err.empty());
    }
    EXPECT_TRUE(run({"--console"}).parse.cli->console);
    EXPECT_TRUE(run({"--service"}).parse.cli->service);
}

TEST(Cli, VersionPrintsNameAndVersion) {
    for (const char* flag : {"-V", "--version"}) {
        auto r = run({flag});
        // Printing the version ends the run: no parsed command line is returned, and the exit
        // status is 0.
        EXPECT_FALSE(r.parse.cli.has_value());
        EXPECT_EQ(r.parse.exit_status, 0);
        EXPECT_EQ(r.out, "dravlin-service 1.7.0\n");
    }
}

TEST(Cli, HelpListsConsoleButNotService) {
    auto r = run({"--help"});
    EXPECT_FALSE(r.parse.cli.has_value());
    EXPECT_EQ(r.parse.exit_status, 0);
    EXPECT_NE(r.out.find("Dravlin Service - Quillmere DICOM pipeline daemon"), std::string::npos);
    EXPECT_NE(r.out.find("--console"), std::string::npos);
    EXPECT_NE(r.out.find("--version"), std::string::npos);
    // --service is accepted by the parser yet must not appear in the help text.
    EXPECT_EQ(r.out.find("--service"), std::string::npos) << r.out;
}

TEST(Cli, UsageErrorsExitWithTwo) {
    for (auto args : std::vector<std::vector<const char*>>{
             {"--bogus"}, {"extra"}, {"--console=true"}, {"--console=1"}, {"--service=yes"}, {"-x"}}) {
        auto r = run(args);
        EXPECT_FALSE(r.parse.cli.has_value()) << args[0];
        EXPECT_EQ(r.parse.exit_status, 2) << args[0];
        EXPECT_FALSE(r.err.empty()) << args[0];
    }
}

}  // namespace
}  // namespace dravlin::service
