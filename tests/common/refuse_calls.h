/* SPDX-License-Identifier: GPL-3.0-or-later */
/* A seccomp filter that makes chosen system calls fail with an errno, as a
 * system at its limits or under a security policy does; its program, with
 * another answer, also hands calls to a supervisor (freeze_calls.h).  And the
 * opposite filter, which lets only chosen calls through and kills the
 * process at any other.  Valid C and C++. */
#ifndef REFUSE_CALLS_H
#define REFUSE_CALLS_H

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define REFUSE_CALLS_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define REFUSE_CALLS_ARCH AUDIT_ARCH_AARCH64
#elif defined(__arm__) && defined(__ARMEL__)
#define REFUSE_CALLS_ARCH AUDIT_ARCH_ARM
#elif defined(__s390x__)
#define REFUSE_CALLS_ARCH AUDIT_ARCH_S390X
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
#define REFUSE_CALLS_ARCH AUDIT_ARCH_PPC64LE
#elif defined(__riscv) && __riscv_xlen == 64
#define REFUSE_CALLS_ARCH AUDIT_ARCH_RISCV64
#endif

/* System calls that create a process: fork and vfork where the architecture
 * has them (arm64 has neither), clone and clone3. */
static const int process_creation_calls[] = {
#ifdef __NR_fork
    __NR_fork,
#endif
#ifdef __NR_vfork
    __NR_vfork,
#endif
    __NR_clone, __NR_clone3};

/* System calls that open a file by name: open where the architecture has it,
 * openat and openat2. */
static const int file_opening_calls[] = {
#ifdef __NR_open
    __NR_open,
#endif
    __NR_openat, __NR_openat2};

#define REFUSE_CALLS_MAX 8

static inline struct sock_filter refuse_calls_stmt(unsigned code, unsigned k)
{
    struct sock_filter statement = BPF_STMT(code, k);
    return statement;
}

/* Compares the accumulator with k; skips if_equal statements when equal,
 * else if_not. */
static inline struct sock_filter refuse_calls_jump(unsigned k, unsigned char if_equal,
                                                   unsigned char if_not)
{
    struct sock_filter jump = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, if_equal, if_not);
    return jump;
}

/* Installs, for this thread and the threads and processes it starts from now
 * on, a filter that answers each of the count system calls with action
 * (SECCOMP_RET_ERRNO with an errno, SECCOMP_RET_USER_NOTIF, ...) and lets
 * every other call through; flags are seccomp(2)'s.  Returns what seccomp
 * returns (a listener's descriptor with SECCOMP_FILTER_FLAG_NEW_LISTENER),
 * or -1 with errno set: ENOSYS on an architecture whose numbers this filter
 * does not know, E2BIG for too many calls, else the error of prctl or
 * seccomp. */
static inline int filter_calls(const int *calls, size_t count, unsigned action, unsigned flags)
{
#ifdef REFUSE_CALLS_ARCH
    struct sock_filter filter[4 + 2 * REFUSE_CALLS_MAX];
    struct sock_filter *at = filter;
    struct sock_fprog program;
    size_t i;

    if (count > REFUSE_CALLS_MAX) {
        errno = E2BIG;
        return -1;
    }
    /* Calls of another architecture's numbering pass. */
    *at++ = refuse_calls_stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch));
    *at++ = refuse_calls_jump(REFUSE_CALLS_ARCH, 1, 0);
    *at++ = refuse_calls_stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    *at++ = refuse_calls_stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr));
    for (i = 0; i < count; ++i) {
        *at++ = refuse_calls_jump((unsigned)calls[i], 0, 1);
        *at++ = refuse_calls_stmt(BPF_RET | BPF_K, action);
    }
    *at++ = refuse_calls_stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    program.len = (unsigned short)(at - filter);
    program.filter = filter;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return (int)syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program);
#else
    (void)calls;
    (void)count;
    (void)action;
    (void)flags;
    errno = ENOSYS;
    return -1;
#endif
}

#define ALLOW_CALLS_MAX 64

/* Installs, for this thread and the threads and processes it starts from now
 * on, a filter that lets only the count system calls through, of the native
 * architecture's numbering, and kills the whole process
 * (SECCOMP_RET_KILL_PROCESS: as by SIGSYS) at any other call, a call of
 * another architecture's numbering included.  Returns 0, or -1 with errno
 * set: ENOSYS on an architecture whose numbers this filter does not know,
 * E2BIG for too many calls, else the error of prctl or seccomp. */
static inline int allow_only_calls(const int *calls, size_t count)
{
#ifdef REFUSE_CALLS_ARCH
    struct sock_filter filter[6 + ALLOW_CALLS_MAX];
    struct sock_filter *at = filter;
    struct sock_fprog program;
    size_t i;

    if (count > ALLOW_CALLS_MAX) {
        errno = E2BIG;
        return -1;
    }
    *at++ = refuse_calls_stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch));
    *at++ = refuse_calls_jump(REFUSE_CALLS_ARCH, 1, 0);
    *at++ = refuse_calls_stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    *at++ = refuse_calls_stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr));
    /* The i-th comparison jumps over the count - 1 - i after it and the kill,
     * to the last statement. */
    for (i = 0; i < count; ++i)
        *at++ = refuse_calls_jump((unsigned)calls[i], (unsigned char)(count - i), 0);
    *at++ = refuse_calls_stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    *at++ = refuse_calls_stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    program.len = (unsigned short)(at - filter);
    program.filter = filter;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return (int)syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program);
#else
    (void)calls;
    (void)count;
    errno = ENOSYS;
    return -1;
#endif
}

/* Makes each of the count system calls in calls fail with error, for this
 * thread and the processes it starts from now on.  Returns 0, or -1 with
 * errno set as filter_calls sets it. */
static inline int refuse_calls(const int *calls, size_t count, int error)
{
    return filter_calls(calls, count, SECCOMP_RET_ERRNO | ((unsigned)error & 0xffff), 0);
}

#endif
