#include "mytools.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

gsl_rng *_gsl_rng = nullptr; // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

// Sends sig to each direct child of the calling thread, read from
// /proc/thread-self/children at the moment of the call; the module keeps no
// record of children.  Uses only open, read, kill and close, so it is safe in a
// signal handler.  Children of other threads are not listed there.
void signal_own_children(int sig)
{
    const int fd = open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char buf[512];
    pid_t pid = 0;
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] >= '0' && buf[i] <= '9') {
                pid = pid * 10 + (buf[i] - '0');
            } else if (pid > 0) {
                kill(pid, sig);
                pid = 0;
            }
        }
    }
    if (pid > 0)
        kill(pid, sig);
    close(fd);
}

} // namespace

int init_mytool(void)
{
    _gsl_rng = gsl_rng_alloc(gsl_rng_mt19937);
    return _gsl_rng == nullptr ? 1 : 0;
}

void finalize_mytool(void)
{
    gsl_rng_free(_gsl_rng);
}

double get_random_number(void)
{
    gsl_rng_set(_gsl_rng, static_cast<unsigned long>(std::time(nullptr)));
    return gsl_rng_uniform(_gsl_rng);
}

void c_handler(int sig)
{
    printf("Signal recieved by child %d\n", sig);
}

void p_handler(int sig)
{
    printf("Signal recieved by parent %d\n", sig);
    signal_own_children(SIGKILL);
    wait(nullptr);
    puts("parent will exit now");
    exit(0);
}

void sigkill(void)
{
    puts("parent will exit now");
    exit(0);
}
