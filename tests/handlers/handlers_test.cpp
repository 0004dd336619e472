// SPDX-License-Identifier: GPL-3.0-or-later
// The signal reactions, each run in a forked child of its own process group
// with standard output captured in a file (reactions.h), and p_handler held at
// its worst moments by a supervisor (supervision.h).  This process never runs
// them.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../common/refuse_calls.h"
#include "../common/signals.h"
#include "../common/table_names.h"
#include "children.h"
#include "mytools.h"
#include "reactions.h"
#include "supervision.h"

// Whether the process runs under a seccomp filter, as its status says.
bool filtered()
{
    const std::vector<long> mode = status_numbers("/proc/self/status", "Seccomp:");
    return !mode.empty() && mode[0] != 0;
}

// LeakSanitizer, in builds that have it, reads /proc/<its pid> when a process
// exits, from a process that it starts for the purpose: a process that has
// hidden /proc, can open no file, or sees the /proc of an outer pid
// namespace turns that check off, and so does one under a seccomp filter,
// which may refuse that process (p_handler's, in a caller with threads).
extern "C" int
__lsan_is_turned_off() // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
{
    return own_proc_unreadable || filtered() ? 1 : 0;
}

namespace {

using table_rows::operator<<;

// Forks a live child, refuses every file the lookup would open (EPERM), and
// calls p_handler(15), which reports that it could not list the child and
// ends with 1; the process exits with set_up_refused where no filter can be
// installed.
[[noreturn]] void p_handler_with_a_child_it_cannot_list()
{
    fork_child();
    own_proc_unreadable = true;
    // cppcheck-suppress knownConditionTrueFalse ; false only where no filter is known
    if (refuse_calls(file_opening_calls, std::size(file_opening_calls), EPERM) != 0)
        _exit(set_up_refused);
    p_handler(15);
}

// Starts a thread that calls p_handler(2) once an exit handler, which then
// joins it, lets it; the process exits with set_up_refused when none does.
void call_on_a_thread_joined_at_exit()
{
    static std::atomic<bool> go{false};
    static std::thread second([] {
        if (!wait_for("an exit handler to let the thread call p_handler",
                      deadline_after(handshake_limit), [] { return go.load(); }))
            _exit(set_up_refused);
        p_handler(2);
    });
    atexit([] {
        go = true;
        second.join();
    });
}

// Whether nr is what a thread waiting for a lock is blocked in: a sleep
// between tries or, with futex, a futex wait, with either time where time_t
// had 32 bits.
bool waits_for_lock(long nr, bool futex = true)
{
#ifdef __NR_futex_time64
    if (futex && nr == __NR_futex_time64)
        return true;
#endif
    return (futex && nr == __NR_futex) || sleeps_in(nr);
}

// A thread pool of one worker, as a C++ program keeps in static storage:
// its destructor, which exit runs, stops the worker and joins it.  The
// worker raises SIGTERM on itself, so that p_handler runs on it.
struct StaticPool {
    std::atomic<bool> stop{false};
    std::thread worker{[this] {
        raise(SIGTERM);
        while (!stop)
            std::this_thread::sleep_for(1ms);
    }};
    StaticPool() = default;
    StaticPool(const StaticPool &) = delete;
    StaticPool &operator=(const StaticPool &) = delete;
    ~StaticPool()
    {
        stop = true;
        worker.join();
    }
};

// In an exit handler: starts `sleep 600`, sends it SIGTERM once it runs,
// and writes how it ended (by SIGKILL after 5 s, where it kept SIGTERM
// blocked from this process's mask).
void start_and_end_a_command()
{
    int exec_done[2];
    if (pipe2(exec_done, O_CLOEXEC) != 0)
        _exit(set_up_refused);
    const pid_t command = fork();
    if (command == 0) {
        execlp("sleep", "sleep", "600", static_cast<char *>(nullptr));
        _exit(127);
    }
    if (command < 0)
        _exit(set_up_refused);
    close(exec_done[1]);
    char byte = 0;
    while (read(exec_done[0], &byte, 1) < 0 && errno == EINTR) {
    } // until the end of file that exec brings
    signal_process(command, SIGTERM);
    siginfo_t end = {};
    const auto ended = [&] { return ended_uncollected(command, end); };
    if (!wait_for(nullptr, deadline_after(5s), ended, 5ms))
        signal_process(command, SIGKILL);
    int status = 0;
    waitpid(command, &status, 0);
    printf("command ended by signal %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Set by the caller's own SIGCHLD handler.
std::atomic<bool> child_end_seen{false};

// In an exit handler: forks a child that exits at once and writes whether
// the caller's SIGCHLD handler saw its end within 5 s (a child watcher's
// way of waiting).
void wait_through_the_sigchld_handler()
{
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    if (child < 0)
        _exit(set_up_refused);
    const bool seen = wait_for(
        nullptr, deadline_after(5s), [] { return child_end_seen.load(); }, 1ms);
    waitpid(child, nullptr, 0);
    puts(seen ? "the caller's SIGCHLD handler saw the end" : "no SIGCHLD handler ran");
}

// In an exit handler: forks a process that raises SIGINT, whose action it
// inherits, and writes how it exited.  With new_namespace, the process is
// the first of a new pid namespace, pid 1 there, and has a child of its own.
void fork_a_process_that_raises_sigint(bool new_namespace)
{
    if (new_namespace && unshare(CLONE_NEWPID) != 0)
        _exit(set_up_refused);
    const pid_t forked = fork();
    if (forked == 0) {
        if (new_namespace)
            fork_child();
        raise(SIGINT);
        _exit(99); // cppcheck-suppress unreachableCode ; raise returns where p_handler does not end
                   // it
    }
    int status = 0;
    waitpid(forked, &status, 0);
    printf("forked process exited with %d\n", exit_code(status));
}

// Installs handler for sig with every signal in its sa_mask, as many
// programs install theirs.
void install_blocking_all(int sig, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigfillset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

struct DirectCase {
    const char *name;
    void (*routine)();
    const char *output;
    int status;
};

const DirectCase direct_cases[] = {
    {"c_handler_writes_and_returns", [] { c_handler(2); }, "Signal recieved by child 2\n",
     returned},
    {"sigkill_writes_and_exits", [] { sigkill(); }, "parent will exit now\n", 0},
    {"sigkill_flushes_earlier_text",
     [] {
         printf("Child waiting");
         sigkill();
     },
     "Child waitingparent will exit now\n", 0},
    {"p_handler_without_children_exits_at_once", [] { p_handler(15); },
     "Signal recieved by parent 15\nparent will exit now\n", 0},
    // Called again by an exit handler that its own exit runs, after a
    // direct call or after the signal it was installed for: the exit goes
    // on, with each line once and the first call's status.
    {"p_handler_again_from_an_exit_handler",
     [] {
         atexit([] { puts("an earlier exit handler ran"); }); // runs after the next one
         atexit([] { p_handler(2); });
         p_handler(15);
     },
     "Signal recieved by parent 15\nparent will exit now\nan earlier exit handler ran\n", 0},
    // The exit handlers left after such a call run with the caller's mask,
    // not the one the later call blocked every signal with.
    {"exit_handlers_after_a_later_call_get_the_callers_mask",
     [] {
         atexit([] { // runs after the next one
             sigset_t now;
             sigprocmask(SIG_BLOCK, nullptr, &now);
             puts(sigismember(&now, SIGINT) == 1 ? "SIGINT blocked" : "SIGINT let in");
         });
         atexit([] { p_handler(2); });
         p_handler(15);
     },
     "Signal recieved by parent 15\nparent will exit now\nSIGINT let in\n", 0},
    // With every descriptor of the soft limit in use, a caller with threads
    // still gets the ban on process creation: its exit handler's fork is
    // refused.
    {"the_ban_holds_with_the_soft_descriptor_limit_used_up",
     [] {
         std::thread(wait_for_signals).detach();
         const rlimit limit = {64, 128};
         own_proc_unreadable = true;
         if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || !use_every_descriptor())
             _exit(set_up_refused);
         atexit([] {
             const pid_t child = fork();
             if (child == 0)
                 _exit(0);
             if (child > 0)
                 waitpid(child, nullptr, 0);
             puts(child < 0 ? "fork refused" : "fork made");
         });
         p_handler(15);
     },
     "Signal recieved by parent 15\nparent will exit now\nfork refused\n", 0},
    {"p_handler_from_an_exit_handler_after_its_signal",
     [] {
         install(SIGTERM, p_handler);
         atexit([] { p_handler(2); });
         raise(SIGTERM);
     },
     "Signal recieved by parent 15\nparent will exit now\n", 0},
    // Exit handlers run with the caller's signal mask: a command that one
    // starts ends on SIGTERM.
    {"exit_handlers_start_commands_with_the_callers_mask",
     [] {
         install(SIGTERM, p_handler);
         atexit(start_and_end_a_command);
         raise(SIGTERM);
     },
     "Signal recieved by parent 15\nparent will exit now\ncommand ended by signal 15\n", 0},
    // The same where the action blocked every signal while it ran: the mask
    // at entry, less the action's own, is the caller's.
    {"exit_handlers_get_the_mask_without_the_actions_own",
     [] {
         install_blocking_all(SIGTERM, p_handler);
         atexit([] {
             sigset_t now;
             sigemptyset(&now);
             sigprocmask(SIG_BLOCK, nullptr, &now);
             puts(sigisemptyset(&now) != 0 ? "no signal blocked" : "signals blocked");
         });
         raise(SIGTERM);
     },
     "Signal recieved by parent 15\nparent will exit now\nno signal blocked\n", 0},
    // The same where the action reset itself to the default as it ran
    // (SA_RESETHAND, as signal(2) of System V installs): SIGTERM, which the
    // kernel blocked for the handler, is not the caller's.
    {"exit_handlers_get_the_mask_without_a_reset_actions_signal",
     [] {
         install(SIGTERM, p_handler, SA_RESETHAND);
         atexit(start_and_end_a_command);
         raise(SIGTERM);
     },
     "Signal recieved by parent 15\nparent will exit now\ncommand ended by signal 15\n", 0},
    // Called directly for a signal that the caller ignores: no handler ran,
    // so the mask that action names is the caller's own to keep.
    {"a_direct_call_for_an_ignored_signal_keeps_the_mask",
     [] {
         struct sigaction ignored = {};
         ignored.sa_handler = SIG_IGN;
         sigemptyset(&ignored.sa_mask);
         sigaddset(&ignored.sa_mask, SIGUSR1);
         sigaction(SIGTERM, &ignored, nullptr);
         sigset_t usr1;
         sigemptyset(&usr1);
         sigaddset(&usr1, SIGUSR1);
         sigprocmask(SIG_BLOCK, &usr1, nullptr);
         atexit([] {
             sigset_t now;
             sigprocmask(SIG_BLOCK, nullptr, &now);
             puts(sigismember(&now, SIGUSR1) == 1 ? "SIGUSR1 blocked" : "SIGUSR1 let in");
         });
         p_handler(15);
     },
     "Signal recieved by parent 15\nparent will exit now\nSIGUSR1 blocked\n", 0},
    // A signal at its default that came while p_handler blocked it (here
    // SIGPROF, pending since before the call and held back by the action's
    // mask) does not end the process once it has decided; exit handlers then
    // run with SIGPROF unblocked, as the caller had it.
    {"a_signal_that_came_meanwhile_does_not_end_it",
     [] {
         struct sigaction action = {};
         action.sa_handler = p_handler;
         sigemptyset(&action.sa_mask);
         sigaddset(&action.sa_mask, SIGPROF);
         sigaction(SIGTERM, &action, nullptr);
         atexit([] {
             sigset_t now;
             sigprocmask(SIG_BLOCK, nullptr, &now);
             puts(sigismember(&now, SIGPROF) == 1 ? "SIGPROF blocked" : "SIGPROF let in");
         });
         sigset_t both;
         sigemptyset(&both);
         sigaddset(&both, SIGTERM);
         sigaddset(&both, SIGPROF);
         sigprocmask(SIG_BLOCK, &both, nullptr);
         raise(SIGPROF);
         raise(SIGTERM);
         sigset_t none;
         sigemptyset(&none);
         sigsuspend(&none); // SIGTERM first (the lower number), then SIGPROF is held back
     },
     "Signal recieved by parent 15\nparent will exit now\nSIGPROF let in\n", 0},
    // Standard output a file at the caller's RLIMIT_FSIZE: the writes fail
    // and raise SIGXFSZ, which ends nothing.
    {"p_handler_writing_past_the_file_size_limit",
     [] {
         const rlimit none = {0, RLIM_INFINITY};
         if (setrlimit(RLIMIT_FSIZE, &none) != 0)
             _exit(set_up_refused);
         p_handler(15);
     },
     "", 0},
    // Exit handlers run with the caller's SIGCHLD action: one that waits for
    // a child through the caller's SIGCHLD handler sees its end.
    {"exit_handlers_get_the_callers_sigchld_action",
     [] {
         install(SIGCHLD, [](int) { child_end_seen = true; });
         install(SIGTERM, p_handler);
         atexit(wait_through_the_sigchld_handler);
         raise(SIGTERM);
     },
     "Signal recieved by parent 15\nparent will exit now\nthe caller's SIGCHLD handler saw the "
     "end\n",
     0},
    // A thread of the caller's that holds stdout's lock for a while, as one
    // printing does, and lets go: the first call waits for it, and the text
    // buffered before comes out ahead of its lines.
    {"p_handler_waits_for_a_thread_that_lets_stdout_go",
     [] {
         printf("Child waiting");
         static std::atomic<bool> locked{false};
         std::thread([] {
             flockfile(stdout);
             locked = true;
             std::this_thread::sleep_for(200ms);
             funlockfile(stdout);
             wait_for_signals();
         }).detach();
         if (!wait_for("the thread to take stdout's lock", deadline_after(handshake_limit),
                       [] { return locked.load(); }))
             _exit(set_up_refused);
         p_handler(15);
     },
     "Child waitingSignal recieved by parent 15\nparent will exit now\n", 0},
    // The exit handlers of a caller that has other threads at the first
    // call can start threads, not processes (mytools(3)).
    {"exit_handlers_of_a_caller_with_threads_start_threads_not_processes",
     [] {
         std::thread(wait_for_signals).detach();
         install(SIGTERM, p_handler);
         atexit([] {
             std::thread([] {}).join(); // aborts the process where refused
             const pid_t child = fork();
             if (child == 0)
                 _exit(0);
             if (child > 0)
                 waitpid(child, nullptr, 0);
             printf("a thread started, a fork %s\n",
                    child < 0 && errno == EAGAIN ? "refused" : "made");
         });
         raise(SIGTERM);
     },
     "Signal recieved by parent 15\nparent will exit now\na thread started, a fork refused\n", 0},
    // p_handler's first call on a thread of a pool whose static destructor
    // joins it: the process ends with the call's status, its lines written,
    // rather than abort in the join.
    {"p_handler_on_a_pool_thread_that_a_static_destructor_joins",
     [] {
         install(SIGTERM, p_handler);
         static StaticPool pool;
         wait_for_signals();
     },
     "Signal recieved by parent 15\nparent will exit now\n", 0},
    // A process forked by an exit handler makes a first call of its own.
    // A process forked by an exit handler makes a first call of its own, by
    // the signal it inherited p_handler's place for.
    {"process_forked_by_an_exit_handler_calls_it_afresh",
     [] {
         install(SIGINT, p_handler);
         atexit([] { fork_a_process_that_raises_sigint(false); });
         p_handler(15);
     },
     "Signal recieved by parent 15\nparent will exit now\nSignal recieved by parent 2\nparent "
     "will exit now\nforked process exited with 0\n",
     0},
    // A process that an exit handler forks into a new pid namespace is its
    // pid 1, the pid that the first call had in its own: it makes a first
    // call of its own all the same, and ends its child.
    {"process_given_the_first_callers_pid_calls_it_afresh",
     [] {
         own_proc_unreadable = true; // inside pid namespaces of its own
         if (unshare(CLONE_NEWPID) != 0)
             _exit(set_up_refused);
         exit_as_child_ends([] {
             install(SIGINT, p_handler);
             atexit([] { fork_a_process_that_raises_sigint(true); });
             p_handler(15);
         });
     },
     "Signal recieved by parent 15\nparent will exit now\nSignal recieved by parent 2\nparent "
     "will exit now\nforked process exited with 0\n",
     0},
    // A call on another thread, which an exit handler joins, while the first
    // call exits: the process ends at once, with the first call's lines
    // written and its status.
    {"p_handler_on_a_thread_that_an_exit_handler_joins",
     [] {
         call_on_a_thread_joined_at_exit();
         p_handler(15);
     },
     "Signal recieved by parent 15\nparent will exit now\n", 0},
    // The same after a first call that failed (it may not open the lists,
    // and a child is live): the process ends with that call's status, 1.
    {"p_handler_on_a_thread_that_an_exit_handler_joins_after_a_failure",
     [] {
         call_on_a_thread_joined_at_exit();
         p_handler_with_a_child_it_cannot_list();
     },
     "Signal recieved by parent 15\n", 1},
    // A thread that holds stderr's lock and waits for stdout's, which the
    // first call holds from its first line: the call gives stdout's back
    // before it takes stderr's for its report.
    {"p_handler_reports_past_a_thread_holding_stderr",
     [] {
         static std::atomic<bool> holding{false};
         std::thread([] {
             flockfile(stderr);
             holding = true;
             // Until the first call holds it, which it does only for a moment
             // here: no sleep between tries.  Or, should this thread miss
             // that moment, until the first call sleeps with every signal
             // blocked, waiting for a lock.
             const std::string main_thread = task_path(getpid(), getpid());
             while (ftrylockfile(stdout) == 0) {
                 funlockfile(stdout);
                 if (holds(read_state(main_thread).blocked, SIGTERM) &&
                     waits_for_lock(blocked_in(main_thread), false))
                     break;
                 sched_yield();
             }
             printf("the thread's line\n");
             funlockfile(stderr);
             wait_for_signals();
         }).detach();
         if (!wait_for("the thread to take stderr's lock", deadline_after(handshake_limit),
                       [] { return holding.load(); }))
             _exit(set_up_refused);
         p_handler_with_a_child_it_cannot_list();
     },
     "Signal recieved by parent 15\nthe thread's line\n", 1},
    // Standard output a pipe that nobody reads: the writes fail, and the
    // SIGPIPE they raise while every signal is blocked ends nothing.
    {"p_handler_writing_to_a_closed_pipe",
     [] {
         int unread[2];
         if (pipe(unread) != 0 || close(unread[0]) != 0 || dup2(unread[1], STDOUT_FILENO) < 0)
             _exit(set_up_refused);
         p_handler(15);
     },
     "", 0},
    // Installed, c_handler returns to the code it interrupted with errno as
    // it was, although its own write failed (unbuffered, on a full device).
    {"c_handler_keeps_the_interrupted_codes_errno",
     [] {
         const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
         if (full < 0 || dup2(full, STDOUT_FILENO) < 0)
             _exit(set_up_refused);
         setvbuf(stdout, nullptr, _IONBF, 0);
         install(SIGINT, c_handler);
         errno = EDOM;
         raise(SIGINT);
         exit(errno == EDOM ? 0 : 1);
     },
     "", 0},
};

class Direct : public Reactions, public testing::WithParamInterface<DirectCase> {};

TEST_P(Direct, WritesItsLinesAndEndsAsDocumented)
{
    const DirectCase &c = GetParam();
    const Outcome o = run(c.routine);
    EXPECT_EQ(o.output, c.output);
    EXPECT_TRUE(exited_with(o, c.status)) << "stderr: \"" << o.errors << "\"";
}

INSTANTIATE_TEST_SUITE_P(Calls, Direct, testing::ValuesIn(direct_cases),
                         row_name<Direct::ParamType>);

struct FindCase {
    const char *name;
    void (*fork_children)();
    int children;
};

// Forks the init of a new pid namespace and another process in that namespace,
// both children of the caller's that only SIGKILL ends: the init, which does
// not collect the other, cannot finish ending until the caller collects the
// other.  The other is recorded first, so that the test collects it before it
// waits for the init.
void fork_namespace_init_and_member()
{
    // LeakSanitizer's check at exit starts a process, which a pid namespace
    // whose init has ended refuses.
    own_proc_unreadable = true;
    if (unshare(CLONE_NEWPID) != 0)
        _exit(set_up_refused);
    const pid_t init = fork();
    if (init == 0)
        wait_for_sigkill();
    fork_child();
    shared->child[shared->children++] = init;
}

// Callers whose children p_handler must find and end: children of their
// threads, and of a pid namespace's.
const FindCase find_cases[] = {
    {"child_of_a_live_thread",
     [] {
         std::thread([] {
             fork_child();
             shared->thread_forked = true;
             wait_for_signals(); // the thread lives on while p_handler runs
         }).detach();
         wait_for("the thread to fork its child", deadline_after(handshake_limit),
                  [] { return shared->thread_forked.load(); });
     },
     1},
    {"child_of_an_ended_thread", [] { std::thread(fork_child).join(); }, 1},
    {"pid_namespace_init_and_its_member", fork_namespace_init_and_member, 2},
    {"pid_namespace_init_and_its_member_sigchld_ignored",
     [] {
         adopt(Idiom::sigchld_ignored);
         fork_namespace_init_and_member();
     },
     2},
};

class FindsChildren : public Reactions, public testing::WithParamInterface<FindCase> {};

// p_handler kills every child of the process, whichever thread forked it, and
// collects every one of them.
TEST_P(FindsChildren, KillsEveryChildOfTheProcess)
{
    const pid_t caller = start([] {
        GetParam().fork_children();
        p_handler(15);
    });
    const Outcome o = finish(caller);
    if (exited_with(o, set_up_refused))
        GTEST_SKIP() << "a pid namespace was refused (needs root); CI runs this as root";
    expect_parent_handler_ended(o);
    ASSERT_EQ(shared->children, GetParam().children);
    EXPECT_EQ(expect_children_ended(), GetParam().children) << "children left uncollected";
}

INSTANTIATE_TEST_SUITE_P(Callers, FindsChildren, testing::ValuesIn(find_cases),
                         row_name<FindsChildren::ParamType>);

struct IdiomCase {
    const char *name;
    Idiom idiom;
    int children;
};

const IdiomCase idiom_cases[] = {
    {"default_1", Idiom::default_disposition, 1},
    {"default_300", Idiom::default_disposition, 300},
    {"default_1000", Idiom::default_disposition, 1000},
    {"sigchld_ignored_1", Idiom::sigchld_ignored, 1},
    {"sigchld_ignored_300", Idiom::sigchld_ignored, 300},
    {"no_zombies_1", Idiom::no_zombies, 1},
    {"no_zombies_300", Idiom::no_zombies, 300},
    {"reaping_handler_1", Idiom::reaping_handler, 1},
    {"reaping_handler_300", Idiom::reaping_handler, 300},
    {"thread_in_waitpid_1", Idiom::thread_in_waitpid, 1},
    {"thread_in_waitpid_300", Idiom::thread_in_waitpid, 300},
};

class ChildIdioms : public Reactions, public testing::WithParamInterface<IdiomCase> {};

// However the caller has its children collected, and however many it has,
// p_handler ends every one of them and collects them, does not hang, and
// exits with status 0 and its two lines.  A list read while children are collected shifts under
// the reader, which must not cost a child.
TEST_P(ChildIdioms, EveryChildEndsAndTheCallerExits)
{
    const IdiomCase &c = GetParam();
    const pid_t caller = start([] {
        const IdiomCase &c = GetParam();
        if (c.idiom != Idiom::thread_in_waitpid)
            adopt(c.idiom);
        fork_children(c.children);
        if (c.idiom == Idiom::thread_in_waitpid)
            adopt(c.idiom);
        p_handler(15);
    });
    expect_parent_handler_ended(finish(caller));
    ASSERT_EQ(shared->children, c.children);
    EXPECT_EQ(expect_children_ended(), c.children) << "children left for another to collect";
}

INSTANTIATE_TEST_SUITE_P(Callers, ChildIdioms, testing::ValuesIn(idiom_cases),
                         row_name<ChildIdioms::ParamType>);

// What keeps p_handler from reading its children's lists.
enum class Obstacle : std::uint8_t {
    proc_hidden,                  // a tmpfs over /proc in a mount namespace of its own
    children_files_missing,       // task directories without children files
    faccessat_refused_too,        // the same, and a seccomp filter refuses faccessat
    descriptors_below_hard_limit, // every descriptor of the soft limit in use
    descriptors_above_soft_limit, // and those just above it, opened before it was lowered
    descriptors_at_hard_limit,    // every descriptor in use, soft limit = hard limit
    one_descriptor_free,          // the same, less one
    two_descriptors_free,         // the same, less two
    openat_refused,               // a seccomp filter refuses opening files
    waitid_refused,               // a seccomp filter refuses waitid
    waitid_and_pidfds_refused,    // the same, and the pidfd calls with ENOSYS
};

// Makes /proc private to a mount namespace of the caller's own; false when
// refused.
bool own_proc_mounts()
{
    return unshare(CLONE_NEWNS) == 0 && keep_proc_mounts_private();
}

// Says so on standard error, at the caller's exit, when the soft descriptor
// limit is not the 64 that the caller set: p_handler raises it for its
// lookup and must put it back.
void expect_soft_limit_restored()
{
    rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur != 64)
        fputs("the soft descriptor limit was not restored\n", stderr);
}

// Puts the obstacle in the caller's way; false when that was refused.
bool set_up(Obstacle obstacle)
{
    switch (obstacle) {
    case Obstacle::proc_hidden:
        own_proc_unreadable = true;
        return own_proc_mounts() && mount("none", "/proc", "tmpfs", 0, nullptr) == 0;
    case Obstacle::children_files_missing: {
        // As a kernel built without CONFIG_PROC_CHILDREN shows it: the
        // thread's directory is there, its children file is not.
        own_proc_unreadable = true;
        const std::string thread = "/proc/self/task/" + std::to_string(gettid());
        return own_proc_mounts() && mount("none", "/proc/self/task", "tmpfs", 0, nullptr) == 0 &&
               mkdir(thread.c_str(), 0555) == 0;
    }
    case Obstacle::faccessat_refused_too: {
        // As an older container profile answers glibc's faccessat2.
        const int faccessat_calls[] = {__NR_faccessat, __NR_faccessat2};
        // cppcheck-suppress knownConditionTrueFalse ; false only where no filter is known
        return set_up(Obstacle::children_files_missing) &&
               refuse_calls(faccessat_calls, std::size(faccessat_calls), EPERM) == 0;
    }
    case Obstacle::descriptors_above_soft_limit: {
        // Descriptors 0 to 99 in use, opened under a soft limit of 100 that
        // then drops to 64.
        const rlimit opened = {100, 128};
        const rlimit lowered = {64, 128};
        own_proc_unreadable = true;
        atexit(expect_soft_limit_restored);
        return setrlimit(RLIMIT_NOFILE, &opened) == 0 && use_every_descriptor() &&
               setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    case Obstacle::descriptors_below_hard_limit:
    case Obstacle::descriptors_at_hard_limit:
    case Obstacle::one_descriptor_free:
    case Obstacle::two_descriptors_free: {
        const rlim_t soft = 64;
        const rlimit limit = {soft,
                              obstacle == Obstacle::descriptors_below_hard_limit ? 128 : soft};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return false;
        own_proc_unreadable = true;
        atexit(expect_soft_limit_restored);
        if (!use_every_descriptor())
            return false;
        const int free = obstacle == Obstacle::one_descriptor_free    ? 1
                         : obstacle == Obstacle::two_descriptors_free ? 2
                                                                      : 0;
        for (int i = 0; i < free; ++i)
            close(first_taken_descriptor + i);
        return true;
    }
    case Obstacle::openat_refused:
        own_proc_unreadable = true;
        // cppcheck-suppress knownConditionTrueFalse ; false only where no filter is known
        return refuse_calls(file_opening_calls, std::size(file_opening_calls), EPERM) == 0;
    case Obstacle::waitid_refused:
    case Obstacle::waitid_and_pidfds_refused: {
        const int waitid_call[] = {__NR_waitid};
        // cppcheck-suppress knownConditionTrueFalse ; false only where no filter is known
        return refuse_calls(waitid_call, 1, EPERM) == 0 &&
               (obstacle == Obstacle::waitid_refused || refuse_pidfds(Pidfds::enosys));
    }
    }
    return false;
}

// A table row, its fields in the order the rows read: its padding costs nothing.
struct CannotLookCase { // NOLINT(clang-analyzer-optin.performance.Padding)
    const char *name;
    Obstacle obstacle;
    int live_children;
    bool ended_child; // one more child, ended and not yet collected
    int status;
    const char *output;      // standard output
    const char *errors;      // standard error
    bool children_run_on;    // the live children are left running, else they end
    bool one_stream = false; // standard output on standard error's file
};

// What p_handler writes on standard output when it ends the children, and
// when it cannot.
const char *const both_lines = "Signal recieved by parent 15\nparent will exit now\n";
const char *const first_line = "Signal recieved by parent 15\n";

const CannotLookCase cannot_look_cases[] = {
    {"proc_hidden_live_and_ended_child", Obstacle::proc_hidden, 1, true, 1, first_line,
     "Failed to list children: No such file or directory\n", true},
    {"proc_hidden_ended_child_only", Obstacle::proc_hidden, 0, true, 0, both_lines, "", false},
    {"children_files_missing_live_and_ended_child", Obstacle::children_files_missing, 1, true, 1,
     first_line, "Failed to list children: No such file or directory\n", true},
    {"children_files_missing_ended_child_only", Obstacle::children_files_missing, 0, true, 0,
     both_lines, "", false},
    // Whether the thread's directory is still there cannot be asked: no
    // proof that the thread has ended.
    {"children_files_missing_faccessat_refused", Obstacle::faccessat_refused_too, 1, true, 1,
     first_line, "Failed to list children: Operation not permitted\n", true},
    {"descriptors_below_hard_limit", Obstacle::descriptors_below_hard_limit, 5, false, 0,
     both_lines, "", false},
    {"descriptors_above_soft_limit", Obstacle::descriptors_above_soft_limit, 5, false, 0,
     both_lines, "", false},
    {"descriptors_at_hard_limit", Obstacle::descriptors_at_hard_limit, 5, false, 1, first_line,
     "Failed to list children: Too many open files\n", true},
    // One free descriptor is enough: the pass gives back the task
    // directory's to read a list, and signals by pid where none is left for
    // a pidfd.
    {"one_descriptor_free_at_hard_limit", Obstacle::one_descriptor_free, 5, true, 0, both_lines, "",
     false},
    {"two_descriptors_free_at_hard_limit", Obstacle::two_descriptors_free, 5, true, 0, both_lines,
     "", false},
    {"openat_refused", Obstacle::openat_refused, 5, false, 1, first_line,
     "Failed to list children: Operation not permitted\n", true},
    {"openat_refused_no_child", Obstacle::openat_refused, 0, false, 0, both_lines, "", false},
    // Whether a child is live cannot be told: that is no answer either.
    {"waitid_refused", Obstacle::waitid_refused, 5, false, 1, first_line,
     "Failed to list children: Operation not permitted\n", true},
    {"waitid_and_pidfds_refused", Obstacle::waitid_and_pidfds_refused, 5, false, 1, first_line,
     "Failed to list children: Operation not permitted\n", true},
    // Both on one file, as on one pipe: the first line comes before the report.
    {"openat_refused_one_stream", Obstacle::openat_refused, 5, false, 1, "",
     "Signal recieved by parent 15\nFailed to list children: Operation not permitted\n", true,
     true},
};

class CannotLook : public Reactions, public testing::WithParamInterface<CannotLookCase> {};

// Where the lists cannot be read, p_handler gets descriptors from the hard
// limit if it can.  Failing that, it exits with status 1 and says why on
// standard error while a live child is left, never with 0; with only children
// that have ended, it collects them and exits with status 0.
TEST_P(CannotLook, NeverReportsSuccessWithChildrenRunning)
{
    const CannotLookCase &c = GetParam();
    const pid_t caller = start([] {
        const CannotLookCase &c = GetParam();
        fork_children(c.live_children);
        if (c.ended_child)
            fork_ended_child();
        if (!set_up(c.obstacle) || (c.one_stream && dup2(STDERR_FILENO, STDOUT_FILENO) < 0))
            _exit(set_up_refused);
        p_handler(15);
    });
    const Outcome o = finish(caller);
    if (exited_with(o, set_up_refused))
        GTEST_SKIP() << "the obstacle could not be set up (a mount namespace needs root, a "
                        "seccomp filter a kernel that takes it)";
    EXPECT_TRUE(exited_with(o, c.status));
    EXPECT_EQ(o.errors, c.errors);
    EXPECT_EQ(o.output, c.output);
    if (c.children_run_on) {
        for (int i = 0; i < shared->children; ++i)
            EXPECT_EQ(end_of(shared->child[i]), ChildEnd::alive);
    } else {
        expect_children_ended();
    }
    if (c.ended_child) {
        EXPECT_EQ(end_of(shared->ended_child), ChildEnd::reaped_by_caller);
    }
}

INSTANTIATE_TEST_SUITE_P(Obstacles, CannotLook, testing::ValuesIn(cannot_look_cases),
                         row_name<CannotLook::ParamType>);

struct BystanderCase {
    const char *name;
    void (*bystander)(); // runs in the bystander, and does not return
    void (*caller)();    // forks the caller's child, once the bystander runs
};

// In the bystander: traces the caller's child, and once it has been killed
// collects it only after the test has seen the caller end.  Till then the
// child stays a zombie that only its tracer sees: its parent's waitid
// reports it live, though its pidfd is readable.  Past the test's own
// limit it gives up, leaving the child to teardown.
[[noreturn]] void trace_the_child_and_collect_it_late()
{
    pid_t child = 0;
    const bool forked = wait_for("the caller to fork its child", deadline_after(handshake_limit),
                                 [&] { return (child = shared->child[0]) != 0; });
    shared->child_traced = forked && ptrace(PTRACE_SEIZE, child, nullptr, nullptr) == 0 ? 1 : -1;
    if (forked && wait_for("the test to see the caller end", deadline_after(2 * time_limit),
                           [] { return shared->caller_finished.load(); }))
        waitpid(child, nullptr, __WALL);
    wait_for_signals();
}

// In the caller: traces the bystander, which waitpid(-1) then waits for too,
// and forks its child.
void trace_the_bystander()
{
    if (ptrace(PTRACE_SEIZE, shared->bystander.load(), nullptr, nullptr) != 0)
        _exit(set_up_refused);
    fork_child();
}

// Bystanders in the caller's group that are not its children, and how they
// are bound to it.
const BystanderCase bystander_cases[] = {
    {"unrelated", wait_for_signals, fork_child},
    {"traces_the_child_and_collects_it_after_the_caller", trace_the_child_and_collect_it_late,
     [] {
         fork_child();
         if (!wait_for("the bystander to trace the child", deadline_after(time_limit / 2),
                       [] { return shared->child_traced != 0; }) ||
             shared->child_traced != 1)
             _exit(set_up_refused);
     }},
    {"traced_by_the_caller", wait_for_signals, trace_the_bystander},
    // The thread collects the child once it is killed, and then waits for
    // the bystander, as does any waitpid(-1) of the caller's.
    {"traced_by_the_caller_thread_in_waitpid", wait_for_signals,
     [] {
         trace_the_bystander();
         adopt(Idiom::thread_in_waitpid);
     }},
};

class Bystanders : public Reactions, public testing::WithParamInterface<BystanderCase> {};

// The caller has a child, which blocks every signal it can (so only SIGKILL
// ends it), and shares its process group with a bystander that is not its
// child, and may trace the child or be traced by the caller.  p_handler must
// end the child, leave the bystander running and unsignalled, and exit with
// status 0 and its two lines: a child that has ended is not live, even while
// only its tracer may collect it, and a tracee is no child to wait for.
TEST_P(Bystanders, ParentHandlerKillsOnlyItsOwnChildren)
{
    const pid_t caller = start([] {
        if (const pid_t middle = fork(); middle == 0) {
            if (const pid_t bystander = fork(); bystander == 0)
                GetParam().bystander();
            else
                shared->bystander = bystander;
            _exit(0); // the bystander is orphaned, still in the group
        } else {
            waitpid(middle, nullptr, 0);
        }
        GetParam().caller();
        p_handler(15);
    });
    const Outcome o = finish(caller);
    shared->caller_finished = true; // a tracing bystander may collect the child now
    if (exited_with(o, set_up_refused))
        GTEST_SKIP() << "ptrace was refused (needs root where Yama restricts it); CI runs this "
                        "as root";
    expect_parent_handler_ended(o);
    expect_children_ended();

    const pid_t bystander = shared->bystander;
    ASSERT_GT(bystander, 0);
    EXPECT_TRUE(never_sent_sigkill(bystander)) << "the bystander was ended or signalled";
}

INSTANTIATE_TEST_SUITE_P(Callers, Bystanders, testing::ValuesIn(bystander_cases),
                         row_name<Bystanders::ParamType>);

// In a new pid namespace that sees the outer /proc, mounted with
// hidepid=invisible: as pid 1, forks the caller, an ordinary user, whose
// child is not dumpable (as after a set-user-ID exec), so that the caller's
// /proc lists it but does not show its status.  Records whether it was
// hidden and whether it ran on after the caller, and exits with the
// caller's status.
[[noreturn]] void hidden_child_init()
{
    const pid_t caller = fork();
    if (caller == 0) {
        if (setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody) != 0 ||
            prctl(PR_SET_DUMPABLE, 1) != 0) // a change of user made the caller non-dumpable
            _exit(set_up_refused);
        const pid_t child = fork();
        if (child == 0) {
            prctl(PR_SET_DUMPABLE, 0);
            shared->child_undumpable = true;
            wait_for_sigkill();
        }
        shared->inner_child = child;
        wait_for("the child to make itself not dumpable", deadline_after(handshake_limit),
                 [] { return shared->child_undumpable.load(); });
        // /proc is the outer namespace's: the child's pid there is the one
        // listed, and the caller's own is not getpid().
        const std::vector<pid_t> listed = children_of(pid_in_proc());
        shared->child_hidden = !listed.empty() && state_of(listed[0]) == 'G';
        p_handler(15);
    }
    int status = 0;
    waitpid(caller, &status, 0);
    const pid_t ended = waitpid(shared->inner_child, nullptr, WNOHANG);
    shared->inner_child_end = static_cast<int>(ended == 0 ? ChildEnd::alive : ChildEnd::other);
    _exit(exit_code(status));
}

// A listed child whose status the caller may not read is not gone: p_handler
// cannot map its pid, says so and exits with status 1.
TEST_F(Reactions, ParentHandlerSaysSoWhenAChildIsHidden)
{
    const pid_t leader = start([] {
        own_proc_unreadable = true;
        // hidepid=invisible needs Linux 5.8, where each /proc mount has
        // options of its own; an older kernel refuses the option, rather
        // than hide processes in every /proc of the machine.
        if (!own_proc_mounts() || mount("proc", "/proc", "proc", 0, "hidepid=invisible") != 0 ||
            unshare(CLONE_NEWPID) != 0)
            _exit(set_up_refused);
        exit_as_child_ends(hidden_child_init);
    });
    const Outcome o = finish(leader);
    if (exited_with(o, set_up_refused))
        GTEST_SKIP() << "a /proc with hidepid=invisible in a pid namespace was refused (needs "
                        "root and Linux 5.8); CI runs this as root";
    EXPECT_TRUE(shared->child_hidden) << "the child's status was not hidden from the caller";
    EXPECT_TRUE(exited_with(o, 1));
    EXPECT_EQ(o.output, "Signal recieved by parent 15\n");
    EXPECT_EQ(o.errors, "Failed to list children: No such file or directory\n");
    EXPECT_EQ(shared->inner_child_end, static_cast<int>(ChildEnd::alive));
}

// The comment that opens p_handler's list of system calls in mytools(3).
const std::string list_opening = ".\\\" p_handler's system calls";

// The system calls that mytools(3) lists for p_handler, by the names of their
// manual pages: the lines from the comment that opens the list to the next
// .PP, each ".BR name (2)" (with a comma or a full stop after it, or none
// before an "and"), or a lone "and".  Empty when the page at path has no such
// list, or a line in it of another form: then the page no longer gives the
// list in a form this test can read.
std::vector<std::string> listed_calls(const std::string &path)
{
    std::istringstream page(read_file(path));
    std::string line;
    while (std::getline(page, line) && line.rfind(list_opening, 0) != 0) {
    }
    std::vector<std::string> names;
    while (std::getline(page, line)) {
        if (line == ".PP")
            return names;
        if (line == "and" || line.rfind(".\\\"", 0) == 0)
            continue;
        const std::size_t end = line.find(" (2)");
        const std::string name = end == std::string::npos ? "" : line.substr(4, end - 4);
        const std::string after = end == std::string::npos ? "" : line.substr(end);
        if (line.rfind(".BR ", 0) != 0 ||
            (after != " (2)" && after != " (2)," && after != " (2).") || name.empty() ||
            name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
            return {};
        names.push_back(name);
    }
    return {}; // no list, or one that the page's end closes
}

// A system call by the name of its manual page, and one of the kernel's calls
// that the C library makes it with.
struct KernelCall {
    const char *name;
    int number;
};

// Each system call that mytools(3) may list for p_handler, with the kernel's
// calls that the C library makes it with on the architectures the suite runs
// on: glibc 2.36 (Debian 12) on amd64, arm64 and armhf (32 bits, with 64-bit
// time), and glibc 2.41 (Debian 13) on amd64.  Each row only where this
// architecture has that call, so that the table compiles everywhere; a name
// that the page lists and that no row of this architecture's gives fails the
// test, so that the table keeps up with the page.
const KernelCall kernel_calls[] = {
#ifdef __NR_rt_sigprocmask
    {"sigprocmask", __NR_rt_sigprocmask},
#endif
#ifdef __NR_rt_sigaction
    {"sigaction", __NR_rt_sigaction},
#endif
#ifdef __NR_prlimit64
    {"prlimit", __NR_prlimit64},
#endif
// open(2), and openat(2) with it, are made with openat, also where the
// kernel has open (glibc 2.26 on).
#ifdef __NR_openat
    {"open", __NR_openat},
#endif
#ifdef __NR_read
    {"read", __NR_read},
#endif
#ifdef __NR_close
    {"close", __NR_close},
#endif
#ifdef __NR_getpid
    {"getpid", __NR_getpid},
#endif
#ifdef __NR_gettid
    {"gettid", __NR_gettid},
#endif
#ifdef __NR_seccomp
    {"seccomp", __NR_seccomp},
#endif
#ifdef __NR_futex
    {"futex", __NR_futex},
#endif
#ifdef __NR_futex_time64
    {"futex", __NR_futex_time64},
#endif
#ifdef __NR_prctl
    {"prctl", __NR_prctl},
#endif
#ifdef __NR_lseek
    {"lseek", __NR_lseek},
#endif
#ifdef __NR__llseek
    {"lseek", __NR__llseek},
#endif
#ifdef __NR_getdents64
    {"getdents64", __NR_getdents64},
#endif
// faccessat(2) is made with faccessat2 (glibc 2.33 on), and where the kernel
// answers that with ENOSYS (before Linux 5.8), with faccessat.
#ifdef __NR_faccessat2
    {"faccessat", __NR_faccessat2},
#endif
#ifdef __NR_faccessat
    {"faccessat", __NR_faccessat},
#endif
#ifdef __NR_pidfd_open
    {"pidfd_open", __NR_pidfd_open},
#endif
#ifdef __NR_waitid
    {"waitid", __NR_waitid},
#endif
#ifdef __NR_pidfd_send_signal
    {"pidfd_send_signal", __NR_pidfd_send_signal},
#endif
#ifdef __NR_kill
    {"kill", __NR_kill},
#endif
// poll(2) is made with poll, and where the kernel has none (arm64) with
// ppoll.
#ifdef __NR_poll
    {"poll", __NR_poll},
#elif defined(__NR_ppoll)
    {"poll", __NR_ppoll},
#endif
// nanosleep(2) is made with clock_nanosleep on CLOCK_REALTIME (glibc 2.31
// on).  On a 32-bit architecture built with 64-bit time (armhf), glibc 2.36
// makes it with clock_nanosleep while the seconds fit in 32 bits, as
// p_handler's pauses do, and with clock_nanosleep_time64 for longer ones.
#ifdef __NR_clock_nanosleep
    {"nanosleep", __NR_clock_nanosleep},
#endif
#ifdef __NR_clock_nanosleep_time64
    {"nanosleep", __NR_clock_nanosleep_time64},
#endif
#ifdef __NR_rt_sigpending
    {"sigpending", __NR_rt_sigpending},
#endif
// sigtimedwait(2) is made with rt_sigtimedwait; on a 32-bit architecture
// built with 64-bit time (armhf), with rt_sigtimedwait_time64, and where the
// kernel answers that with ENOSYS, with rt_sigtimedwait.
#ifdef __NR_rt_sigtimedwait
    {"sigtimedwait", __NR_rt_sigtimedwait},
#endif
#ifdef __NR_rt_sigtimedwait_time64
    {"sigtimedwait", __NR_rt_sigtimedwait_time64},
#endif
#ifdef __NR_write
    {"write", __NR_write},
#endif
#ifdef __NR_exit_group
    {"exit_group", __NR_exit_group},
#endif
};

// The calls that AddressSanitizer's instrumentation of the library and the
// test makes on its own, in a sanitizer build: before a call of a function
// that does not return (p_handler, exit), it asks sigaltstack whether it runs
// on a signal stack, to unpoison the right one.  Not p_handler's calls, nor
// the page's.
std::vector<int> sanitizer_calls()
{
#ifdef MYTOOLS_SANITIZE
    return {__NR_sigaltstack};
#else
    return {};
#endif
}

// The numbers of the kernel's calls that the names are made with; each name
// that no row gives is added to unknown, after a space.
std::vector<int> kernel_numbers(const std::vector<std::string> &names, std::string &unknown)
{
    std::vector<int> numbers;
    for (const std::string &name : names) {
        bool known = false;
        for (const KernelCall &call : kernel_calls) {
            if (name == call.name) {
                numbers.push_back(call.number);
                known = true;
            }
        }
        if (!known)
            unknown += " " + name;
    }
    return numbers;
}

// Whether the routine was killed by SIGSYS, with or without a core dump: what
// a seccomp filter's SECCOMP_RET_KILL_PROCESS does.
bool killed_by_sigsys(const Outcome &o)
{
    return (o.end.si_code == CLD_KILLED || o.end.si_code == CLD_DUMPED) &&
           o.end.si_status == SIGSYS;
}

// Ends the process as exit(3) ends one that has no exit handlers of its own,
// as the page's list assumes: flushes standard output and ends with the
// status that exit was given.  Registered last, it runs first, before the
// test program's handlers (GoogleTest's destructors, a sanitizer's checks),
// whose calls are neither p_handler's nor the page's.
void end_without_exit_handlers(int status, void * /*unused*/)
{
    fflush(stdout);
    _exit(status);
}

// The kernel's calls that the caller lets through, set before it starts.
std::vector<int> allowed_calls;

class AllowedCalls : public Reactions, public testing::WithParamInterface<bool> {};

// mytools(3) lists the system calls that p_handler makes.  Under a seccomp
// filter that lets only those through and kills the process at any other
// call, p_handler with three children writes both its lines, ends every
// child and exits with status 0: with pidfds, and where they are refused
// (then it checks and signals by pid).
TEST_P(AllowedCalls, ParentHandlerMakesOnlyTheSystemCallsItsPageLists)
{
    const std::vector<std::string> names = listed_calls(MAN_MYTOOLS_PAGE);
    ASSERT_FALSE(names.empty()) << MAN_MYTOOLS_PAGE
                                << " has no list of p_handler's system calls that this test can "
                                   "read: one \".BR name (2),\" a line (or \"and\") from \""
                                << list_opening << "\" to the next .PP";
    std::string unknown;
    allowed_calls = kernel_numbers(names, unknown);
    ASSERT_EQ(unknown, "") << "the page lists system calls that the table here does not know, "
                              "on this architecture: add the kernel's calls they are made with";
    const std::vector<int> own = sanitizer_calls();
    allowed_calls.insert(allowed_calls.end(), own.begin(), own.end());
    const pid_t caller = start([] {
        fork_children(3);
        // Standard output has its buffer before the filter, as in a process
        // that has written to it before: glibc's setvbuf with no buffer of
        // the caller's allocates one at once where the stream has none (the
        // fstat and malloc of a first write) and keeps one that it has.
        // printf and puts then need write(2) only.
        setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
        // No core dump of a process that the filter kills.
        const rlimit no_core = {0, 0};
        if (setrlimit(RLIMIT_CORE, &no_core) != 0 ||
            on_exit(end_without_exit_handlers, nullptr) != 0)
            _exit(set_up_refused);
        // Where both filters answer a call, the kernel takes the refusal
        // (SECCOMP_RET_ERRNO) of the pidfd calls over the other's
        // SECCOMP_RET_ALLOW.
        if (!refuse_pidfds(GetParam() ? Pidfds::enosys : Pidfds::offered) ||
            allow_only_calls(allowed_calls.data(), allowed_calls.size()) != 0)
            _exit(set_up_refused);
        p_handler(15);
    });
    const Outcome o = finish(caller);
    if (exited_with(o, set_up_refused))
        GTEST_SKIP() << "the seccomp filter was refused (an architecture whose numbers "
                        "refuse_calls.h does not know, or a kernel that does not take it)";
    ASSERT_FALSE(killed_by_sigsys(o))
        << "p_handler made a system call the page does not list: the filter killed it with "
           "SIGSYS (strace -f of the same steps shows which); it wrote \""
        << o.output << "\"";
    expect_parent_handler_ended(o);
    ASSERT_EQ(shared->children, 3);
    expect_children_ended();
}

INSTANTIATE_TEST_SUITE_P(Pidfds, AllowedCalls, testing::Bool(), [](const auto &info) {
    return std::string(info.param ? "pidfds_refused" : "pidfds");
});

// What the caller's second thread does when the second signal comes.
enum class Bystander : std::uint8_t {
    waits,          // waits for signals
    joined_at_exit, // works until an exit handler stops it and joins it
    holds_stdout,   // holds stdout's lock, which p_handler's first line waits for
};

// How the caller installs p_handler for SIGTERM and SIGINT.
enum class Installation : std::uint8_t {
    handler,     // as sa_handler, with an empty mask, as mytools(3)'s example does
    siginfo,     // as sa_sigaction, with SA_SIGINFO
    callers_own, // a handler of the caller's own that ends in p_handler(sig)
};

struct SecondSignalCase {
    Bystander bystander;
    int delay_ms; // from SIGTERM to SIGINT, for a bystander that waits
    Installation installation = Installation::handler;
};

// Signals that reached the caller's own handler.
std::atomic<int> stops{0};

// The caller's own handler: its own clean-up (a count), then p_handler.
void stop_with_p_handler(int sig)
{
    ++stops;
    p_handler(sig);
}

// Installs p_handler for sig as installation says, with an empty mask.
void install_as(Installation installation, int sig)
{
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    switch (installation) {
    case Installation::handler:
        action.sa_handler = p_handler;
        break;
    case Installation::siginfo:
        action.sa_flags = SA_SIGINFO;
        // Through a function type without parameters, which the compilers
        // take as a cast on purpose.
        action.sa_sigaction = reinterpret_cast<void (*)(int, siginfo_t *, void *)>(
            reinterpret_cast<void (*)()>(p_handler));
        break;
    case Installation::callers_own:
        action.sa_handler = stop_with_p_handler;
        break;
    }
    sigaction(sig, &action, nullptr);
}

std::atomic<bool> stop_bystander{false};

// The caller's second thread, of the kind the case names.
void run_bystander(Bystander kind)
{
    switch (kind) {
    case Bystander::waits:
        wait_for_signals();
    case Bystander::joined_at_exit:
        // Past the test's own limit: the thread works until it is stopped.
        wait_for("the exit handler to stop the thread", deadline_after(2 * time_limit),
                 [] { return stop_bystander.load(); });
        return;
    case Bystander::holds_stdout:
        flockfile(stdout);
        shared->stdout_locked = true;
        pause(); // until a signal's handler has run here
        funlockfile(stdout);
        wait_for_signals();
    }
}

std::vector<SecondSignalCase> second_signal_cases()
{
    std::vector<SecondSignalCase> cases;
    for (int delay = 0; delay <= 300; delay += 20)
        cases.push_back({Bystander::waits, delay});
    cases.push_back({Bystander::joined_at_exit, 0});
    cases.push_back({Bystander::holds_stdout, 0, Installation::handler});
    cases.push_back({Bystander::holds_stdout, 0, Installation::siginfo});
    cases.push_back({Bystander::holds_stdout, 0, Installation::callers_own});
    return cases;
}

void PrintTo(const SecondSignalCase &c, std::ostream *os)
{
    *os << static_cast<int>(c.bystander) << "_" << c.delay_ms << "_"
        << static_cast<int>(c.installation);
}

class SecondSignal : public Reactions, public testing::WithParamInterface<SecondSignalCase> {
  protected:
    // Waits until the first p_handler has reached the moment at which the
    // case sends its second signal: after a delay; for a bystander joined at
    // exit, once p_handler has blocked every signal on its thread (it runs);
    // for one that holds stdout's lock, once p_handler waits for that lock
    // (asleep between tries, or in a futex wait where it would block).
    static bool await_moment(pid_t caller)
    {
        const SecondSignalCase &c = GetParam();
        if (c.bystander == Bystander::waits) {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
            return true;
        }
        const std::string main_thread = task_path(caller, caller);
        const auto at_moment = [&] {
            const bool blocks_all = holds(read_state(main_thread).blocked, SIGINT) &&
                                    holds(read_state(main_thread).blocked, SIGTERM);
            return blocks_all && (c.bystander == Bystander::joined_at_exit ||
                                  waits_for_lock(blocked_in(main_thread)));
        };
        // A caller that ended without coming to it will not come to it.
        const auto ended = [caller] {
            siginfo_t end = {};
            return ended_uncollected(caller, end);
        };
        // The look that found it is the answer: a thread waiting for a lock
        // runs between its tries, and a second look may catch it running.
        bool reached = false;
        wait_for(
            "p_handler to block every signal (and wait for stdout's lock)",
            deadline_after(time_limit),
            [&] {
                reached = at_moment();
                return reached || ended();
            },
            100us);
        return reached;
    }
};

// A caller with p_handler installed for SIGTERM and SIGINT with an empty
// mask (as mytools(3)'s example installs it, with SA_SIGINFO, or inside a
// handler of its own), a second thread and 300 children, is sent SIGTERM on
// its main thread (sent to the process, it may go to either thread) and
// then SIGINT, which reaches the second thread when p_handler runs on the
// first.  p_handler runs once: one first line, one closing line, status
// 0, every child ended.  The second thread is let go where p_handler itself
// is the action (not parked with stdout's lock, nor where an exit handler
// joins it); through the caller's own handler it parks, and the first call
// does not wait for the lock it holds.
TEST_P(SecondSignal, RunsTheHandlerOnce)
{
    const pid_t caller = start([] {
        const Bystander kind = GetParam().bystander;
        install_as(GetParam().installation, SIGINT);
        install_as(GetParam().installation, SIGTERM);
        static std::thread second(run_bystander, kind);
        if (kind == Bystander::joined_at_exit)
            atexit([] {
                stop_bystander = true;
                second.join();
            });
        else
            second.detach();
        atexit([] { puts("exit handlers ran"); });
        fork_children(300);
        const bool locked =
            kind != Bystander::holds_stdout ||
            wait_for("the second thread to take stdout's lock", deadline_after(handshake_limit),
                     [] { return shared->stdout_locked.load(); });
        shared->caller_ready = locked ? 1 : -1;
        wait_for_signals();
    });
    ASSERT_GT(caller, 0);
    wait_for("the caller to get ready", deadline_after(time_limit),
             [] { return shared->caller_ready != 0; });
    ASSERT_EQ(shared->caller_ready, 1) << "the caller did not get ready";

    ASSERT_EQ(signal_thread(caller, caller, SIGTERM), 0);
    EXPECT_TRUE(await_moment(caller)) << "p_handler did not come to the moment";
    signal_process(caller, SIGINT); // unreaped, the caller keeps its pid even once it has ended
    const Outcome o = finish(caller);
    // The exit handlers run where the second thread was let go; a later call
    // parked there ends the process with _exit.  A second signal sent at
    // once may come before the first call has pointed the actions elsewhere.
    const SecondSignalCase &c = GetParam();
    const char *const closing = c.installation == Installation::callers_own ? ""
                                : c.bystander == Bystander::holds_stdout    ? "exit handlers ran\n"
                                                                         : "(exit handlers ran\n)?";
    EXPECT_TRUE(matches(o.output, std::string("Signal recieved by parent (15|2)\nparent will "
                                              "exit now\n") +
                                      closing))
        << o.output;
    EXPECT_EQ(o.errors, "");
    EXPECT_TRUE(exited_with(o, 0));
    expect_children_ended();
}

INSTANTIATE_TEST_SUITE_P(
    Moments, SecondSignal, testing::ValuesIn(second_signal_cases()), [](const auto &info) {
        const SecondSignalCase &c = info.param;
        switch (c.bystander) {
        case Bystander::waits:
            return "sigint_after_" + std::to_string(c.delay_ms) + "_ms";
        case Bystander::joined_at_exit:
            return std::string("sigint_to_a_thread_joined_at_exit");
        case Bystander::holds_stdout:
            switch (c.installation) {
            case Installation::handler:
                return std::string("sigint_to_a_thread_holding_stdout");
            case Installation::siginfo:
                return std::string("sigint_to_a_thread_holding_stdout_sa_siginfo");
            case Installation::callers_own:
                return std::string("sigint_to_a_thread_holding_stdout_callers_own_handler");
            }
        }
        return std::string("?");
    });

class InstalledPair : public Reactions, public testing::WithParamInterface<bool> {};

// A parent with p_handler and a child with c_handler, both having buffered
// "Child waiting"; SIGINT goes to the parent alone, or to the whole group as a
// terminal's interrupt key would send it.  The parent reports, kills the child
// (whose buffered text is lost with it), and exits flushing its own text.
TEST_P(InstalledPair, InterruptEndsThePair)
{
    const pid_t parent = start([] {
        install(SIGINT, p_handler);
        if (fork() == 0) {
            install(SIGINT, c_handler);
            printf("Child waiting");
            shared->c_handler_installed = true;
            wait_for_signals();
        }
        printf("Child waiting");
        shared->caller_ready =
            wait_for("the child to install c_handler", deadline_after(handshake_limit),
                     [] { return shared->c_handler_installed.load(); })
                ? 1
                : -1;
        wait_for_signals();
    });
    ASSERT_GT(parent, 0);
    wait_for("the pair to get ready", deadline_after(time_limit),
             [] { return shared->caller_ready != 0; });
    ASSERT_EQ(shared->caller_ready, 1) << "the pair did not get ready";

    ASSERT_EQ(GetParam() ? signal_group(parent, SIGINT) : signal_process(parent, SIGINT), 0);
    const Outcome o = finish(parent);
    EXPECT_EQ(o.output, "Child waitingSignal recieved by parent 2\nparent will exit now\n");
    EXPECT_TRUE(exited_with(o, 0));
}

INSTANTIATE_TEST_SUITE_P(Signal, InstalledPair, testing::Bool(), [](const auto &info) {
    return std::string(info.param ? "to_the_group" : "to_the_parent");
});

// Races made to happen: {a stranger given a collected child's pid, a live
// child hidden by a shift of the list} x each idiom that collects children x
// {pidfds, pidfds refused}.
using RaceCase = std::tuple<Adversary, Idiom, bool>;

class Races : public Supervised, public testing::WithParamInterface<RaceCase> {};

// p_handler never signals a process that is not its child, and misses no
// live child, even when paused where that is hardest.  Without pidfds, a
// thread blocked in waitpid(-1) can still collect a child between its check
// and its kill, and the stranger that gets its pid then is killed: the one
// case pids alone cannot make safe.
TEST_P(Races, NoStrangerSignalledAndNoChildMissed)
{
    const auto [adversary, idiom, pidfds_refused] = GetParam();
    // A shift hides a child from the reads of the list that follow the
    // first part of it, which a pass signals before it reads on.
    constexpr int shifted = children::batch_size + 97;
    static_assert(shifted <= std::extent_v<decltype(Shared::child)>, "room for each child");
    const int children = adversary == Adversary::shift ? shifted : 1;
    Outcome o;
    const Pidfds pidfds = pidfds_refused ? Pidfds::enosys : Pidfds::offered;
    const Plan plan = {idiom, children, adversary, Circumstance::none, false, pidfds};
    if (!run_plan(plan, o))
        GTEST_SKIP() << cannot_set_up;
    expect_parent_handler_ended(o);
    EXPECT_TRUE(shared->froze) << "p_handler never came to the chosen moment";
    expect_every_child_ended(plan);
    if (adversary == Adversary::stranger) {
        const bool documented_loss = pidfds_refused && idiom == Idiom::thread_in_waitpid;
        EXPECT_EQ(shared->stranger_alive, !documented_loss)
            << "stranger has the child's pid: " << shared->stranger_has_childs_pid;
    }
}

INSTANTIATE_TEST_SUITE_P(Paused, Races,
                         testing::Combine(testing::Values(Adversary::stranger, Adversary::shift),
                                          testing::Values(Idiom::sigchld_ignored, Idiom::no_zombies,
                                                          Idiom::reaping_handler,
                                                          Idiom::thread_in_waitpid),
                                          testing::Bool()),
                         [](const auto &info) {
                             const Adversary adversary = std::get<0>(info.param);
                             return std::string(adversary == Adversary::stranger ? "stranger_"
                                                                                 : "shift_") +
                                    idiom_name(std::get<1>(info.param)) +
                                    (std::get<2>(info.param) ? "_pidfds_refused" : "");
                         });

// What a row of Circumstances proves besides every child ended, both lines
// and status 0 (flags, one or more).
enum Proves : unsigned {
    nothing_more = 0,
    decoy_left_alone = 1U << 0,    // the decoy of an outer /proc bears a child's pid, and lives
    stranger_left_alone = 1U << 1, // the stranger got the collected child's pid, and lives
    one_run = 1U << 2,             // no second p_handler ran inside the first
    read_split = 1U << 3,          // threads_end_mid_read's three moments came as planned
    pid_path = 1U << 4,            // kill(2) took over from a refused pidfd_send_signal
    collected_by_caller = 1U << 5, // the caller collected every child itself
};

// A table row, its fields in the order the rows read: its padding costs nothing.
struct CircumstanceCase { // NOLINT(clang-analyzer-optin.performance.Padding)
    const char *name;
    Plan plan;
    const char *never_froze = nullptr; // the failure when p_handler never came to the moment
    unsigned proves = nothing_more;
};

// clang-format off
const CircumstanceCase circumstance_cases[] = {
    {"default_1000", {Idiom::default_disposition, 1000, Adversary::none, Circumstance::none}},
    {"sigchld_ignored_1000", {Idiom::sigchld_ignored, 1000, Adversary::none, Circumstance::none}},
    {"no_zombies_1000", {Idiom::no_zombies, 1000, Adversary::none, Circumstance::none}},
    {"reaping_handler_1000", {Idiom::reaping_handler, 1000, Adversary::none, Circumstance::none}},
    {"thread_in_waitpid_1000", {Idiom::thread_in_waitpid, 1000, Adversary::none, Circumstance::none}},
    {"outer_proc_pids_across_a_digit", {Idiom::default_disposition, 5, Adversary::none, Circumstance::none, true}, nullptr, decoy_left_alone},
    // In a pid namespace without a /proc of its own, /proc lists the child
    // under its outer pid: p_handler maps it to the caller's namespace, kills
    // the child and collects it, and never signals the number it read, which
    // a decoy bears here.
    {"outer_proc_one_child", {Idiom::default_disposition, 1, Adversary::none, Circumstance::none, true}, nullptr, decoy_left_alone | collected_by_caller},
    {"stdin_closed", {Idiom::default_disposition, 5, Adversary::none, Circumstance::stdin_closed}},
    {"stdin_closed_outer_proc", {Idiom::default_disposition, 5, Adversary::none, Circumstance::stdin_closed, true}, nullptr, decoy_left_alone},
    {"stopped_child", {Idiom::default_disposition, 2, Adversary::none, Circumstance::stopped_child}},
    {"child_without_exit_signal", {Idiom::default_disposition, 1, Adversary::none, Circumstance::child_without_exit_signal}},
    {"few_descriptors_1000", {Idiom::default_disposition, 1000, Adversary::none, Circumstance::few_descriptors}},
    {"few_descriptors_1000_outer_proc", {Idiom::default_disposition, 1000, Adversary::none, Circumstance::few_descriptors, true}, nullptr, decoy_left_alone},
    {"every_descriptor_used_1000", {Idiom::default_disposition, 1000, Adversary::none, Circumstance::every_descriptor_used}},
    {"every_descriptor_used_1000_outer_proc", {Idiom::default_disposition, 1000, Adversary::none, Circumstance::every_descriptor_used, true}, nullptr, decoy_left_alone},
    {"thread_ends_at_its_list", {Idiom::default_disposition, 1, Adversary::thread_ends, Circumstance::none}, "p_handler never opened the thread's list"},
    // The thread's child moves to another thread's list, read already: only a
    // later pass finds it, with no descriptor to spare for one left open.
    {"thread_ends_at_its_list_every_descriptor_used", {Idiom::default_disposition, 1, Adversary::thread_ends, Circumstance::every_descriptor_used}, "p_handler never opened the thread's list"},
    // Pass 1 reads /proc/self/task in parts; between two of them the two
    // threads before where the next resumes end, and it skips the thread
    // after them, which forked the only child.  Pass 2 reads the leader's
    // list, then that thread ends, and its child moves to the leader's list:
    // both passes read the same (empty) children, but not the same tasks.
    {"threads_end_mid_read", {Idiom::default_disposition, 0, Adversary::threads_end_mid_read, Circumstance::none}, nullptr, read_split},
    // A child collected (by the thread) and its pid given to a stranger after
    // p_handler has read it in the list and before it opens a pidfd for it:
    // the pidfd is the stranger's, which must be left alone, and the other
    // child is still signalled through a pidfd.
    {"stranger_given_a_listed_childs_pid", {Idiom::thread_in_waitpid, 2, Adversary::stranger_at_open, Circumstance::none}, "p_handler never opened a pidfd for the first child", stranger_left_alone},
    // A child collected, and its pid given to a thread of another process,
    // after it was read in the list and before its pidfd is opened: Linux
    // 5.3 to 6.14 answer EINVAL, 6.15 and later ENOENT.  Either way it has
    // gone; the other child is still signalled through a pidfd.
    {"pidfd_open_einval_for_a_collected_child", {Idiom::thread_in_waitpid, 2, Adversary::gone_at_open, Circumstance::none}, "p_handler never opened a pidfd for the first child"},
    {"pidfd_open_for_a_pid_given_to_a_thread", {Idiom::thread_in_waitpid, 2, Adversary::thread_given_pid_at_open, Circumstance::none}, "p_handler never opened a pidfd for the first child", stranger_left_alone},
    // A second signal for which p_handler is installed, while it runs: to
    // its own thread, or to another.
    {"second_signal_to_the_same_thread", {Idiom::default_disposition, 5, Adversary::second_signal, Circumstance::none}, "p_handler never began a pass", one_run},
    {"second_signal_to_another_thread", {Idiom::default_disposition, 5, Adversary::second_signal_to_thread, Circumstance::none}, "p_handler never began a pass", one_run},
    // A child ended and collected (by the thread) after its check and before
    // its signal, its pid left free: the signal finds nothing, which is no
    // failure.
    {"child_collected_before_its_signal", {Idiom::thread_in_waitpid, 2, Adversary::collected_at_signal, Circumstance::none}},
    {"child_collected_before_its_kill", {Idiom::thread_in_waitpid, 2, Adversary::collected_at_signal, Circumstance::none, false, Pidfds::enosys}},
    // Where pidfds are not to be had, it signals by pid instead (see Pidfds).
    // The caller has a thread collecting children, so that its first pass
    // goes through pidfds (a caller with no other thread signals by pid
    // there in any case).
    {"pidfds_refused_with_eperm", {Idiom::thread_in_waitpid, 5, Adversary::none, Circumstance::none, false, Pidfds::eperm}},
    {"waitid_refuses_pidfds_with_einval", {Idiom::thread_in_waitpid, 5, Adversary::none, Circumstance::none, false, Pidfds::waitid_einval}},
    {"pidfd_send_signal_refused_with_enosys", {Idiom::thread_in_waitpid, 5, Adversary::none, Circumstance::none, false, Pidfds::send_enosys}, nullptr, pid_path},
    {"pidfd_send_signal_refused_with_eperm", {Idiom::thread_in_waitpid, 5, Adversary::none, Circumstance::none, false, Pidfds::send_eperm}, nullptr, pid_path},
};
// clang-format on

class Circumstances : public Supervised, public testing::WithParamInterface<CircumstanceCase> {};

// Whatever the caller brings, every child ends, p_handler exits with status 0
// and its two lines, and it needs few passes.  Under an outer /proc, the
// children's pids there run from four digits to five, and a decoy in the
// caller's namespace bears one of them.
TEST_P(Circumstances, EveryChildEndsInFewPasses)
{
    const CircumstanceCase &c = GetParam();
    Outcome o;
    if (!run_plan(c.plan, o))
        GTEST_SKIP() << cannot_set_up;
    expect_parent_handler_ended(o);
    expect_every_child_ended(c.plan);
    if (c.never_froze != nullptr) {
        EXPECT_TRUE(shared->froze) << c.never_froze;
    }
    if ((c.proves & decoy_left_alone) != 0) {
        EXPECT_TRUE(shared->decoy_has_childs_outer_pid) << "the decoy could not be set up";
        EXPECT_TRUE(shared->decoy_alive) << "p_handler signalled a pid read from the outer /proc";
    }
    if ((c.proves & read_split) != 0) {
        EXPECT_EQ(shared->moments, 3) << "p_handler did not come to pass 1's two reads of "
                                         "/proc/self/task and pass 2's second list";
        EXPECT_LT(shared->first_read_tasks + 1, shared->tasks_listed)
            << "the first read of /proc/self/task held " << shared->first_read_tasks << " of "
            << shared->tasks_listed << " tasks: no thread after it to skip";
        EXPECT_EQ(shared->second_read_from, shared->first_read_tasks)
            << "the second read did not begin where the first ended";
        EXPECT_EQ(shared->children, 1) << "the thread did not fork the child";
    }
    if ((c.proves & stranger_left_alone) != 0) {
        EXPECT_TRUE(shared->stranger_has_childs_pid) << "the stranger could not be set up";
        EXPECT_TRUE(shared->stranger_alive) << "p_handler signalled the stranger";
    }
    if ((c.proves & one_run) != 0) {
        EXPECT_FALSE(shared->second_run) << "a second p_handler ran inside the first";
    }
    if ((c.proves & pid_path) != 0) {
        EXPECT_GT(shared->kills, 0) << "the pid path did not take over";
    }
    if ((c.proves & collected_by_caller) != 0) {
        EXPECT_EQ(shared->collected_by_caller, shared->children)
            << "children that the caller did not collect itself";
    }
}

// A table row, its fields in the order the rows read: its padding costs nothing.
struct CannotEndCase { // NOLINT(clang-analyzer-optin.performance.Padding)
    const char *name;
    Plan plan;
    const char *errors; // standard error
    int children_left;  // never sent SIGKILL
};

// clang-format off
const CannotEndCase cannot_end_cases[] = {
    // Children that do not end however often they are sent SIGKILL.
    {"signals_lost", {Idiom::default_disposition, 2, Adversary::signals_lost, Circumstance::none}, "Failed to end children: one is still running\n", 2},
    {"signals_lost_pidfds_refused", {Idiom::default_disposition, 2, Adversary::signals_lost, Circumstance::none, false, Pidfds::enosys}, "Failed to end children: one is still running\n", 2},
    // A child that runs as another user (as after a set-user-ID program),
    // and a caller without CAP_KILL: neither a pidfd nor its pid may signal
    // it.  The other two children are ended.
    {"child_of_another_user", {Idiom::default_disposition, 2, Adversary::none, Circumstance::child_of_another_user}, "Failed to end children: Operation not permitted\n", 1},
    {"child_of_another_user_pidfds_refused", {Idiom::default_disposition, 2, Adversary::none, Circumstance::child_of_another_user, false, Pidfds::enosys}, "Failed to end children: Operation not permitted\n", 1},
};
// clang-format on

class CannotEnd : public Supervised, public testing::WithParamInterface<CannotEndCase> {};

// When a live child cannot be ended, p_handler says so after its first line
// and exits with status 1, not 0.  It pauses between the passes, with pidfds
// or without: passes that followed one another at once would run out while
// children killed a moment ago were still ending.  Where pidfds work, no
// child is signalled by its pid after the first pass, even once one has
// refused its signal.
TEST_P(CannotEnd, SaysSoAndExitsWithOne)
{
    const CannotEndCase &c = GetParam();
    Outcome o;
    if (!run_plan(c.plan, o))
        GTEST_SKIP() << cannot_set_up;
    EXPECT_TRUE(exited_with(o, 1));
    EXPECT_EQ(o.output, "Signal recieved by parent 15\n");
    EXPECT_EQ(o.errors, c.errors);
    EXPECT_EQ(shared->children_left, c.children_left);
    if (c.plan.adversary == Adversary::signals_lost) {
        EXPECT_GT(shared->passes, 20);
        EXPECT_GE(shared->pauses, shared->passes - 1) << "passes without a pause between them";
    }
    if (c.plan.pidfds == Pidfds::offered) {
        EXPECT_EQ(shared->risky_kills, 0) << "kill(2) where a pidfd was needed";
    }
}

INSTANTIATE_TEST_SUITE_P(Supervised, CannotEnd, testing::ValuesIn(cannot_end_cases),
                         row_name<CannotEnd::ParamType>);

INSTANTIATE_TEST_SUITE_P(Callers, Circumstances, testing::ValuesIn(circumstance_cases),
                         row_name<Circumstances::ParamType>);

} // namespace
