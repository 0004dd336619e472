// SPDX-License-Identifier: GPL-3.0-or-later
// Starting the processes that a test watches: each leads a process group of
// its own, which the test ends whatever the outcome, reads /dev/null and
// writes its standard output and error into files that the test reads
// afterwards.  And how a process ended, from its wait status.
#ifndef OWN_GROUP_H
#define OWN_GROUP_H

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "signals.h"

// The files that a started process writes its standard output and error
// into, in a directory of their own.
struct OutputFiles {
    std::string dir;
    std::string out;
    std::string err;
};

// A new directory under /tmp, named after test, for the output files (which
// the process makes); empty paths when it could not be made.
inline OutputFiles new_output_files(const std::string &test)
{
    std::string dir = "/tmp/" + test + ".XXXXXX";
    if (mkdtemp(dir.data()) == nullptr)
        return {};
    return {dir, dir + "/stdout", dir + "/stderr"};
}

// Removes the output files and their directory.
inline void remove_output_files(const OutputFiles &files)
{
    unlink(files.out.c_str());
    unlink(files.err.c_str());
    rmdir(files.dir.c_str());
}

// How an output file is opened: made or emptied, and written at its end by
// every process that shares it.
constexpr int output_flags = O_WRONLY | O_CREAT | O_TRUNC | O_APPEND;

// Puts the file at path (made or emptied) on descriptor fd, or leaves fd as
// it is for an empty path; async-signal-safe.
inline bool redirect(const char *path, int fd)
{
    if (path[0] == '\0')
        return true;
    const int opened = open(path, output_flags, 0600);
    return opened >= 0 && dup2(opened, fd) == fd && (opened == fd || close(opened) == 0);
}

// In a child just forked: makes it lead a process group of its own, read
// /dev/null and write its standard output and error into the files at out and
// err (redirect); false when any of that failed.  Async-signal-safe.
inline bool enter_own_group(const char *out, const char *err)
{
    const int none = open("/dev/null", O_RDONLY);
    return setpgid(0, 0) == 0 && none >= 0 && dup2(none, STDIN_FILENO) == STDIN_FILENO &&
           (none == STDIN_FILENO || close(none) == 0) && redirect(out, STDOUT_FILENO) &&
           redirect(err, STDERR_FILENO);
}

// For the parent, as fork returns pid: makes the child (where pid > 0) lead
// a group of its own from this side too, so that the group exists whichever
// of the two runs first; returns pid.
inline pid_t own_group_of(pid_t pid)
{
    if (pid > 0)
        setpgid(pid, pid);
    return pid;
}

// Forks a child that leads a process group of its own and writes its
// standard output and error into files (enter_own_group), nothing of this
// process's buffers in them; 0 in the child (which exits with 127 where that
// failed), the child's pid in this process, or -1.
inline pid_t fork_in_own_group(const OutputFiles &files)
{
    std::fflush(nullptr);
    const pid_t pid = own_group_of(fork());
    if (pid == 0 && !enter_own_group(files.out.c_str(), files.err.c_str()))
        _exit(127);
    return pid;
}

// Kills the group that leader leads, whose id stays this process's while the
// leader is not collected, and collects every child of this process.
inline void end_group(pid_t leader)
{
    signal_group(leader, SIGKILL);
    while (waitpid(-1, nullptr, __WALL) > 0) {
    }
}

// Every signal's action the default and none blocked, as a program started by
// a supervisor or a container runtime gets them; async-signal-safe.
inline void default_signals()
{
    for (int sig = 1; sig < NSIG; ++sig)
        signal(sig, SIG_DFL); // refused for SIGKILL, SIGSTOP and the C library's own
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The strings as the null-terminated array of pointers that exec takes.
inline std::vector<char *> c_strings(const std::vector<std::string> &strings)
{
    std::vector<char *> pointers(strings.size() + 1, nullptr);
    std::transform(strings.begin(), strings.end(), pointers.begin(),
                   [](const std::string &s) { return const_cast<char *>(s.c_str()); });
    return pointers;
}

// Spawns the program args[0] (a path) with args and env as enter_own_group
// and default_signals set a forked child up; its pid, or -1 with the error
// in *error.  POSIX_SPAWN_SETSIGDEF gives back the actions that a
// non-interactive shell's background jobs inherit ignored (SIGINT, SIGQUIT).
inline pid_t spawn_in_own_group(const std::vector<std::string> &args,
                                const std::vector<std::string> &env, const OutputFiles &files,
                                int *error)
{
    std::vector<char *> argv = c_strings(args);
    std::vector<char *> envp = c_strings(env);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, files.out.c_str(), output_flags,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, files.err.c_str(), output_flags,
                                     0600);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);

    pid_t pid = -1;
    *error = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return *error == 0 ? pid : -1;
}

// Whether the child pid has ended, looked at without waiting and without
// collecting it, so that it keeps its pid: true with its end in end.
inline bool ended_uncollected(pid_t pid, siginfo_t &end)
{
    end.si_pid = 0;
    return waitid(P_PID, static_cast<id_t>(pid), &end, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           end.si_pid == pid;
}

// The exit status that passes a wait status on: the same status, or 128 plus
// the signal that ended the process.
inline int exit_code(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether a wait status is that of a process that sig killed.
inline bool killed_by(int status, int sig)
{
    return WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

#endif
