// SPDX-License-Identifier: GPL-3.0-or-later
// Keeping the other threads of p_handler's caller from creating processes
// while it ends the caller's children (creation_ban.cpp).  Internal to the
// module, not installed; hidden from the library's interface like the rest
// of its objects.
#ifndef MYTOOLS_CREATION_BAN_H
#define MYTOOLS_CREATION_BAN_H

namespace creation_ban {

// Makes every thread of the process fail process creation from now on
// (fork, vfork, clone without CLONE_THREAD: EAGAIN) and lets thread
// creation through (clone with CLONE_THREAD; clone3, whose flags a filter
// cannot read, ENOSYS, so that the C library falls back to clone): 0, or why
// not (ENOSYS: no filter for this architecture; else seccomp's errno, or
// ESRCH where a thread has a filter of its own).
int ban();

} // namespace creation_ban

#endif
