/* SPDX-License-Identifier: GPL-3.0-or-later */
/* refuse_fork PROGRAM [ARG...]: runs PROGRAM with every process creation
 * failing with EAGAIN, as at a process limit. */
#include <stdio.h>
#include <unistd.h>

#include "refuse_calls.h"

int main(int argc, char *argv[])
{
    const size_t calls = sizeof process_creation_calls / sizeof process_creation_calls[0];

    if (argc < 2) {
        fputs("usage: refuse_fork PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    /* cppcheck-suppress knownConditionTrueFalse ; true only where no filter is known */
    if (refuse_calls(process_creation_calls, calls, EAGAIN) != 0) {
        if (errno == ENOSYS)
            fputs("refuse_fork: no filter for this architecture's system calls\n", stderr);
        else
            perror("refuse_fork: seccomp");
        return 2;
    }
    execv(argv[1], argv + 1);
    perror("refuse_fork: exec");
    return 127;
}
