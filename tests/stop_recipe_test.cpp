// SPDX-License-Identifier: GPL-3.0-or-later
// The stop recipe that README and run(1) give, `timeout 0 run` and a signal
// to timeout's group once it has been collected: it leaves nothing running,
// also when timeout is signalled just as it forks the pair.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "proc_state.h"
#include "run_process.h"
#include "tracing.h"

namespace {

// The stop recipe that the README and run(1) give, run by /bin/sh without a
// terminal: start the pair under `timeout 0` (which gives it a process group of
// its own and passes a signal on to that group), signal timeout, collect it,
// then signal its group.  Each timeout's pid, its group's id, is printed so
// that teardown can end the group.
const char *const stop_recipe = R"(
i=0
while [ "$i" -lt "$2" ]; do
    timeout 0 "$1" & pid=$!
    echo "$pid"
    [ "$3" = 0 ] || sleep "$3"
    kill -s TERM "$pid"
    wait "$pid"
    [ $? -eq 143 ] || exit 1
    kill -s TERM -- "-$pid" 2>/dev/null
    i=$((i + 1))
done
)";

class StopRecipe : public RunProcess, public testing::WithParamInterface<bool> {};

// Sent at once or after the sleep, the signal leaves no process of any pair
// running: every process that this test gets back ends, and by SIGTERM.
TEST_P(StopRecipe, LeavesNothingRunning)
{
    const bool after_sleep = GetParam();
    const std::string pairs = after_sleep ? "1" : "20";
    const pid_t shell =
        start({"/bin/sh", "-c", stop_recipe, "sh", RUN_PATH, pairs, after_sleep ? "0.7" : "0"});
    ASSERT_GT(shell, 0);
    int status = 0;
    eventually([&] { return waitpid(shell, &status, WNOHANG) != 0; }, std::chrono::seconds(20));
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
    ASSERT_EQ(kill(timeout_pid, SIGTERM), 0); // kill -s TERM "$pid"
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

    kill(-timeout_pid, SIGTERM); // kill -s TERM -- "-$pid"
    const std::map<pid_t, int> ends = reap(5s);
    for (const auto &[pid, end] : ends)
        EXPECT_TRUE(ended_by_sigterm(end)) << "pid " << pid << " status " << end;
    if (left_running) {
        EXPECT_EQ(ends.count(monitored), 1u) << "timeout's child did not come back";
    }
}

} // namespace
