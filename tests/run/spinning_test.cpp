// SPDX-License-Identifier: GPL-3.0-or-later
// The pair that run makes, built at each optimisation level: it spins with no
// handler installed until an interrupt ends it, writing nothing; and where
// the fork is refused, run reports why and exits with status 1.
#include <array>
#include <csignal>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "../common/proc_state.h"
#include "../common/signals.h"
#include "run_process.h"

namespace {

class Spinning : public RunProcess, public testing::WithParamInterface<std::string> {};

TEST_P(Spinning, PairSpinsWithoutHandlersUntilInterrupted)
{
    const pid_t parent = start({binary(GetParam()), "--help", "-x", "ignored"});
    ASSERT_GT(parent, 0);
    ASSERT_TRUE(wait_for(
        "run to fork its child", deadline_after(5s), [&] { return !children_of(parent).empty(); },
        look_every));
    std::this_thread::sleep_for(1s); // well past the half-second sleep

    const std::vector<pid_t> children = children_of(parent);
    ASSERT_EQ(children.size(), 1u);
    const std::array<pid_t, 2> pair = {parent, children[0]};
    EXPECT_TRUE(children_of(pair[1]).empty());

    // Each keeps taking processor time and never gives the processor up of
    // its own accord: a few ticks more, with no voluntary switch meanwhile
    // (half a second has about 50 ticks; a busy machine may give fewer).
    std::array<ProcState, 2> before = {read_state(pair[0]), read_state(pair[1])};
    for (std::size_t i = 0; i < pair.size(); ++i) {
        SCOPED_TRACE(i == 0 ? "parent" : "child");
        ProcState after;
        EXPECT_TRUE(wait_for(
            "five ticks more of processor time", deadline_after(10s),
            [&] {
                after = read_state(pair[i]);
                return after.cpu_ticks - before[i].cpu_ticks >= 5;
            },
            look_every))
            << after.cpu_ticks - before[i].cpu_ticks << " ticks";
        EXPECT_EQ(after.state, 'R');
        EXPECT_EQ(after.voluntary_switches, before[i].voluntary_switches) << "the loop blocks";
        EXPECT_EQ(after.caught, 0U);
        EXPECT_EQ(after.blocked, 0U);
    }

    ASSERT_EQ(signal_group(group_, SIGINT), 0);
    std::map<pid_t, int> statuses = reap(10s);
    ASSERT_EQ(statuses.size(), 2u);
    for (const pid_t pid : pair)
        EXPECT_TRUE(killed_by(statuses[pid], SIGINT))
            << "pid " << pid << " status " << statuses[pid];
    EXPECT_EQ(out(), "") << "the buffered text must never be written";
    EXPECT_EQ(err(), "");
}

INSTANTIATE_TEST_SUITE_P(Builds, Spinning, testing::ValuesIn(builds),
                         [](const auto &info) { return build_name(info.param); });

class RefusedFork : public RunProcess, public testing::WithParamInterface<bool> {};

// The report describes the fork's failure, also when the generator's
// allocation, made after the fork, leaves errno set although it succeeds
// (malloc falling back to mmap when the heap cannot grow).
TEST_P(RefusedFork, ReportsTheForksErrorAndExitsWithOne)
{
    std::vector<std::string> args = {REFUSE_FORK_PATH, RUN_PATH};
    if (GetParam())
        args.insert(args.begin() + 1, "--no-heap");
    ASSERT_GT(start(args), 0);
    std::map<pid_t, int> statuses = reap(10s);
    ASSERT_EQ(statuses.size(), 1u);
    const int status = statuses.begin()->second;
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(err(), "Failed fork: Resource temporarily unavailable\n");
    EXPECT_EQ(out(), "");
}

INSTANTIATE_TEST_SUITE_P(Limits, RefusedFork, testing::Bool(), [](const auto &info) {
    return std::string(info.param ? "heap_refused_too" : "processes_only");
});

} // namespace
