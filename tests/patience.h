// SPDX-License-Identifier: GPL-3.0-or-later
// How long a test waits for what should happen before it gives up on it.
#ifndef PATIENCE_H
#define PATIENCE_H

#include <chrono>
#include <cstdlib>

// limit, stretched by MYTOOLS_TEST_SLOWDOWN (a whole factor, default 1) for
// a machine or an emulator much slower than usual.  Only a test that is
// about to fail waits this long.
inline std::chrono::steady_clock::duration patience(std::chrono::steady_clock::duration limit)
{
    const char *const factor = std::getenv("MYTOOLS_TEST_SLOWDOWN");
    const long n = factor != nullptr ? std::strtol(factor, nullptr, 10) : 1;
    return limit * (n > 1 ? n : 1);
}

#endif
