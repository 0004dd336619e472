/* SPDX-License-Identifier: GPL-3.0-or-later */
/* alt_stack [CHILDREN [--report]]: a caller that handles SIGTERM with
 * p_handler on an alternate signal stack (SA_ONSTACK) of SIGSTKSZ bytes, as
 * a C program built with the C library's default features gets the constant
 * on this architecture, with a guard page below it that turns an overflow
 * into SIGSEGV.  Forks CHILDREN children (default 20) that wait for a
 * signal, then raises SIGTERM.  With --report, an exit handler (which exit
 * runs on the same stack) writes to standard error how many of its bytes
 * were touched.  Built twice, bound lazily and at start (-z now): the
 * library's calls of the C library go through this program's PLT. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mytools.h>

static unsigned char *stack;

/* Writes how many bytes of the stack are no longer the fill, with write(2)
 * alone: stdio's unbuffered standard error would take a buffer of BUFSIZ
 * bytes on this very stack. */
static void report_use(void)
{
    static const char text[] = "alternate stack bytes used: ";
    char digits[24];
    char *p = digits + sizeof digits;
    size_t untouched = 0;
    size_t used;

    while (untouched < SIGSTKSZ && stack[untouched] == 0xa5)
        ++untouched;
    used = SIGSTKSZ - untouched;
    *--p = '\n';
    do {
        *--p = (char)('0' + used % 10);
        used /= 10;
    } while (used > 0);
    if (write(STDERR_FILENO, text, sizeof text - 1) < 0 ||
        write(STDERR_FILENO, p, (size_t)(digits + sizeof digits - p)) < 0)
        _exit(3);
}

int main(int argc, char **argv)
{
    const long children = argc > 1 ? strtol(argv[1], NULL, 10) : 20;
    const long page = sysconf(_SC_PAGESIZE);
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS;
    const size_t size = (size_t)page + SIGSTKSZ;
    /* cppcheck-suppress invalidFunctionArg ; an anonymous mapping takes fd -1 */
    unsigned char *mapped = mmap(NULL, size, PROT_READ | PROT_WRITE, flags, -1, 0);
    stack_t alternate;
    struct sigaction action = {0};
    long i;

    if (mapped == MAP_FAILED || mprotect(mapped, (size_t)page, PROT_NONE) != 0)
        return 77;
    stack = mapped + page;
    for (i = 0; i < (long)SIGSTKSZ; ++i)
        stack[i] = 0xa5;
    alternate.ss_sp = stack;
    alternate.ss_size = SIGSTKSZ;
    alternate.ss_flags = 0;
    if (sigaltstack(&alternate, NULL) != 0)
        return 77;
    if (argc > 2 && strcmp(argv[2], "--report") == 0)
        atexit(report_use);
    for (i = 0; i < children; ++i) {
        const pid_t child = fork();
        if (child < 0)
            return 77;
        if (child == 0) {
            for (;;)
                pause();
        }
    }
    action.sa_handler = p_handler;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, NULL);
    raise(SIGTERM);
    return 1;
}
