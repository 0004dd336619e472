// SPDX-License-Identifier: GPL-3.0-or-later
// mytools: the process's MT19937 generator (create, reseed from the clock and
// draw, release) and the signal reactions of a parent/child pair: p_handler's
// first call and the calls after it, its lines and its exit.  Its lookup of
// the process's children in /proc, which runs inside the signal handler, is
// children.cpp's.
#include "mytools.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <gsl/gsl_errno.h>
#include <pthread.h>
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

// The process whose first call of p_handler is running or has run (one
// forked since makes a first call of its own), the thread that runs it, and,
// once that call has decided, its exit status and the process it decided in.
std::atomic<pid_t> first_caller{0};
pthread_t first_thread;
int first_status = 0;
std::atomic<pid_t> decided_in{0};

// Blocks every signal that can be blocked, for the calling thread, so that a
// second signal cannot run p_handler inside this one's stdio, lookup or
// exit; the caller's mask goes to mask.  Returns whether this is the
// process's first call.  The compare-and-swap is lock-free.
bool first_call(sigset_t &mask)
{
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &mask);
    const pid_t self = getpid();
    pid_t seen = first_caller.load();
    while (seen != self) {
        if (first_caller.compare_exchange_weak(seen, self)) {
            first_thread = pthread_self();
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
    if (first_caller.load() != getpid())
        p_handler(sig);
}

// Points every signal whose action is p_handler at absorb_later_signal, its
// flags and mask kept: a second signal then interrupts whichever thread it
// reaches only for a moment, and parks none (one that held stdout's lock, or
// that an exit handler joins, would hold up the first call or the exit).
// Returns whether sig was one of them.
bool absorb_later_signals(int sig)
{
    bool installed = false;
    for (int each = 1; each < NSIG; ++each) {
        struct sigaction action = {};
        if (sigaction(each, nullptr, &action) != 0 || (action.sa_flags & SA_SIGINFO) != 0 ||
            action.sa_handler != p_handler)
            continue;
        action.sa_handler = absorb_later_signal;
        sigaction(each, &action, nullptr);
        installed = installed || each == sig;
    }
    return installed;
}

// A call after the process's first, with every signal blocked: from an exit
// handler that the first call's exit runs, exit goes on with the first
// call's status (glibc runs each remaining exit handler once, then flushes);
// on another thread (a direct call, or a signal that came before the first
// call had absorb_later_signals), it waits until the first call has decided
// and written its lines, then ends the process with its status at once, so
// that no exit handler can wait on this thread.  Deliberately not
// async-signal-safe on the first path: exit, as the first call's own.
[[noreturn]] void later_call()
{
    const pid_t self = getpid();
    if (decided_in.load() == self && pthread_equal(pthread_self(), first_thread) != 0)
        exit(first_status);
    const timespec moment = {0, 1000000L};
    while (decided_in.load() != self)
        nanosleep(&moment, nullptr);
    _exit(first_status);
}

// Ends the first call: its lines out, its status decided for later calls,
// the caller's mask back (less sig where it ran this call as its handler,
// since the kernel blocks that signal while the handler runs), so that exit
// handlers and what they start run as the caller did, then exit.  A SIGPIPE
// that writing the lines raised is dropped: while every signal was blocked
// it only made the write fail, as it does for the exit's own flush.
[[noreturn]] void end_first_call(int status, sigset_t mask, int sig, bool handler)
{
    fflush(stdout);
    first_status = status;
    decided_in.store(getpid());
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1 &&
        sigismember(&mask, SIGPIPE) == 0) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const timespec now = {0, 0};
        sigtimedwait(&pipe, nullptr, &now);
    }
    if (handler)
        sigdelset(&mask, sig);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    exit(status);
}

// Says why children may run on, after the first line.
void report_failure(const children::Failure &failure)
{
    fflush(stdout); // the first line before the report, also on a shared pipe
    if (failure.listing != 0) {
        errno = failure.listing;
        perror("Failed to list children");
    } else if (failure.ending == EAGAIN) {
        fputs("Failed to end children: one is still running\n", stderr);
    } else {
        errno = failure.ending;
        perror("Failed to end children");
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
    if (!first_call(mask))
        later_call();
    const bool handler = absorb_later_signals(sig);
    printf("Signal recieved by parent %d\n", sig);
    children::keep_ended_children();
    const children::Failure failure = children::signal_live_children(SIGKILL);
    // Children that may run on, not found or not ended: say so, not success.
    if ((failure.listing != 0 || failure.ending != 0) && children::live_child_left()) {
        report_failure(failure);
        end_first_call(1, mask, sig, handler);
    }
    puts("parent will exit now");
    end_first_call(0, mask, sig, handler);
}

void sigkill(void)
{
    puts("parent will exit now");
    exit(0);
}
