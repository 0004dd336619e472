// SPDX-License-Identifier: GPL-3.0-or-later
// The built run program, end to end: spawned in a process group of its own
// with default signal dispositions, observed through /proc, ended by signals.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orphans.h"
#include "patience.h"
#include "proc_state.h"
#include "text_match.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Keeps sanitizer runtimes, when the build has them, from installing signal
// handlers of their own or running a leak check that needs a new process.
const char *const sanitizer_options =
    "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0:handle_segv=0:handle_sigbus=0:"
    "handle_sigfpe=0";

// What each process whose generator cannot be made writes to stderr: GSL's
// report of the refused memory, then the assertion report.
const char *const gsl_report = "gsl: rng\\.c:[0-9]+: ERROR: failed to allocate space for rng ";
const char *const assertion_report =
    ".*: int main\\(\\): Assertion `init_mytool\\(\\) == 0' failed\\.";

template <typename Pred> bool eventually(Pred pred, Clock::duration timeout)
{
    for (const auto deadline = Clock::now() + patience(timeout); Clock::now() < deadline;) {
        if (pred())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

std::string binary(const std::string &name)
{
    return name == "run" ? std::string(RUN_PATH) : std::string(VARIANT_DIR) + "/" + name;
}

const std::vector<std::string> builds = {"run", "run-O0", "run-O1", "run-O2", "run-O3", "run-Os"};

std::string build_name(const std::string &name)
{
    std::string id = name;
    std::replace(id.begin(), id.end(), '-', '_');
    return id;
}

// The strings as the null-terminated array of pointers that exec takes.
std::vector<char *> c_strings(const std::vector<std::string> &strings)
{
    std::vector<char *> pointers(strings.size() + 1, nullptr);
    std::transform(strings.begin(), strings.end(), pointers.begin(),
                   [](const std::string &s) { return const_cast<char *>(s.c_str()); });
    return pointers;
}

bool killed_by(int status, int sig)
{
    return WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

// Killed by SIGTERM, or exited with 128 + SIGTERM as timeout does for it (and
// timeout's child, through the handler it inherits, before it starts the
// command).
bool ended_by_sigterm(int status)
{
    return killed_by(status, SIGTERM) ||
           (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM);
}

// Starts programs in a process group of their own and, whatever the outcome,
// kills that group and reaps every process of it.  A set-up that fails fails
// the test.  Orphans come back to the test process (collect_orphans), so the
// launcher's child, orphaned, comes back to it and its end can be observed
// too.
class RunProcess : public testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(collect_orphans()) << strerror(errno);
        char dir[] = "/tmp/run_test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }

    void TearDown() override
    {
        if (!all_reaped_) {
            if (group_ > 0)
                kill(-group_, SIGKILL);
            for (const pid_t group : other_groups_)
                kill(-group, SIGKILL);
        }
        reap(10s);
        unlink(out_path().c_str());
        unlink(err_path().c_str());
        rmdir(dir_.c_str());
    }

    pid_t start(const std::vector<std::string> &args, std::vector<std::string> env = {})
    {
        env.emplace_back(sanitizer_options);
        std::vector<char *> argv = c_strings(args);
        std::vector<char *> envp = c_strings(env);

        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_APPEND;
        posix_spawn_file_actions_addopen(&files, 1, out_path().c_str(), flags, 0600);
        posix_spawn_file_actions_addopen(&files, 2, err_path().c_str(), flags, 0600);

        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                            POSIX_SPAWN_SETSIGMASK);
        posix_spawnattr_setpgroup(&attr, 0);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigdefault(&attr, &all);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);

        pid_t pid = -1;
        const int rc = posix_spawn(&pid, argv[0], &files, &attr, argv.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&files);
        EXPECT_EQ(rc, 0) << "spawning " << args[0] << ": " << strerror(rc);
        if (rc == 0) {
            group_ = pid;
            all_reaped_ = false;
        }
        return pid;
    }

    // Reaps every child until none is left or the timeout passes; returns
    // their wait statuses by pid.
    std::map<pid_t, int> reap(Clock::duration timeout)
    {
        std::map<pid_t, int> statuses;
        for (const auto deadline = Clock::now() + patience(timeout);;) {
            int status = 0;
            const pid_t pid = waitpid(-1, &status, WNOHANG);
            if (pid > 0) {
                statuses[pid] = status;
            } else if (pid < 0) {
                all_reaped_ = true;
                break;
            } else if (Clock::now() >= deadline) {
                ADD_FAILURE() << "processes still running after the timeout";
                break;
            } else {
                std::this_thread::sleep_for(10ms);
            }
        }
        return statuses;
    }

    // Reaps the children that have ended so far, without waiting.
    std::map<pid_t, int> reap_ended()
    {
        std::map<pid_t, int> statuses;
        int status = 0;
        for (pid_t pid = 0; (pid = waitpid(-1, &status, WNOHANG)) > 0;)
            statuses[pid] = status;
        return statuses;
    }

    std::string out_path() const { return dir_ + "/stdout"; }
    std::string err_path() const { return dir_ + "/stderr"; }
    std::string out() const { return read_file(out_path()); }
    std::string err() const { return read_file(err_path()); }

    // Makes teardown end group too, a group that the test made by other means.
    void own_group(pid_t group)
    {
        if (group > 0)
            other_groups_.push_back(group);
        all_reaped_ = false;
    }

    pid_t group_ = 0;
    std::vector<pid_t> other_groups_; // made by what the test started

  private:
    std::string dir_;
    bool all_reaped_ = true;
};

class Spinning : public RunProcess, public testing::WithParamInterface<std::string> {};

TEST_P(Spinning, PairSpinsWithoutHandlersUntilInterrupted)
{
    const pid_t parent = start({binary(GetParam()), "--help", "-x", "ignored"});
    ASSERT_GT(parent, 0);
    ASSERT_TRUE(eventually([&] { return !children_of(parent).empty(); }, 5s));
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
        EXPECT_TRUE(eventually(
            [&] {
                after = read_state(pair[i]);
                return after.cpu_ticks - before[i].cpu_ticks >= 5;
            },
            10s))
            << after.cpu_ticks - before[i].cpu_ticks << " ticks";
        EXPECT_EQ(after.state, 'R');
        EXPECT_EQ(after.voluntary_switches, before[i].voluntary_switches) << "the loop blocks";
        EXPECT_EQ(after.caught, 0U);
        EXPECT_EQ(after.blocked, 0U);
    }

    ASSERT_EQ(kill(-group_, SIGINT), 0);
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

void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.name;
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
    ASSERT_TRUE(eventually(ended, 10s));
    if (failing < processes)
        std::this_thread::sleep_for(100ms); // the survivor has had time to fail, if it would
    EXPECT_EQ(kill(-group_, SIGKILL), failing < processes ? 0 : -1)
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
                         [](const auto &info) { return info.param.name; });

// The full path of program along PATH; empty when it is not found.
std::string find_program(const std::string &program)
{
    const char *const path = getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        dir += "/";
        dir += program;
        if (access(dir.c_str(), X_OK) == 0)
            return dir;
    }
    return "";
}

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
    const char *const path = getenv("PATH");
    const pid_t shell =
        start({"/bin/sh", "-c", stop_recipe, "sh", RUN_PATH, pairs, after_sleep ? "0.7" : "0"},
              {std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin")});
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

// Puts the file at path (made or emptied) on descriptor fd; async-signal-safe.
bool redirect(const char *path, int fd)
{
    const int opened = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    return opened >= 0 && dup2(opened, fd) == fd && (opened == fd || close(opened) == 0);
}

// Forks `timeout 0 RUN` in a process group of its own, traced from its start,
// with stdout and stderr in the given files; the child's pid, or -1.
pid_t start_traced_timeout(const std::string &timeout, const std::string &out,
                           const std::string &err)
{
    const std::vector<std::string> args = {timeout, "0", RUN_PATH};
    const std::vector<std::string> env = {sanitizer_options};
    std::vector<char *> argv = c_strings(args);
    std::vector<char *> envp = c_strings(env);
    const pid_t pid = fork();
    if (pid == 0) { // only async-signal-safe calls from here on
        sigset_t none;
        sigemptyset(&none);
        if (setpgid(0, 0) == 0 && sigprocmask(SIG_SETMASK, &none, nullptr) == 0 &&
            signal(SIGTERM, SIG_DFL) != SIG_ERR && redirect(out.c_str(), 1) &&
            redirect(err.c_str(), 2) && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0)
            execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// Runs the traced process on until its fork returns in it, and leaves it
// stopped there, the child made; the child's pid, or -1.
pid_t hold_as_fork_returns(pid_t traced)
{
    int status = 0;
    if (waitpid(traced, &status, 0) != traced || !WIFSTOPPED(status) ||
        ptrace(PTRACE_SETOPTIONS, traced, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0)
        return -1;
    bool in_fork = false;
    for (int pass_on = 0;;) {
        if (ptrace(PTRACE_SYSCALL, traced, nullptr, pass_on) != 0 ||
            waitpid(traced, &status, 0) != traced || !WIFSTOPPED(status))
            return -1;
        pass_on = 0;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            pass_on = WSTOPSIG(status); // a signal for it, not a system call
            continue;
        }
        __ptrace_syscall_info call{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, traced, sizeof call, &call) <= 0)
            return -1;
        if (call.op == PTRACE_SYSCALL_INFO_ENTRY)
            in_fork = call.entry.nr == SYS_clone || call.entry.nr == SYS_clone3;
        else if (call.op == PTRACE_SYSCALL_INFO_EXIT && in_fork)
            return call.exit.is_error != 0 ? -1 : static_cast<pid_t>(call.exit.rval);
    }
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
    const pid_t timeout_pid = start_traced_timeout(timeout, out_path(), err_path());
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

// Containers and supervisors.  A container runtime makes a pid namespace
// whose first process, its init, is the container's main process; the kernel
// drops any signal to that init whose action is the default, unless it is
// SIGKILL (or SIGSTOP) sent from an outer namespace.  Here the test makes the
// namespace as a runtime would: a helper of its own unshares and forks the
// init, which starts the command with default signal dispositions, and exits
// with the init's end (128 + the signal when a signal ended it).

// Exit status of a helper whose namespace could not be made.
constexpr int namespace_refused = 77;

// The exit status that passes a wait status on: the same status, or 128 plus
// the signal that ended the process.
int exit_code(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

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

void PrintTo(const ContainerCase &c, std::ostream *os)
{
    *os << c.name;
}

const std::vector<ContainerCase> container_cases = {
    {"run_as_init_ignores_sigterm", {"RUN"}, true, SIGTERM, false, Expect::both_run},
    {"run_as_init_ignores_sigint", {"RUN"}, true, SIGINT, false, Expect::both_run},
    {"run_as_init_ignores_sighup", {"RUN"}, true, SIGHUP, false, Expect::both_run},
    {"run_as_init_ends_on_sigkill", {"RUN"}, true, SIGKILL, false, Expect::all_end, 128 + SIGKILL},
    {"run_as_init_group_interrupt_ends_the_child_only",
     {"RUN"},
     true,
     SIGINT,
     true,
     Expect::child_ends},
    {"timeout_0_as_init",
     {"timeout", "0", "RUN"},
     true,
     SIGTERM,
     false,
     Expect::all_end,
     128 + SIGTERM},
    {"tini_as_init", {"tini", "--", "RUN"}, true, SIGTERM, false, Expect::all_end, 128 + SIGTERM},
    {"tini_g_as_init",
     {"tini", "-g", "--", "RUN"},
     true,
     SIGTERM,
     false,
     Expect::all_end,
     128 + SIGTERM},
    {"dumb_init_as_init",
     {"dumb-init", "RUN"},
     true,
     SIGTERM,
     false,
     Expect::all_end,
     128 + SIGTERM},
    {"unshare_kill_child_tini_group_sigterm",
     {"unshare", "--pid", "--fork", "--kill-child", "tini", "--", "RUN"},
     false,
     SIGTERM,
     true,
     Expect::all_end,
     128 + SIGTERM},
    {"unshare_kill_child_sigkill",
     {"unshare", "--pid", "--fork", "--kill-child", "tini", "--", "RUN"},
     false,
     SIGKILL,
     false,
     Expect::all_end,
     128 + SIGKILL},
    {"mytools_example_as_init",
     {"EXAMPLE"},
     true,
     SIGTERM,
     false,
     Expect::all_end,
     0,
     "[0-9]\\.[0-9]{6}\nSignal recieved by parent 15\nparent will exit now\n"},
};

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
    pid_t start_as_init(const std::vector<std::string> &args, const std::vector<std::string> &env)
    {
        std::vector<char *> argv = c_strings(args);
        std::vector<char *> envp = c_strings(env);
        const std::string out = out_path();
        const std::string err = err_path();
        int pipe_ends[2];
        if (pipe2(pipe_ends, O_CLOEXEC) != 0)
            return 0;
        const pid_t helper = fork();
        if (helper == 0) {
            setpgid(0, 0);
            const int in = open("/dev/null", O_RDONLY);
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 ||
                unshare(CLONE_NEWPID) != 0)
                _exit(namespace_refused);
            const pid_t init = fork();
            if (init == 0) {
                for (int sig = 1; sig < NSIG; ++sig)
                    signal(sig, SIG_DFL);
                sigset_t none;
                sigemptyset(&none);
                sigprocmask(SIG_SETMASK, &none, nullptr);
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
            setpgid(helper, helper);
            group_ = helper;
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
// README's "Supervisors and containers" says.
TEST_P(Containers, StopsAsDocumented)
{
    const ContainerCase &c = GetParam();
    const std::string program = c.command[0] == "EXAMPLE" ? MAN_EXAMPLE_PATH : RUN_PATH;
    std::vector<std::string> args;
    for (const std::string &word : c.command) {
        const bool program_name =
            word == "timeout" || word == "tini" || word == "dumb-init" || word == "unshare";
        if (program_name && find_program(word).empty())
            GTEST_SKIP() << word << " is not installed (scripts/install-deps installs it)";
        if (word == "RUN" || word == "EXAMPLE")
            args.push_back(program);
        else if (args.empty())
            args.push_back(find_program(word));
        else
            args.push_back(word);
    }
    const char *const path = getenv("PATH");
    const std::vector<std::string> env = {
        sanitizer_options, std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin")};
    const pid_t top = c.as_init ? start_as_init(args, env) : start(args, env);
    ASSERT_GT(top, 0) << "a pid namespace was refused (needs root); CI runs this as root";

    // The pair: the top process and those below it that run the program.
    std::vector<pid_t> pair;
    ASSERT_TRUE(eventually(
        [&] {
            pair = descendants_of(top);
            pair.insert(pair.begin(), top);
            pair.erase(std::remove_if(pair.begin(), pair.end(),
                                      [&](pid_t pid) { return !runs(pid, program); }),
                       pair.end());
            return pair.size() == 2;
        },
        10s))
        << "found " << pair.size() << " of the pair";

    std::this_thread::sleep_for(700ms); // past the half-second sleep, or the example's set-up
    ASSERT_EQ(kill(c.to_group ? -group_ : top, c.sig), 0);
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
        EXPECT_TRUE(eventually([&] { return read_state(pair[1]).state == 'Z'; }, 10s))
            << "the child still runs";
        EXPECT_EQ(read_state(pair[0]).state, 'R') << "the parent, the namespace's init, ended";
        break;
    case Expect::all_end: {
        int status = 0;
        ASSERT_TRUE(eventually([&] { return waitpid(group_, &status, WNOHANG) == group_; }, 10s))
            << "the top process did not end";
        EXPECT_EQ(exit_code(status), c.status);
        reap(10s); // nothing is left running: every orphan comes back here and ends
        EXPECT_TRUE(matches(out(), c.output)) << "stdout: " << out();
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(Recipes, Containers, testing::ValuesIn(container_cases),
                         [](const auto &info) { return info.param.name; });

// On the host, ending only the parent (as `kill $!`, `tini` without -g or
// systemd's KillMode=process do) leaves the child spinning, adopted by the
// nearest subreaper or PID 1.
TEST_F(RunProcess, EndingOnlyTheParentLeavesTheChildSpinning)
{
    const pid_t parent = start({RUN_PATH});
    ASSERT_GT(parent, 0);
    ASSERT_TRUE(eventually([&] { return !children_of(parent).empty(); }, 5s));
    const pid_t child = children_of(parent)[0];
    ASSERT_EQ(kill(parent, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(eventually([&] { return waitpid(parent, &status, WNOHANG) == parent; }, 10s));
    EXPECT_TRUE(killed_by(status, SIGTERM));
    std::this_thread::sleep_for(700ms); // past the child's sleep
    EXPECT_EQ(read_state(child).state, 'R') << "the child was expected to spin on";
}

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

void PrintTo(const StartRaceCase &c, std::ostream *os)
{
    *os << c.name;
}

const std::vector<StartRaceCase> start_race_cases = {
    {"dumb_init", {"dumb-init", "RUN"}, false, true},
    {"tini_g", {"tini", "-g", "--", "RUN"}, false, true},
    {"dumb_init_as_init", {"dumb-init", "RUN"}, true, true},
    {"tini_g_as_init", {"tini", "-g", "--", "RUN"}, true, true},
    {"tini_as_init", {"tini", "--", "RUN"}, true, false},
    // podman run --init
    {"catatonit_as_init", {"catatonit", "--", "RUN"}, true, false},
};

// Starts args traced from its exec, in a process group of its own (as a new
// pid namespace's init when as_init), with stdout and stderr in the given
// files; its pid, or -1.
pid_t start_traced(const std::vector<std::string> &args, bool as_init, const std::string &out,
                   const std::string &err)
{
    const char *const path = getenv("PATH");
    const std::vector<std::string> env = {
        sanitizer_options, std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin")};
    std::vector<char *> argv = c_strings(args);
    std::vector<char *> envp = c_strings(env);
    // Like fork, but into a new pid namespace for an init: flags alone, no
    // stack or tid arguments, whose order differs between architectures.
    const auto pid = static_cast<pid_t>(
        syscall(SYS_clone, (as_init ? CLONE_NEWPID : 0) | SIGCHLD, nullptr, nullptr, nullptr, 0));
    if (pid == 0) { // only async-signal-safe calls from here on
        sigset_t none;
        sigemptyset(&none);
        if (setpgid(0, 0) == 0 && sigprocmask(SIG_SETMASK, &none, nullptr) == 0 &&
            signal(SIGTERM, SIG_DFL) != SIG_ERR && signal(SIGINT, SIG_DFL) != SIG_ERR &&
            redirect(out.c_str(), 1) && redirect(err.c_str(), 2) &&
            ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0)
            execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// What the supervisor did with the signal it was sent: the pid it passed it
// on to (negative for a group) and what that call returned.
struct Forwarded {
    long target = 0;
    long result = 1;
};

// Runs the traced supervisor to its fork and holds the new child stopped,
// traced from its start, before it can make a process group.  Returns the
// child's pid, or -1.
pid_t hold_new_child(pid_t supervisor)
{
    int status = 0;
    if (waitpid(supervisor, &status, 0) != supervisor || !WIFSTOPPED(status) ||
        ptrace(PTRACE_SETOPTIONS, supervisor, nullptr,
               PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                   PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL) != 0)
        return -1;
    for (int pass_on = 0;;) {
        if (ptrace(PTRACE_CONT, supervisor, nullptr, pass_on) != 0 ||
            waitpid(supervisor, &status, 0) != supervisor || !WIFSTOPPED(status))
            return -1;
        const int event = status >> 16;
        pass_on = event == 0 && WSTOPSIG(status) != SIGTRAP ? WSTOPSIG(status) : 0;
        unsigned long child = 0;
        if ((event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK ||
             event == PTRACE_EVENT_CLONE) &&
            ptrace(PTRACE_GETEVENTMSG, supervisor, nullptr, &child) == 0) {
            // It starts stopped, and stays so until it is let go.
            const auto pid = static_cast<pid_t>(child);
            return waitpid(pid, &status, __WALL) == pid && WIFSTOPPED(status) ? pid : -1;
        }
    }
}

// Runs the supervisor on, system call by system call, until it has passed
// the signal on with kill.
bool watch_forwarding(pid_t supervisor, Forwarded &forwarded)
{
    bool in_kill = false;
    for (int pass_on = 0;;) {
        int status = 0;
        if (ptrace(PTRACE_SYSCALL, supervisor, nullptr, pass_on) != 0 ||
            waitpid(supervisor, &status, 0) != supervisor || !WIFSTOPPED(status))
            return false;
        pass_on = 0;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            pass_on = status >> 16 == 0 ? WSTOPSIG(status) : 0; // a signal, not an event
            continue;
        }
        __ptrace_syscall_info call{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, supervisor, sizeof call, &call) <= 0)
            return false;
        if (call.op == PTRACE_SYSCALL_INFO_ENTRY) {
            in_kill = call.entry.nr == SYS_kill;
            if (in_kill)
                forwarded.target = static_cast<long>(static_cast<int>(call.entry.args[0]));
        } else if (call.op == PTRACE_SYSCALL_INFO_EXIT && in_kill) {
            forwarded.result = static_cast<long>(call.exit.rval);
            return true;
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
    std::vector<std::string> args;
    for (const std::string &word : c.command) {
        // Debian 12 has catatonit only where podman looks for it.
        std::string program = find_program(word);
        if (program.empty() && access(("/usr/libexec/podman/" + word).c_str(), X_OK) == 0)
            program = "/usr/libexec/podman/" + word;
        if (args.empty() && access(program.c_str(), X_OK) != 0)
            GTEST_SKIP() << word << " is not installed (scripts/install-deps installs it)";
        args.push_back(word == "RUN" ? RUN_PATH : args.empty() ? program : word);
    }
    const pid_t supervisor = start_traced(args, c.as_init, out_path(), err_path());
    ASSERT_GT(supervisor, 0) << strerror(errno)
                             << (c.as_init ? " (a pid namespace needs root)" : "");
    own_group(supervisor);

    const pid_t child = hold_new_child(supervisor);
    ASSERT_GT(child, 0) << "the supervisor did not fork";
    own_group(child);                        // the group it would make
    const pid_t child_there = own_id(child); // as the supervisor knows it
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    Forwarded forwarded;
    ASSERT_TRUE(watch_forwarding(supervisor, forwarded)) << "the supervisor passed nothing on";
    ASSERT_EQ(ptrace(PTRACE_DETACH, supervisor, nullptr, 0), 0);
    ASSERT_EQ(ptrace(PTRACE_DETACH, child, nullptr, 0), 0); // without its first SIGSTOP

    if (c.lost) {
        EXPECT_EQ(forwarded.target, -child_there) << "passed on to the child's group";
        EXPECT_EQ(forwarded.result, -ESRCH) << "a group that did not exist yet";
        std::vector<pid_t> pair;
        ASSERT_TRUE(eventually(
            [&] {
                pair = descendants_of(supervisor);
                pair.erase(std::remove_if(pair.begin(), pair.end(),
                                          [](pid_t pid) { return !runs(pid, RUN_PATH); }),
                           pair.end());
                return pair.size() == 2;
            },
            10s))
            << "found " << pair.size() << " of the pair";
        std::this_thread::sleep_for(1s); // past the half-second sleep
        for (const pid_t pid : pair)
            EXPECT_EQ(read_state(pid).state, 'R') << "pid " << pid << ": the signal was not lost";
        EXPECT_NE(read_state(supervisor).state, 'Z') << "the supervisor ended";
    } else {
        EXPECT_EQ(forwarded.target, child_there) << "passed on to the child itself";
        EXPECT_EQ(forwarded.result, 0);
        int status = 0;
        ASSERT_TRUE(
            eventually([&] { return waitpid(supervisor, &status, WNOHANG) == supervisor; }, 10s))
            << "the supervisor did not end";
        EXPECT_EQ(exit_code(status), 128 + SIGTERM);
        reap(10s); // nothing is left running
    }
}

INSTANTIATE_TEST_SUITE_P(Supervisors, StartRace, testing::ValuesIn(start_race_cases),
                         [](const auto &info) { return info.param.name; });

} // namespace
