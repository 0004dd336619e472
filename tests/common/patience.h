// SPDX-License-Identifier: GPL-3.0-or-later
// How long a test waits for what should happen before it gives up on it, and
// the one wait that every handshake and polling loop of the tests makes.
#ifndef PATIENCE_H
#define PATIENCE_H

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <sys/uio.h>
#include <unistd.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// limit, stretched by MYTOOLS_TEST_SLOWDOWN (a whole factor, default 1) for
// a machine or an emulator much slower than usual.  Only a test that is
// about to fail waits this long.
inline Clock::duration patience(Clock::duration limit)
{
    const char *const factor = std::getenv("MYTOOLS_TEST_SLOWDOWN");
    const long n = factor != nullptr ? std::strtol(factor, nullptr, 10) : 1;
    return limit * (n > 1 ? n : 1);
}

// The moment at which a wait of limit from now, stretched by patience, gives
// up.
inline Clock::time_point deadline_after(Clock::duration limit)
{
    return Clock::now() + patience(limit);
}

// Writes "gave up waiting for <what>" on standard error, in one write;
// async-signal-safe.
inline void report_gave_up(const char *what)
{
    const char intro[] = "gave up waiting for ";
    iovec parts[] = {{const_cast<char *>(intro), sizeof intro - 1},
                     {const_cast<char *>(what), std::strlen(what)},
                     {const_cast<char *>("\n"), 1}};
    const ssize_t written = writev(STDERR_FILENO, parts, 3);
    static_cast<void>(written); // nothing is left to tell it to
}

// Looks at done() (which may do work of its own) every step until it holds
// or deadline passes; whether it held.  When it did not, and what (the thing
// waited for) is not null, says so on standard error (report_gave_up): in a
// test the caller also fails on the false, in a forked child or a supervisor,
// where no assertion works, the caller hands the false on and the report is
// what the test reads.  A null what is for an outcome that may rightly not
// come, such as a child that is to run on.
template <typename Done>
bool wait_for(const char *what, Clock::time_point deadline, Done done, Clock::duration step = 1ms)
{
    for (;;) {
        if (done())
            return true;
        if (Clock::now() >= deadline)
            break;
        if (step > Clock::duration::zero())
            std::this_thread::sleep_for(step);
    }
    if (done())
        return true;
    if (what != nullptr)
        report_gave_up(what);
    return false;
}

#endif
