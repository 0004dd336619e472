// SPDX-License-Identifier: GPL-3.0-or-later
// run where containers and supervisors run it, each recipe started and
// stopped as run(1) says: as a pid namespace's init, under timeout, tini,
// dumb-init or unshare; and on the host, where ending only the parent leaves
// the child spinning.
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../common/proc_state.h"
#include "../common/signals.h"
#include "../common/table_names.h"
#include "../common/text_match.h"
#include "run_process.h"

namespace {

using table_rows::operator<<;

// Containers and supervisors.  A container runtime makes a pid namespace
// whose first process, its init, is the container's main process; the kernel
// drops any signal to that init whose action is the default, unless it is
// SIGKILL (or SIGSTOP) sent from an outer namespace.  Here the test makes the
// namespace as a runtime would: a helper of its own unshares and forks the
// init, which starts the command with default signal dispositions, and exits
// with the init's end (128 + the signal when a signal ended it).

// Exit status of a helper whose namespace could not be made.
constexpr int namespace_refused = 77;

enum class Expect : std::uint8_t {
    both_run,   // the pair runs on
    child_ends, // the pair's child ends, its parent runs on
    all_end,    // the top process ends with the status given, and nothing is left
};

struct ContainerCase {
    std::string name;
    std::vector<std::string> command; // "RUN" stands for run, "EXAMPLE" for mytools(3)'s example
    bool as_init;                     // the command is a namespace's init; else it makes one itself
    int sig;
    bool to_group; // to the top process's group; else to the top process
    Expect expect;
    int status = 0;          // of the top process, for all_end
    std::string output = ""; // standard output, an extended regular expression
};

// clang-format off
const std::vector<ContainerCase> container_cases = {
    {"run_as_init_ignores_sigterm", {"RUN"}, true, SIGTERM, false, Expect::both_run},
    {"run_as_init_ignores_sigint", {"RUN"}, true, SIGINT, false, Expect::both_run},
    {"run_as_init_ignores_sighup", {"RUN"}, true, SIGHUP, false, Expect::both_run},
    {"run_as_init_ends_on_sigkill", {"RUN"}, true, SIGKILL, false, Expect::all_end, 128 + SIGKILL},
    {"run_as_init_group_interrupt_ends_the_child_only", {"RUN"}, true, SIGINT, true, Expect::child_ends},
    {"timeout_0_as_init", {"timeout", "0", "RUN"}, true, SIGTERM, false, Expect::all_end, 128 + SIGTERM},
    {"tini_as_init", {"tini", "--", "RUN"}, true, SIGTERM, false, Expect::all_end, 128 + SIGTERM},
    {"tini_g_as_init", {"tini", "-g", "--", "RUN"}, true, SIGTERM, false, Expect::all_end, 128 + SIGTERM},
    {"dumb_init_as_init", {"dumb-init", "RUN"}, true, SIGTERM, false, Expect::all_end, 128 + SIGTERM},
    {"unshare_kill_child_tini_group_sigterm", {"unshare", "--pid", "--fork", "--kill-child", "tini", "--", "RUN"}, false, SIGTERM, true, Expect::all_end, 128 + SIGTERM},
    {"unshare_kill_child_sigkill", {"unshare", "--pid", "--fork", "--kill-child", "tini", "--", "RUN"}, false, SIGKILL, false, Expect::all_end, 128 + SIGKILL},
    {"mytools_example_as_init", {"EXAMPLE"}, true, SIGTERM, false, Expect::all_end, 0, "[0-9]\\.[0-9]{6}\nSignal recieved by parent 15\nparent will exit now\n"},
};
// clang-format on

class Containers : public RunProcess, public testing::WithParamInterface<ContainerCase> {
  protected:
    void TearDown() override
    {
        // The namespace's init, through a pidfd: SIGKILL to it ends every
        // process of the namespace, and a pid reused after it has ended is
        // never reached.
        if (init_pidfd_ >= 0) {
            syscall(SYS_pidfd_send_signal, init_pidfd_, SIGKILL, nullptr, 0);
            close(init_pidfd_);
        }
        RunProcess::TearDown();
    }

    // Makes a pid namespace whose init runs args; returns the init's pid, or
    // 0 when the namespace was refused (the helper then exits with
    // namespace_refused).
    pid_t start_as_init(const std::vector<std::string> &args)
    {
        const std::vector<std::string> env = program_env();
        std::vector<char *> argv = c_strings(args);
        std::vector<char *> envp = c_strings(env);
        int pipe_ends[2];
        if (pipe2(pipe_ends, O_CLOEXEC) != 0)
            return 0;
        const pid_t helper = fork_in_own_group(files());
        if (helper == 0) {
            if (unshare(CLONE_NEWPID) != 0)
                _exit(namespace_refused);
            const pid_t init = fork();
            if (init == 0) {
                default_signals();
                execve(argv[0], argv.data(), envp.data());
                _exit(127);
            }
            // Signals to the group are for the namespace, not for the helper.
            sigset_t all;
            sigfillset(&all);
            sigprocmask(SIG_BLOCK, &all, nullptr);
            if (write(pipe_ends[1], &init, sizeof init) != sizeof init)
                _exit(namespace_refused);
            int status = 0;
            waitpid(init, &status, 0);
            _exit(exit_code(status));
        }
        close(pipe_ends[1]);
        pid_t init = 0;
        if (helper > 0) {
            ended_by_teardown(helper);
            if (read(pipe_ends[0], &init, sizeof init) != sizeof init)
                init = 0;
            init_pidfd_ = init > 0 ? static_cast<int>(syscall(SYS_pidfd_open, init, 0)) : -1;
        }
        close(pipe_ends[0]);
        return init;
    }

  private:
    int init_pidfd_ = -1;
};

// Run where containers and supervisors run it, each started and stopped as
// run(1)'s "Supervisors and containers" says.
TEST_P(Containers, StopsAsDocumented)
{
    const ContainerCase &c = GetParam();
    const std::string program = placeholder_path(c.command.back()); // what the pair runs
    std::string missing;
    const std::vector<std::string> args = command_args(c.command, missing);
    if (args.empty())
        GTEST_SKIP() << missing << " is not installed (scripts/install-deps installs it)";
    const pid_t top = c.as_init ? start_as_init(args) : start(args);
    ASSERT_GT(top, 0) << "a pid namespace was refused (needs root); CI runs this as root";

    // The pair: the top process and those below it that run the program.
    const std::vector<pid_t> pair = wait_for_pair(top, program);
    ASSERT_EQ(pair.size(), 2u) << "found " << pair.size() << " of the pair";

    std::this_thread::sleep_for(700ms); // past the half-second sleep, or the example's set-up
    ASSERT_EQ(c.to_group ? signal_group(group_, c.sig) : signal_process(top, c.sig), 0);
    switch (c.expect) {
    case Expect::both_run: {
        // Dropped at once by the kernel: never pending, never acted on.
        const ProcState init = read_state(top);
        EXPECT_FALSE(holds(init.pending, c.sig) || holds(init.shared_pending, c.sig));
        std::this_thread::sleep_for(300ms);
        for (const pid_t pid : pair) {
            const ProcState state = read_state(pid);
            EXPECT_EQ(state.state, 'R') << "pid " << pid;
            EXPECT_EQ(state.caught, 0U) << "run installs no handler";
        }
        break;
    }
    case Expect::child_ends:
        EXPECT_TRUE(wait_for(
            "the pair's child to end", deadline_after(10s),
            [&] { return read_state(pair[1]).state == 'Z'; }, look_every))
            << "the child still runs";
        EXPECT_EQ(read_state(pair[0]).state, 'R') << "the parent, the namespace's init, ended";
        break;
    case Expect::all_end: {
        int status = 0;
        ASSERT_TRUE(wait_for(
            "the top process to end", deadline_after(10s),
            [&] { return waitpid(group_, &status, WNOHANG) == group_; }, look_every))
            << "the top process did not end";
        EXPECT_EQ(exit_code(status), c.status);
        reap(10s); // nothing is left running: every orphan comes back here and ends
        EXPECT_TRUE(matches(out(), c.output)) << "stdout: " << out();
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(Recipes, Containers, testing::ValuesIn(container_cases),
                         row_name<Containers::ParamType>);

// On the host, ending only the parent (as `kill $!`, `tini` without -g or
// systemd's KillMode=process do) leaves the child spinning, adopted by the
// nearest subreaper or PID 1.
TEST_F(RunProcess, EndingOnlyTheParentLeavesTheChildSpinning)
{
    const pid_t parent = start({RUN_PATH});
    ASSERT_GT(parent, 0);
    ASSERT_TRUE(wait_for(
        "run to fork its child", deadline_after(5s), [&] { return !children_of(parent).empty(); },
        look_every));
    const pid_t child = children_of(parent)[0];
    ASSERT_EQ(signal_process(parent, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(wait_for(
        "the parent to end", deadline_after(10s),
        [&] { return waitpid(parent, &status, WNOHANG) == parent; }, look_every));
    EXPECT_TRUE(killed_by(status, SIGTERM));
    std::this_thread::sleep_for(700ms); // past the child's sleep
    EXPECT_EQ(read_state(child).state, 'R') << "the child was expected to spin on";
}

} // namespace
