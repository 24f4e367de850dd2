#pragma once
// Running a command line through the shell from a test, as a person would type it.

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace dravlin::test_support {

// The command's standard output; its exit status goes to `exit_code` when given (-1 when it did
// not exit normally or could not be started).
inline std::string run_command(const std::string& command, int* exit_code = nullptr) {
    std::string out;
    if (exit_code) *exit_code = -1;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    if (exit_code && status != -1 && WIFEXITED(status)) *exit_code = WEXITSTATUS(status);
    return out;
}

// `s` as one shell word, in single quotes.
inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace dravlin::test_support
