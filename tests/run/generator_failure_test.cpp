// SPDX-License-Identifier: GPL-3.0-or-later
// run where its generator cannot be made, with GSL's memory refused in the
// parent, the child or both: each process that fails reports and aborts, and
// one whose generator was made spins on.
#include <algorithm>
#include <csignal>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "../common/proc_state.h"
#include "../common/signals.h"
#include "../common/table_names.h"
#include "../common/text_match.h"
#include "run_process.h"

namespace {

using table_rows::operator<<;

// What each process whose generator cannot be made writes to stderr: GSL's
// report of the refused memory, then the assertion report.
const char *const gsl_report = "gsl: rng\\.c:[0-9]+: ERROR: failed to allocate space for rng ";
const char *const assertion_report =
    ".*: int main\\(\\): Assertion `init_mytool\\(\\) == 0' failed\\.";

struct FailureCase {
    std::string name;
    std::string build;
    int refused_request; // GSL's request for memory that fails: 1 struct, 2 state
    std::string only_in; // "parent", "child", or "" for every process
    bool fork_refused;
};

std::vector<FailureCase> failure_cases()
{
    std::vector<FailureCase> cases = {
        {"struct_refused", "run", 1, "", false},
        {"state_refused_in_parent", "run", 2, "parent", false},
        {"state_refused_in_child", "run", 2, "child", false},
        {"state_refused_with_fork_refused", "run", 2, "", true},
    };
    std::transform(builds.begin(), builds.end(), std::back_inserter(cases), [](const auto &build) {
        return FailureCase{build_name(build) + "_state_refused", build, 2, "", false};
    });
    return cases;
}

class GeneratorFailure : public RunProcess, public testing::WithParamInterface<FailureCase> {};

// With the allocator refusing GSL memory, each process whose generator cannot
// be made writes GSL's report and the assertion report, and aborts; it does so
// before it looks at the fork result.  A process whose generator was made goes
// on spinning.
TEST_P(GeneratorFailure, EachFailingProcessReportsAndAborts)
{
    const FailureCase &c = GetParam();
    std::vector<std::string> args = {binary(c.build)};
    if (c.fork_refused)
        args.insert(args.begin(), REFUSE_FORK_PATH);
    const pid_t parent = start(args, {std::string("LD_PRELOAD=") + REFUSE_GSL_MEMORY_PATH,
                                      "REFUSE_GSL_ALLOCATION=" + std::to_string(c.refused_request),
                                      "REFUSE_GSL_IN=" + c.only_in});
    ASSERT_GT(parent, 0);
    const std::size_t processes = c.fork_refused ? 1 : 2;
    const std::size_t failing = c.only_in.empty() ? processes : 1;

    // A failed child stays a zombie of its parent while the parent spins, so
    // count those too; once all that fail have ended, end the rest.
    std::map<pid_t, int> statuses;
    const auto ended = [&] {
        statuses.merge(reap_ended());
        std::size_t zombies = 0;
        if (statuses.count(parent) == 0) {
            const std::vector<pid_t> children = children_of(parent);
            zombies = std::count_if(children.begin(), children.end(),
                                    [](pid_t child) { return read_state(child).state == 'Z'; });
        }
        return statuses.size() + zombies >= failing;
    };
    ASSERT_TRUE(
        wait_for("every process that fails to end", deadline_after(10s), ended, look_every));
    if (failing < processes)
        std::this_thread::sleep_for(100ms); // the survivor has had time to fail, if it would
    EXPECT_EQ(signal_group(group_, SIGKILL), failing < processes ? 0 : -1)
        << "a process whose generator was made has ended, or one that failed lives on";
    statuses.merge(reap(10s));
    ASSERT_EQ(statuses.size(), processes);
    std::size_t aborted = 0;
    for (const auto &[pid, status] : statuses) {
        EXPECT_TRUE(killed_by(status, SIGABRT) || killed_by(status, SIGKILL))
            << "pid " << pid << " status " << status;
        aborted += killed_by(status, SIGABRT) ? 1 : 0;
    }
    EXPECT_EQ(aborted, failing);
    if (!c.only_in.empty()) {
        EXPECT_EQ(killed_by(statuses[parent], SIGABRT), c.only_in == "parent");
    }

    const std::string what = c.refused_request == 1 ? "struct" : "state";
    std::size_t gsl_lines = 0;
    std::size_t assertions = 0;
    std::istringstream report(err());
    for (std::string line; std::getline(report, line);) {
        if (matches(line, gsl_report + what)) {
            ++gsl_lines;
        } else if (matches(line, assertion_report) && assertions < gsl_lines) {
            ++assertions;
        } else {
            ADD_FAILURE() << "unexpected line on stderr: " << line;
        }
    }
    EXPECT_EQ(gsl_lines, failing);
    EXPECT_EQ(assertions, failing);
    EXPECT_EQ(out(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, GeneratorFailure, testing::ValuesIn(failure_cases()),
                         row_name<GeneratorFailure::ParamType>);

} // namespace
