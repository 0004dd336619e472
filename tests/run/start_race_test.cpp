// SPDX-License-Identifier: GPL-3.0-or-later
// Supervisors sent SIGTERM while the child they forked has not yet made its
// process group, held there by tracing: those that signal the group lose it,
// those that signal the child do not.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../common/proc_state.h"
#include "../common/signals.h"
#include "../common/table_names.h"
#include "run_process.h"
#include "tracing.h"

namespace {

using table_rows::operator<<;

// Supervisors that pass a signal on to their child's process group (dumb-init,
// tini -g) leave it to the child to make that group, after the fork (setsid,
// setpgid).  A signal that reaches them before the child has done so finds
// no such group (ESRCH) and is lost: the pair starts and spins on under a
// supervisor that waits for it.  tini without -g signals the child itself,
// which exists from the fork on and takes the signal once it unblocks it; as
// a pid namespace's init (a container's), its end then ends the rest.
struct StartRaceCase {
    std::string name;
    std::vector<std::string> command; // "RUN" stands for run
    bool as_init;                     // the supervisor is a new pid namespace's init
    bool lost;                        // the signal reaches no process
};

const std::vector<StartRaceCase> start_race_cases = {
    {"dumb_init", {"dumb-init", "RUN"}, false, true},
    {"tini_g", {"tini", "-g", "--", "RUN"}, false, true},
    {"dumb_init_as_init", {"dumb-init", "RUN"}, true, true},
    {"tini_g_as_init", {"tini", "-g", "--", "RUN"}, true, true},
    {"tini_as_init", {"tini", "--", "RUN"}, true, false},
    // podman run --init
    {"catatonit_as_init", {"catatonit", "--", "RUN"}, true, false},
};

// Runs the traced supervisor to its fork and holds the new child stopped,
// traced from its start, before it can make a process group.  Returns the
// child's pid, or -1.
pid_t hold_new_child(pid_t supervisor)
{
    if (!first_stop(supervisor, PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE))
        return -1;
    for (;;) {
        const int status = next_trace_stop(supervisor, PTRACE_CONT);
        if (status == 0)
            return -1;
        const int event = status >> 16;
        unsigned long child = 0;
        if ((event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK ||
             event == PTRACE_EVENT_CLONE) &&
            ptrace(PTRACE_GETEVENTMSG, supervisor, nullptr, &child) == 0) {
            // It starts stopped, and stays so until it is let go.
            const auto pid = static_cast<pid_t>(child);
            int child_status = 0;
            return waitpid(pid, &child_status, __WALL) == pid && WIFSTOPPED(child_status) ? pid
                                                                                          : -1;
        }
    }
}

class StartRace : public RunProcess, public testing::WithParamInterface<StartRaceCase> {};

// SIGTERM to the supervisor while its child is held between its fork and the
// making of its group: lost where the supervisor signals the group, the pair
// starting and spinning on; taken where it signals the child.
TEST_P(StartRace, SignalAsTheChildStarts)
{
    const StartRaceCase &c = GetParam();
    std::string missing;
    const std::vector<std::string> args = command_args(c.command, missing);
    if (args.empty())
        GTEST_SKIP() << missing << " is not installed (scripts/install-deps installs it)";
    const pid_t supervisor = start_traced(args, program_env(), c.as_init, files());
    ASSERT_GT(supervisor, 0) << strerror(errno)
                             << (c.as_init ? " (a pid namespace needs root)" : "");
    own_group(supervisor);

    const pid_t child = hold_new_child(supervisor);
    ASSERT_GT(child, 0) << "the supervisor did not fork";
    own_group(child);                        // the group it would make
    const pid_t child_there = own_id(child); // as the supervisor knows it
    ASSERT_EQ(signal_process(supervisor, SIGTERM), 0);
    // What the supervisor did with the signal: the pid it passed it on to
    // (negative for a group) and what that call returned.
    TracedCall forwarded;
    ASSERT_TRUE(step_to_return(supervisor, {SYS_kill}, forwarded))
        << "the supervisor passed nothing on";
    ASSERT_EQ(ptrace(PTRACE_DETACH, supervisor, nullptr, 0), 0);
    ASSERT_EQ(ptrace(PTRACE_DETACH, child, nullptr, 0), 0); // without its first SIGSTOP

    if (c.lost) {
        EXPECT_EQ(forwarded.first_argument, -child_there) << "passed on to the child's group";
        EXPECT_EQ(forwarded.result, -ESRCH) << "a group that did not exist yet";
        const std::vector<pid_t> pair = wait_for_pair(supervisor, RUN_PATH);
        ASSERT_EQ(pair.size(), 2u) << "found " << pair.size() << " of the pair";
        std::this_thread::sleep_for(1s); // past the half-second sleep
        for (const pid_t pid : pair)
            EXPECT_EQ(read_state(pid).state, 'R') << "pid " << pid << ": the signal was not lost";
        EXPECT_NE(read_state(supervisor).state, 'Z') << "the supervisor ended";
    } else {
        EXPECT_EQ(forwarded.first_argument, child_there) << "passed on to the child itself";
        EXPECT_EQ(forwarded.result, 0);
        int status = 0;
        ASSERT_TRUE(wait_for(
            "the supervisor to end", deadline_after(10s),
            [&] { return waitpid(supervisor, &status, WNOHANG) == supervisor; }, look_every))
            << "the supervisor did not end";
        EXPECT_EQ(exit_code(status), 128 + SIGTERM);
        reap(10s); // nothing is left running
    }
}

INSTANTIATE_TEST_SUITE_P(Supervisors, StartRace, testing::ValuesIn(start_race_cases),
                         row_name<StartRace::ParamType>);

} // namespace
