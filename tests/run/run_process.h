// SPDX-License-Identifier: GPL-3.0-or-later
// The built run program, end to end, for the run tests: RunProcess starts it
// (or what starts it) in a process group of its own with default signal
// actions (own_group.h), and ends and collects all that it left whatever the
// outcome; the tests observe the processes through /proc and end them by
// signals.  RUN_PATH, VARIANT_DIR and the other paths come from the build.
#ifndef RUN_PROCESS_H
#define RUN_PROCESS_H

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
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
#include "../common/text_match.h"

// Keeps sanitizer runtimes, when the build has them, from installing signal
// handlers of their own or running a leak check that needs a new process.
inline const char *const sanitizer_options =
    "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0:handle_segv=0:handle_sigbus=0:"
    "handle_sigfpe=0";

// How often the run tests look at what they wait for.
constexpr Clock::duration look_every = 10ms;

// The builds of run: as the project builds it, and at each optimisation level
// with NDEBUG defined.
inline const std::vector<std::string> builds = {"run",    "run-O0", "run-O1",
                                                "run-O2", "run-O3", "run-Os"};

// The path of the build called name.
inline std::string binary(const std::string &name)
{
    return name == "run" ? std::string(RUN_PATH) : std::string(VARIANT_DIR) + "/" + name;
}

// The build's name as a test name takes it.
inline std::string build_name(const std::string &name)
{
    std::string id = name;
    std::replace(id.begin(), id.end(), '-', '_');
    return id;
}

// Killed by SIGTERM, or exited with 128 + SIGTERM as timeout does for it (and
// timeout's child, through the handler it inherits, before it starts the
// command).
inline bool ended_by_sigterm(int status)
{
    return killed_by(status, SIGTERM) ||
           (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM);
}

// The directories that programs are looked for in: this process's PATH, or
// the usual ones where it has none.
inline std::string search_path()
{
    const char *const path = std::getenv("PATH");
    return path != nullptr ? path : "/usr/bin:/bin";
}

// The full path of program along search_path(); empty when it is not found.
inline std::string find_program(const std::string &program)
{
    std::istringstream dirs(search_path());
    for (std::string dir; std::getline(dirs, dir, ':');) {
        dir += "/";
        dir += program;
        if (access(dir.c_str(), X_OK) == 0)
            return dir;
    }
    return "";
}

// The path of the installed program name: along search_path(), else where
// podman keeps it (Debian 12 has catatonit only there); empty when it is not
// found.
inline std::string installed_program(const std::string &name)
{
    std::string path = find_program(name);
    if (path.empty() && access(("/usr/libexec/podman/" + name).c_str(), X_OK) == 0)
        path = "/usr/libexec/podman/" + name;
    return path;
}

// The supervisors and launchers that the tables' commands name.
inline const std::vector<std::string> launchers = {"timeout", "tini", "dumb-init", "unshare",
                                                   "catatonit"};

// The path that a placeholder in a table's command stands for: "RUN" the run
// under test, "EXAMPLE" mytools(3)'s example program; empty for any other
// word.
inline std::string placeholder_path(const std::string &word)
{
    return word == "RUN" ? binary("run") : word == "EXAMPLE" ? MAN_EXAMPLE_PATH : "";
}

// The arguments that a table's command stands for: each placeholder the path
// it stands for (placeholder_path), the first word the path of the program
// it names.  Empty, with the name of the program in missing, when a program
// that the command runs is not installed: the first word's, or a launcher's
// that a program before it starts by name.
inline std::vector<std::string> command_args(const std::vector<std::string> &command,
                                             std::string &missing)
{
    std::vector<std::string> args;
    for (const std::string &word : command) {
        if (const std::string placeholder = placeholder_path(word); !placeholder.empty()) {
            args.push_back(placeholder);
            continue;
        }
        const bool launcher =
            std::find(launchers.begin(), launchers.end(), word) != launchers.end();
        const std::string path = args.empty() ? installed_program(word)
                                 : launcher   ? find_program(word)
                                              : word;
        if (path.empty()) {
            missing = word;
            return {};
        }
        args.push_back(args.empty() ? path : word);
    }
    return args;
}

// The environment of every program that a test starts: the sanitizer
// options, and the same search path as this process.
inline std::vector<std::string> program_env()
{
    return {sanitizer_options, "PATH=" + search_path()};
}

// The pair that run makes, found as top and those below it that run the
// program at path, parent first; what was found by the timeout when no pair
// was found by then.
inline std::vector<pid_t> wait_for_pair(pid_t top, const std::string &path)
{
    std::vector<pid_t> pair;
    wait_for(
        "the pair that run makes", deadline_after(10s),
        [&] {
            pair = running_program(top, path);
            return pair.size() == 2;
        },
        look_every);
    return pair;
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
        files_ = new_output_files("run_test");
        ASSERT_FALSE(files_.dir.empty()) << strerror(errno);
    }

    void TearDown() override
    {
        if (!all_reaped_) {
            if (group_ > 0)
                signal_group(group_, SIGKILL);
            for (const pid_t group : other_groups_)
                signal_group(group, SIGKILL);
        }
        reap(10s);
        remove_output_files(files_);
    }

    // Spawns args with program_env() and extra besides; its pid, the group's
    // id, or -1.
    pid_t start(const std::vector<std::string> &args, const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> env = program_env();
        env.insert(env.end(), extra.begin(), extra.end());
        int error = 0;
        const pid_t pid = spawn_in_own_group(args, env, files_, &error);
        EXPECT_GT(pid, 0) << "spawning " << args[0] << ": " << strerror(error);
        if (pid > 0)
            ended_by_teardown(pid);
        return pid;
    }

    // Makes teardown end group, the group of the process the test started.
    void ended_by_teardown(pid_t group)
    {
        group_ = group;
        all_reaped_ = false;
    }

    // Reaps every child until none is left or the timeout passes; returns
    // their wait statuses by pid.
    std::map<pid_t, int> reap(Clock::duration timeout)
    {
        std::map<pid_t, int> statuses;
        const auto none_left = [&] { return reap_into(statuses); };
        if (wait_for("every child to end", deadline_after(timeout), none_left, look_every))
            all_reaped_ = true;
        else
            ADD_FAILURE() << "processes still running after the timeout";
        return statuses;
    }

    // Reaps the children that have ended so far, without waiting.
    std::map<pid_t, int> reap_ended()
    {
        std::map<pid_t, int> statuses;
        reap_into(statuses);
        return statuses;
    }

    // Reaps the children that have ended so far into statuses, without
    // waiting; whether none is left to wait for.
    static bool reap_into(std::map<pid_t, int> &statuses)
    {
        int status = 0;
        pid_t pid = 0;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
            statuses[pid] = status;
        return pid < 0;
    }

    const OutputFiles &files() const { return files_; }
    std::string out() const { return read_file(files_.out); }
    std::string err() const { return read_file(files_.err); }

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
    OutputFiles files_;
    bool all_reaped_ = true;
};

#endif
