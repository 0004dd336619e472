/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Uses every kind of routine of the installed library once, from C. */
#include <signal.h>

#include <mytools.h>

int main(void)
{
    double x;

    if (init_mytool() != 0)
        return 1;
    x = get_random_number();
    finalize_mytool();
    signal(SIGUSR1, c_handler);
    raise(SIGUSR1);
    return x >= 0.0 && x < 1.0 ? 0 : 1;
}
