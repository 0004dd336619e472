/* SPDX-License-Identifier: GPL-3.0-or-later */
/* refuse_fork [--no-heap] PROGRAM [ARG...]: runs PROGRAM with every process
 * creation failing with EAGAIN, as at a process limit.  With --no-heap, the
 * heap cannot grow either (brk fails with ENOMEM, as where the address space
 * above it is taken): malloc then takes its memory from mmap and succeeds,
 * leaving errno at ENOMEM. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "../common/refuse_calls.h"

static int refuse(const int *calls, size_t count, int error)
{
    /* cppcheck-suppress knownConditionTrueFalse ; true only where no filter is known */
    if (refuse_calls(calls, count, error) == 0)
        return 0;
    if (errno == ENOSYS)
        fputs("refuse_fork: no filter for this architecture's system calls\n", stderr);
    else
        perror("refuse_fork: seccomp");
    return -1;
}

int main(int argc, char *argv[])
{
    static const int heap_calls[] = {__NR_brk};
    const int no_heap = argc > 1 && strcmp(argv[1], "--no-heap") == 0;
    char **command = argv + 1 + no_heap;

    if (*command == NULL) {
        fputs("usage: refuse_fork [--no-heap] PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    if (refuse(process_creation_calls, sizeof process_creation_calls / sizeof(int), EAGAIN) != 0 ||
        (no_heap && refuse(heap_calls, 1, ENOMEM) != 0))
        return 2;
    execv(command[0], command);
    perror("refuse_fork: exec");
    return 127;
}
