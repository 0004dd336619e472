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
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// How long a routine or a pair may take before the test gives up on it.
const Clock::duration time_limit = patience(std::chrono::seconds(10));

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

// Forks a child that only SIGKILL ends and records it for the test, which
// reads the records once the caller has ended.
void fork_child()
{
    const pid_t pid = fork();
    if (pid == 0)
        wait_for_sigkill();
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
    Outcome finish(pid_t pid)
    {
        Outcome outcome;
        const auto deadline = Clock::now() + time_limit;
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
        const pid_t ended = waitpid(pid, &status, WNOHANG);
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
        for (int fd = 0; (fd = dup(STDIN_FILENO)) >= 0;)
            first_taken_descriptor = first_taken_descriptor < 0 ? fd : first_taken_descriptor;
        atexit(give_back_descriptors);
        return errno == EMFILE;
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

} // namespace
