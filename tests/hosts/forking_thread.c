/* SPDX-License-Identifier: GPL-3.0-or-later */
/* forking_thread: a caller with a thread that forks all the time, each
 * child waiting for a signal, as a runtime's thread that replaces each child
 * it loses does.  The main thread handles SIGTERM with p_handler and raises
 * it once the thread has forked ten children.  No child may outlive the
 * caller: one forked during its exit would. */
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <time.h>
#include <unistd.h>

#include <mytools.h>

static atomic_int forked;

static void *fork_all_the_time(void *unused)
{
    const struct timespec moment = {0, 1000000L};
    (void)unused;
    for (;;) {
        const pid_t child = fork();
        if (child == 0) {
            for (;;)
                pause();
        }
        if (child > 0)
            atomic_fetch_add(&forked, 1);
        else
            nanosleep(&moment, NULL); /* refused */
    }
    return NULL;
}

int main(void)
{
    const struct timespec moment = {0, 1000000L};
    struct sigaction action = {0};
    pthread_t thread;
    int waited;

    action.sa_handler = p_handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, NULL);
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
