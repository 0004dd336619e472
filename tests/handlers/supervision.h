// SPDX-License-Identifier: GPL-3.0-or-later
// Supervised runs of p_handler, for handlers_test: races made to happen at
// the worst moment rather than hoped for, with the means of freeze_calls.h.
#ifndef SUPERVISION_H
#define SUPERVISION_H

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include "../common/refuse_calls.h"
#include "../common/signals.h"
#include "freeze_calls.h"
#include "mytools.h"
#include "reactions.h"

// Supervised runs.  The caller runs in a pid namespace of the test's own,
// with its own /proc, where the test chooses pids; its children start at
// first_child_pid.  A supervisor (the namespace's first process) watches
// chosen system calls of the caller through a seccomp listener and, as an
// adversary, pauses p_handler at the worst moment, acts, and lets it go on.
// A holder forks the caller and, once it has ended, checks its children.
//
//   leader -> supervisor (pid 1) -> holder -> caller -> children
//                                -> stranger

constexpr pid_t first_child_pid = 9999;

// The first pid of five digits, which a decoy bears where the children's
// pids reach it.
constexpr pid_t first_five_digit_pid = 10000;

// The adversaries of supervised runs: each is described once, with the calls
// it watches, its moment and what it does there, by its row in adversaries
// (below).
enum class Adversary : std::uint8_t {
    none,
    stranger,
    collected_at_signal,
    stranger_at_open,
    gone_at_open,
    thread_given_pid_at_open,
    shift,
    thread_ends,
    threads_end_mid_read,
    signals_lost,
    second_signal,
    second_signal_to_thread,
};

// What else the caller brings.
enum class Circumstance : std::uint8_t {
    none,
    stdin_closed,              // descriptor 0 free, so the lookup's first open returns 0
    stopped_child,             // the first child stopped by SIGSTOP
    few_descriptors,           // RLIMIT_NOFILE 32 (hard 64)
    every_descriptor_used,     // the same, with every descriptor below 32 in use
    child_without_exit_signal, // one more child, made by clone with no exit signal
    child_of_another_user,     // a first child that runs as nobody, and no CAP_KILL
};

// What the kernel, or a filter, lets the caller do with pidfds.
enum class Pidfds : std::uint8_t {
    offered,       // Linux 5.4 and later: pidfd_open, pidfd_send_signal, waitid(P_PIDFD)
    enosys,        // a kernel before 5.3, or a filter that answers ENOSYS, as
                   // current container runtimes' profiles do for calls they do not know
    eperm,         // a filter that answers EPERM: the default seccomp profiles of
                   // container runtimes before they knew the pidfd calls (Docker
                   // before 20.10, for one)
    waitid_einval, // Linux 5.3: pidfd_open and pidfd_send_signal, but waitid
                   // answers P_PIDFD with EINVAL
    send_enosys,   // a filter that refuses pidfd_send_signal alone, with ENOSYS
    send_eperm,    // the same with EPERM, while kill(2) is allowed
};

struct Plan {
    Idiom idiom;
    int children;
    Adversary adversary;
    Circumstance circumstance;
    bool outer_proc = false; // the caller in a pid namespace of its own that sees this /proc
    Pidfds pidfds = Pidfds::offered;
};

// The pid that a plan's decoy bears in the caller's namespace, a child's
// outside: the first of five digits where the children's pids reach it, else
// the last child's.
inline pid_t decoy_pid_for(const Plan &plan)
{
    return std::min(first_five_digit_pid, first_child_pid + plan.children - 1);
}

// The system calls that pause p_handler between passes: nanosleep, or poll
// on a pidfd (with their 64-bit time versions where time_t had 32 bits).
inline const int pause_calls[] = {
    __NR_clock_nanosleep,
    __NR_ppoll,
#ifdef __NR_poll
    __NR_poll,
#endif
#ifdef __NR_clock_nanosleep_time64
    __NR_clock_nanosleep_time64,
#endif
#ifdef __NR_ppoll_time64
    __NR_ppoll_time64,
#endif
};

// The supervisor's state: the listener, and the calls it holds back.
struct Supervision {
    const Plan &plan;
    int listener;
    bool armed = true; // the adversary has not acted yet
    std::optional<HeldCall> main_call = std::nullopt;
    std::optional<HeldCall> reaper_call = std::nullopt;
    bool reaper_let_go = false; // let go to collect, and not back at its next wait yet
    int main_call_error = 0;    // the answer to the held call in place of making it
    bool send_held_off = false; // a signal after the moment seemed sent and was not
    int moment = 0;             // the moments the adversary has acted at
    // threads_end_mid_read: the caller's tasks in /proc's order at the first
    // read, how many of them that read holds, and the task after the leader
    // once two have ended.
    std::vector<pid_t> tasks{};
    int first_read = 0;
    pid_t second_list = 0;
};

inline bool is_main(const HeldCall &call)
{
    return call.tid == shared->caller;
}

// Counts passes (each opens /proc/self/task), those begun once no child was
// left listed (all of them collected, after one had been), signals sent by
// pid (kill with signal 0 only asks whether one could be) and those of them
// sent where a pid may have come to name another process (after the first
// pass, or while the caller has another thread that may collect a child),
// and the pauses it watches.
inline void count_call(const HeldCall &call)
{
    if (call.nr == __NR_openat && string_at(call.tid, call.args[1]) == "/proc/self/task") {
        ++shared->passes;
        const bool none_listed = children_of(shared->caller).empty();
        if (none_listed && shared->children_listed)
            ++shared->passes_after_collected;
        shared->children_listed = shared->children_listed || !none_listed;
    }
    if (call.nr == __NR_kill && call.args[1] != 0) {
        ++shared->kills;
        if (shared->passes > 1 || threads_of(shared->caller).size() > 1)
            ++shared->risky_kills;
    }
    if (std::find(std::begin(pause_calls), std::end(pause_calls), call.nr) != std::end(pause_calls))
        ++shared->pauses;
}

// Takes one call, if one comes within a millisecond, while an adversary waits
// for what it started: the caller's handler collecting children goes on, a
// call that the caller makes again after the handler is held in place of the
// one it interrupted, and the reaper's next wait is held.
inline void take_call(Supervision &s)
{
    HeldCall call;
    if (!next_call(s.listener, call, 1))
        return;
    count_call(call);
    if (is_main(call) && call.nr == __NR_wait4)
        let_go(s.listener, call);
    else if (is_main(call))
        s.main_call = call;
    else {
        s.reaper_call = call; // back at its next wait
        s.reaper_let_go = false;
    }
}

// After the adversary has sent SIGKILL to pids: waits until each has ended
// and, while the caller has a collector (a SIGCHLD handler, or the reaper
// thread, which it lets go one wait at a time), until each has been
// collected.  With SIGCHLD at its default, zombies stay.  A pid is looked at
// again only until it reaches the state sought (states only move on), so
// that settling hundreds of children, one wait at a time, costs a look or two
// per wait and not a look at each of them.
inline bool settle(Supervision &s, const std::vector<pid_t> &pids)
{
    std::size_t ended = 0; // those before it are zombies or gone
    std::size_t gone = 0;  // those before it are gone
    const auto settled = [&] {
        while (ended < pids.size() && has_ended(pids[ended]))
            ++ended;
        while (gone < pids.size() && state_of(pids[gone]) == 'G')
            ++gone;
        const bool ending = ended < pids.size();
        const bool zombies = gone < pids.size() && state_of(pids[gone]) == 'Z';
        const bool collector = holds(read_state(shared->caller).caught, SIGCHLD) ||
                               s.reaper_call.has_value() || s.reaper_let_go;
        if (!ending && !(zombies && collector))
            return true;
        if (zombies && s.reaper_call) {
            let_go(s.listener, *s.reaper_call);
            s.reaper_call.reset();
            s.reaper_let_go = true;
        }
        take_call(s); // waits a millisecond at most for a call
        return false;
    };
    return wait_for("the children the adversary killed to end and be collected",
                    deadline_after(supervised_limit), settled, 0ms);
}

// Forks a stranger and has it start a thread that gets pid, which then names
// a thread but no process.  Returns the stranger's pid.
inline pid_t stranger_with_thread_at(pid_t pid)
{
    const pid_t stranger = fork();
    if (stranger == 0) {
        if (!wait_for("the supervisor to free the pid for the stranger's thread",
                      deadline_after(supervised_limit), [] { return shared->make_thread != 0; }))
            wait_for_sigkill();
        std::thread([] {
            shared->stranger_thread = static_cast<pid_t>(gettid());
            wait_for_signals();
        }).detach();
        wait_for_sigkill();
    }
    if (state_of(pid) == 'G')
        set_last_pid(pid - 1);
    shared->make_thread = 1;
    wait_for("the stranger to start its thread", deadline_after(supervised_limit),
             [] { return shared->stranger_thread != 0; });
    shared->stranger_has_childs_pid = shared->stranger_thread == pid;
    return stranger;
}

// The bytes of getdents64's record for an entry named name: a
// linux_dirent64, whose name begins 19 bytes in and ends with a NUL, rounded
// up to 8 bytes.
inline std::uint64_t record_size(const std::string &name)
{
    return (offsetof(dirent64, d_name) + name.size() + 1 + 7) / 8 * 8;
}

// How many of tasks, in /proc's order (the leader, then the threads as they
// were started), the first getdents64 call of count bytes on their task
// directory holds after "." and "..".
inline int tasks_in_first_read(const std::vector<pid_t> &tasks, std::uint64_t count)
{
    std::uint64_t used = record_size(".") + record_size("..");
    int held = 0;
    for (const pid_t tid : tasks) {
        used += record_size(std::to_string(tid));
        if (used > count)
            break;
        ++held;
    }
    return held;
}

// The position of descriptor fd of process pid (its fdinfo's pos:); -1 when
// it cannot be read.
inline long position_of(pid_t pid, std::uint64_t fd)
{
    std::istringstream info(read_file(proc_path(pid, "fdinfo/") + std::to_string(fd)));
    for (std::string key; info >> key;) {
        long pos = -1;
        if (key == "pos:" && info >> pos)
            return pos;
    }
    return -1;
}

// Sleeps while shared->orders still holds seen, until an order wakes it or
// for 100 ms at most: the caller's threads that wait for orders, which may
// be thousands, cost nothing meanwhile.
inline void sleep_until_ordered(int seen)
{
    const timespec most = {0, 100000000L};
    syscall(SYS_futex, reinterpret_cast<int *>(&shared->orders), FUTEX_WAIT, seen, &most, nullptr,
            0);
}

// Gives the caller's threads an order: thread tid is to do what field says.
inline void order(std::atomic<pid_t> &field, pid_t tid)
{
    field = tid;
    ++shared->orders;
    syscall(SYS_futex, reinterpret_cast<int *>(&shared->orders), FUTEX_WAKE, INT_MAX, nullptr,
            nullptr, 0);
}

// Has the caller's thread tid end (it returns; slot is its place among the
// ending threads) and waits until /proc no longer lists it.
inline bool end_thread(int slot, pid_t tid)
{
    order(shared->ending_threads[slot], tid);
    const std::string task = task_path(shared->caller, tid);
    return wait_for("an ending thread of the caller's to leave /proc",
                    deadline_after(supervised_limit),
                    [&task] { return read_state(task).state == 'G'; });
}

// threads_end_mid_read at its moment s.moment; false when the caller's
// threads could not be set up or did not act in time.
inline bool end_threads_mid_read(Supervision &s)
{
    const HeldCall &call = *s.main_call;
    const pid_t caller = shared->caller;
    if (s.moment == 0) {
        // The caller gets twice as many threads as a read of this size could
        // hold; the thread at index k + 1, after the first that this read
        // will not hold, forks the child.  Nothing has been read yet.
        const std::uint64_t count = call.args[2];
        shared->threads_wanted =
            static_cast<int>(std::min<std::uint64_t>(2 * count / record_size("0"), 4000));
        if (!wait_for("the caller to start the threads wanted", deadline_after(supervised_limit),
                      [] { return shared->threads_started == shared->threads_wanted; }))
            return false;
        s.tasks = threads_of(caller);
        s.first_read = tasks_in_first_read(s.tasks, count);
        shared->tasks_listed = static_cast<int>(s.tasks.size());
        shared->first_read_tasks = s.first_read;
        if (s.first_read < 2 || static_cast<std::size_t>(s.first_read) + 1 >= s.tasks.size())
            return false; // no split to be made: the test says so
        order(shared->forking_thread, s.tasks[s.first_read + 1]);
        return wait_for("the chosen thread to fork the child", deadline_after(supervised_limit),
                        [] { return shared->child[0] != 0; });
    }
    if (shared->forking_thread == 0)
        return false;
    if (s.moment == 1) {
        // The second read begins at index k (pos 2 + k), with the thread
        // there if it lives, else k threads after the leader: k - 1 and k end.
        shared->second_read_from = static_cast<int>(position_of(caller, call.args[0]) - 2);
        const bool ended =
            end_thread(0, s.tasks[s.first_read - 1]) && end_thread(1, s.tasks[s.first_read]);
        const std::vector<pid_t> tasks = threads_of(caller);
        s.second_list = tasks.size() > 1 ? tasks[1] : 0;
        return ended;
    }
    return end_thread(2, shared->forking_thread);
}

// Whether the second signal is held pending in the thread it was sent to,
// which runs p_handler and blocks it.
inline bool held_pending(const ProcState &thread)
{
    return holds(thread.pending, SIGINT) && holds(thread.blocked, SIGINT);
}

// Whether the second signal was taken by the thread it was sent to, another
// than p_handler's, and that thread let go, back at what it was doing
// (asleep, with SIGTERM, blocked by no handler of its own, unblocked): not
// parked.
inline bool taken_and_let_go(const ProcState &thread)
{
    return !holds(thread.pending, SIGINT) && !holds(thread.blocked, SIGINT) &&
           !holds(thread.blocked, SIGTERM) && thread.state == 'S';
}

// With p_handler held at its first pass, sends SIGINT (p_handler is installed
// for it) to the caller's thread tid, and waits until a second run of
// p_handler has begun (the held call is interrupted, or another thread begins
// a pass) or kept_out says the signal was kept out.  Calls that come
// meanwhile go on.
inline bool send_second_signal(const Supervision &s, pid_t tid, bool (*kept_out)(const ProcState &))
{
    syscall(SYS_tgkill, shared->caller.load(), tid, SIGINT);
    const auto begun_or_kept_out = [&] {
        if (kept_out(read_state(task_path(shared->caller, tid))))
            return true;
        if (!still_waits(s.listener, *s.main_call)) {
            shared->second_run = true; // the handler runs in place of the held call
            return true;
        }
        HeldCall call;
        if (!next_call(s.listener, call, 1))
            return false;
        count_call(call);
        if (call.tid == tid && call.nr == __NR_openat)
            shared->second_run = true;
        let_go(s.listener, call);
        return shared->second_run.load();
    };
    return wait_for("the second signal to begin a second run or be kept out",
                    deadline_after(supervised_limit), begun_or_kept_out, 0ms);
}

// The adversaries' moments: whether call is the one the adversary waits for.

// p_handler's signalling call (a pidfd's, or kill with a signal).
inline bool at_signal(const Supervision & /*s*/, const HeldCall &call)
{
    return is_main(call) &&
           (call.nr == __NR_pidfd_send_signal || (call.nr == __NR_kill && call.args[1] != 0));
}

// p_handler's opening of a pidfd for its first child.
inline bool at_first_childs_open(const Supervision & /*s*/, const HeldCall &call)
{
    return is_main(call) && call.nr == __NR_pidfd_open &&
           static_cast<pid_t>(call.args[0]) == shared->child[0];
}

// p_handler's first check of a listed child (waitid, or a pidfd's opening).
inline bool at_first_check(const Supervision & /*s*/, const HeldCall &call)
{
    return is_main(call) && (call.nr == __NR_waitid || call.nr == __NR_pidfd_open);
}

// p_handler's first pass: its opening of /proc/self/task.
inline bool at_first_pass(const Supervision & /*s*/, const HeldCall &call)
{
    return is_main(call) && call.nr == __NR_openat &&
           string_at(call.tid, call.args[1]) == "/proc/self/task";
}

// p_handler's opening of the list of the thread that has the child.
inline bool at_threads_list(const Supervision & /*s*/, const HeldCall &call)
{
    return call.nr == __NR_openat &&
           string_at(call.tid, call.args[1]) == std::to_string(shared->thread_tid) + "/children";
}

// Pass 1's first and second reads of /proc/self/task, then pass 2's opening
// of the list of the thread after the leader.
inline bool at_reads_then_second_list(const Supervision &s, const HeldCall &call)
{
    if (s.moment < 2)
        return is_main(call) && call.nr == __NR_getdents64;
    return is_main(call) && call.nr == __NR_openat &&
           string_at(call.tid, call.args[1]) == std::to_string(s.second_list) + "/children";
}

// The adversaries' moves, with p_handler held at the moment.

// Kills pids and waits until they have ended and been collected (settle).
inline void end_and_collect(Supervision &s, const std::vector<pid_t> &pids)
{
    for (const pid_t pid : pids)
        signal_process(pid, SIGKILL);
    shared->settled = settle(s, pids);
}

// Ends the first child and lets it be collected.
inline void end_first_child(Supervision &s)
{
    end_and_collect(s, {shared->child[0]});
}

// Ends the first child, lets it be collected, and hands its pid to a new
// process, the stranger.
inline void give_first_childs_pid_to_stranger(Supervision &s)
{
    const pid_t child = shared->child[0];
    end_first_child(s);
    if (state_of(child) == 'G')
        set_last_pid(child - 1);
    const pid_t stranger = fork();
    if (stranger == 0)
        wait_for_sigkill();
    shared->stranger_has_childs_pid = stranger == child;
    shared->stranger = stranger;
}

// Ends the first child, lets it be collected, and answers the held opening
// with EINVAL.
inline void refuse_open_of_collected_child(Supervision &s)
{
    end_first_child(s);
    s.main_call_error = EINVAL;
}

// Ends the first child, lets it be collected, and hands its pid to a new
// thread of a stranger's.
inline void give_first_childs_pid_to_thread(Supervision &s)
{
    const pid_t child = shared->child[0];
    end_first_child(s);
    shared->stranger = stranger_with_thread_at(child);
}

// Ends every child but the last and lets them be collected.
inline void end_all_but_last_child(Supervision &s)
{
    std::vector<pid_t> ended;
    for (int i = 0; i + 1 < shared->children; ++i)
        ended.push_back(shared->child[i]);
    end_and_collect(s, ended);
}

// Ends the thread whose list p_handler opens, and waits until it has gone.
inline void end_listed_thread(Supervision & /*s*/)
{
    shared->end_thread = true;
    const std::string task = task_path(shared->caller, shared->thread_tid);
    shared->settled = wait_for("the thread to end at its list", deadline_after(supervised_limit),
                               [&task] { return read_state(task).state == 'G'; });
}

// Ends the caller's threads as threads_end_mid_read's moment wants.
inline void end_threads_at_moment(Supervision &s)
{
    shared->settled = shared->settled && end_threads_mid_read(s);
}

// Sends the second signal to the thread that runs p_handler.
inline void second_signal_to_own_thread(Supervision &s)
{
    shared->settled = send_second_signal(s, shared->caller, held_pending);
}

// Sends the second signal to the caller's other thread.
inline void second_signal_to_other_thread(Supervision &s)
{
    shared->settled = send_second_signal(s, shared->thread_tid, taken_and_let_go);
}

// The calls that adversaries answer themselves, whenever they come; whether
// call was one.

// Every call but the opens seems done and is not: the signals, the pauses.
// cppcheck-suppress constParameterCallback ; of the type of every row's answers
inline bool answer_all_but_opens(Supervision &s, const HeldCall &call)
{
    if (call.nr == __NR_openat)
        return false;
    answer(s.listener, call, 0);
    return true;
}

// After the moment, the next signal by pidfd seems sent and is not.
inline bool answer_next_send(Supervision &s, const HeldCall &call)
{
    if (s.armed || s.send_held_off || call.nr != __NR_pidfd_send_signal)
        return false;
    answer(s.listener, call, 0);
    s.send_held_off = true;
    return true;
}

// The caller's part of an adversary, made before the filter.

// A thread that forks the child and waits until the supervisor ends it.
inline void start_thread_with_child()
{
    std::thread([] {
        fork_child();
        shared->thread_tid = gettid();
        // Past the run's own limit: the thread ends when it is told to.
        wait_for("the supervisor to end the thread", deadline_after(2 * supervised_limit),
                 [] { return shared->end_thread.load(); });
    }).detach();
    wait_for("the thread to fork its child", deadline_after(supervised_limit),
             [] { return shared->thread_tid != 0; });
}

// A thread of the caller's for threads_end_mid_read: forks the child when
// it is the forking thread, and returns, which ends it, when it is one of
// the ending threads.
inline void wait_for_orders()
{
    const pid_t tid = gettid();
    for (;;) {
        const int seen = shared->orders;
        if (shared->forking_thread == tid && shared->children == 0)
            fork_child();
        const auto &ending = shared->ending_threads;
        if (std::any_of(std::begin(ending), std::end(ending), [tid](pid_t t) { return t == tid; }))
            return;
        sleep_until_ordered(seen);
    }
}

// The caller's second thread for threads_end_mid_read: starts the threads
// wanted, once the supervisor has said how many, then waits for orders.  It
// and they have a seccomp filter of their own (one that refuses nothing),
// which keeps p_handler from synchronising its ban on process creation to
// them (mytools(3)): the chosen thread's fork mid-lookup is the case.
inline std::atomic<int> own_filter{0}; // 1 once the thread has it, -1 where refused

inline void start_threads_when_asked()
{
    // cppcheck-suppress knownConditionTrueFalse ; false only where no filter is known
    own_filter = refuse_calls(nullptr, 0, EPERM) == 0 ? 1 : -1;
    if (own_filter != 1)
        return;
    if (!wait_for("the supervisor to say how many threads the caller is to have",
                  deadline_after(supervised_limit), [] { return shared->threads_wanted != 0; }))
        return;
    for (int i = 1; i < shared->threads_wanted; ++i)
        std::thread(wait_for_orders).detach(); // listed in /proc once started
    shared->threads_started = shared->threads_wanted.load();
    wait_for_orders();
}

// The same, started outside the filter, as are its threads, once it has its
// own filter.
inline void start_thread_for_orders()
{
    std::thread(start_threads_when_asked).detach();
    wait_for("the second thread to install its own filter", deadline_after(supervised_limit),
             [] { return own_filter != 0; });
}

// p_handler installed for SIGINT, as the second signal's reaction.
inline void install_for_second_signal()
{
    install(SIGINT, p_handler);
}

// The same, and another thread, which waits for signals.
inline void install_for_second_signal_and_start_thread()
{
    install_for_second_signal();
    std::thread([] {
        shared->thread_tid = static_cast<pid_t>(gettid());
        wait_for_signals();
    }).detach();
    wait_for("the second thread to start", deadline_after(supervised_limit),
             [] { return shared->thread_tid != 0; });
}

// An adversary: its name, the calls it watches besides the opens and kill(2),
// how many moments it acts at (one after another), its moment, what it does
// there, the calls it answers itself whenever they come, and the caller's
// part, made before the filter.  A null function: none.
struct AdversaryRow {
    Adversary adversary;
    const char *name;
    std::vector<int> watched;
    int moments;
    bool (*is_moment)(const Supervision &, const HeldCall &);
    void (*act)(Supervision &);
    bool (*answers)(Supervision &, const HeldCall &);
    void (*prepare)();
};

// The pause calls, and pidfd_send_signal.
inline std::vector<int> pauses_and_send()
{
    std::vector<int> calls(std::begin(pause_calls), std::end(pause_calls));
    calls.push_back(__NR_pidfd_send_signal);
    return calls;
}

// clang-format off
inline const AdversaryRow adversaries[] = {
    {Adversary::none, "none", {}, 1, nullptr, nullptr, nullptr, nullptr},
    // At p_handler's signalling call for the caller's only child: ends the
    // child, lets it be collected, and hands its pid to a new process.
    {Adversary::stranger, "stranger", {__NR_pidfd_send_signal}, 1, at_signal, give_first_childs_pid_to_stranger, nullptr, nullptr},
    // The same, but leaves the pid free: the signal finds no process.
    {Adversary::collected_at_signal, "collected_at_signal", {__NR_pidfd_send_signal}, 1, at_signal, end_first_child, nullptr, nullptr},
    // The same at p_handler's opening of a pidfd for its first child, which it
    // has read in the list already: the pidfd names the stranger.
    {Adversary::stranger_at_open, "stranger_at_open", {__NR_pidfd_open}, 1, at_first_childs_open, give_first_childs_pid_to_stranger, nullptr, nullptr},
    // At the same moment: ends the child and lets it be collected, then
    // answers the opening with EINVAL, as Linux 5.3 to 6.14 do for a pid
    // that names a thread of another process by then.
    {Adversary::gone_at_open, "gone_at_open", {__NR_pidfd_open, __NR_pidfd_send_signal}, 1, at_first_childs_open, refuse_open_of_collected_child, answer_next_send, nullptr},
    // The same, but hands the pid to a new thread of a stranger's and lets
    // the opening go on: the kernel's own answer (ENOENT from Linux 6.15 on).
    // For either, the next signal p_handler sends (to another child) seems
    // done and is not, as if that child took a while to end: it is still
    // live when the pass ends.
    {Adversary::thread_given_pid_at_open, "thread_given_pid_at_open", {__NR_pidfd_open, __NR_pidfd_send_signal}, 1, at_first_childs_open, give_first_childs_pid_to_thread, answer_next_send, nullptr},
    // At p_handler's first check of a listed child: ends every child but the
    // last (more than one read of the list holds), and lets them be collected.
    {Adversary::shift, "shift", {__NR_waitid, __NR_pidfd_open}, 1, at_first_check, end_all_but_last_child, nullptr, nullptr},
    // At p_handler's opening of a thread's list: ends that thread.
    {Adversary::thread_ends, "thread_ends", {}, 1, at_threads_list, end_listed_thread, nullptr, start_thread_with_child},
    // At three moments: pass 1's first read of /proc/self/task (nothing
    // read yet), where the caller gets threads enough for two reads or more
    // and the thread just after where that read ends (index k + 1) forks the
    // only child; pass 1's second read, where the two threads before it (k -
    // 1 and k) end, so that the read, which resumes k threads after the
    // leader, skips it; pass 2's opening of the list of the thread after the
    // leader, where that thread ends and its child moves to the leader,
    // whose list was read.
    {Adversary::threads_end_mid_read, "threads_end_mid_read", {__NR_getdents64}, 3, at_reads_then_second_list, end_threads_at_moment, nullptr, start_thread_for_orders},
    // Every signal p_handler sends, and every pause it makes, seems done and
    // is not: its children live on, as one in uninterruptible sleep would.
    {Adversary::signals_lost, "signals_lost", pauses_and_send(), 1, nullptr, nullptr, answer_all_but_opens, nullptr},
    // At p_handler's first pass: sends SIGINT, for which the caller has
    // installed p_handler, to the thread that runs it.
    {Adversary::second_signal, "second_signal", {}, 1, at_first_pass, second_signal_to_own_thread, nullptr, install_for_second_signal},
    // The same, to another thread of the caller's, which has not blocked it.
    {Adversary::second_signal_to_thread, "second_signal_to_thread", {}, 1, at_first_pass, second_signal_to_other_thread, nullptr, install_for_second_signal_and_start_thread},
};
// clang-format on

// The row of adversary.
inline const AdversaryRow &row_of(Adversary adversary)
{
    const AdversaryRow *row =
        std::find_if(std::begin(adversaries), std::end(adversaries),
                     [adversary](const AdversaryRow &r) { return r.adversary == adversary; });
    return row != std::end(adversaries) ? *row : adversaries[0];
}

inline const char *adversary_name(Adversary adversary)
{
    return row_of(adversary).name;
}

inline void PrintTo(Adversary adversary, std::ostream *os)
{
    *os << adversary_name(adversary);
}

// The calls that the supervisor watches for a plan: always the opens, which
// it counts as passes where they open /proc/self/task, and kill; the reaper
// thread's waits, which an adversary holds; waitid where the plan answers
// it with EINVAL; and the adversary's.
inline std::vector<int> watched_calls(const Plan &plan)
{
    std::vector<int> calls = {__NR_openat, __NR_kill};
    if (plan.idiom == Idiom::thread_in_waitpid && plan.adversary != Adversary::none)
        calls.push_back(__NR_wait4);
    if (plan.pidfds == Pidfds::waitid_einval)
        calls.push_back(__NR_waitid);
    const std::vector<int> &own = row_of(plan.adversary).watched;
    for (const int call : own)
        if (std::find(calls.begin(), calls.end(), call) == calls.end())
            calls.push_back(call);
    return calls;
}

// The adversary's move, with p_handler held at its moment.
inline void act(Supervision &s)
{
    shared->froze = true;
    ++shared->moments;
    const AdversaryRow &row = row_of(s.plan.adversary);
    if (row.act != nullptr)
        row.act(s);
}

// Serves the next of the caller's watched calls, if one comes within a
// millisecond.
inline void serve_next_call(Supervision &s)
{
    const AdversaryRow &row = row_of(s.plan.adversary);
    const int listener = s.listener;
    HeldCall call;
    if (!next_call(listener, call, 1))
        return;
    count_call(call);
    if (s.armed && !is_main(call) && call.nr == __NR_wait4) {
        s.reaper_call = call; // the reaper waits until the adversary lets it go
        shared->reaper_held = true;
        return;
    }
    if (s.plan.pidfds == Pidfds::waitid_einval && call.nr == __NR_waitid &&
        call.args[0] == P_PIDFD) {
        refuse(listener, call, EINVAL);
        return;
    }
    if (row.answers != nullptr && row.answers(s, call))
        return;
    if (s.armed && row.is_moment != nullptr && row.is_moment(s, call)) {
        s.main_call = call;
        act(s);
        s.armed = ++s.moment < row.moments;
        if (s.main_call && s.main_call_error != 0) {
            refuse(listener, *s.main_call, s.main_call_error);
            s.main_call.reset();
        }
        for (auto *held : {&s.main_call, &s.reaper_call})
            if (*held)
                let_go(listener, **held);
        return;
    }
    let_go(listener, call);
}

// How long a supervised run may take, the holder's checks included, before
// its supervisor gives up on it: within the limit of the test's own wait.
constexpr Clock::duration supervised_run_limit = 2 * supervised_limit;

// Serves the caller's watched calls until the holder has ended; false when
// it has not within supervised_run_limit.
inline bool supervise(const Plan &plan, int listener, pid_t holder)
{
    Supervision s{plan, listener};
    const auto holder_ended = [&] {
        siginfo_t end = {};
        if (waitid(P_PID, static_cast<id_t>(holder), &end, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            end.si_pid == holder)
            return true;
        serve_next_call(s);
        return false;
    };
    return wait_for("the caller to end and the holder to check its children",
                    deadline_after(supervised_run_limit), holder_ended, 0ms);
}

// Refuses the caller the pidfd calls that pidfds names; false when the
// filter was refused.
inline bool refuse_pidfds(Pidfds pidfds)
{
    const int pidfd_calls[] = {__NR_pidfd_open, __NR_pidfd_send_signal};
    const bool send_only = pidfds == Pidfds::send_enosys || pidfds == Pidfds::send_eperm;
    const int refusal = pidfds == Pidfds::enosys || pidfds == Pidfds::send_enosys ? ENOSYS
                        : pidfds == Pidfds::eperm || pidfds == Pidfds::send_eperm ? EPERM
                                                                                  : 0;
    // cppcheck-suppress knownConditionTrueFalse ; false only where no filter is known
    return refusal == 0 ||
           refuse_calls(send_only ? pidfd_calls + 1 : pidfd_calls, send_only ? 1 : 2, refusal) == 0;
}

// Makes the caller's surroundings for plan; false when refused.
inline bool prepare_caller(const Plan &plan, int sock)
{
    shared->caller = getpid();
    if (plan.circumstance == Circumstance::stdin_closed)
        close(STDIN_FILENO);
    if (plan.idiom != Idiom::thread_in_waitpid)
        adopt(plan.idiom);
    shared->decoy_pid = plan.outer_proc ? decoy_pid_for(plan) : 0;
    if (plan.circumstance == Circumstance::child_of_another_user && !fork_child_of_nobody())
        return false;
    fork_children(plan.children);
    if (plan.circumstance == Circumstance::child_without_exit_signal) {
        // Like fork, but the child's end raises no signal, and only waits
        // with __WALL see it.
        const auto pid = static_cast<pid_t>(syscall(SYS_clone, 0, nullptr, nullptr, nullptr, 0));
        if (pid == 0)
            wait_for_sigkill();
        if (pid > 0)
            shared->child[shared->children++] = pid;
    }
    if (plan.circumstance == Circumstance::stopped_child) {
        signal_process(shared->child[0], SIGSTOP);
        siginfo_t info;
        waitid(P_PID, static_cast<id_t>(shared->child[0]), &info, WSTOPPED | WNOWAIT);
    }
    if (const auto prepare = row_of(plan.adversary).prepare; prepare != nullptr)
        prepare();
    if (plan.outer_proc) {
        wait_for("the child that bears the decoy's pid outside to run",
                 deadline_after(supervised_limit), [] { return shared->decoy_target != 0; });
        shared->decoy_wanted = true; // the holder makes the decoy
        wait_for("the holder to make the decoy", deadline_after(supervised_limit),
                 [] { return shared->decoy_made.load(); });
    }
    if (!refuse_pidfds(plan.pidfds))
        return false;
    const std::vector<int> calls = watched_calls(plan);
    const int listener = hand_calls_to_listener(calls.data(), calls.size());
    // cppcheck-suppress knownConditionTrueFalse ; true only where no filter is known
    if (listener < 0 || !send_descriptor(sock, listener))
        return false;
    close(listener); // cppcheck-suppress invalidFunctionArg ; not reached where it is -1
    close(sock);
    if (plan.idiom == Idiom::thread_in_waitpid) {
        adopt(plan.idiom);
        if (plan.adversary != Adversary::none &&
            !wait_for("the supervisor to hold the reaper thread's wait",
                      deadline_after(supervised_limit), [] { return shared->reaper_held.load(); }))
            return false;
    }
    if (plan.circumstance == Circumstance::few_descriptors ||
        plan.circumstance == Circumstance::every_descriptor_used) {
        const rlimit limit = {32, 64};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return false;
        if (plan.circumstance == Circumstance::every_descriptor_used && !use_every_descriptor())
            return false;
    }
    return plan.circumstance != Circumstance::child_of_another_user || drop_capability(CAP_KILL);
}

// In an inner namespace that sees the outer /proc: gives the decoy, a process
// that is not the caller's child and that only SIGKILL ends, the pid there
// that a child has outside (shared->decoy_pid).  Its pid, or 0.
inline pid_t make_decoy()
{
    if (!wait_for("the caller to fork the child that bears the decoy's pid outside",
                  deadline_after(supervised_limit), [] { return shared->decoy_wanted.load(); }))
        return 0;
    const pid_t wanted = shared->decoy_pid;
    set_last_pid(wanted - 1);
    const pid_t decoy = fork();
    if (decoy == 0)
        wait_for_sigkill();
    shared->decoy_has_childs_outer_pid = decoy == wanted && shared->decoy_target > 0;
    shared->decoy_made = true;
    return decoy;
}

// Forks the caller, waits for it, then records how it ended and how many of
// its children still run (they have come back to this process).
[[noreturn]] inline void hold(const Plan &plan, int sock)
{
    if (!plan.outer_proc && prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        _exit(set_up_refused);
    const pid_t caller = fork();
    if (caller == 0) {
        if (!prepare_caller(plan, sock))
            _exit(set_up_refused);
        p_handler(15);
    }
    close(sock);
    const pid_t decoy = plan.outer_proc ? make_decoy() : 0;
    int status = 0;
    waitpid(caller, &status, 0);
    shared->caller_status = exit_code(status);
    // After a success every child must end, and those that the caller
    // collected itself are counted; after a failure, those that were not
    // sent SIGKILL run on.
    const auto deadline = deadline_after(supervised_limit);
    for (int i = 0; i < shared->children; ++i) {
        const pid_t child = shared->child[i];
        if (shared->caller_status != 0) {
            shared->children_left += never_sent_sigkill(child) ? 1 : 0;
            continue;
        }
        const ChildEnd end = end_of(child, deadline);
        shared->children_left += end == ChildEnd::alive ? 1 : 0;
        shared->collected_by_caller += end == ChildEnd::reaped_by_caller ? 1 : 0;
    }
    shared->decoy_alive = decoy > 0 && never_sent_sigkill(decoy);
    _exit(0);
}

// The first process of the test's pid namespace: mounts its /proc, starts the
// holder, supervises the caller, and exits with the caller's status.
[[noreturn]] inline void supervisor(const Plan &plan)
{
    int sockets[2];
    if (!enter_own_proc() || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0 ||
        (plan.outer_proc && unshare(CLONE_NEWPID) != 0) || !set_last_pid(first_child_pid - 3))
        _exit(set_up_refused);
    const pid_t holder = fork(); // first_child_pid - 2, then the caller
    if (holder == 0) {
        close(sockets[0]);
        hold(plan, sockets[1]);
    }
    close(sockets[1]);
    const int listener = receive_descriptor(sockets[0]);
    if (listener >= 0 && !supervise(plan, listener, holder))
        signal_process(holder, SIGKILL); // its end, and this process's, ends the namespace
    waitpid(holder, nullptr, 0);
    const pid_t stranger = shared->stranger;
    shared->stranger_alive = stranger > 0 && never_sent_sigkill(stranger);
    _exit(listener >= 0 ? shared->caller_status.load() : set_up_refused);
}

// Runs plan from the leader: a new pid namespace, whose first process is the
// supervisor.
[[noreturn]] inline void run_supervised(const Plan &plan)
{
    if (!new_pid_namespace())
        _exit(set_up_refused);
    own_proc_unreadable = true; // for the processes in the namespace
    exit_as_child_ends([&plan] { supervisor(plan); });
}

class Supervised : public Reactions {
  protected:
    // Runs plan; false (a skip, a failure under CI=true) when it could not be
    // set up.
    bool run_plan(const Plan &plan, Outcome &o)
    {
        // The holder alone may wait supervised_limit after the caller has
        // ended for a child that was left running: it reports that child,
        // and the supervisor a run that did not end, rather than this wait.
        o = finish(start([plan] { run_supervised(plan); }), supervised_run_limit + time_limit);
        return !static_cast<bool>(exited_with(o, set_up_refused));
    }

    // The children all ended; the passes stopped soon after; and where pidfds work,
    // none was signalled by a pid that may name another process by then: by
    // pid only in the first pass of a caller with no other thread.
    static void expect_every_child_ended(const Plan &plan)
    {
        if (plan.pidfds == Pidfds::offered) {
            EXPECT_EQ(shared->risky_kills, 0) << "kill(2) where a pidfd was needed";
        }
        EXPECT_EQ(shared->children_left, 0) << "children still running";
        EXPECT_GE(shared->passes, 1);
        // The kernel ends the children, and the lookup (or a collector
        // thread) collects them, in their own time, longer on a busy
        // machine, and the lists move until they are done; what the lookup
        // controls is how soon it stops once nothing is left to collect.
        EXPECT_LE(shared->passes_after_collected, 2) << "passes once all were collected";
        EXPECT_TRUE(shared->settled) << "the adversary's move did not finish in time";
    }
};

inline const char *const cannot_set_up = "a pid namespace, its /proc or a seccomp listener was "
                                         "refused (needs root and Linux 5.5); CI runs this as root";

#endif
