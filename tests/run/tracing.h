// SPDX-License-Identifier: GPL-3.0-or-later
// Holding a program that a test starts at the moment it chooses: the program
// is traced with ptrace from its exec on, and run on from one stop to the
// next (a system call's entry or exit, a fork), the signals it gets passed on.
#ifndef TRACING_H
#define TRACING_H

#include <algorithm>
#include <csignal>
#include <initializer_list>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../common/own_group.h"

// clone(2) with flags (its exit signal in the low byte) and no new stack: as
// fork, with those flags.  The order of clone's arguments differs between
// architectures: s390 takes the stack first and the flags second, the others
// the flags first; the tid and tls arguments, null here, differ too.
inline pid_t fork_with_flags(unsigned long flags)
{
#if defined(__s390__)
    return static_cast<pid_t>(syscall(SYS_clone, nullptr, flags, nullptr, nullptr, 0));
#else
    return static_cast<pid_t>(syscall(SYS_clone, flags, nullptr, nullptr, nullptr, 0));
#endif
}

// Starts args with env as enter_own_group and default_signals set a child up
// (as a new pid namespace's init when as_init), traced from its exec, which
// stops it; its pid, or -1.
inline pid_t start_traced(const std::vector<std::string> &args, const std::vector<std::string> &env,
                          bool as_init, const OutputFiles &files)
{
    std::vector<char *> argv = c_strings(args);
    std::vector<char *> envp = c_strings(env);
    // Like fork, but into a new pid namespace for an init.
    const pid_t pid = fork_with_flags((as_init ? CLONE_NEWPID : 0) | SIGCHLD);
    if (pid == 0) { // only async-signal-safe calls from here on
        if (enter_own_group(files.out.c_str(), files.err.c_str())) {
            default_signals();
            if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0)
                execve(argv[0], argv.data(), envp.data());
        }
        _exit(127);
    }
    return own_group_of(pid);
}

// Waits for a process that start_traced started to stop at its exec, and
// sets the ptrace options: system call stops told apart from SIGTRAP, the
// process killed if this one ends, and more; false when it did not stop.
inline bool first_stop(pid_t traced, long more_options = 0)
{
    int status = 0;
    return waitpid(traced, &status, 0) == traced && WIFSTOPPED(status) &&
           ptrace(PTRACE_SETOPTIONS, traced, nullptr,
                  PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | more_options) == 0;
}

// Lets the stopped traced process go on with request (PTRACE_SYSCALL or
// PTRACE_CONT) until it stops at a system call (PTRACE_O_TRACESYSGOOD) or a
// ptrace event, passing on each signal it stops for meanwhile (but SIGTRAP,
// which an exec of its own raises); that stop's wait status, or 0 once it
// has ended or cannot be run on.
inline int next_trace_stop(pid_t traced, __ptrace_request request)
{
    for (int pass_on = 0;;) {
        int status = 0;
        if (ptrace(request, traced, nullptr, pass_on) != 0 ||
            waitpid(traced, &status, 0) != traced || !WIFSTOPPED(status))
            return 0;
        if (status >> 16 != 0 || WSTOPSIG(status) == (SIGTRAP | 0x80))
            return status;
        pass_on = WSTOPSIG(status) != SIGTRAP ? WSTOPSIG(status) : 0;
    }
}

// A system call that a traced process made, once it has returned.
struct TracedCall {
    long first_argument = 0; // as an int, a pid for one
    long result = 0;
    bool failed = false;
};

// Runs the traced process on, a system call at a time, until one of the
// calls numbered in calls has returned in it, and leaves it stopped there;
// false once it has ended or cannot be run on.
inline bool step_to_return(pid_t traced, std::initializer_list<long> calls, TracedCall &call)
{
    bool in_call = false;
    for (;;) {
        const int status = next_trace_stop(traced, PTRACE_SYSCALL);
        if (status == 0)
            return false;
        if (status >> 16 != 0)
            continue; // an event, not a system call
        __ptrace_syscall_info info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, traced, sizeof info, &info) <= 0)
            return false;
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            in_call = std::find(calls.begin(), calls.end(), static_cast<long>(info.entry.nr)) !=
                      calls.end();
            call.first_argument = static_cast<long>(static_cast<int>(info.entry.args[0]));
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && in_call) {
            call.result = static_cast<long>(info.exit.rval);
            call.failed = info.exit.is_error != 0;
            return true;
        }
    }
}

#endif
