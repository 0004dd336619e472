/* SPDX-License-Identifier: GPL-3.0-or-later */
/* forking_thread [spawn]: a caller with a thread that forks all the time,
 * each child waiting for a signal, as a runtime's thread that replaces each
 * child it loses does; with "spawn", one that starts `sleep 600` with
 * posix_spawn all the time (which the C library makes with clone3 where the
 * kernel has it).  The main thread handles SIGTERM with p_handler and raises
 * it once the thread has made ten children.  No child may outlive the
 * caller: one made during its exit would. */
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdatomic.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <mytools.h>

extern char **environ;

static atomic_int forked;
static int spawn; /* posix_spawn in place of fork */

/* A child that waits for a signal, by fork or by posix_spawn: its pid, or
 * -1. */
static pid_t make_child(void)
{
    pid_t child = -1;
    if (spawn) {
        static char *const args[] = {"sleep", "600", NULL};
        return posix_spawn(&child, "/bin/sleep", NULL, NULL, args, environ) == 0 ? child : -1;
    }
    child = fork();
    if (child == 0) {
        for (;;)
            pause();
    }
    return child;
}

static void *fork_all_the_time(void *unused)
{
    const struct timespec moment = {0, 1000000L};
    (void)unused;
    for (;;) {
        if (make_child() > 0)
            atomic_fetch_add(&forked, 1);
        else
            nanosleep(&moment, NULL); /* refused */
    }
    return NULL;
}

int main(int argc, char **argv)
{
    const struct timespec moment = {0, 1000000L};
    struct sigaction action = {0};
    pthread_t thread;
    int waited;

    action.sa_handler = p_handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, NULL);
    spawn = argc > 1 && strcmp(argv[1], "spawn") == 0;
    if (pthread_create(&thread, NULL, fork_all_the_time, NULL) != 0)
        return 77;
    for (waited = 0; atomic_load(&forked) < 10; ++waited) {
        if (waited > 10000)
            return 77;
        nanosleep(&moment, NULL);
    }
    raise(SIGTERM);
    return 1;
}
