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

// Calls visit(number) for each decimal number in the file at path (relative to
// dir); with a key, only for those on the first line that starts with the key.
// Returns false when the file cannot be opened.  Reads through a small stack
// buffer with open, read and close only, so it is safe in a signal handler.
template <typename Visit> bool scan_numbers(int dir, const char *path, const char *key, Visit visit)
{
    const int fd = openat(dir, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    constexpr std::size_t no_match = static_cast<std::size_t>(-1);
    std::size_t matched = 0;       // characters of key matched on this line
    bool on_line = key == nullptr; // inside the numbers to visit
    long number = -1;              // digits read so far, or -1 between numbers
    char buf[256];
    for (ssize_t n = 0; (n = read_retrying(fd, buf, sizeof buf)) > 0;) {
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
                    return true;
                }
            }
        }
    }
    if (on_line && number >= 0)
        visit(number);
    close(fd);
    return true;
}

// How many pid namespaces lie between the one that /proc shows and the
// caller's own: 0 when /proc is the caller's, -1 when /proc does not show the
// caller at all (missing, hidden, or of a namespace the caller is not in).
int namespace_depth()
{
    long last = -1;
    int fields = 0;
    scan_numbers(AT_FDCWD, "/proc/self/status", "NSpid:", [&](long id) {
        last = id;
        ++fields;
    });
    return fields > 0 && last == getpid() ? fields - 1 : -1;
}

// The caller's own id for a child that /proc lists as `listed`, read from the
// NSpid line of its status when /proc is of an outer namespace; 0 if unknown.
pid_t local_pid(long listed, int depth)
{
    if (depth == 0)
        return static_cast<pid_t>(listed);
    char digits[24];
    char path[48];
    if (!join(path, sizeof path, {"/proc/", decimal(listed, digits), "/status"}))
        return 0;
    long id = 0;
    int field = 0;
    scan_numbers(AT_FDCWD, path, "NSpid:", [&](long value) {
        if (field++ == depth)
            id = value;
    });
    return static_cast<pid_t>(id);
}

// Sends sig to every direct child of the process, whichever of its threads
// forked it, as listed in /proc/self/task/*/children, and to nothing else; a
// /proc that does not show the caller yields no list.  Returns how many
// children were signalled.  Async-signal-safe: open, read, getdents64, kill,
// close and stack buffers only.
int signal_own_children(int sig)
{
    const int depth = namespace_depth();
    if (depth < 0)
        return 0;
    const int tasks = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks < 0)
        return 0;
    int signalled = 0;
    alignas(dirent64) char entries[1024];
    for (long n = 0; (n = syscall(SYS_getdents64, tasks, entries, sizeof entries)) > 0;) {
        for (long at = 0; at < n;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
            at += entry->d_reclen;
            char path[sizeof entry->d_name + sizeof "/children"];
            if (entry->d_name[0] == '.' || !join(path, sizeof path, {entry->d_name, "/children"}))
                continue;
            scan_numbers(tasks, path, nullptr, [&](long listed) {
                const pid_t child = local_pid(listed, depth);
                if (child > 0 && kill(child, sig) == 0)
                    ++signalled;
            });
        }
    }
    close(tasks);
    return signalled;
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
    if (signal_own_children(SIGKILL) > 0)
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
