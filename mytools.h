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

/* The contracts below in brief; mytools(3) has them whole. */

/* The process's generator: null at start, set by init_mytool (null when
 * creation failed), left dangling by finalize_mytool. */
/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
extern MYTOOLS_API gsl_rng *_gsl_rng;

/* Creates an MT19937 generator in GSL's default state in _gsl_rng: 0, or 1
 * when memory was refused (then GSL's report, without GSL's abort).  Once per
 * process. */
MYTOOLS_API int init_mytool(void);

/* Releases the generator in _gsl_rng; the handle keeps its old value. */
MYTOOLS_API void finalize_mytool(void);

/* Seeds the generator with the current time in seconds and returns its first
 * uniform draw, in [0, 1): equal for every call within one second. */
MYTOOLS_API double get_random_number(void);

/* Signal reactions, to install with sigaction or to call.  They write with
 * stdio and end with exit: not async-signal-safe (see mytools(3)). */

/* Writes "Signal recieved by child <sig>" and a line end, and returns with
 * errno unchanged. */
MYTOOLS_API void c_handler(int sig);

/* Writes "Signal recieved by parent <sig>", sends SIGKILL to every live
 * direct child of the process and to no other process, waits until each has
 * ended and collects them, writes "parent will exit now" and exits with
 * status 0; exits with status 1 and a report on standard error instead when
 * a live child may be left.  Runs once per process: a later call or signal
 * ends with the first call's outcome.  Where the process has other threads,
 * none of them can create processes from then on (see mytools(3)). */
MYTOOLS_NORETURN MYTOOLS_API void p_handler(int sig);

/* Writes "parent will exit now" and exits with status 0. */
MYTOOLS_NORETURN MYTOOLS_API void sigkill(void);

#ifdef __cplusplus
}
#endif

#endif /* MYTOOLS_H */
