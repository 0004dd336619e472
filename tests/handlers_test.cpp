// SPDX-License-Identifier: GPL-3.0-or-later
// The signal reactions, each run in a forked child of its own process group
// with standard output captured in a file.  This process never runs them.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mytools.h"

namespace {
bool proc_hidden = false;
} // namespace

// LeakSanitizer, in builds that have it, reads /proc when a process exits; a
// process that has hidden /proc turns that check off.
extern "C" int
__lsan_is_turned_off() // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
{
    return proc_hidden ? 1 : 0;
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a routine or a pair may take before the test gives up on it.
constexpr std::chrono::seconds time_limit(10);

// Exit status of a child whose routine returned.
constexpr int returned = 42;

// A page shared by the test and the processes it forks, for handing over pids
// and readiness.
struct Shared {
    std::atomic<pid_t> bystander{0};
    std::atomic<int> ready{0};
    std::atomic<int> children{0};
    std::atomic<pid_t> child[400]{}; // as this test process sees them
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
    std::string output;
    siginfo_t end{}; // si_code CLD_EXITED with si_status, or CLD_KILLED with the signal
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

// Forks a child that only SIGKILL ends and records it.
void fork_child()
{
    const pid_t pid = fork();
    if (pid == 0)
        wait_for_sigkill();
    if (pid > 0)
        shared->child[shared->children++] = pid;
}

// The exit status that passes a wait status on: the same status, or 128 plus
// the signal that ended the process.
int exit_code(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void install(int sig, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

// Forks a child that leads a new process group and runs a routine with its
// standard output in a file.  The test process is a child subreaper, so
// processes orphaned inside the group come back to it; teardown kills the
// group and reaps all of them, whatever the outcome.
class Reactions : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        shared = new_shared_page();
        ASSERT_NE(shared, nullptr);
    }

    void SetUp() override
    {
        new (shared) Shared;
        char path[] = "/tmp/handlers_test.XXXXXX";
        const int fd = mkstemp(path);
        if (fd >= 0)
            close(fd);
        ASSERT_GE(fd, 0);
        out_path_ = path;
    }

    void TearDown() override
    {
        if (leader_ > 0) {
            kill(-leader_, SIGKILL); // the unreaped leader keeps the group id ours
            while (waitpid(-1, nullptr, 0) > 0) {
            }
        }
        unlink(out_path_.c_str());
    }

    // Starts routine in the child; returns its pid.
    pid_t start(void (*routine)())
    {
        fflush(nullptr); // nothing of this process's buffers may reach the child's output
        const pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            const int fd = open(out_path_.c_str(), O_WRONLY | O_TRUNC);
            if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
                _exit(127);
            close(fd);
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
        std::ifstream in(out_path_);
        std::ostringstream text;
        text << in.rdbuf();
        outcome.output = text.str();
        return outcome;
    }

    Outcome run(void (*routine)()) { return finish(start(routine)); }

  private:
    std::string out_path_;
    pid_t leader_ = 0;
};

bool exited_with(const Outcome &o, int status)
{
    return o.end.si_code == CLD_EXITED && o.end.si_status == status;
}

// p_handler(15) wrote both its lines and exited with status 0.
void expect_parent_handler_ended(const Outcome &o)
{
    EXPECT_EQ(o.output, "Signal recieved by parent 15\nparent will exit now\n");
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

// Exit status of a routine that could not set up its namespace.
constexpr int unshare_refused = 77;

enum class ChildEnd { reaped_by_caller = 1, killed, alive, other };

// How a child of a caller that has ended went: reaped by the caller's wait,
// or handed back to this subreaper (killed by SIGKILL or otherwise), or still
// running `patience` later.
ChildEnd end_of(pid_t pid, std::chrono::milliseconds patience)
{
    const auto deadline = Clock::now() + patience;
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

struct FindCase {
    const char *name;
    // cppcheck-suppress unusedStructMember ; called through GetParam()
    void (*fork_children)();
};

// Ways a caller comes to have children that p_handler must find.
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
    {"more_children_than_one_read_holds",
     [] {
         for (int i = 0; i < 300; ++i)
             fork_child();
     }},
};

void PrintTo(const FindCase &c, std::ostream *os)
{
    *os << c.name;
}

class FindsChildren : public Reactions, public testing::WithParamInterface<FindCase> {};

// p_handler kills every child of the process, whichever thread forked it, and
// collects one of them; the rest come back to this subreaper killed.
TEST_P(FindsChildren, KillsEveryChildOfTheProcess)
{
    const pid_t caller = start([] {
        GetParam().fork_children();
        p_handler(15);
    });
    const Outcome o = finish(caller);
    expect_parent_handler_ended(o);

    ASSERT_GT(shared->children, 0);
    int reaped_by_caller = 0;
    for (int i = 0; i < shared->children; ++i) {
        const ChildEnd end = end_of(shared->child[i], time_limit);
        reaped_by_caller += end == ChildEnd::reaped_by_caller ? 1 : 0;
        EXPECT_TRUE(end == ChildEnd::reaped_by_caller || end == ChildEnd::killed)
            << "child " << shared->child[i] << " ended as " << static_cast<int>(end);
    }
    EXPECT_EQ(reaped_by_caller, 1);
}

INSTANTIATE_TEST_SUITE_P(Callers, FindsChildren, testing::ValuesIn(find_cases),
                         [](const auto &info) { return std::string(info.param.name); });

class WithoutProc : public Reactions, public testing::WithParamInterface<bool> {};

// With /proc hidden under a tmpfs in a mount namespace of its own, the caller
// cannot list its children: p_handler signals none and blocks on none, and
// collects a child that has already ended, if there is one.  The live child is
// left running.
TEST_P(WithoutProc, ParentHandlerGoesOnAtOnce)
{
    const pid_t caller = start([] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
            _exit(unshare_refused);
        proc_hidden = true;
        fork_child();
        if (GetParam()) {
            const pid_t ended = fork();
            if (ended == 0)
                _exit(0);
            shared->ended_child = ended;
            siginfo_t info;
            waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT); // not reaped
        }
        p_handler(15);
    });
    const Outcome o = finish(caller);
    if (exited_with(o, unshare_refused))
        GTEST_SKIP() << "a mount namespace was refused (needs root); CI runs this as root";
    expect_parent_handler_ended(o);
    if (GetParam()) {
        EXPECT_EQ(end_of(shared->ended_child, 0ms), ChildEnd::reaped_by_caller);
    }
    EXPECT_EQ(end_of(shared->child[0], 0ms), ChildEnd::alive);
}

INSTANTIATE_TEST_SUITE_P(Children, WithoutProc, testing::Bool(), [](const auto &info) {
    return std::string(info.param ? "live_and_ended" : "live_only");
});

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
            shared->child[shared->children++] =
                read ? static_cast<pid_t>(std::strtol(outer, nullptr, 10)) : 0;
            shared->inner_child = getpid();
            wait_for_sigkill();
        }
        while (shared->ready != 1)
            std::this_thread::sleep_for(1ms);
        p_handler(15);
    }
    while (shared->children != 1)
        std::this_thread::sleep_for(1ms);
    const pid_t childs_outer_pid = shared->child[0];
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
            _exit(unshare_refused);
        const pid_t init = fork();
        if (init == 0)
            pid_namespace_init();
        int status = 0;
        waitpid(init, &status, 0);
        _exit(exit_code(status));
    });
    const Outcome o = finish(leader);
    if (exited_with(o, unshare_refused))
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
