#pragma once
// DCMTK's tools as the benchmarks run them: with TCP_NODELAY=1 in their environment, the setting
// DCMTK documents for its tools on fast links (without it they stall on delayed ACKs, and a figure
// would measure that stall rather than the tool).

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace dravlin::bench {

// Starts `argv` with its standard output and error appended to `output` (or written over it,
// with `truncate`); the child's pid.
inline pid_t start_tool(const std::vector<std::string>& argv, const std::filesystem::path& output = "/dev/null",
                        bool truncate = false) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("TCP_NODELAY", "1", 1);
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | (truncate ? O_TRUNC : O_APPEND), 0600);
        if (fd >= 0) ::dup2(fd, 1), ::dup2(fd, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// Waits for a child; its exit status, or -1 when it did not exit normally.
inline int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace dravlin::bench
