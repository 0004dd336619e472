/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Makes the allocator refuse memory to GSL, as an exhausted machine would:
 * the Nth allocation that libgsl itself asks malloc or calloc for (for a new
 * generator, 1 is its struct and 2 its state) gets NULL and ENOMEM, and GSL's
 * own error path runs.  Every other allocation is served as usual.
 *
 * Preloaded with LD_PRELOAD, it reads REFUSE_GSL_ALLOCATION=N, and
 * REFUSE_GSL_IN=parent or child to refuse only in the process that loaded it
 * or only in processes forked from it.  Linked into a test program, it is
 * armed by refuse_gsl_allocation(N).  Built with _GNU_SOURCE, for dladdr. */
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

void refuse_gsl_allocation(int nth);

static int refused_request; /* 0: refuse nothing */
static int requests;        /* allocations GSL asked for since arming */
static pid_t loader;
static const char *only_in = "";

void refuse_gsl_allocation(int nth)
{
    refused_request = nth;
    requests = 0;
}

__attribute__((constructor)) static void read_environment(void)
{
    const char *nth = getenv("REFUSE_GSL_ALLOCATION");
    const char *in = getenv("REFUSE_GSL_IN");

    loader = getpid();
    if (in != NULL)
        only_in = in;
    if (nth != NULL)
        refuse_gsl_allocation((int)strtol(nth, NULL, 10));
}

static int called_from_gsl(const void *caller)
{
    Dl_info info;

    return dladdr(caller, &info) != 0 && info.dli_fname != NULL &&
           strstr(info.dli_fname, "/libgsl.so") != NULL;
}

static int refuse(const void *caller)
{
    if (refused_request == 0 || !called_from_gsl(caller))
        return 0;
    if ((strcmp(only_in, "parent") == 0 && getpid() != loader) ||
        (strcmp(only_in, "child") == 0 && getpid() == loader))
        return 0;
    return ++requests == refused_request;
}

/* The allocator behind this one: AddressSanitizer's where the program has it
 * (its symbols resolve to null otherwise), else the C library's.  Named
 * directly, as no lookup may allocate before the sanitizer has started. */
extern void *__interceptor_malloc(size_t size) __attribute__((weak));               /* NOLINT */
extern void *__interceptor_calloc(size_t count, size_t size) __attribute__((weak)); /* NOLINT */
extern void *__libc_malloc(size_t size);                                            /* NOLINT */
extern void *__libc_calloc(size_t count, size_t size);                              /* NOLINT */

void *malloc(size_t size)
{
    if (refuse(__builtin_return_address(0))) {
        errno = ENOMEM;
        return NULL;
    }
    return __interceptor_malloc != NULL ? __interceptor_malloc(size) : __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    if (refuse(__builtin_return_address(0))) {
        errno = ENOMEM;
        return NULL;
    }
    return __interceptor_calloc != NULL ? __interceptor_calloc(count, size)
                                        : __libc_calloc(count, size);
}
