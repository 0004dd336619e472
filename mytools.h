/* mytools: one MT19937 generator per process, and signal reactions for a
 * parent/child process pair.  Valid C and C++; the interface has C linkage. */
#ifndef MYTOOLS_H
#define MYTOOLS_H

#include <gsl/gsl_rng.h>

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
extern gsl_rng *_gsl_rng; /* NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */

/* Creates an MT19937 generator in GSL's default state and stores it in
 * _gsl_rng; returns 0 on success, 1 when creation failed.  Once per process. */
int init_mytool(void);

/* Releases the generator in _gsl_rng; the handle keeps its old value. */
void finalize_mytool(void);

/* Seeds the generator with the current time in seconds and returns its first
 * uniform draw, in [0, 1): equal for every call within one second. */
double get_random_number(void);

#ifdef __cplusplus
}
#endif

#endif /* MYTOOLS_H */
