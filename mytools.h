/* SPDX-License-Identifier: GPL-3.0-or-later */
/* mytools: one MT19937 generator per process, and signal reactions for a
 * parent/child process pair.  Valid C and C++; the interface has C linkage. */
#ifndef MYTOOLS_H
#define MYTOOLS_H

#include <gsl/gsl_rng.h>

#include "mytools_version.h" /* MYTOOLS_VERSION_MAJOR, _MINOR, _PATCH */

/* The interface is all the shared library exports; the rest is hidden. */
#if defined(__GNUC__)
#define MYTOOLS_API __attribute__((__visibility__("default")))
#else
#define MYTOOLS_API
#endif

#if defined(__cplusplus)
#define MYTOOLS_NORETURN [[noreturn]]
#elif defined(__GNUC__)
#define MYTOOLS_NORETURN __attribute__((__noreturn__))
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define MYTOOLS_NORETURN _Noreturn
#else
#define MYTOOLS_NORETURN
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The process's generator: null at start, set by init_mytool (null when
 * creation failed), left dangling by finalize_mytool. */
/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
extern MYTOOLS_API gsl_rng *_gsl_rng;

/* Creates an MT19937 generator in GSL's default state and stores it in
 * _gsl_rng; returns 0 on success, 1 when creation failed (memory refused).
 * On failure GSL's error handler is called: a handler of the caller's own as
 * usual, or, in place of GSL's default one, which would abort, a report of
 * GSL's usual "gsl: FILE:LINE: ERROR: REASON" line through GSL's stream.  The
 * caller's handler setting is unchanged on return.  Once per process. */
MYTOOLS_API int init_mytool(void);

/* Releases the generator in _gsl_rng; the handle keeps its old value. */
MYTOOLS_API void finalize_mytool(void);

/* Seeds the generator with the current time in seconds and returns its first
 * uniform draw, in [0, 1): equal for every call within one second. */
MYTOOLS_API double get_random_number(void);

/* Signal reactions, to install with sigaction or to call.  They write with
 * stdio and end with exit, which flushes what the process buffered earlier;
 * neither is async-signal-safe, so install them only in processes whose
 * interrupted code is not itself inside stdio (such as a spinning loop).
 * Install p_handler for SIGTERM as well as SIGINT: SIGTERM is what kill,
 * systemctl stop and container runtimes send, and a pid namespace's init
 * (a container's main process) never sees a signal it has no handler for.
 * Children inherit handlers across fork: a child forked after p_handler is
 * installed runs it too on a signal to the group, unless it installs its own
 * reaction (c_handler) or resets the signal to SIG_DFL. */

/* Writes "Signal recieved by child <sig>" and a line end, and returns. */
MYTOOLS_API void c_handler(int sig);

/* Writes "Signal recieved by parent <sig>", sends SIGKILL to every live direct
 * child of the process, whichever thread forked it, and to no other process,
 * waits for one child to end, writes "parent will exit now" and exits with
 * status 0.  Children are found in /proc (pids of an outer pid namespace's
 * /proc are mapped to the caller's), in passes repeated until two in a row
 * find the same children and none of them live, so none is missed however
 * the caller has its children collected.  For the lookup it sets SIGCHLD to
 * its default action, without SA_NOCLDWAIT: children that end then stay
 * until collected, so neither the lists nor their pids change under it.
 * Each child is signalled through a pidfd (Linux 5.4 or later), which cannot
 * come to name another process.  Without pidfds (an older kernel, or a filter
 * that refuses them) it signals by pid; then a thread of the caller's blocked
 * in waitpid can still collect a child between its check and its kill, and a
 * process that is given that pid meanwhile is killed.  A thread of the
 * caller's that forks while it runs is outside this contract.  When it
 * signalled none it waits for none, collecting only a child that has already
 * ended.  It exits with status 1 instead, without the second line, when a live
 * child is left that it could not find, writing "Failed to list children:
 * <reason>" to standard error (no /proc that shows the caller, no descriptor
 * even within the hard limit, opening refused), or that it could not end
 * within about 12 s, writing "Failed to end children: one is still running". */
MYTOOLS_NORETURN MYTOOLS_API void p_handler(int sig);

/* Writes "parent will exit now" and exits with status 0. */
MYTOOLS_NORETURN MYTOOLS_API void sigkill(void);

#ifdef __cplusplus
}
#endif

#endif /* MYTOOLS_H */
