// SPDX-License-Identifier: GPL-3.0-or-later
#include "mytools.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include <dirent.h>
#include <fcntl.h>
#include <gsl/gsl_errno.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Writes value, not negative, in decimal at the end of digits; returns its start.
const char *decimal(long value, char (&digits)[24])
{
    char *p = digits + sizeof digits;
    *--p = '\0';
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    return p;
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
    constexpr std::size_t no_match = static_cast<std::size_t>(-1);
    std::size_t matched = 0;       // characters of key matched on this line
    bool on_line = key == nullptr; // inside the numbers to visit
    long number = -1;              // digits read so far, or -1 between numbers
    char buf[256];
    ssize_t n = 0;
    while ((n = read_retrying(fd, buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buf[i];
            if (!on_line) {
                if (c == '\n')
                    matched = 0;
                else if (matched != no_match && c == key[matched])
                    on_line = key[++matched] == '\0';
                else
                    matched = no_match;
            } else if (c >= '0' && c <= '9') {
                number = number < 0 ? c - '0' : number * 10 + (c - '0');
                if (number > 1L << 40)
                    number = 1L << 40; // not a pid; keeps the sum from overflowing
            } else {
                if (number >= 0)
                    visit(number);
                number = -1;
                if (key != nullptr && c == '\n') {
                    close(fd);
                    return 0;
                }
            }
        }
    }
    const int error = n < 0 ? errno : 0;
    if (error == 0 && on_line && number >= 0)
        visit(number);
    close(fd);
    return error;
}

// Sets depth to how many pid namespaces lie between the one that /proc shows
// and the caller's own (0 when /proc is the caller's).  Returns 0, or an
// errno when /proc does not show the caller (missing, hidden, of a namespace
// the caller is not in) or cannot be read.
int namespace_depth(int &depth)
{
    long last = -1;
    int fields = 0;
    const int error = scan_numbers(AT_FDCWD, "/proc/self/status", "NSpid:", [&](long id) {
        last = id;
        ++fields;
    });
    if (error != 0)
        return error;
    if (fields == 0 || last != getpid())
        return ESRCH;
    depth = fields - 1;
    return 0;
}

// Sets pid to the caller's own id for a child that /proc lists as `listed`,
// read from the NSpid line of its status when /proc is of an outer namespace;
// to 0 when the child has gone.  Returns 0, or the errno of a failed read.
int local_pid(long listed, int depth, pid_t &pid)
{
    pid = 0;
    if (depth == 0) {
        pid = static_cast<pid_t>(listed);
        return 0;
    }
    char digits[24];
    char path[48];
    if (!join(path, sizeof path, {"/proc/", decimal(listed, digits), "/status"}))
        return 0;
    int field = 0;
    const int error = scan_numbers(AT_FDCWD, path, "NSpid:", [&](long value) {
        if (field++ == depth)
            pid = static_cast<pid_t>(value);
    });
    return gone(error) ? 0 : error;
}

// Whether pid is a child of the process (of any of its threads) that has not
// ended.  waitid with WNOWAIT looks without collecting anything; a pid that is
// not the caller's child, or no longer is, gives ECHILD.
bool live_child(pid_t pid)
{
    siginfo_t info;
    memset(&info, 0, sizeof info);
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

// One pass over /proc/self/task/*/children: sends sig to each listed child
// that is still live.  Returns how many it signalled; sets error to the errno
// of a read of the lists that failed, if one did.
int signal_pass(int sig, int depth, int &error)
{
    const int tasks = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks < 0) {
        error = errno;
        return 0;
    }
    int signalled = 0;
    alignas(dirent64) char entries[1024];
    long n = 0;
    while ((n = syscall(SYS_getdents64, tasks, entries, sizeof entries)) > 0) {
        for (long at = 0; at < n;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
            at += entry->d_reclen;
            char path[sizeof entry->d_name + sizeof "/children"];
            if (entry->d_name[0] == '.' || !join(path, sizeof path, {entry->d_name, "/children"}))
                continue;
            const int listing = scan_numbers(tasks, path, nullptr, [&](long listed) {
                pid_t child = 0;
                if (const int e = local_pid(listed, depth, child); e != 0)
                    error = e;
                else if (child > 0 && live_child(child) && kill(child, sig) == 0)
                    ++signalled;
            });
            if (listing != 0 && !gone(listing)) // a thread that has ended has no list
                error = listing;
        }
    }
    if (n < 0)
        error = errno;
    close(tasks);
    return signalled;
}

// Sends sig to every live direct child of the process, whichever of its
// threads forked it, as listed in /proc/self/task/*/children, and to nothing
// else; counts them in signalled.  A child collected by someone else while a
// list is read shifts the list under the reader's position, so the passes
// repeat, a millisecond apart, until one finds no live child left.  Returns 0,
// or an errno when the lists could not be read.  Async-signal-safe: open,
// read, getdents64, waitid, kill, nanosleep, close and stack buffers only.
int signal_live_children(int sig, int &signalled)
{
    constexpr int max_passes = 1000;
    const timespec between_passes = {0, 1000000L};
    int depth = 0;
    if (const int error = namespace_depth(depth); error != 0)
        return error;
    for (int pass = 0; pass < max_passes; ++pass) {
        int error = 0;
        const int live = signal_pass(sig, depth, error);
        signalled += live;
        if (error != 0)
            return error;
        if (live == 0)
            return 0;
        nanosleep(&between_passes, nullptr);
    }
    return 0; // children signalled and not yet ended; wait() collects the first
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
// is left: the answer that /proc could not give.
bool live_child_left()
{
    for (;;) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return false; // no child at all
        if (info.si_pid == 0)
            return true;
        waitpid(info.si_pid, nullptr, WNOHANG);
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
    rlimit64 saved{};
    const bool raised = raise_descriptor_limit(saved);
    int signalled = 0;
    const int error = signal_live_children(SIGKILL, signalled);
    if (raised)
        syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &saved, nullptr);
    if (error != 0 && live_child_left()) {
        // Children run on that could not be found: say so, not success.
        errno = error;
        perror("Failed to list children");
        exit(1);
    }
    if (signalled > 0)
        wait(nullptr);
    else
        waitpid(-1, nullptr, WNOHANG); // only a child that has already ended
    puts("parent will exit now");
    exit(0);
}

void sigkill(void)
{
    puts("parent will exit now");
    exit(0);
}
