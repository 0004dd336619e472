// SPDX-License-Identifier: GPL-3.0-or-later
// The lookup of the process's children that p_handler runs (children.cpp):
// inside a signal handler, so system calls and stack buffers only.  Internal
// to the module, not installed; hidden from the library's interface like the
// rest of its objects.
#ifndef MYTOOLS_CHILDREN_H
#define MYTOOLS_CHILDREN_H

#include <csignal>

namespace children {

// Why a lookup stopped short of its answer: errnos, 0 for none.
struct Failure {
    int listing = 0; // the lists, or a listed child's status, could not be read
    int ending = 0;  // a live child could not be signalled (EPERM), or kept running (EAGAIN)
};

// How many children of one thread's list a pass reads before it signals
// them; a longer list is read and signalled in parts of this many.
constexpr int batch_size = 1024;

// Sends SIGKILL to every live direct child of the process, until none is
// left, with the descriptor limit raised meanwhile and, where the process
// has other threads, process creation banned from then on (creation_ban.h):
// the first reason it stopped short, if it did.
Failure signal_live_children();

// Makes the children that end from now on stay until they are collected;
// the SIGCHLD action it replaces goes to callers.
void keep_ended_children(struct sigaction &callers);

// Collects children that have already ended: whether a live one may be left.
bool live_child_left();

} // namespace children

#endif
