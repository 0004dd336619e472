// SPDX-License-Identifier: GPL-3.0-or-later
// The stop recipe that run(1) gives, `timeout 0 run` and a signal to
// timeout's group once it has been collected, taken from the page itself: it
// leaves nothing running, also when timeout is signalled just as it forks the
// pair.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "../common/proc_state.h"
#include "../common/signals.h"
#include "run_process.h"
#include "tracing.h"

namespace {

// The stop recipe as run(1) gives it (its second example, which the build
// takes out of the page with run/man_example.cmake, as it takes mytools(3)'s
// example program), made into a script for /bin/sh without a terminal that
// runs it $2 times: the run in it is $1, its sleep is $3 seconds (none for
// 0), and it checks that timeout ended with 143 and prints each timeout's
// pid, its group's id, so that teardown can end the group.  Empty when the
// page's recipe has lines it does not know: then the page no longer says
// what is tested here.
std::string stop_script()
{
    const std::vector<std::string> recipe = read_lines(MAN_RUN_RECIPE);
    const std::vector<std::string> known = {"timeout 0 run & pid=$!", "sleep 10",
                                            "kill -s TERM \"$pid\"", "wait \"$pid\"",
                                            "kill -s TERM -- \"-$pid\" 2>/dev/null || :"};
    if (recipe != known)
        return "";
    return "i=0\n"
           "while [ \"$i\" -lt \"$2\" ]; do\n"
           "    timeout 0 \"$1\" & pid=$!\n"
           "    echo \"$pid\"\n"
           "    [ \"$3\" = 0 ] || sleep \"$3\"\n"
           "    " +
           recipe[2] +
           "\n"
           "    " +
           recipe[3] +
           "\n"
           "    [ $? -eq 143 ] || exit 1\n"
           "    " +
           recipe[4] +
           "\n"
           "    i=$((i + 1))\n"
           "done\n";
}

class StopRecipe : public RunProcess, public testing::WithParamInterface<bool> {};

// Sent at once or after the sleep, the signal leaves no process of any pair
// running: every process that this test gets back ends, and by SIGTERM.
TEST_P(StopRecipe, LeavesNothingRunning)
{
    const bool after_sleep = GetParam();
    const std::string pairs = after_sleep ? "1" : "20";
    const std::string script = stop_script();
    ASSERT_FALSE(script.empty()) << "run(1)'s second example is not the recipe tested here";
    const pid_t shell =
        start({"/bin/sh", "-c", script, "sh", RUN_PATH, pairs, after_sleep ? "0.7" : "0"});
    ASSERT_GT(shell, 0);
    int status = 0;
    wait_for(
        "the shell that runs the recipe to end", deadline_after(20s),
        [&] { return waitpid(shell, &status, WNOHANG) != 0; }, look_every);
    std::istringstream listed(out());
    for (pid_t group = 0; listed >> group;)
        own_group(group);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << ", stderr: " << err();
    EXPECT_EQ(other_groups_.size(), static_cast<std::size_t>(std::stoi(pairs)));

    // Orphans come back to this process: the pairs' children, and the child of
    // a timeout that was signalled before it had noted that child, which ends
    // with 128 + SIGTERM through the handler it inherited from timeout.
    const std::map<pid_t, int> orphans = reap(5s);
    for (const auto &[pid, end] : orphans)
        EXPECT_TRUE(ended_by_sigterm(end)) << "pid " << pid << " status " << end;
    if (after_sleep) {
        EXPECT_EQ(orphans.size(), 1u) << "the pair's child ends after its parent";
    }
}

INSTANTIATE_TEST_SUITE_P(Timing, StopRecipe, testing::Bool(), [](const auto &info) {
    return std::string(info.param ? "after_the_sleep" : "at_once");
});

// Runs the traced process on until its fork returns in it, and leaves it
// stopped there, the child made; the child's pid, or -1.
pid_t hold_as_fork_returns(pid_t traced)
{
    TracedCall fork_call;
    if (!first_stop(traced) || !step_to_return(traced, {SYS_clone, SYS_clone3}, fork_call))
        return -1;
    return fork_call.failed ? -1 : static_cast<pid_t>(fork_call.result);
}

// The moment that the recipe's group signal, after timeout is collected, is
// for: a signal that reaches timeout as its fork returns.  A timeout that
// leaves its signals unblocked while it forks (GNU coreutils 9.1 does) takes
// it before it has noted its child, and exits without passing it on, leaving
// the pair running in its group; one that blocks them passes it on.  The test
// holds timeout right there (traced, at the return of its fork), signals it,
// lets it go, collects it and signals its group, as the recipe does.
TEST_F(RunProcess, StopRecipeEndsThePairWhenTimeoutIsSignalledAsItForks)
{
    const std::string timeout = find_program("timeout");
    ASSERT_FALSE(timeout.empty()) << "timeout is not on PATH";
    const pid_t timeout_pid = start_traced({timeout, "0", RUN_PATH}, program_env(), false, files());
    ASSERT_GT(timeout_pid, 0) << strerror(errno);
    own_group(timeout_pid);

    const pid_t monitored = hold_as_fork_returns(timeout_pid);
    ASSERT_GT(monitored, 0) << strerror(errno);
    const bool blocks_term = holds(read_state(timeout_pid).blocked, SIGTERM);
    ASSERT_EQ(signal_process(timeout_pid, SIGTERM), 0); // kill -s TERM "$pid"
    ASSERT_EQ(ptrace(PTRACE_DETACH, timeout_pid, nullptr, 0), 0);

    int status = 0; // wait "$pid"
    ASSERT_EQ(waitpid(timeout_pid, &status, 0), timeout_pid);
    EXPECT_TRUE(ended_by_sigterm(status)) << "status " << status;
    // timeout collects its child itself when it passes the signal on; the
    // child it left comes back to this process.
    int monitored_end = 0;
    const bool left_running = waitpid(monitored, &monitored_end, WNOHANG) == 0;
    EXPECT_EQ(left_running, !blocks_term)
        << (blocks_term ? "timeout blocked SIGTERM as it forked, yet did not pass it on"
                        : "timeout took SIGTERM as it forked, yet passed it on");

    signal_group(timeout_pid, SIGTERM); // kill -s TERM -- "-$pid"
    const std::map<pid_t, int> ends = reap(5s);
    for (const auto &[pid, end] : ends)
        EXPECT_TRUE(ended_by_sigterm(end)) << "pid " << pid << " status " << end;
    if (left_running) {
        EXPECT_EQ(ends.count(monitored), 1u) << "timeout's child did not come back";
    }
}

} // namespace
