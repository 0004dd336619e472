// SPDX-License-Identifier: GPL-3.0-or-later
// What /proc tells the tests of a process or one of its threads: its state,
// process group, processor time, switches, signal masks, children, program
// and pids.
#ifndef PROC_STATE_H
#define PROC_STATE_H

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include "text_match.h"

inline std::string proc_path(pid_t pid, const char *entry)
{
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// The directory of thread tid of process pid.
inline std::string task_path(pid_t pid, pid_t tid)
{
    return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
}

struct ProcState {
    char state = 'G'; // stat's state letter; 'G' when the process has gone
    pid_t group = 0;  // its process group's id
    long cpu_ticks = 0;
    long voluntary_switches = -1;
    std::uint64_t caught = 0;         // signals with a handler installed
    std::uint64_t blocked = 0;        // signals blocked
    std::uint64_t pending = 0;        // signals pending for the thread
    std::uint64_t shared_pending = 0; // and for the process
};

// The state of the process or thread whose /proc directory is dir.  The
// status file is read a line at a time: a key, then the value read.
inline ProcState read_state(const std::string &dir)
{
    ProcState s;
    const std::string stat = read_file(dir + "/stat");
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos || end + 2 >= stat.size())
        return s;
    std::istringstream fields(stat.substr(end + 2));
    std::string skip;
    pid_t parent = 0;
    fields >> s.state >> parent >> s.group;
    for (int i = 0; i < 8; ++i) // session .. cmajflt
        fields >> skip;
    long utime = 0;
    long stime = 0;
    fields >> utime >> stime;
    s.cpu_ticks = utime + stime;

    std::istringstream status(read_file(dir + "/status"));
    for (std::string line; std::getline(status, line);) {
        std::istringstream entry(line);
        std::string key;
        std::string value;
        entry >> key >> value;
        const auto mask = [&] { return std::stoull(value, nullptr, 16); };
        if (key == "voluntary_ctxt_switches:")
            s.voluntary_switches = std::stol(value);
        else if (key == "SigCgt:")
            s.caught = mask();
        else if (key == "SigBlk:")
            s.blocked = mask();
        else if (key == "SigPnd:")
            s.pending = mask();
        else if (key == "ShdPnd:")
            s.shared_pending = mask();
    }
    return s;
}

inline ProcState read_state(pid_t pid)
{
    return read_state("/proc/" + std::to_string(pid));
}

// The state letter of pid's stat, or 'G' when pid has gone.
inline char state_of(pid_t pid)
{
    return read_state(pid).state;
}

// Whether a signal mask holds sig.
inline bool holds(std::uint64_t mask, int sig)
{
    return ((mask >> (sig - 1)) & 1U) != 0;
}

// The system call that the process or thread whose /proc directory is dir
// is blocked in; -1 when it runs, or has gone.
inline long blocked_in(const std::string &dir)
{
    std::istringstream fields(read_file(dir + "/syscall"));
    long nr = -1;
    if (!(fields >> nr))
        return -1;
    return nr;
}

// Whether nr, a system call's number as blocked_in gives it, is a sleep or
// a wait in select with a timeout (Python's time.sleep makes one or the
// other), with either time where time_t had 32 bits.
inline bool sleeps_in(long nr)
{
#ifdef __NR_clock_nanosleep_time64
    if (nr == __NR_clock_nanosleep_time64)
        return true;
#endif
#ifdef __NR_nanosleep
    if (nr == __NR_nanosleep)
        return true;
#endif
#ifdef __NR_pselect6_time64
    if (nr == __NR_pselect6_time64)
        return true;
#endif
#ifdef __NR_select
    if (nr == __NR_select)
        return true;
#endif
    return nr == __NR_clock_nanosleep || nr == __NR_pselect6;
}

// Whether pid is a zombie or gone.
inline bool has_ended(pid_t pid)
{
    const char state = state_of(pid);
    return state == 'Z' || state == 'G';
}

// The tids of pid's threads; empty when it has gone.
inline std::vector<pid_t> threads_of(pid_t pid)
{
    std::vector<pid_t> tids;
    DIR *dir = opendir(proc_path(pid, "task").c_str());
    if (dir == nullptr)
        return tids;
    // cppcheck-suppress readdirCalled ; a stream of its own, which glibc's readdir reads safely
    while (const dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            tids.push_back(static_cast<pid_t>(std::stol(entry->d_name)));
    closedir(dir);
    return tids;
}

// The children that pid's threads have forked and that nobody has collected
// yet.
inline std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> children;
    for (const pid_t tid : threads_of(pid)) {
        std::istringstream in(read_file(task_path(pid, tid) + "/children"));
        for (pid_t child = 0; in >> child;)
            children.push_back(child);
    }
    return children;
}

// The processes below pid, depth first.
inline std::vector<pid_t> descendants_of(pid_t pid)
{
    std::vector<pid_t> all;
    for (const pid_t child : children_of(pid)) {
        all.push_back(child);
        const std::vector<pid_t> below = descendants_of(child);
        all.insert(all.end(), below.begin(), below.end());
    }
    return all;
}

// The numbers on the line of the status file at path whose first word is
// key (as "NSpid:"); empty when it has no such line or cannot be read.
inline std::vector<long> status_numbers(const std::string &path, const std::string &key)
{
    std::istringstream status(read_file(path));
    for (std::string line; std::getline(status, line);) {
        std::istringstream entry(line);
        std::string first;
        entry >> first;
        if (first != key)
            continue;
        std::vector<long> numbers;
        for (long number = 0; entry >> number;)
            numbers.push_back(number);
        return numbers;
    }
    return {};
}

// The id of pid in its own pid namespace, the last of its NSpid line; 0 when
// it cannot be read.
inline pid_t own_id(pid_t pid)
{
    const std::vector<long> ids = status_numbers(proc_path(pid, "status"), "NSpid:");
    return ids.empty() ? 0 : static_cast<pid_t>(ids.back());
}

// Whether pid runs the program at path.
inline bool runs(pid_t pid, const std::string &path)
{
    char target[4096] = {};
    const ssize_t n = readlink(proc_path(pid, "exe").c_str(), target, sizeof target - 1);
    return n > 0 && path == target;
}

// Those of top and the processes below it that run the program at path, top
// first.
inline std::vector<pid_t> running_program(pid_t top, const std::string &path)
{
    std::vector<pid_t> found = descendants_of(top);
    found.insert(found.begin(), top);
    found.erase(
        std::remove_if(found.begin(), found.end(), [&](pid_t pid) { return !runs(pid, path); }),
        found.end());
    return found;
}

// The calling process's pid in the pid namespace of the /proc mounted, which
// may be an outer one; 0 when it cannot be read.
inline pid_t pid_in_proc()
{
    char self[32] = {};
    if (readlink("/proc/self", self, sizeof self - 1) <= 0)
        return 0;
    return static_cast<pid_t>(std::strtol(self, nullptr, 10));
}

#endif
