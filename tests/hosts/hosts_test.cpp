// SPDX-License-Identifier: GPL-3.0-or-later
// p_handler inside real programs (the hosts beside this file): each host
// installs it for SIGTERM the way its runtime lets it, has children, and
// gets SIGTERM where its runtime makes that hard (on a pool thread, on a
// small alternate stack).  Each runs in a process group of its own, which
// the test ends whatever the outcome; the test checks the host's lines, its
// status, and that none of its children outlived it.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../common/orphans.h"
#include "../common/own_group.h"
#include "../common/patience.h"
#include "../common/proc_state.h"
#include "../common/signals.h"
#include "../common/table_names.h"
#include "../common/text_match.h"

namespace {

using table_rows::operator<<;

struct HostCase {
    const char *name;
    const char *program; // a path
    std::vector<std::string> args;
    const char *output; // standard output, whole
    int status;
    // 0: the host signals itself; else the test sends SIGTERM once the host
    // has this many children and its main thread sleeps (not inside the C
    // library, which p_handler's stdio would wait on: mytools(3)).
    int children_before_signal = 0;
};

const char *const both_lines = "Signal recieved by parent 15\nparent will exit now\n";

// clang-format off
const HostCase host_cases[] = {
    // libuv's destructor joins every thread of its pool at exit, the one
    // that p_handler runs on among them.
    {"libuv_pool_thread", HOST_UV_POOL, {"8"}, both_lines, 0},
    // SA_ONSTACK on SIGSTKSZ bytes, the caller bound lazily (the C
    // library's resolver runs on that stack at p_handler's first calls) or
    // at start.
    {"alternate_stack_bound_lazily", HOST_ALT_STACK_LAZY, {"20"}, both_lines, 0},
    {"alternate_stack_bound_at_start", HOST_ALT_STACK_NOW, {"20"}, both_lines, 0},
    // A thread that forks all the time.
    {"a_thread_that_keeps_forking", HOST_FORKING_THREAD, {}, both_lines, 0},
    {"a_thread_that_keeps_spawning", HOST_FORKING_THREAD, {"spawn"}, both_lines, 0},
    // Python's multiprocessing.Pool, whose thread replaces each worker as it
    // ends (each after one task, so that it forks all the time), SIGTERM
    // from outside.
    {"python_pool_replacing_workers", HOST_PYTHON3, {HOST_PYTHON_POOL, HOST_LIBMYTOOLS}, both_lines, 0, 4},
};
// clang-format on

// Each thread of pid: its name, state, the system call it is blocked in
// and where in the kernel it waits, a line each; for a host that does not
// end.
std::string describe_threads(pid_t pid)
{
    std::string lines;
    for (const pid_t tid : threads_of(pid)) {
        const std::string dir = task_path(pid, tid);
        std::string comm = read_file(dir + "/comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        lines += std::to_string(tid) + " " + comm + ": state " +
                 std::string(1, read_state(dir).state) + ", system call " +
                 std::to_string(blocked_in(dir)) + ", waits in " + read_file(dir + "/wchan") + "\n";
    }
    return lines;
}

class Hosts : public testing::TestWithParam<HostCase> {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(collect_orphans()) << strerror(errno);
        files_ = new_output_files("hosts_test");
        ASSERT_FALSE(files_.dir.empty()) << strerror(errno);
    }

    void TearDown() override
    {
        if (host_ > 0)
            end_group(host_);
        remove_output_files(files_);
    }

    OutputFiles files_;
    pid_t host_ = 0;
};

// The host writes both lines and exits with status 0, and every child it
// had has ended: none came back to this process (a child subreaper) alive.
TEST_P(Hosts, EndsWithItsStatusAndNoChildLeft)
{
    const HostCase &c = GetParam();
    std::vector<std::string> args = {c.program};
    args.insert(args.end(), c.args.begin(), c.args.end());
    int error = 0;
    host_ = spawn_in_own_group(args, {"PATH=/usr/bin:/bin"}, files_, &error);
    ASSERT_GT(host_, 0) << strerror(error);
    if (c.children_before_signal > 0) {
        const std::string main_thread = task_path(host_, host_);
        ASSERT_TRUE(
            wait_for("the host's children, and its main thread asleep", deadline_after(30s), [&] {
                return children_of(host_).size() >=
                           static_cast<std::size_t>(c.children_before_signal) &&
                       sleeps_in(blocked_in(main_thread));
            }));
        ASSERT_EQ(signal_process(host_, SIGTERM), 0);
    }
    siginfo_t end = {};
    const auto ended = [&] { return ended_uncollected(host_, end); };
    ASSERT_TRUE(wait_for("the host to end", deadline_after(30s), ended, 5ms))
        << "stdout: \"" << read_file(files_.out) << "\", stderr: \"" << read_file(files_.err)
        << "\", the host's threads:\n"
        << describe_threads(host_);
    EXPECT_EQ(read_file(files_.out), c.output);
    EXPECT_TRUE(end.si_code == CLD_EXITED && end.si_status == c.status)
        << "si_code " << end.si_code << " si_status " << end.si_status << ", stderr: \""
        << read_file(files_.err) << "\"";
    const std::vector<pid_t> ours = children_of(getpid());
    std::vector<pid_t> left;
    std::copy_if(ours.begin(), ours.end(), std::back_inserter(left), [&](pid_t child) {
        return child != host_ && read_state(child).group == host_ && !has_ended(child);
    });
    EXPECT_TRUE(left.empty()) << left.size() << " of the host's children outlived it";
}

INSTANTIATE_TEST_SUITE_P(Runtimes, Hosts, testing::ValuesIn(host_cases), row_name<HostCase>);

} // namespace
