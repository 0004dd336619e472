// SPDX-License-Identifier: GPL-3.0-or-later
// The ways a caller of p_handler treats its children's ends (SIGCHLD), for
// handlers_test and the benchmark probe: each set up as a program would.
#ifndef SIGCHLD_H
#define SIGCHLD_H

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

// How a caller treats its children's ends.
enum class Idiom : std::uint8_t {
    default_disposition,
    sigchld_ignored,   // signal(SIGCHLD, SIG_IGN): the kernel collects them
    no_zombies,        // SA_NOCLDWAIT: the same
    reaping_handler,   // a SIGCHLD handler collects them as they end
    thread_in_waitpid, // a thread blocked in waitpid(-1) collects them
};

// Every idiom, in the order above.
constexpr Idiom idioms[] = {Idiom::default_disposition, Idiom::sigchld_ignored, Idiom::no_zombies,
                            Idiom::reaping_handler, Idiom::thread_in_waitpid};

// The idiom's name as test names take it.
inline const char *idiom_name(Idiom idiom)
{
    switch (idiom) {
    case Idiom::default_disposition:
        return "default";
    case Idiom::sigchld_ignored:
        return "sigchld_ignored";
    case Idiom::no_zombies:
        return "no_zombies";
    case Idiom::reaping_handler:
        return "reaping_handler";
    case Idiom::thread_in_waitpid:
        return "thread_in_waitpid";
    }
    return "?";
}

// Installs handler for sig with flags and an empty mask.
inline void install(int sig, void (*handler)(int), int flags = 0)
{
    struct sigaction action = {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

[[noreturn]] inline void wait_for_signals()
{
    for (;;)
        pause();
}

// A SIGCHLD handler that collects every child that has ended, errno kept.
inline void collect_ended_children(int /*sig*/)
{
    const int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

// Sets the caller up for idiom; the thread needs the children forked already.
inline void adopt(Idiom idiom)
{
    switch (idiom) {
    case Idiom::default_disposition:
        break;
    case Idiom::sigchld_ignored:
        signal(SIGCHLD, SIG_IGN);
        break;
    case Idiom::no_zombies:
        install(SIGCHLD, SIG_DFL, SA_NOCLDWAIT);
        break;
    case Idiom::reaping_handler:
        install(SIGCHLD, collect_ended_children, SA_RESTART | SA_NOCLDSTOP);
        break;
    case Idiom::thread_in_waitpid:
        std::thread([] {
            for (;;) {
                if (waitpid(-1, nullptr, 0) < 0 && errno == ECHILD)
                    wait_for_signals();
            }
        }).detach();
        break;
    }
}

#endif
