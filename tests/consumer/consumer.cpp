// SPDX-License-Identifier: GPL-3.0-or-later
// Uses every kind of routine of the installed library once.
#include <csignal>
#include <cstdio>

#include <mytools.h>

int main()
{
    if (init_mytool() != 0)
        return 1;
    const double x = get_random_number();
    finalize_mytool();
    std::signal(SIGUSR1, c_handler);
    std::raise(SIGUSR1);
    return x >= 0.0 && x < 1.0 ? 0 : 1;
}
