// SPDX-License-Identifier: GPL-3.0-or-later
// For tests that watch how the processes they start end, those processes'
// children included.
#ifndef ORPHANS_H
#define ORPHANS_H

#include <sys/prctl.h>
#include <unistd.h>

// Makes orphaned descendants of this process come back to it, as its
// children, so that their ends can be collected; false when that cannot be.
// The init of a pid namespace gets them already; elsewhere this process
// becomes a child subreaper (which qemu-user, for one, refuses: there the
// tests run as the init of a pid namespace of their own).
inline bool collect_orphans()
{
    return getpid() == 1 || prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
}

#endif
