/* SPDX-License-Identifier: GPL-3.0-or-later */
/* uv_pool [CHILDREN]: a libuv program that handles SIGTERM with p_handler
 * and gets it on a thread of libuv's pool.  It starts CHILDREN (default 8)
 * `sleep 600` with uv_spawn, each watched for its exit, then queues work
 * whose callback raises SIGTERM on the pool thread that runs it.  libuv's
 * destructor, which exit runs, joins every pool thread: p_handler on one of
 * them must end the process without waiting for itself. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <uv.h>

#include <mytools.h>

enum { max_children = 64 };

static void on_exit_of_child(uv_process_t *child, int64_t status, int sig)
{
    (void)status;
    (void)sig;
    uv_close((uv_handle_t *)child, NULL);
}

static void raise_on_pool_thread(uv_work_t *work)
{
    (void)work;
    raise(SIGTERM);
}

static void after_work(uv_work_t *work, int status)
{
    (void)work;
    (void)status;
}

/* The number of children argv[1] asks for (at most max_children), or
 * fallback. */
static int children_wanted(int argc, char **argv, int fallback)
{
    const long wanted = argc > 1 ? strtol(argv[1], NULL, 10) : fallback;
    return wanted > 0 && wanted <= max_children ? (int)wanted : fallback;
}

int main(int argc, char **argv)
{
    static uv_process_t processes[max_children];
    const int children = children_wanted(argc, argv, 8);
    uv_loop_t *loop = uv_default_loop();
    char *args[] = {"sleep", "600", NULL};
    uv_process_options_t options = {0};
    struct sigaction action = {0};
    uv_work_t work;
    int i;

    action.sa_handler = p_handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, NULL);
    options.file = "sleep";
    options.args = args;
    options.exit_cb = on_exit_of_child;
    for (i = 0; i < children; ++i) {
        if (uv_spawn(loop, &processes[i], &options) != 0)
            return 77;
    }
    if (uv_queue_work(loop, &work, raise_on_pool_thread, after_work) != 0)
        return 77;
    uv_run(loop, UV_RUN_DEFAULT);
    return 1;
}
