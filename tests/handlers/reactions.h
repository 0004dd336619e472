// SPDX-License-Identifier: GPL-3.0-or-later
// Running the signal reactions in forked children, for handlers_test: each in
// a child of its own process group, with standard output and error captured
// in files, and the children it forks recorded on a page shared with the
// test, which checks afterwards how each of them ended.  This process never
// runs a reaction.
#ifndef REACTIONS_H
#define REACTIONS_H

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../common/orphans.h"
#include "../common/own_group.h"
#include "../common/patience.h"
#include "../common/proc_state.h"
#include "../common/sigchld.h"
#include "../common/text_match.h"

// Set in a process that hides /proc from itself, can open no file, or sees
// the /proc of an outer pid namespace: LeakSanitizer's check at its exit,
// which reads /proc, is off there (the test program's __lsan_is_turned_off).
inline bool own_proc_unreadable = false;

// How long a routine or a pair may take before the test gives up on it
// (stretched by patience, as every wait is).  A thousand children forked
// under a sanitizer take some 3 s alone and 10 s with both cores of a 2-core
// machine busy besides.
constexpr Clock::duration time_limit = 30s;

// How long a routine's own handshakes may take: within time_limit, so that
// a stalled one reports what it waited for before the test gives up on the
// routine.
constexpr Clock::duration handshake_limit = 10s;

// The same as time_limit for a supervised run, whose caller may fork a
// thousand children in a nested namespace under a sanitizer's slow fork.
constexpr Clock::duration supervised_limit = 60s;

// Exit status of a child whose routine returned.
constexpr int returned = 42;

// A page shared by the test and the processes it forks, for handing over pids
// and readiness.
struct Shared {
    std::atomic<pid_t> bystander{0}; // in the caller's group, not its child
    // Handshakes, each of its own: set once its step is done (an int is 1
    // then, or -1 where the step failed or its own wait gave up).
    std::atomic<int> user_changed{0};             // the child of nobody's
    std::atomic<bool> thread_forked{false};       // a live thread of the caller's has its child
    std::atomic<bool> decoy_made{false};          // by the namespace's init (or given up on)
    std::atomic<int> child_traced{0};             // by the bystander
    std::atomic<bool> child_undumpable{false};    // the hidden child
    std::atomic<bool> stdout_locked{false};       // by the caller's second thread
    std::atomic<bool> c_handler_installed{false}; // in the pair's child
    std::atomic<int> caller_ready{0};             // for the test's signal
    std::atomic<int> children{0};
    std::atomic<pid_t> child[1200]{}; // as this test process sees them
    std::atomic<pid_t> ended_child{0};
    // Inside a pid namespace: the caller's child, and how it ended.
    std::atomic<pid_t> inner_child{0};
    std::atomic<int> inner_child_end{0}; // a ChildEnd
    // A decoy in a namespace that sees the outer /proc, a process that is not
    // the caller's child: the pid outside that it is to bear (0: none), which
    // the child that has it notes (decoy_target), and how it fared.
    std::atomic<pid_t> decoy_pid{0};
    std::atomic<bool> decoy_has_childs_outer_pid{false};
    std::atomic<bool> decoy_alive{false};
    // Supervised runs (pids as the caller sees them)
    std::atomic<pid_t> caller{0};
    std::atomic<bool> decoy_wanted{false}; // that child has run: the holder is to make the decoy
    std::atomic<pid_t> decoy_target{0};    // the child whose outer pid is decoy_pid
    std::atomic<pid_t> thread_tid{0};      // a thread of the caller's that has a child
    std::atomic<bool> end_thread{false};
    std::atomic<bool> reaper_held{false};
    std::atomic<int> caller_status{-1};      // exit_code() of the caller
    std::atomic<int> children_left{0};       // running once the caller has ended
    std::atomic<int> collected_by_caller{0}; // of its children, after a success
    std::atomic<int> passes{0};              // opens of /proc/self/task
    std::atomic<int> kills{0};               // kill(2) calls
    std::atomic<int> risky_kills{0};         // of them, past the first pass or with another thread
    std::atomic<int> pauses{0};              // pauses between passes
    std::atomic<bool> froze{false};          // the chosen moment came
    std::atomic<bool> settled{true};         // what the adversary started finished in time
    std::atomic<pid_t> stranger{0};          // given a collected child's pid
    std::atomic<bool> stranger_has_childs_pid{false};
    std::atomic<bool> stranger_alive{false};
    std::atomic<int> make_thread{0};            // the stranger is to start a thread
    std::atomic<pid_t> stranger_thread{0};      // the tid it got
    std::atomic<bool> second_run{false};        // a second p_handler began its lookup
    std::atomic<bool> child_hidden{false};      // the caller's /proc hides its child's status
    std::atomic<int> passes_after_collected{0}; // passes begun with no child left listed
    std::atomic<bool> children_listed{false};   // a pass has begun with a child listed
    std::atomic<bool> caller_finished{false};   // the test has seen the caller end
    // Threads that end while the lookup reads /proc/self/task: the threads
    // the caller is to have besides its first, and those it has started; the
    // thread that is to fork the child, and those that are to end (by tid).
    std::atomic<int> threads_wanted{0};
    std::atomic<int> threads_started{0};
    std::atomic<pid_t> forking_thread{0};
    std::atomic<pid_t> ending_threads[3]{};
    std::atomic<int> orders{0};            // bumped, and the threads woken, at each order
    std::atomic<int> moments{0};           // the moments the adversary acted at
    std::atomic<int> tasks_listed{0};      // the caller's tasks at the lookup's first read
    std::atomic<int> first_read_tasks{-1}; // how many of them that read holds
    std::atomic<int> second_read_from{-1}; // the task the second read began at (fdinfo)
};
inline Shared *shared = nullptr;

// Maps the shared page, which lasts as long as the test program.
inline Shared *new_shared_page()
{
    const int flags = MAP_SHARED | MAP_ANONYMOUS;
    // cppcheck-suppress invalidFunctionArg ; an anonymous mapping takes fd -1
    void *page = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, flags, -1, 0);
    return page == MAP_FAILED ? nullptr : new (page) Shared;
}

struct Outcome {
    std::string output; // standard output
    std::string errors; // standard error
    siginfo_t end{};    // si_code CLD_EXITED with si_status, or CLD_KILLED with the signal
};

// Blocks every signal it can, so that only SIGKILL ends it, and waits.
[[noreturn]] inline void wait_for_sigkill()
{
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    wait_for_signals();
}

// In a child that sees an outer /proc: notes whether its pid there is the
// one that the decoy is to bear.
inline void record_outer_pid()
{
    if (pid_in_proc() == shared->decoy_pid)
        shared->decoy_target = getpid();
}

// Whether pid, a child of the caller that only SIGKILL ends, runs on and has
// not been sent SIGKILL.  A process that is sent SIGKILL has it pending at
// once, but may take a while to end on a busy machine.
inline bool never_sent_sigkill(pid_t pid)
{
    if (waitpid(pid, nullptr, WNOHANG) != 0)
        return false;
    const ProcState state = read_state(pid);
    return !holds(state.pending, SIGKILL) && !holds(state.shared_pending, SIGKILL);
}

// Forks a child that only SIGKILL ends and records it for the test, which
// reads the records once the caller has ended.
inline void fork_child()
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (shared->decoy_pid != 0)
            record_outer_pid();
        wait_for_sigkill();
    }
    if (pid > 0)
        shared->child[shared->children++] = pid;
}

// The user that children of another user's run as.
constexpr uid_t nobody = 65534;

// Forks a child that runs as nobody and that only SIGKILL ends, and records
// it; false when it could not change its user.
inline bool fork_child_of_nobody()
{
    const pid_t pid = fork();
    if (pid == 0) {
        const bool changed =
            setresgid(nobody, nobody, nobody) == 0 && setresuid(nobody, nobody, nobody) == 0;
        shared->user_changed = changed ? 1 : -1;
        wait_for_sigkill();
    }
    if (pid < 0)
        return false;
    shared->child[shared->children++] = pid;
    return wait_for("the child of nobody to change its user", deadline_after(handshake_limit),
                    [] { return shared->user_changed != 0; }) &&
           shared->user_changed == 1;
}

// Drops cap from the calling thread's effective capabilities; false when
// refused.
inline bool drop_capability(int cap)
{
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    data[cap / 32].effective &= ~(1U << static_cast<unsigned>(cap % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

inline void fork_children(int count)
{
    for (int i = 0; i < count; ++i)
        fork_child();
}

// Forks a child that exits at once, and leaves it uncollected.
inline void fork_ended_child()
{
    const pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    shared->ended_child = ended;
    siginfo_t info;
    waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT);
}

// Forks a child that runs routine, which does not return, then waits for it
// and exits as it ended (exit_code): a leader's part, or an init's, around a
// pid namespace of the test's own.
template <typename Routine> [[noreturn]] void exit_as_child_ends(Routine routine)
{
    const pid_t child = fork();
    if (child == 0) {
        routine();
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    _exit(exit_code(status));
}

// Forks a child that leads a new process group and runs a routine with its
// standard output and error in files (own_group.h).  Processes orphaned
// inside the group come back to the test process (collect_orphans); teardown
// kills the group and reaps all of them, whatever the outcome.  A set-up that
// fails fails the test.
class Reactions : public testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(collect_orphans()) << strerror(errno);
        static Shared *const page = new_shared_page();
        ASSERT_NE(page, nullptr);
        shared = new (page) Shared;
        files_ = new_output_files("handlers_test");
        ASSERT_FALSE(files_.dir.empty()) << strerror(errno);
    }

    void TearDown() override
    {
        if (leader_ > 0)
            end_group(leader_);
        remove_output_files(files_);
    }

    // Starts routine, a function or a lambda with what it captured, in the
    // child; returns its pid.
    template <typename Routine> pid_t start(Routine routine)
    {
        const pid_t pid = fork_in_own_group(files_);
        if (pid == 0) {
            routine();
            exit(returned);
        }
        leader_ = pid;
        return pid;
    }

    // Waits for the child to end, without reaping it, and returns what it
    // wrote and how it ended.
    Outcome finish(pid_t pid, Clock::duration limit = time_limit)
    {
        Outcome outcome;
        const auto ended = [&] { return ended_uncollected(pid, outcome.end); };
        if (!wait_for("the routine to end", deadline_after(limit), ended, 5ms))
            ADD_FAILURE() << "the routine did not end in time";
        outcome.output = read_file(files_.out);
        outcome.errors = read_file(files_.err);
        return outcome;
    }

    template <typename Routine> Outcome run(Routine routine) { return finish(start(routine)); }

  private:
    OutputFiles files_;
    pid_t leader_ = 0;
};

inline testing::AssertionResult exited_with(const Outcome &o, int status)
{
    if (o.end.si_code == CLD_EXITED && o.end.si_status == status)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "not exited with " << status << ": si_code "
                                       << o.end.si_code << " si_status " << o.end.si_status;
}

// p_handler(15) wrote both its lines, nothing on standard error, and exited
// with status 0.
inline void expect_parent_handler_ended(const Outcome &o)
{
    EXPECT_EQ(o.output, "Signal recieved by parent 15\nparent will exit now\n");
    EXPECT_EQ(o.errors, "");
    EXPECT_TRUE(exited_with(o, 0));
}

enum class ChildEnd : std::uint8_t { reaped_by_caller = 1, killed, alive, other };

// How a child of a caller that has ended went: reaped by the caller's wait,
// or handed back to this process (killed by SIGKILL or otherwise), or still
// running at the deadline (which, by default, has passed: a look at once).
inline ChildEnd end_of(pid_t pid, Clock::time_point deadline = Clock::now())
{
    ChildEnd end = ChildEnd::alive;
    const auto known = [&] {
        int status = 0;
        const pid_t ended = waitpid(pid, &status, WNOHANG | __WALL);
        if (ended < 0)
            end = errno == ECHILD ? ChildEnd::reaped_by_caller : ChildEnd::other;
        else if (ended == pid)
            end = killed_by(status, SIGKILL) ? ChildEnd::killed : ChildEnd::other;
        return ended != 0;
    };
    wait_for(nullptr, deadline, known, 5ms); // alive is an outcome, not a wait given up
    return end;
}

// Checks that every child the caller forked has ended, none left running;
// returns how many of them the caller collected itself.
inline int expect_children_ended()
{
    int reaped_by_caller = 0;
    const auto deadline = deadline_after(time_limit);
    for (int i = 0; i < shared->children; ++i) {
        const ChildEnd end = end_of(shared->child[i], deadline);
        reaped_by_caller += end == ChildEnd::reaped_by_caller ? 1 : 0;
        EXPECT_TRUE(end == ChildEnd::reaped_by_caller || end == ChildEnd::killed)
            << "child " << shared->child[i] << " ended as " << static_cast<int>(end);
    }
    return reaped_by_caller;
}

// Exit status of a routine whose surroundings could not be set up.
constexpr int set_up_refused = 77;

inline int first_taken_descriptor = -1;

// Gives a few of the taken descriptors back once p_handler has exited, for
// what runs after it (UndefinedBehaviorSanitizer's checks need a pipe).
inline void give_back_descriptors()
{
    for (int i = 0; i < 4; ++i)
        close(first_taken_descriptor + i);
}

// Puts every descriptor below the soft limit in use, and gives a few back
// when the process exits; false when something other than the limit stopped
// it.
inline bool use_every_descriptor()
{
    for (int fd = 0; (fd = dup(STDOUT_FILENO)) >= 0;)
        first_taken_descriptor = first_taken_descriptor < 0 ? fd : first_taken_descriptor;
    const bool at_limit = errno == EMFILE;
    atexit(give_back_descriptors);
    return at_limit;
}

inline void PrintTo(Idiom idiom, std::ostream *os)
{
    *os << idiom_name(idiom);
}

#endif
