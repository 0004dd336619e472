// SPDX-License-Identifier: GPL-3.0-or-later
// The one way the tests, their fixtures and the probe send a signal to an id
// they got from fork, waitpid or a file: an id below 2 is refused, since
// kill(2) reads 0 as the sender's own group, -1 as every process it may
// signal (as root, all of them) and 1 as init.  A fork that failed returns
// -1, and a pid read from an empty field 0: neither may reach kill(2).
#ifndef SIGNALS_H
#define SIGNALS_H

#include <cerrno>
#include <csignal>

#include <sys/types.h>

// Sends sig to the process pid: kill(2)'s result, or -1 with EINVAL and
// nothing sent for a pid below 2.  Async-signal-safe.
inline int signal_process(pid_t pid, int sig)
{
    if (pid < 2) {
        errno = EINVAL;
        return -1;
    }
    return kill(pid, sig);
}

// Sends sig to every process of the group whose id is group: kill(2)'s
// result, or -1 with EINVAL and nothing sent for a group id below 2.
// Async-signal-safe.
inline int signal_group(pid_t group, int sig)
{
    if (group < 2) {
        errno = EINVAL;
        return -1;
    }
    return kill(-group, sig);
}

// Sends sig to the thread tid of the process pid, which takes it itself
// (a signal sent to a process goes to whichever of its threads the kernel
// picks among those that do not block it): tgkill(2)'s result, or -1 with
// EINVAL and nothing sent for an id below 2.  Async-signal-safe.
inline int signal_thread(pid_t pid, pid_t tid, int sig)
{
    if (pid < 2 || tid < 2) {
        errno = EINVAL;
        return -1;
    }
    return tgkill(pid, tid, sig);
}

#endif
