// SPDX-License-Identifier: GPL-3.0-or-later
// mytools: the process's MT19937 generator (create, reseed from the clock and
// draw, release) and the signal reactions of a parent/child pair: p_handler's
// first call and the calls after it, its lines and its exit.  Its lookup of
// the process's children in /proc, which runs inside the signal handler, is
// children.cpp's; the ban on process creation by the caller's other threads
// while it runs, creation_ban.cpp's.
#include "mytools.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include <gsl/gsl_errno.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "children.h"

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

// What runs for each kind of call of p_handler:
//
//   the first call in a process,   blocks every signal and claims the first call
//   on any thread                  (block_signals_and_claim), points every action
//                                  that runs p_handler at absorb_later_signal
//                                  (redirect_p_handler_actions), writes the first
//                                  line holding stdout's lock (lock_stream), ends
//                                  the children (the lookup, children.h), writes
//                                  the last line or a report, and ends the
//                                  process (end_first_call): exit on the main
//                                  thread, _exit on any other
//   a later signal, in the         absorb_later_signal: nothing; the first call
//   first call's process           ends the process
//   a later signal, in a process   absorb_later_signal: that process's own first
//   forked since                   call
//   a later call from an exit      exit_with_first_calls_status: exit goes on,
//   handler of the first call's    with the first call's status and the
//                                  caller's mask
//   a later call on another        exit_with_first_calls_status: parks until the
//   thread (a direct call, or a    first call has decided, then _exit with its
//   handler of the caller's own)   status
//
// The first call of p_handler in a process: the process it ran in, the
// thread that runs it, and, once it has decided, its exit status and the
// process it decided in.  It lives on a page that the kernel hands to a
// forked process zeroed (MADV_WIPEONFORK, Linux 4.14), so that a process
// forked since makes a first call of its own even where it is given the old
// pid again (pids are reused; every pid namespace has a pid 1).  Where the
// kernel keeps no such page, the claim is in static storage and a forked
// process tells its own calls from the first only by its pid.
struct Claim {
    std::atomic<pid_t> caller;
    pthread_t thread;
    int status;
    std::atomic<pid_t> decided_in;
};

// Maps a page of its own for the claim, which the kernel wipes on fork; null
// where it cannot.
Claim *map_claim_page()
{
    const long size = sysconf(_SC_PAGESIZE);
    if (size < static_cast<long>(sizeof(Claim)))
        return nullptr;
    const auto bytes = static_cast<std::size_t>(size);
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS;
    // cppcheck-suppress invalidFunctionArg ; an anonymous mapping takes fd -1
    void *page = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (page == MAP_FAILED)
        return nullptr;
    if (madvise(page, bytes, MADV_WIPEONFORK) != 0) {
        munmap(page, bytes);
        return nullptr;
    }
    return new (page) Claim{};
}

// The page, mapped when the library is loaded; until then, and where it
// could not be had, the claim in static storage.
Claim *const claim_page = map_claim_page();
Claim kept_claim{};

Claim &the_claim()
{
    return claim_page != nullptr ? *claim_page : kept_claim;
}

// The caller's SIGCHLD action, which the lookup replaces and the exit gets
// back.
struct sigaction callers_sigchld;

// Blocks every signal that can be blocked, for the calling thread, so that a
// second signal cannot run p_handler inside this one's stdio, lookup or
// exit (the caller's mask goes to mask), and claims the first call for this
// process: whether it was this call's to claim.  The compare-and-swap is
// lock-free.
bool block_signals_and_claim(sigset_t &mask)
{
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &mask);
    const pid_t self = getpid();
    pid_t seen = the_claim().caller.load();
    while (seen != self) {
        if (the_claim().caller.compare_exchange_weak(seen, self)) {
            the_claim().thread = pthread_self();
            return true;
        }
    }
    return false;
}

// What a signal for which p_handler was installed runs once the first call
// has begun: nothing in that call's process, which the call ends; in a
// process forked since, which inherited it, that process's own first call.
void absorb_later_signal(int sig)
{
    if (the_claim().caller.load() != getpid())
        p_handler(sig);
}

// Whether the action runs p_handler itself, installed as sa_handler or, with
// SA_SIGINFO, as sa_sigaction.
bool runs_p_handler(const struct sigaction &action)
{
    if ((action.sa_flags & SA_SIGINFO) != 0)
        return reinterpret_cast<void *>(action.sa_sigaction) == reinterpret_cast<void *>(p_handler);
    return action.sa_handler == p_handler;
}

// Points every signal whose action is p_handler at absorb_later_signal, its
// other flags and its mask kept: a second signal then interrupts whichever
// thread it reaches only for a moment, and parks none (one that an exit
// handler joins would hold up the exit).  A handler of the caller's own that
// calls p_handler cannot be told from any other: a later call through it
// parks (exit_with_first_calls_status), and the first call does not wait for
// good on what that thread holds (lock_stream).
void redirect_p_handler_actions()
{
    for (int each = 1; each < NSIG; ++each) {
        struct sigaction action = {};
        if (sigaction(each, nullptr, &action) != 0 || !runs_p_handler(action))
            continue;
        action.sa_flags &= ~SA_SIGINFO;
        action.sa_handler = absorb_later_signal;
        sigaction(each, &action, nullptr);
    }
}

// How many later calls wait on threads of their own for the first call to
// decide (exit_with_first_calls_status): each of them may have been
// interrupted inside stdio, holding a stream's lock that it never gives back.
std::atomic<int> parked{0};

// Locks stream for the calling thread, waiting while whoever holds
// it may still let go (a thread printing, say): false once a later call has
// parked and the lock stayed held for 50 ms more.  Not async-signal-safe, as
// the stdio it guards.
bool lock_stream(FILE *stream)
{
    constexpr int grace = 50; // milliseconds, counted while a later call is parked
    const timespec moment = {0, 1000000L};
    int waited = 0;
    while (ftrylockfile(stream) != 0) {
        if (parked.load() > 0 && ++waited > grace)
            return false;
        nanosleep(&moment, nullptr);
    }
    return true;
}

// Whether the first call holds stdout's lock, taken for its first line and
// kept until its last line or a report (report_failure); and whether it
// could not be had, when the lines go straight to the descriptor with
// write(2).
bool stdout_held = false;
bool stdout_refused = false;

// Writes the text of length n to descriptor fd, again where a signal cut it
// short; gives up on an error, as stdio would with the text.
void write_all(int fd, const char *text, std::size_t n)
{
    while (n > 0) {
        const ssize_t written = write(fd, text, n);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text += written;
        n -= static_cast<std::size_t>(written);
    }
}

// Writes a line of the first call on standard output: through stdio where
// it holds stdout's lock, else straight to the descriptor.
void write_line(const char *line)
{
    if (stdout_held)
        fputs(line, stdout);
    else
        write_all(STDOUT_FILENO, line, strlen(line));
}

// Ends the process with the first call's status, for a call after the
// process's first, with every signal blocked (the mask before it in mask):
// from an exit handler that the first call's exit runs,
// exit goes on with the first call's status and that mask back for the exit
// handlers left (glibc runs each remaining exit handler once, then flushes);
// on another thread (a direct call, or a signal that came before the first
// call had redirected p_handler's actions), it waits until the first call has
// decided and written its lines, then ends the process with its status at
// once, so that no exit handler can wait on this thread.  Deliberately not
// async-signal-safe on the first path: exit, as the first call's own.
[[noreturn]] void exit_with_first_calls_status(const sigset_t &mask)
{
    const pid_t self = getpid();
    if (the_claim().decided_in.load() == self &&
        pthread_equal(pthread_self(), the_claim().thread) != 0) {
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        exit(the_claim().status);
    }
    if (the_claim().decided_in.load() != self)
        parked.fetch_add(1);
    const timespec moment = {0, 1000000L};
    while (the_claim().decided_in.load() != self)
        nanosleep(&moment, nullptr);
    _exit(the_claim().status);
}

// Whether the action is a handler of the caller's (a function), not the
// default or ignoring.
bool runs_a_handler(const struct sigaction &action)
{
    if ((action.sa_flags & SA_SIGINFO) != 0)
        return action.sa_sigaction != nullptr;
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

// Whether a signal left at its default action ends the process: all but
// those whose default is to do nothing or to stop it.
bool default_ends_process(int sig)
{
    switch (sig) {
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
        return false;
    default:
        return true;
    }
}

// Discards each signal pending for this thread or the process that the mask
// lets in and whose action is the default that ends the process: one that
// came while every signal was blocked (a second Ctrl-C after signal(2) had
// put the default back, a SIGHUP) or that the lines' writes raised
// (SIGPIPE, SIGXFSZ).  The call has decided; such a signal would turn its
// status into a death by signal.
void discard_ending_signals(const sigset_t &mask)
{
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) != 0)
        return;
    const timespec now = {0, 0};
    for (int each = 1; each < NSIG; ++each) {
        struct sigaction action = {};
        if (sigismember(&pending, each) != 1 || sigismember(&mask, each) == 1 ||
            sigaction(each, nullptr, &action) != 0 || runs_a_handler(action) ||
            action.sa_handler == SIG_IGN || !default_ends_process(each))
            continue;
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, each);
        while (sigtimedwait(&one, nullptr, &now) == each) {
        } // every queued instance of a real-time signal
    }
}

// Turns mask, the mask at entry, back into the caller's mask as it was
// before sig ran p_handler: takes out sig and, where sig's action runs a
// handler (p_handler, or the caller's own that called it), that action's
// sa_mask, which the kernel added for the handler's duration.
void undo_handler_mask(sigset_t &mask, int sig)
{
    if (sig <= 0 || sig >= NSIG)
        return;
    sigdelset(&mask, sig);
    struct sigaction action = {};
    if (sigaction(sig, nullptr, &action) != 0 || !runs_a_handler(action))
        return;
    for (int each = 1; each < NSIG; ++each) {
        if (sigismember(&action.sa_mask, each) == 1)
            sigdelset(&mask, each);
    }
}

// Whether the calling thread is the process's main thread, whose id is the
// process's.
bool on_main_thread()
{
    return syscall(SYS_gettid) == getpid();
}

// Ends the first call: its lines out and its status decided for later
// calls.  On the main thread, the exit handlers then run as the caller set
// the process up: its SIGCHLD action and its mask back (undo_handler_mask),
// less the ending signals that came meanwhile, then exit.  On any other
// thread the process ends at once with _exit, stdout flushed: an exit
// handler or static destructor that joins this thread (a thread pool's)
// would otherwise wait for it for good or abort.  So it does where stdout's
// lock could not be had or a later call has parked on another thread: exit
// would flush every stream, taking its lock (Debian 13's C library waits for
// it, Debian 12's only tries), and that thread may hold one for good; the
// later call would end the process with _exit meanwhile anyway.  That
// trade-off is deliberate; the caller's other streams and exit handlers are
// left alone there.
[[noreturn]] void end_first_call(int status, sigset_t mask, int sig)
{
    if (stdout_held) {
        fflush(stdout);
        funlockfile(stdout);
    }
    the_claim().status = status;
    the_claim().decided_in.store(getpid());
    if (!on_main_thread() || stdout_refused || parked.load() > 0)
        _exit(status);
    sigaction(SIGCHLD, &callers_sigchld, nullptr);
    undo_handler_mask(mask, sig);
    discard_ending_signals(mask);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    exit(status);
}

// Says why children may run on, after the first line.
void report_failure(const children::Failure &failure)
{
    // The first line before the report, also on a shared pipe; and stdout's
    // lock given back before stderr's is taken, which a thread of the
    // caller's may hold while it waits for stdout's.
    if (stdout_held) {
        fflush(stdout);
        funlockfile(stdout);
        stdout_held = false;
    }
    const char *const what =
        failure.listing != 0 ? "Failed to list children" : "Failed to end children";
    const int error = failure.listing != 0 ? failure.listing : failure.ending;
    const char *const reason = error == EAGAIN && failure.listing == 0
                                   ? "one is still running"
                                   : nullptr; // perror's, from errno
    if (lock_stream(stderr)) {
        errno = error;
        if (reason != nullptr)
            fprintf(stderr, "%s: %s\n", what, reason);
        else
            perror(what);
        funlockfile(stderr);
        return;
    }
    // stderr's lock may be held for good by a parked later call.
    write_all(STDERR_FILENO, what, strlen(what));
    write_all(STDERR_FILENO, ": ", 2);
    const char *const text = reason != nullptr ? reason : strerror(error);
    write_all(STDERR_FILENO, text, strlen(text));
    write_all(STDERR_FILENO, "\n", 1);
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
    // has 64 bits too.  Except at the seconds that are whole multiples of
    // 2^32 (from 2106 on): there the 32-bit seed is 0, which GSL replaces
    // with its default seed 4357, while the 64-bit one is not 0 and seeds the
    // state with 0.
    gsl_rng_set(_gsl_rng, static_cast<unsigned long>(std::time(nullptr)));
    return gsl_rng_uniform(_gsl_rng);
}

void c_handler(int sig)
{
    const int saved = errno; // the interrupted code may be about to read its own
    printf("Signal recieved by child %d\n", sig);
    errno = saved;
}

void p_handler(int sig)
{
    sigset_t mask;
    if (!block_signals_and_claim(mask))
        exit_with_first_calls_status(mask);
    redirect_p_handler_actions();
    stdout_held = lock_stream(stdout);
    stdout_refused = !stdout_held;
    if (stdout_held) {
        printf("Signal recieved by parent %d\n", sig);
    } else {
        char line[64];
        snprintf(line, sizeof line, "Signal recieved by parent %d\n", sig);
        write_line(line);
    }
    children::keep_ended_children(callers_sigchld);
    const children::Failure failure = children::signal_live_children();
    // Children that may run on, not found or not ended: say so, not success.
    if ((failure.listing != 0 || failure.ending != 0) && children::live_child_left()) {
        report_failure(failure);
        end_first_call(1, mask, sig);
    }
    write_line("parent will exit now\n");
    end_first_call(0, mask, sig);
}

void sigkill(void)
{
    puts("parent will exit now");
    exit(0);
}
