// SPDX-License-Identifier: GPL-3.0-or-later
// p_handler_probe [CHILDREN [TRIES]]: for each way a caller can treat
// SIGCHLD, the time from a SIGTERM, which the caller handles with p_handler,
// to the caller's end, with CHILDREN children (default 1000); the median and
// the largest of TRIES runs (default 11).  Each caller leads a process group
// of its own, which the probe ends and collects after every run.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mytools.h"

namespace {

using Clock = std::chrono::steady_clock;

enum Idiom : std::uint8_t {
    default_disposition,
    ignored,
    no_zombies,
    reaping_handler,
    thread_in_waitpid
};
const char *const idiom_names[] = {"default", "SIG_IGN", "SA_NOCLDWAIT", "reaping handler",
                                   "thread in waitpid"};

void install(int sig, void (*handler)(int), int flags)
{
    struct sigaction action = {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

void collect(int /*sig*/)
{
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

[[noreturn]] void wait_forever()
{
    for (;;)
        pause();
}

// The caller: treats SIGCHLD as idiom says, forks its children, installs
// p_handler for SIGTERM and tells the probe through ready that it waits.
[[noreturn]] void caller(Idiom idiom, int children, int ready)
{
    if (idiom == ignored)
        install(SIGCHLD, SIG_IGN, 0);
    if (idiom == no_zombies)
        install(SIGCHLD, SIG_DFL, SA_NOCLDWAIT);
    if (idiom == reaping_handler)
        install(SIGCHLD, collect, SA_RESTART | SA_NOCLDSTOP);
    for (int i = 0; i < children; ++i)
        if (fork() == 0)
            wait_forever();
    if (idiom == thread_in_waitpid)
        std::thread([] {
            for (;;)
                if (waitpid(-1, nullptr, 0) < 0)
                    wait_forever();
        }).detach();
    install(SIGTERM, p_handler, 0);
    const char byte = 0;
    if (write(ready, &byte, 1) != 1)
        _exit(2);
    wait_forever();
}

// One run: milliseconds from the SIGTERM to the caller's end, or -1.
double one_run(Idiom idiom, int children)
{
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        close(pipe_ends[0]);
        const int out = open("/dev/null", O_WRONLY);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0)
            _exit(2);
        caller(idiom, children, pipe_ends[1]);
    }
    setpgid(pid, pid);
    close(pipe_ends[1]);
    char byte = 0;
    const bool ready = read(pipe_ends[0], &byte, 1) == 1;
    close(pipe_ends[0]);
    double ms = -1;
    if (ready) {
        const auto start = Clock::now();
        kill(pid, SIGTERM);
        siginfo_t end = {};
        waitid(P_PID, static_cast<id_t>(pid), &end, WEXITED | WNOWAIT);
        ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    kill(-pid, SIGKILL); // the leader is not collected yet: the group id stays ours
    while (waitpid(-1, nullptr, __WALL) > 0) {
    }
    return ms;
}

} // namespace

int main(int argc, char **argv)
{
    const long children = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
    const long tries = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 11;
    if (children < 0 || children > 30000 || tries < 1 || tries > 1000 ||
        prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::fprintf(stderr, "usage: p_handler_probe [CHILDREN [TRIES]]\n");
        return 2;
    }
    std::printf("%ld children, %ld tries: ms from SIGTERM to the caller's end\n", children, tries);
    std::printf("%-18s %8s %8s\n", "SIGCHLD", "median", "max");
    for (int idiom = default_disposition; idiom <= thread_in_waitpid; ++idiom) {
        std::vector<double> times(static_cast<std::size_t>(tries));
        std::generate(times.begin(), times.end(), [&] {
            return one_run(static_cast<Idiom>(idiom), static_cast<int>(children));
        });
        std::sort(times.begin(), times.end());
        std::printf("%-18s %8.1f %8.1f\n", idiom_names[idiom], times[times.size() / 2],
                    times.back());
    }
    return 0;
}
