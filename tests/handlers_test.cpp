// SPDX-License-Identifier: GPL-3.0-or-later
// The signal reactions, each run in a forked child of its own process group
// with standard output captured in a file.  This process never runs them.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "freeze_calls.h"
#include "mytools.h"
#include "orphans.h"
#include "patience.h"
#include "refuse_calls.h"
#include "text_match.h"

namespace {
bool own_proc_unreadable = false;
} // namespace

// LeakSanitizer, in builds that have it, reads /proc/<its pid> when a process
// exits; a process that has hidden /proc, can open no file, or sees the /proc
// of an outer pid namespace turns that check off.
extern "C" int
__lsan_is_turned_off() // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
{
    return own_proc_unreadable ? 1 : 0;
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a routine or a pair may take before the test gives up on it.  A
// thousand children forked under a sanitizer take some 3 s alone and 10 s
// with both cores of a 2-core machine busy besides.
const Clock::duration time_limit = patience(std::chrono::seconds(30));

// The same for a supervised run, whose caller may fork a thousand children
// in a nested namespace under a sanitizer's slow fork.
const Clock::duration supervised_limit = patience(std::chrono::seconds(60));

// Exit status of a child whose routine returned.
constexpr int returned = 42;

// A page shared by the test and the processes it forks, for handing over pids
// and readiness.
struct Shared {
    std::atomic<pid_t> bystander{0};
    std::atomic<int> ready{0};
    std::atomic<int> children{0};
    std::atomic<pid_t> child[1100]{}; // as this test process sees them
    std::atomic<pid_t> ended_child{0};
    // Inside a pid namespace: the caller's child, a decoy that is not the
    // caller's child, and how the caller ended.
    std::atomic<pid_t> inner_child{0};
    std::atomic<bool> decoy_has_childs_outer_pid{false};
    std::atomic<bool> decoy_alive{false};
    std::atomic<int> inner_child_end{0}; // a ChildEnd
    // Supervised runs (pids as the caller sees them)
    std::atomic<pid_t> caller{0};
    std::atomic<bool> record_outer{false}; // children note which one bears decoy_pid outside
    std::atomic<pid_t> decoy_target{0};    // the child whose outer pid is decoy_pid
    std::atomic<pid_t> thread_tid{0};      // a thread of the caller's that has a child
    std::atomic<bool> end_thread{false};
    std::atomic<bool> reaper_held{false};
    std::atomic<int> caller_status{-1}; // exit_code() of the caller
    std::atomic<int> children_left{0};  // running once the caller has ended
    std::atomic<int> passes{0};         // opens of /proc/self/task
    std::atomic<bool> froze{false};     // the chosen moment came
    std::atomic<bool> settled{true};    // what the adversary started finished in time
    std::atomic<bool> stranger_has_childs_pid{false};
    std::atomic<bool> stranger_alive{false};
};
Shared *shared = nullptr;

// Maps the shared page, which lasts as long as the test program.
Shared *new_shared_page()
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

[[noreturn]] void wait_for_signals()
{
    for (;;)
        pause();
}

// Blocks every signal it can, so that only SIGKILL ends it, and waits.
[[noreturn]] void wait_for_sigkill()
{
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    wait_for_signals();
}

// The pid in an outer namespace that a decoy bears in an inner one.
constexpr pid_t decoy_pid = 10000;

// In a child that sees an outer /proc: notes whether its pid there is
// decoy_pid.
void record_outer_pid()
{
    char outer[32] = {};
    if (readlink("/proc/self", outer, sizeof outer - 1) > 0 &&
        std::strtol(outer, nullptr, 10) == decoy_pid)
        shared->decoy_target = getpid();
}

// Forks a child that only SIGKILL ends and records it for the test, which
// reads the records once the caller has ended.
void fork_child()
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (shared->record_outer)
            record_outer_pid();
        wait_for_sigkill();
    }
    if (pid > 0)
        shared->child[shared->children++] = pid;
}

void fork_children(int count)
{
    for (int i = 0; i < count; ++i)
        fork_child();
}

// Forks a child that exits at once, and leaves it uncollected.
void fork_ended_child()
{
    const pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    shared->ended_child = ended;
    siginfo_t info;
    waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT);
}

// The exit status that passes a wait status on: the same status, or 128 plus
// the signal that ended the process.
int exit_code(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void install(int sig, void (*handler)(int), int flags = 0)
{
    struct sigaction action = {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

// A temporary file's path; the file exists and is empty.
std::string temporary_file()
{
    char path[] = "/tmp/handlers_test.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return "";
    close(fd);
    return path;
}

// Forks a child that leads a new process group and runs a routine with its
// standard output and error in files.  Processes orphaned inside the group
// come back to the test process (collect_orphans); teardown kills the
// group and reaps all of them, whatever the outcome.  A set-up that fails
// fails the test.
class Reactions : public testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(collect_orphans()) << strerror(errno);
        static Shared *const page = new_shared_page();
        ASSERT_NE(page, nullptr);
        shared = new (page) Shared;
        out_path_ = temporary_file();
        err_path_ = temporary_file();
        ASSERT_FALSE(out_path_.empty() || err_path_.empty());
    }

    void TearDown() override
    {
        if (leader_ > 0) {
            kill(-leader_, SIGKILL); // the unreaped leader keeps the group id ours
            while (waitpid(-1, nullptr, 0) > 0) {
            }
        }
        unlink(out_path_.c_str());
        unlink(err_path_.c_str());
    }

    // Starts routine in the child; returns its pid.
    pid_t start(void (*routine)())
    {
        fflush(nullptr); // nothing of this process's buffers may reach the child's output
        const pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            const int out = open(out_path_.c_str(), O_WRONLY | O_TRUNC);
            const int err = open(err_path_.c_str(), O_WRONLY | O_TRUNC);
            if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0)
                _exit(127);
            close(out);
            close(err);
            routine();
            exit(returned);
        }
        if (pid > 0) {
            setpgid(pid, pid);
            leader_ = pid;
        }
        return pid;
    }

    // Waits for the child to end, without reaping it, and returns what it
    // wrote and how it ended.
    Outcome finish(pid_t pid, Clock::duration limit = time_limit)
    {
        Outcome outcome;
        const auto deadline = Clock::now() + limit;
        for (;;) {
            outcome.end.si_pid = 0;
            waitid(P_PID, static_cast<id_t>(pid), &outcome.end, WEXITED | WNOHANG | WNOWAIT);
            if (outcome.end.si_pid == pid)
                break;
            if (Clock::now() >= deadline) {
                ADD_FAILURE() << "the routine did not end in time";
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        outcome.output = read_file(out_path_);
        outcome.errors = read_file(err_path_);
        return outcome;
    }

    Outcome run(void (*routine)()) { return finish(start(routine)); }

  private:
    std::string out_path_;
    std::string err_path_;
    pid_t leader_ = 0;
};

bool exited_with(const Outcome &o, int status)
{
    return o.end.si_code == CLD_EXITED && o.end.si_status == status;
}

// p_handler(15) wrote both its lines, nothing on standard error, and exited
// with status 0.
void expect_parent_handler_ended(const Outcome &o)
{
    EXPECT_EQ(o.output, "Signal recieved by parent 15\nparent will exit now\n");
    EXPECT_EQ(o.errors, "");
    EXPECT_TRUE(exited_with(o, 0))
        << "si_code " << o.end.si_code << " si_status " << o.end.si_status;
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
};

void PrintTo(const DirectCase &c, std::ostream *os)
{
    *os << c.name;
}

class Direct : public Reactions, public testing::WithParamInterface<DirectCase> {};

TEST_P(Direct, WritesItsLinesAndEndsAsDocumented)
{
    const DirectCase &c = GetParam();
    const Outcome o = run(c.routine);
    EXPECT_EQ(o.output, c.output);
    EXPECT_TRUE(exited_with(o, c.status))
        << "si_code " << o.end.si_code << " si_status " << o.end.si_status;
}

INSTANTIATE_TEST_SUITE_P(Calls, Direct, testing::ValuesIn(direct_cases),
                         [](const auto &info) { return std::string(info.param.name); });

enum class ChildEnd : std::uint8_t { reaped_by_caller = 1, killed, alive, other };

// How a child of a caller that has ended went: reaped by the caller's wait,
// or handed back to this process (killed by SIGKILL or otherwise), or still
// running at the deadline.
ChildEnd end_of(pid_t pid, Clock::time_point deadline = Clock::now())
{
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(pid, &status, WNOHANG | __WALL);
        if (ended < 0)
            return errno == ECHILD ? ChildEnd::reaped_by_caller : ChildEnd::other;
        if (ended == pid)
            return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? ChildEnd::killed
                                                                      : ChildEnd::other;
        if (Clock::now() >= deadline)
            return ChildEnd::alive;
        std::this_thread::sleep_for(5ms);
    }
}

// Checks that every child the caller forked has ended, none left running;
// returns how many of them the caller collected itself.
int expect_children_ended()
{
    int reaped_by_caller = 0;
    const auto deadline = Clock::now() + time_limit;
    for (int i = 0; i < shared->children; ++i) {
        const ChildEnd end = end_of(shared->child[i], deadline);
        reaped_by_caller += end == ChildEnd::reaped_by_caller ? 1 : 0;
        EXPECT_TRUE(end == ChildEnd::reaped_by_caller || end == ChildEnd::killed)
            << "child " << shared->child[i] << " ended as " << static_cast<int>(end);
    }
    return reaped_by_caller;
}

struct FindCase {
    const char *name;
    // cppcheck-suppress unusedStructMember ; called through GetParam()
    void (*fork_children)();
};

// Threads of a caller that fork the children p_handler must find.
const FindCase find_cases[] = {
    {"child_of_a_live_thread",
     [] {
         std::thread([] {
             fork_child();
             shared->ready = 1;
             wait_for_signals(); // the thread lives on while p_handler runs
         }).detach();
         while (shared->ready != 1)
             std::this_thread::sleep_for(1ms);
     }},
    {"child_of_an_ended_thread", [] { std::thread(fork_child).join(); }},
};

void PrintTo(const FindCase &c, std::ostream *os)
{
    *os << c.name;
}

class FindsChildren : public Reactions, public testing::WithParamInterface<FindCase> {};

// p_handler kills every child of the process, whichever thread forked it, and
// collects one of them; the rest come back to this process killed.
TEST_P(FindsChildren, KillsEveryChildOfTheProcess)
{
    const pid_t caller = start([] {
        GetParam().fork_children();
        p_handler(15);
    });
    expect_parent_handler_ended(finish(caller));
    ASSERT_EQ(shared->children, 1);
    EXPECT_EQ(expect_children_ended(), 1);
}

INSTANTIATE_TEST_SUITE_P(Callers, FindsChildren, testing::ValuesIn(find_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// How a caller treats its children's ends.
enum class Idiom : std::uint8_t {
    default_disposition,
    sigchld_ignored,   // signal(SIGCHLD, SIG_IGN): the kernel collects them
    no_zombies,        // SA_NOCLDWAIT: the same
    reaping_handler,   // a SIGCHLD handler collects them as they end
    thread_in_waitpid, // a thread blocked in waitpid(-1) collects them
};

void collect_ended_children(int /*sig*/)
{
    const int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

// Sets the caller up for idiom; the thread needs the children forked already.
void adopt(Idiom idiom)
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

void PrintTo(const IdiomCase &c, std::ostream *os)
{
    *os << c.name;
}

class ChildIdioms : public Reactions, public testing::WithParamInterface<IdiomCase> {};

// However the caller has its children collected, and however many it has,
// p_handler ends every one of them, does not hang, and exits with status 0
// and its two lines.  A list read while children are collected shifts under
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
    const int reaped_by_caller = expect_children_ended();
    if (c.idiom == Idiom::default_disposition) {
        EXPECT_EQ(reaped_by_caller, 1) << "p_handler collects one child";
    }
}

INSTANTIATE_TEST_SUITE_P(Callers, ChildIdioms, testing::ValuesIn(idiom_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Exit status of a routine whose surroundings could not be set up.
constexpr int set_up_refused = 77;

// What keeps p_handler from reading its children's lists.
enum class Obstacle : std::uint8_t {
    proc_hidden,                  // a tmpfs over /proc in a mount namespace of its own
    descriptors_below_hard_limit, // every descriptor of the soft limit in use
    descriptors_at_hard_limit,    // every descriptor in use, soft limit = hard limit
    openat_refused,               // a seccomp filter refuses opening files
};

int first_taken_descriptor = -1;

// Gives a few of the taken descriptors back once p_handler has exited, for
// what runs after it (UndefinedBehaviorSanitizer's checks need a pipe).
void give_back_descriptors()
{
    for (int i = 0; i < 4; ++i)
        close(first_taken_descriptor + i);
}

// Puts every descriptor below the soft limit in use, and gives a few back
// when the process exits; false when something other than the limit stopped
// it.
bool use_every_descriptor()
{
    for (int fd = 0; (fd = dup(STDOUT_FILENO)) >= 0;)
        first_taken_descriptor = first_taken_descriptor < 0 ? fd : first_taken_descriptor;
    const bool at_limit = errno == EMFILE;
    atexit(give_back_descriptors);
    return at_limit;
}

// Puts the obstacle in the caller's way; false when that was refused.
bool set_up(Obstacle obstacle)
{
    switch (obstacle) {
    case Obstacle::proc_hidden:
        own_proc_unreadable = true;
        // /proc made private first, so that the tmpfs stays in this namespace;
        // / need not be a mount point (it is none in a chroot).
        return unshare(CLONE_NEWNS) == 0 &&
               mount(nullptr, "/proc", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount("none", "/proc", "tmpfs", 0, nullptr) == 0;
    case Obstacle::descriptors_below_hard_limit:
    case Obstacle::descriptors_at_hard_limit: {
        const rlim_t soft = 64;
        const rlimit limit = {soft, obstacle == Obstacle::descriptors_at_hard_limit ? soft : 128};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return false;
        own_proc_unreadable = true;
        return use_every_descriptor();
    }
    case Obstacle::openat_refused:
        own_proc_unreadable = true;
        // cppcheck-suppress knownConditionTrueFalse ; false only where no filter is known
        return refuse_calls(file_opening_calls, std::size(file_opening_calls), EPERM) == 0;
    }
    return false;
}

struct CannotLookCase {
    const char *name;
    Obstacle obstacle;
    int live_children;
    bool ended_child; // one more child, ended and not yet collected
    int status;
    const char *errors; // standard error
};

const CannotLookCase cannot_look_cases[] = {
    {"proc_hidden_live_and_ended_child", Obstacle::proc_hidden, 1, true, 1,
     "Failed to list children: No such file or directory\n"},
    {"proc_hidden_ended_child_only", Obstacle::proc_hidden, 0, true, 0, ""},
    {"descriptors_below_hard_limit", Obstacle::descriptors_below_hard_limit, 5, false, 0, ""},
    {"descriptors_at_hard_limit", Obstacle::descriptors_at_hard_limit, 5, false, 1,
     "Failed to list children: Too many open files\n"},
    {"openat_refused", Obstacle::openat_refused, 5, false, 1,
     "Failed to list children: Operation not permitted\n"},
    {"openat_refused_no_child", Obstacle::openat_refused, 0, false, 0, ""},
};

void PrintTo(const CannotLookCase &c, std::ostream *os)
{
    *os << c.name;
}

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
        if (!set_up(c.obstacle))
            _exit(set_up_refused);
        p_handler(15);
    });
    const Outcome o = finish(caller);
    if (exited_with(o, set_up_refused))
        GTEST_SKIP() << "the obstacle could not be set up (a mount namespace needs root, a "
                        "seccomp filter a kernel that takes it)";
    EXPECT_TRUE(exited_with(o, c.status))
        << "si_code " << o.end.si_code << " si_status " << o.end.si_status;
    EXPECT_EQ(o.errors, c.errors);
    if (c.status == 0) {
        EXPECT_EQ(o.output, "Signal recieved by parent 15\nparent will exit now\n");
        expect_children_ended();
    } else {
        EXPECT_EQ(o.output, "Signal recieved by parent 15\n");
        for (int i = 0; i < shared->children; ++i)
            EXPECT_EQ(end_of(shared->child[i]), ChildEnd::alive);
    }
    if (c.ended_child) {
        EXPECT_EQ(end_of(shared->ended_child), ChildEnd::reaped_by_caller);
    }
}

INSTANTIATE_TEST_SUITE_P(Obstacles, CannotLook, testing::ValuesIn(cannot_look_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The inside of a new pid namespace whose processes still see the outer
// /proc: as pid 1, forks the caller, which forks a child and runs p_handler;
// before that, forks a decoy whose pid in here equals the child's pid in the
// outer /proc.  Records how the child and the decoy fared and exits with the
// caller's status.
[[noreturn]] void pid_namespace_init()
{
    const pid_t caller = fork();
    if (caller == 0) {
        if (fork() == 0) {
            char outer[32] = {};
            const bool read = readlink("/proc/self", outer, sizeof outer - 1) > 0;
            shared->inner_child = getpid();
            shared->child[0] = read ? static_cast<pid_t>(std::strtol(outer, nullptr, 10)) : -1;
            shared->children = 1;
            wait_for_sigkill();
        }
        while (shared->ready != 1)
            std::this_thread::sleep_for(1ms);
        p_handler(15);
    }
    pid_t childs_outer_pid = 0;
    while ((childs_outer_pid = shared->child[0]) == 0) // set once, when it is known
        std::this_thread::sleep_for(1ms);
    if (FILE *last = fopen("/proc/sys/kernel/ns_last_pid", "w")) {
        fprintf(last, "%d", childs_outer_pid - 1); // the next pid in here
        fclose(last);
    }
    const pid_t decoy = fork();
    if (decoy == 0)
        wait_for_sigkill();
    shared->decoy_has_childs_outer_pid = decoy == childs_outer_pid;
    shared->ready = 1;

    int status = 0;
    waitpid(caller, &status, 0);
    // The child, if the caller left it, has come back to this process.
    const pid_t ended = waitpid(shared->inner_child, nullptr, WNOHANG);
    shared->inner_child_end = static_cast<int>(ended < 0    ? ChildEnd::reaped_by_caller
                                               : ended == 0 ? ChildEnd::alive
                                                            : ChildEnd::other);
    shared->decoy_alive = waitpid(decoy, nullptr, WNOHANG) == 0;
    _exit(exit_code(status));
}

// In a pid namespace without a /proc of its own, /proc lists the child under
// its outer pid.  p_handler must map it to the caller's namespace, kill the
// child, and never signal the number it read: here a decoy bears it.
TEST_F(Reactions, ParentHandlerInAPidNamespaceWithTheOuterProc)
{
    const pid_t leader = start([] {
        if (unshare(CLONE_NEWPID) != 0)
            _exit(set_up_refused);
        own_proc_unreadable = true; // for the processes in the namespace
        const pid_t init = fork();
        if (init == 0)
            pid_namespace_init();
        int status = 0;
        waitpid(init, &status, 0);
        _exit(exit_code(status));
    });
    const Outcome o = finish(leader);
    if (exited_with(o, set_up_refused))
        GTEST_SKIP() << "a pid namespace was refused (needs root); CI runs this as root";
    expect_parent_handler_ended(o);
    EXPECT_TRUE(shared->decoy_has_childs_outer_pid) << "the decoy could not be set up";
    EXPECT_TRUE(shared->decoy_alive) << "p_handler signalled a pid read from the outer /proc";
    EXPECT_EQ(shared->inner_child_end, static_cast<int>(ChildEnd::reaped_by_caller));
}

// The caller has a child, which blocks every signal it can (so only SIGKILL
// ends it), and shares its process group with a bystander that is not its
// child.  p_handler must end the child, collect it, and leave the bystander.
TEST_F(Reactions, ParentHandlerKillsOnlyItsOwnChildren)
{
    const pid_t caller = start([] {
        if (const pid_t middle = fork(); middle == 0) {
            if (const pid_t bystander = fork(); bystander == 0)
                wait_for_signals();
            else
                shared->bystander = bystander;
            _exit(0); // the bystander is orphaned, still in the group
        } else {
            waitpid(middle, nullptr, 0);
        }
        fork_child();
        p_handler(15);
    });
    const Outcome o = finish(caller);
    expect_parent_handler_ended(o);

    const pid_t bystander = shared->bystander;
    ASSERT_GT(bystander, 0);
    EXPECT_EQ(waitpid(bystander, nullptr, WNOHANG), 0) << "the bystander was ended";
}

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
            shared->ready = 1;
            wait_for_signals();
        }
        printf("Child waiting");
        while (shared->ready != 1)
            std::this_thread::sleep_for(1ms);
        shared->ready = 2;
        wait_for_signals();
    });
    ASSERT_GT(parent, 0);
    const auto deadline = Clock::now() + time_limit;
    while (shared->ready != 2 && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(shared->ready, 2) << "the pair did not get ready";

    ASSERT_EQ(kill(GetParam() ? -parent : parent, SIGINT), 0);
    const Outcome o = finish(parent);
    EXPECT_EQ(o.output, "Child waitingSignal recieved by parent 2\nparent will exit now\n");
    EXPECT_TRUE(exited_with(o, 0))
        << "si_code " << o.end.si_code << " si_status " << o.end.si_status;
}

INSTANTIATE_TEST_SUITE_P(Signal, InstalledPair, testing::Bool(), [](const auto &info) {
    return std::string(info.param ? "to_the_group" : "to_the_parent");
});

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

// What the supervisor does while p_handler waits at the moment it chose.
enum class Adversary : std::uint8_t {
    none,
    // At p_handler's signalling call for the caller's only child: ends the
    // child, lets it be collected, and hands its pid to a new process.
    stranger,
    // At p_handler's first check of a listed child: ends every child but the
    // last (more than one read of the list holds), and lets them be collected.
    shift,
    // At p_handler's opening of a thread's list: ends that thread.
    thread_ends,
    // Every signal p_handler sends, and every pause it makes, seems done and
    // is not: its children live on, as one in uninterruptible sleep would.
    signals_lost,
};

// What else the caller brings.
enum class Circumstance : std::uint8_t {
    none,
    stdin_closed,             // descriptor 0 free, so the lookup's first open returns 0
    stopped_child,            // the first child stopped by SIGSTOP
    few_descriptors,          // RLIMIT_NOFILE 32 (hard 64)
    every_descriptor_used,    // the same, with every descriptor below 32 in use
    child_without_exit_signal // one more child, made by clone with no exit signal
};

struct Plan {
    Idiom idiom;
    int children;
    Adversary adversary;
    Circumstance circumstance;
    bool outer_proc = false;     // the caller in a pid namespace of its own that sees this /proc
    bool pidfds_refused = false; // pidfd_open and pidfd_send_signal fail with ENOSYS
};

// The calls that the supervisor watches for a plan.
std::vector<int> watched_calls(const Plan &plan)
{
    std::vector<int> calls = {__NR_openat};
    if (plan.idiom == Idiom::thread_in_waitpid && plan.adversary != Adversary::none)
        calls.push_back(__NR_wait4);
    if (plan.adversary == Adversary::stranger)
        calls.insert(calls.end(), {__NR_kill, __NR_pidfd_send_signal});
    if (plan.adversary == Adversary::shift)
        calls.insert(calls.end(), {__NR_waitid, __NR_pidfd_open});
    if (plan.adversary == Adversary::signals_lost) {
        calls.insert(calls.end(),
                     {__NR_kill, __NR_pidfd_send_signal, __NR_clock_nanosleep, __NR_ppoll});
#ifdef __NR_poll
        calls.push_back(__NR_poll);
#endif
    }
    return calls;
}

// The state letter of /proc/PID/stat, or 'G' when pid has gone.
char state_of(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? 'G' : stat[end + 2];
}

// Whether pid is a zombie or gone.
bool has_ended(pid_t pid)
{
    const char state = state_of(pid);
    return state == 'Z' || state == 'G';
}

// Whether pid has a handler installed for SIGCHLD.
bool catches_sigchld(pid_t pid)
{
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("SigCgt:");
    if (at == std::string::npos)
        return false;
    const unsigned long long mask = std::strtoull(status.c_str() + at + 7, nullptr, 16);
    return ((mask >> (SIGCHLD - 1)) & 1U) != 0;
}

// The supervisor's state: the listener, and the calls it holds back.
struct Supervision {
    const Plan &plan;
    int listener;
    bool armed = true; // the adversary has not acted yet
    std::optional<HeldCall> main_call = std::nullopt;
    std::optional<HeldCall> reaper_call = std::nullopt;
    bool reaper_let_go = false; // let go to collect, and not back at its next wait yet
};

bool is_main(const HeldCall &call)
{
    return call.tid == shared->caller;
}

// Counts passes: each opens /proc/self/task.
void count_pass(const HeldCall &call)
{
    if (call.nr == __NR_openat && string_at(call.tid, call.args[1]) == "/proc/self/task")
        ++shared->passes;
}

// Takes one call, if one comes within a millisecond, while an adversary waits
// for what it started: the caller's handler collecting children goes on, a
// call that the caller makes again after the handler is held in place of the
// one it interrupted, and the reaper's next wait is held.
void take_call(Supervision &s)
{
    HeldCall call;
    if (!next_call(s.listener, call, 1))
        return;
    count_pass(call);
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
bool settle(Supervision &s, const std::vector<pid_t> &pids)
{
    const auto deadline = Clock::now() + supervised_limit;
    std::size_t ended = 0; // those before it are zombies or gone
    std::size_t gone = 0;  // those before it are gone
    while (Clock::now() < deadline) {
        while (ended < pids.size() && has_ended(pids[ended]))
            ++ended;
        while (gone < pids.size() && state_of(pids[gone]) == 'G')
            ++gone;
        const bool ending = ended < pids.size();
        const bool zombies = gone < pids.size() && state_of(pids[gone]) == 'Z';
        const bool collector =
            catches_sigchld(shared->caller) || s.reaper_call.has_value() || s.reaper_let_go;
        if (!ending && !(zombies && collector))
            return true;
        if (zombies && s.reaper_call) {
            let_go(s.listener, *s.reaper_call);
            s.reaper_call.reset();
            s.reaper_let_go = true;
        }
        take_call(s);
    }
    return false;
}

// Whether call is the moment the adversary waits for.
bool is_moment(const Supervision &s, const HeldCall &call)
{
    switch (s.plan.adversary) {
    case Adversary::none:
        return false;
    case Adversary::stranger:
        return is_main(call) && (call.nr == __NR_kill || call.nr == __NR_pidfd_send_signal);
    case Adversary::shift:
        return is_main(call) && (call.nr == __NR_waitid || call.nr == __NR_pidfd_open);
    case Adversary::signals_lost:
        return false;
    case Adversary::thread_ends:
        return call.nr == __NR_openat && string_at(call.tid, call.args[1]) ==
                                             std::to_string(shared->thread_tid) + "/children";
    }
    return false;
}

// The adversary's move, with p_handler held at its moment.
void act(Supervision &s)
{
    shared->froze = true;
    std::vector<pid_t> ended;
    switch (s.plan.adversary) {
    case Adversary::none:
    case Adversary::signals_lost:
        return;
    case Adversary::stranger:
        ended.push_back(shared->child[0]);
        break;
    case Adversary::shift:
        for (int i = 0; i + 1 < shared->children; ++i)
            ended.push_back(shared->child[i]);
        break;
    case Adversary::thread_ends: {
        shared->end_thread = true;
        const std::string task = "/proc/" + std::to_string(shared->caller) + "/task/" +
                                 std::to_string(shared->thread_tid) + "/stat";
        const auto deadline = Clock::now() + supervised_limit;
        while (!read_file(task).empty() && Clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        shared->settled = read_file(task).empty();
        return;
    }
    }
    for (const pid_t pid : ended)
        kill(pid, SIGKILL);
    shared->settled = settle(s, ended);
    if (s.plan.adversary == Adversary::stranger) {
        const pid_t child = ended[0];
        if (state_of(child) == 'G')
            set_last_pid(child - 1);
        const pid_t stranger = fork();
        if (stranger == 0)
            wait_for_sigkill();
        shared->stranger_has_childs_pid = stranger == child;
        shared->bystander = stranger;
    }
}

// Serves the caller's watched calls until the holder has ended.
void supervise(const Plan &plan, int listener, pid_t holder)
{
    Supervision s{plan, listener};
    for (;;) {
        siginfo_t end = {};
        if (waitid(P_PID, static_cast<id_t>(holder), &end, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            end.si_pid == holder)
            return;
        HeldCall call;
        if (!next_call(listener, call, 1))
            continue;
        count_pass(call);
        if (s.armed && !is_main(call) && call.nr == __NR_wait4) {
            s.reaper_call = call; // the reaper waits until the adversary lets it go
            shared->reaper_held = true;
            continue;
        }
        if (plan.adversary == Adversary::signals_lost && call.nr != __NR_openat) {
            answer(listener, call, 0);
            continue;
        }
        if (s.armed && is_moment(s, call)) {
            s.main_call = call;
            act(s);
            s.armed = false;
            for (auto *held : {&s.main_call, &s.reaper_call})
                if (*held)
                    let_go(listener, **held);
            continue;
        }
        let_go(listener, call);
    }
}

// Makes the caller's surroundings for plan; false when refused.
bool prepare_caller(const Plan &plan, int sock)
{
    shared->caller = getpid();
    if (plan.circumstance == Circumstance::stdin_closed)
        close(STDIN_FILENO);
    if (plan.idiom != Idiom::thread_in_waitpid)
        adopt(plan.idiom);
    shared->record_outer = plan.outer_proc;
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
        kill(shared->child[0], SIGSTOP);
        siginfo_t info;
        waitid(P_PID, static_cast<id_t>(shared->child[0]), &info, WSTOPPED | WNOWAIT);
    }
    if (plan.adversary == Adversary::thread_ends) {
        std::thread([] {
            fork_child();
            shared->thread_tid = gettid();
            while (!shared->end_thread)
                std::this_thread::sleep_for(1ms);
        }).detach();
        while (shared->thread_tid == 0)
            std::this_thread::sleep_for(1ms);
    }
    if (plan.outer_proc) {
        const auto deadline = Clock::now() + supervised_limit;
        while (shared->decoy_target == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(1ms); // until the child that bears decoy_pid has run
        shared->ready = 1;                    // the holder makes the decoy
        while (shared->ready != 2)
            std::this_thread::sleep_for(1ms);
    }
    const int pidfd_calls[] = {__NR_pidfd_open, __NR_pidfd_send_signal};
    // cppcheck-suppress knownConditionTrueFalse ; true only where no filter is known
    if (plan.pidfds_refused && refuse_calls(pidfd_calls, std::size(pidfd_calls), ENOSYS) != 0)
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
        while (plan.adversary != Adversary::none && !shared->reaper_held)
            std::this_thread::sleep_for(1ms);
    }
    if (plan.circumstance == Circumstance::few_descriptors ||
        plan.circumstance == Circumstance::every_descriptor_used) {
        const rlimit limit = {32, 64};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return false;
        if (plan.circumstance == Circumstance::every_descriptor_used && !use_every_descriptor())
            return false;
    }
    return true;
}

// In an inner namespace that sees the outer /proc: gives the decoy, a process
// that is not the caller's child, the pid there that a child has outside.
pid_t make_decoy()
{
    while (shared->ready != 1)
        std::this_thread::sleep_for(1ms);
    set_last_pid(decoy_pid - 1);
    const pid_t decoy = fork();
    if (decoy == 0)
        wait_for_sigkill();
    shared->decoy_has_childs_outer_pid = decoy == decoy_pid && shared->decoy_target > 0;
    shared->ready = 2;
    return decoy;
}

// Forks the caller, waits for it, then records how it ended and how many of
// its children still run (they have come back to this process).
[[noreturn]] void hold(const Plan &plan, int sock)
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
    // After a success every child must end; after a failure they still run.
    const auto deadline = Clock::now() + (shared->caller_status == 0 ? supervised_limit : 0s);
    for (int i = 0; i < shared->children; ++i)
        shared->children_left += end_of(shared->child[i], deadline) == ChildEnd::alive ? 1 : 0;
    shared->decoy_alive = decoy > 0 && waitpid(decoy, nullptr, WNOHANG) == 0;
    _exit(0);
}

// The first process of the test's pid namespace: mounts its /proc, starts the
// holder, supervises the caller, and exits with the caller's status.
[[noreturn]] void supervisor(const Plan &plan)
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
    if (listener >= 0)
        supervise(plan, listener, holder);
    waitpid(holder, nullptr, 0);
    const pid_t stranger = shared->bystander;
    shared->stranger_alive = stranger > 0 && waitpid(stranger, nullptr, WNOHANG) == 0;
    _exit(listener >= 0 ? shared->caller_status.load() : set_up_refused);
}

// Runs plan from the leader: a new pid namespace, whose first process is the
// supervisor.
[[noreturn]] void run_supervised(const Plan &plan)
{
    if (!new_pid_namespace())
        _exit(set_up_refused);
    own_proc_unreadable = true; // for the processes in the namespace
    const pid_t first = fork();
    if (first == 0)
        supervisor(plan);
    int status = 0;
    waitpid(first, &status, 0);
    _exit(exit_code(status));
}

class Supervised : public Reactions {
  protected:
    // Runs plan; false (a skip, a failure under CI=true) when it could not be
    // set up.
    bool run_plan(const Plan &plan, Outcome &o)
    {
        plan_ = plan;
        o = finish(start([] { run_supervised(plan_); }), supervised_limit);
        return !exited_with(o, set_up_refused);
    }

    // The children all ended; the passes were few.
    static void expect_every_child_ended()
    {
        EXPECT_EQ(shared->children_left, 0) << "children still running";
        EXPECT_GE(shared->passes, 1);
        EXPECT_LE(shared->passes, 20) << "passes over the lists";
        EXPECT_TRUE(shared->settled) << "the adversary's move did not finish in time";
    }

  private:
    static Plan plan_;
};
Plan Supervised::plan_{};

const char *const cannot_set_up = "a pid namespace, its /proc or a seccomp listener was "
                                  "refused (needs root and Linux 5.5); CI runs this as root";

const char *idiom_name(Idiom idiom)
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

// Races made to happen: {a stranger given a collected child's pid, a live
// child hidden by a shift of the list} x each idiom that collects children x
// {pidfds, pidfds refused}.
using RaceCase = std::tuple<Adversary, Idiom, bool>;

void PrintTo(Adversary adversary, std::ostream *os)
{
    *os << (adversary == Adversary::stranger ? "stranger" : "shift");
}

void PrintTo(Idiom idiom, std::ostream *os)
{
    *os << idiom_name(idiom);
}

class Races : public Supervised, public testing::WithParamInterface<RaceCase> {};

// p_handler never signals a process that is not its child, and misses no
// live child, even when paused where that is hardest.  Without pidfds, a
// thread blocked in waitpid(-1) can still collect a child between its check
// and its kill, and the stranger that gets its pid then is killed: the one
// case pids alone cannot make safe.
TEST_P(Races, NoStrangerSignalledAndNoChildMissed)
{
    const auto [adversary, idiom, pidfds_refused] = GetParam();
    const int children = adversary == Adversary::shift ? 721 : 1;
    Outcome o;
    if (!run_plan({idiom, children, adversary, Circumstance::none, false, pidfds_refused}, o))
        GTEST_SKIP() << cannot_set_up;
    expect_parent_handler_ended(o);
    EXPECT_TRUE(shared->froze) << "p_handler never came to the chosen moment";
    expect_every_child_ended();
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

struct CircumstanceCase {
    const char *name;
    Plan plan;
};

void PrintTo(const CircumstanceCase &c, std::ostream *os)
{
    *os << c.name;
}

const CircumstanceCase circumstance_cases[] = {
    {"default_1000", {Idiom::default_disposition, 1000, Adversary::none, Circumstance::none}},
    {"sigchld_ignored_1000", {Idiom::sigchld_ignored, 1000, Adversary::none, Circumstance::none}},
    {"no_zombies_1000", {Idiom::no_zombies, 1000, Adversary::none, Circumstance::none}},
    {"reaping_handler_1000", {Idiom::reaping_handler, 1000, Adversary::none, Circumstance::none}},
    {"thread_in_waitpid_1000",
     {Idiom::thread_in_waitpid, 1000, Adversary::none, Circumstance::none}},
    {"outer_proc_pids_across_a_digit",
     {Idiom::default_disposition, 5, Adversary::none, Circumstance::none, true}},
    {"stdin_closed", {Idiom::default_disposition, 5, Adversary::none, Circumstance::stdin_closed}},
    {"stdin_closed_outer_proc",
     {Idiom::default_disposition, 5, Adversary::none, Circumstance::stdin_closed, true}},
    {"stopped_child",
     {Idiom::default_disposition, 2, Adversary::none, Circumstance::stopped_child}},
    {"child_without_exit_signal",
     {Idiom::default_disposition, 1, Adversary::none, Circumstance::child_without_exit_signal}},
    {"few_descriptors_1000",
     {Idiom::default_disposition, 1000, Adversary::none, Circumstance::few_descriptors}},
    {"few_descriptors_1000_outer_proc",
     {Idiom::default_disposition, 1000, Adversary::none, Circumstance::few_descriptors, true}},
    {"every_descriptor_used_1000",
     {Idiom::default_disposition, 1000, Adversary::none, Circumstance::every_descriptor_used}},
    {"every_descriptor_used_1000_outer_proc",
     {Idiom::default_disposition, 1000, Adversary::none, Circumstance::every_descriptor_used,
      true}},
    {"thread_ends_at_its_list",
     {Idiom::default_disposition, 1, Adversary::thread_ends, Circumstance::none}},
    // The thread's child moves to another thread's list, read already: only a
    // later pass finds it, with no descriptor to spare for one left open.
    {"thread_ends_at_its_list_every_descriptor_used",
     {Idiom::default_disposition, 1, Adversary::thread_ends, Circumstance::every_descriptor_used}},
};

class Circumstances : public Supervised, public testing::WithParamInterface<CircumstanceCase> {};

// Whatever the caller brings, every child ends, p_handler exits with status 0
// and its two lines, and it needs few passes.  Under an outer /proc, the
// children's pids there run from four digits to five, and a decoy in the
// caller's namespace bears one of them.
TEST_P(Circumstances, EveryChildEndsInFewPasses)
{
    const Plan &plan = GetParam().plan;
    Outcome o;
    if (!run_plan(plan, o))
        GTEST_SKIP() << cannot_set_up;
    expect_parent_handler_ended(o);
    expect_every_child_ended();
    if (plan.outer_proc) {
        EXPECT_TRUE(shared->decoy_has_childs_outer_pid) << "the decoy could not be set up";
        EXPECT_TRUE(shared->decoy_alive) << "p_handler signalled a pid read from the outer /proc";
    }
    if (plan.adversary == Adversary::thread_ends) {
        EXPECT_TRUE(shared->froze) << "p_handler never opened the thread's list";
    }
}

// When a child does not end however often it is sent SIGKILL, p_handler gives
// up after its passes, says so, and exits with status 1, not 0.
TEST_F(Supervised, SaysSoWhenAChildDoesNotEnd)
{
    Outcome o;
    if (!run_plan({Idiom::default_disposition, 2, Adversary::signals_lost, Circumstance::none}, o))
        GTEST_SKIP() << cannot_set_up;
    EXPECT_TRUE(exited_with(o, 1))
        << "si_code " << o.end.si_code << " si_status " << o.end.si_status;
    EXPECT_EQ(o.output, "Signal recieved by parent 15\n");
    EXPECT_EQ(o.errors, "Failed to end children: one is still running\n");
    EXPECT_EQ(shared->children_left, 2);
    EXPECT_GT(shared->passes, 20);
}

INSTANTIATE_TEST_SUITE_P(Callers, Circumstances, testing::ValuesIn(circumstance_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
