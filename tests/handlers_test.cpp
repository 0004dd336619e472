// The signal reactions, each run in a forked child of its own process group
// with standard output captured in a file.  This process never runs them.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mytools.h"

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
        shared->bystander = 0;
        shared->ready = 0;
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
        if (fork() == 0) {
            sigset_t all;
            sigfillset(&all);
            sigprocmask(SIG_BLOCK, &all, nullptr);
            wait_for_signals();
        }
        p_handler(15);
    });
    const Outcome o = finish(caller);
    EXPECT_EQ(o.output, "Signal recieved by parent 15\nparent will exit now\n");
    EXPECT_TRUE(exited_with(o, 0))
        << "si_code " << o.end.si_code << " si_status " << o.end.si_status;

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
