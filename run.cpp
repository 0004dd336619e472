// SPDX-License-Identifier: GPL-3.0-or-later
// run: forks a parent/child pair; each process makes its own generator,
// buffers "Child waiting", sleeps half a second and spins until a signal from
// outside ends it.

// The generator check must stay in every build type, Release included.
#undef NDEBUG
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "mytools.h"

namespace {

// Keeps one core busy for ever.  The empty volatile asm counts as a side
// effect, so no optimiser may delete the loop (C++ lets it drop a loop without
// one), yet it emits no instruction: no sleep, yield, pause or system call.
[[noreturn]] void spin_forever()
{
    for (;;) {
        __asm__ __volatile__("");
    }
}

} // namespace

int main()
{
    const pid_t pid = fork();
    const int fork_error = errno; // what init_mytool's allocations may overwrite
    const timespec half_second = {0, 500000000L};

    assert(init_mytool() == 0);
    if (pid < 0) {
        errno = fork_error;
        perror("Failed fork");
        exit(1);
    }
    printf("Child waiting");
    nanosleep(&half_second, nullptr);
    spin_forever();
}
