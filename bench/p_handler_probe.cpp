// SPDX-License-Identifier: GPL-3.0-or-later
// p_handler_probe [CHILDREN [TRIES]]: for each way a caller can treat
// SIGCHLD, the time from a SIGTERM, which the caller handles with p_handler,
// to the caller's end, with CHILDREN children (default 1000); the median and
// the largest of TRIES runs (default 11).  Each caller leads a process group
// of its own, which the probe ends and collects after every run.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../tests/common/orphans.h"
#include "../tests/common/own_group.h"
#include "../tests/common/patience.h"
#include "../tests/common/sigchld.h"
#include "../tests/common/signals.h"
#include "mytools.h"

namespace {

// How the table names each idiom, in the order of idioms.
const char *const idiom_labels[] = {"default", "SIG_IGN", "SA_NOCLDWAIT", "reaping handler",
                                    "thread in waitpid"};

// The caller: treats SIGCHLD as idiom says, forks its children, installs
// p_handler for SIGTERM and tells the probe through ready that it waits.
[[noreturn]] void caller(Idiom idiom, int children, int ready)
{
    if (idiom != Idiom::thread_in_waitpid)
        adopt(idiom);
    for (int i = 0; i < children; ++i)
        if (fork() == 0)
            wait_for_signals();
    if (idiom == Idiom::thread_in_waitpid)
        adopt(idiom); // the thread needs the children forked already
    install(SIGTERM, p_handler);
    const char byte = 0;
    if (write(ready, &byte, 1) != 1)
        _exit(2);
    wait_for_signals();
}

// One run: milliseconds from the SIGTERM to the caller's end, or -1.
double one_run(Idiom idiom, int children)
{
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0)
        return -1;
    // Standard output to /dev/null, standard error left as it is.
    const pid_t pid = fork_in_own_group({"", "/dev/null", ""});
    if (pid == 0) {
        close(pipe_ends[0]);
        caller(idiom, children, pipe_ends[1]);
    }
    close(pipe_ends[1]);
    char byte = 0;
    const bool ready = read(pipe_ends[0], &byte, 1) == 1;
    close(pipe_ends[0]);
    double ms = -1;
    if (ready) {
        const auto start = Clock::now();
        signal_process(pid, SIGTERM);
        siginfo_t end = {};
        waitid(P_PID, static_cast<id_t>(pid), &end, WEXITED | WNOWAIT);
        ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    if (pid > 0)
        end_group(pid);
    return ms;
}

} // namespace

int main(int argc, char **argv)
{
    const long children = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
    const long tries = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 11;
    if (children < 0 || children > 30000 || tries < 1 || tries > 1000 || !collect_orphans()) {
        std::fprintf(stderr, "usage: p_handler_probe [CHILDREN [TRIES]]\n");
        return 2;
    }
    std::printf("%ld children, %ld tries: ms from SIGTERM to the caller's end\n", children, tries);
    std::printf("%-18s %8s %8s\n", "SIGCHLD", "median", "max");
    for (const Idiom idiom : idioms) {
        std::vector<double> times(static_cast<std::size_t>(tries));
        std::generate(times.begin(), times.end(),
                      [&] { return one_run(idiom, static_cast<int>(children)); });
        std::sort(times.begin(), times.end());
        std::printf("%-18s %8.1f %8.1f\n", idiom_labels[static_cast<int>(idiom)],
                    times[times.size() / 2], times.back());
    }
    return 0;
}
