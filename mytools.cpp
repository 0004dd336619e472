// SPDX-License-Identifier: GPL-3.0-or-later
// mytools: the process's MT19937 generator (create, reseed from the clock and
// draw, release) and the signal reactions of a parent/child pair.  Most of
// the file is p_handler's lookup of the process's children in /proc, which
// runs inside a signal handler and so uses system calls and stack buffers
// only.
#include "mytools.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include <dirent.h>
#include <fcntl.h>
#include <gsl/gsl_errno.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "proc_scan.h"

// The clock is read with a 64-bit time_t on every architecture (the build
// asks for one where the C library's default is 32 bits), so that the seed
// goes on past 2038.
static_assert(sizeof(std::time_t) >= 8, "time_t must have 64 bits");

gsl_rng *_gsl_rng = nullptr; // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

// Writes GSL's usual "gsl: file:line: ERROR: reason" through GSL's own stream
// functions, and returns instead of aborting as GSL's default handler does.
void report_without_abort(const char *reason, const char *file, int line, int /*gsl_errno*/)
{
    gsl_stream_printf("ERROR", file, line, reason);
}

// Copies the parts one after another into buf; false when they do not fit.
bool join(char *buf, std::size_t size, std::initializer_list<const char *> parts)
{
    std::size_t used = 0;
    for (const char *part : parts) {
        const std::size_t length = strlen(part);
        if (used + length >= size)
            return false;
        memcpy(buf + used, part, length);
        used += length;
    }
    buf[used] = '\0';
    return true;
}

ssize_t read_retrying(int fd, char *buf, std::size_t size)
{
    ssize_t n = 0;
    do {
        n = read(fd, buf, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Whether an open or read of a /proc entry failed only because the task or
// process behind it has gone, which is no failure of the lookup.
bool gone(int error)
{
    return error == ENOENT || error == ESRCH;
}

// Calls visit(number) for each decimal number in the file at path (relative to
// dir); with a key, only for those on the first line that starts with the key.
// Returns 0, or the errno of the open or read that failed.  Reads through a
// small stack buffer with open, read and close only, so it is safe in a signal
// handler.
template <typename Visit> int scan_numbers(int dir, const char *path, const char *key, Visit visit)
{
    const int fd = openat(dir, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    proc_scan::Scan scan = proc_scan::start(key);
    char buf[256];
    ssize_t n = 0;
    bool more = true;
    while (more && (n = read_retrying(fd, buf, sizeof buf)) > 0)
        more = proc_scan::feed(scan, buf, static_cast<std::size_t>(n), visit);
    const int error = more && n < 0 ? errno : 0;
    if (more && error == 0)
        proc_scan::finish(scan, visit);
    close(fd);
    return error;
}

// Sets depth to how many pid namespaces lie between the one that /proc shows
// and the caller's own (0 when /proc is the caller's).  Returns 0, or an
// errno when /proc does not show the caller (missing, hidden, of a namespace
// the caller is not in) or cannot be read.
int namespace_depth(int &depth)
{
    proc_scan::Nspid ids = proc_scan::nspid(0);
    const int error = scan_numbers(AT_FDCWD, "/proc/self/status",
                                   "NSpid:", [&](std::int64_t id) { proc_scan::note(ids, id); });
    if (error != 0)
        return error;
    if (ids.count == 0 || ids.last != getpid())
        return ESRCH;
    depth = ids.count - 1;
    return 0;
}

// Sets pid to the caller's own id for a child that /proc lists as `listed`,
// read from the NSpid line of its status when /proc is of an outer namespace;
// to 0 when the child has gone.  Returns 0, or the errno of a failed read.
int local_pid(std::int64_t listed, int depth, pid_t &pid)
{
    pid = 0;
    if (depth == 0) {
        pid = static_cast<pid_t>(listed);
        return 0;
    }
    char digits[24];
    char path[48];
    if (!join(path, sizeof path, {"/proc/", proc_scan::decimal(listed, digits), "/status"}))
        return 0;
    proc_scan::Nspid ids = proc_scan::nspid(depth);
    const int error =
        scan_numbers(AT_FDCWD, path, "NSpid:", [&](std::int64_t id) { proc_scan::note(ids, id); });
    pid = static_cast<pid_t>(ids.wanted);
    return gone(error) ? 0 : error;
}

// A child's end as waitid sees it without collecting anything.  __WALL counts
// children whose exit signal is not SIGCHLD too; a stopped child is live.
enum class State : std::uint8_t { live, ended, not_ours };

State state_of(idtype_t type, id_t id)
{
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(type, id, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0)
        return State::not_ours;
    return info.si_pid == 0 ? State::live : State::ended;
}

// Whether a pidfd call failed because the kernel (before 5.4) or a filter
// does not offer it, rather than for the process it names.
bool pidfds_refused(int error)
{
    return error == ENOSYS || error == EPERM || error == EINVAL;
}

// Sends sig to pid if it is a live child of the process: 1 when it did, 0
// when pid has gone, has ended or is not a child (any more).  Through a pidfd,
// which names one process for good, so a pid that has been collected and
// handed to another process in the meantime reaches nothing.  Where pidfds
// are refused, clears pidfds and signals by pid from then on.  Sets error to
// the errno of a pidfd that could not be opened for want of a descriptor.
int signal_if_live(pid_t pid, int sig, bool &pidfds, int &error)
{
    if (pidfds) {
        const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0 && errno == ESRCH)
            return 0;
        if (fd < 0 && !pidfds_refused(errno)) {
            error = errno;
            return 0;
        }
        if (fd >= 0) {
            const State state = state_of(P_PIDFD, static_cast<id_t>(fd));
            const bool refused = state == State::not_ours && pidfds_refused(errno);
            int sent = 0;
            if (state == State::live)
                sent = syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0 ? 1 : 0;
            close(fd);
            if (!refused)
                return sent;
        }
        pidfds = false;
    }
    return state_of(P_PID, static_cast<id_t>(pid)) == State::live && kill(pid, sig) == 0 ? 1 : 0;
}

// What one pass over the lists found: how many pids they held, a digest of
// them that does not depend on their order, and how many live children it
// signalled.
struct Pass {
    std::int64_t listed = 0;
    std::uint64_t digest = 0;
    int signalled = 0;
    pid_t last_signalled = 0;
};

// Mixes a pid into a digest (the finaliser of splitmix64).
std::uint64_t mixed(std::int64_t pid)
{
    auto z = static_cast<std::uint64_t>(pid) + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31U);
}

// One pass over /proc/self/task/*/children: sends sig to each listed child
// that is still live.  Sets error to the errno of a read of the lists that
// failed, if one did.
Pass signal_pass(int sig, int depth, bool &pidfds, int &error)
{
    Pass pass;
    const int tasks = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks < 0) {
        error = errno;
        return pass;
    }
    alignas(dirent64) char entries[1024];
    long n = 0;
    while ((n = syscall(SYS_getdents64, tasks, entries, sizeof entries)) > 0) {
        for (long at = 0; at < n;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
            at += entry->d_reclen;
            char path[sizeof entry->d_name + sizeof "/children"];
            if (entry->d_name[0] == '.' || !join(path, sizeof path, {entry->d_name, "/children"}))
                continue;
            const int listing = scan_numbers(tasks, path, nullptr, [&](std::int64_t listed) {
                ++pass.listed;
                pass.digest += mixed(listed);
                pid_t child = 0;
                if (const int e = local_pid(listed, depth, child); e != 0)
                    error = e;
                else if (child > 0 && signal_if_live(child, sig, pidfds, error) == 1) {
                    ++pass.signalled;
                    pass.last_signalled = child;
                }
            });
            if (listing != 0 && !gone(listing)) // a thread that has ended has no list
                error = listing;
        }
    }
    if (n < 0)
        error = errno;
    close(tasks);
    return pass;
}

// Pauses for pause at most, and no longer than until child (if not 0) has
// ended: the children signalled in a pass end roughly in turn, so once the
// last has ended the next pass finds little left to wait for.  A pidfd that
// comes to name another process only cuts the pause short or lets it run.
void pause_for(pid_t child, const timespec &pause, bool pidfds)
{
    const int fd = pidfds && child > 0 ? static_cast<int>(syscall(SYS_pidfd_open, child, 0)) : -1;
    if (fd < 0) {
        nanosleep(&pause, nullptr);
        return;
    }
    pollfd ended = {fd, POLLIN, 0};
    poll(&ended, 1, static_cast<int>(pause.tv_nsec / 1000000L));
    close(fd);
}

// Sends sig to every live direct child of the process, whichever of its
// threads forked it, as listed in /proc/self/task/*/children, and to nothing
// else; counts them in signalled.  Returns 0 once no live child is left, or
// an errno: of a read of the lists that failed, or EAGAIN when the passes ran
// out with the lists still changing or a child still live.
//
// A list is read in chunks by position, so a child collected while it is read
// moves the rest forward and the next chunk skips one.  The passes therefore
// repeat, with pauses that double from 1 ms to 64 ms, until two passes in a
// row found no live child and read the same list (the same count and digest).
// That cannot miss a child: a skip needs a child that the pass had already
// read to leave the list, and a child that has left is not listed by the next
// pass, so the two lists differ; equal lists mean the first of the two passes
// skipped nothing, and it saw no live child.  A child that moves to another
// thread's list when its thread ends changes the lists the same way.  What no
// such loop covers is a thread of the caller's that keeps forking while this
// runs: that is outside the contract.
//
// Async-signal-safe: sigaction, open, read, getdents64, pidfd_open, waitid,
// pidfd_send_signal or kill, poll or nanosleep, close and stack buffers only.
int signal_live_children(int sig, int &signalled)
{
    constexpr int max_passes = 200;           // about 12 s of pauses in all
    constexpr long longest_pause = 64000000L; // nanoseconds
    timespec pause = {0, 1000000L};
    int depth = 0;
    if (const int error = namespace_depth(depth); error != 0)
        return error;
    bool pidfds = true;
    Pass previous;
    previous.listed = -1;
    for (int pass = 0; pass < max_passes; ++pass) {
        int error = 0;
        const Pass current = signal_pass(sig, depth, pidfds, error);
        signalled += current.signalled;
        if (error != 0)
            return error;
        if (current.signalled == 0 && previous.signalled == 0 &&
            current.listed == previous.listed && current.digest == previous.digest)
            return 0;
        // Killed children take a while to end and to be collected: the
        // pauses grow, so that a slow end costs a few passes, not many.
        pause_for(current.last_signalled, pause, pidfds);
        pause.tv_nsec = pause.tv_nsec * 2 < longest_pause ? pause.tv_nsec * 2 : longest_pause;
        previous = current;
    }
    return EAGAIN;
}

// Makes the children that end from now on stay until they are collected, by
// SIGCHLD at its default without SA_NOCLDWAIT, in place of SIG_IGN,
// SA_NOCLDWAIT or a handler that collects them.  Then no child is collected
// while the lookup runs, except by another thread waiting for one: no list
// moves, and no pid of a child is free to be handed to another process.
void keep_ended_children()
{
    struct sigaction keep = {};
    keep.sa_handler = SIG_DFL;
    sigemptyset(&keep.sa_mask);
    sigaction(SIGCHLD, &keep, nullptr);
}

// The lookup needs up to three descriptors at once.  A process that has used
// all its soft limit gets them from the hard limit for the lookup's duration.
// Returns whether it raised the limit, with the old one in saved.  Bare
// prlimit64 system calls, as safe in a signal handler as the lookup itself.
bool raise_descriptor_limit(rlimit64 &saved)
{
    constexpr rlim64_t spare = 3;
    if (syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &saved) != 0 ||
        saved.rlim_cur >= saved.rlim_max)
        return false;
    rlimit64 raised = saved;
    raised.rlim_cur =
        saved.rlim_max - saved.rlim_cur > spare ? saved.rlim_cur + spare : saved.rlim_max;
    return syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &raised, nullptr) == 0;
}

// Collects children that have already ended, and returns whether a live one
// is left: the answer that the lookup could not give.
bool live_child_left()
{
    for (;;) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0)
            return false; // no child at all
        if (info.si_pid == 0)
            return true;
        waitpid(info.si_pid, nullptr, WNOHANG | __WALL);
    }
}

} // namespace

int init_mytool(void)
{
    // GSL's default handler would abort inside gsl_rng_alloc when memory runs
    // out; in its place, report as GSL does and let the caller see 1.  A
    // handler of the caller's own stays in charge.  Either way the caller's
    // setting is back in place on return.
    gsl_error_handler_t *const callers = gsl_set_error_handler(nullptr);
    gsl_set_error_handler(callers != nullptr ? callers : report_without_abort);
    _gsl_rng = gsl_rng_alloc(gsl_rng_mt19937);
    gsl_set_error_handler(callers);
    return _gsl_rng == nullptr ? 1 : 0;
}

void finalize_mytool(void)
{
    gsl_rng_free(_gsl_rng);
}

double get_random_number(void)
{
    // GSL's seed is an unsigned long: where that has 32 bits, it holds the
    // time modulo 2^32, which is all of a seed that MT19937 keeps where it
    // has 64 bits too.
    gsl_rng_set(_gsl_rng, static_cast<unsigned long>(std::time(nullptr)));
    return gsl_rng_uniform(_gsl_rng);
}

void c_handler(int sig)
{
    printf("Signal recieved by child %d\n", sig);
}

void p_handler(int sig)
{
    printf("Signal recieved by parent %d\n", sig);
    keep_ended_children();
    rlimit64 saved{};
    const bool raised = raise_descriptor_limit(saved);
    int signalled = 0;
    const int error = signal_live_children(SIGKILL, signalled);
    if (raised)
        syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &saved, nullptr);
    if (error != 0 && live_child_left()) {
        // Children run on that could not be found or ended: say so, not success.
        if (error == EAGAIN) {
            fputs("Failed to end children: one is still running\n", stderr);
        } else {
            errno = error;
            perror("Failed to list children");
        }
        exit(1);
    }
    if (signalled > 0)
        waitpid(-1, nullptr, __WALL);
    else
        waitpid(-1, nullptr, WNOHANG | __WALL); // only a child that has already ended
    puts("parent will exit now");
    exit(0);
}

void sigkill(void)
{
    puts("parent will exit now");
    exit(0);
}
