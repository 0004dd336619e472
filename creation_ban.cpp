// SPDX-License-Identifier: GPL-3.0-or-later
// A seccomp filter, synchronised to every thread of the process
// (SECCOMP_FILTER_FLAG_TSYNC, Linux 3.17), that fails process creation and
// lets thread creation through: p_handler installs it when its caller has
// other threads, so that none of them forks a child that its passes would
// have to chase (a runtime's thread that replaces each child it loses, such
// as Python's multiprocessing.Pool).  System calls and stack data only:
// safe in a signal handler.
#include "creation_ban.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace creation_ban {

namespace {

// The audit architecture of this build's system calls; none where the
// filter does not know the architecture's numbers.
#if defined(__x86_64__)
#define MYTOOLS_BAN_ARCH AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define MYTOOLS_BAN_ARCH AUDIT_ARCH_I386
#elif defined(__aarch64__)
#define MYTOOLS_BAN_ARCH AUDIT_ARCH_AARCH64
#elif defined(__arm__) && defined(__ARMEL__)
#define MYTOOLS_BAN_ARCH AUDIT_ARCH_ARM
#elif defined(__s390x__)
#define MYTOOLS_BAN_ARCH AUDIT_ARCH_S390X
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
#define MYTOOLS_BAN_ARCH AUDIT_ARCH_PPC64LE
#elif defined(__riscv) && __riscv_xlen == 64
#define MYTOOLS_BAN_ARCH AUDIT_ARCH_RISCV64
#endif

#ifdef MYTOOLS_BAN_ARCH

// Where clone's flags are among the call's arguments: second on s390
// (clone(stack, flags, ...)), first elsewhere; the low 32 bits of that
// argument, which hold CLONE_THREAD, after the high ones on a big-endian
// machine.
#if defined(__s390__)
constexpr std::size_t flags_argument = 1;
#else
constexpr std::size_t flags_argument = 0;
#endif
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr std::size_t low_word = 4;
#else
constexpr std::size_t low_word = 0;
#endif
constexpr auto flags_offset = static_cast<std::uint32_t>(
    offsetof(seccomp_data, args) + flags_argument * sizeof(std::uint64_t) + low_word);

constexpr std::uint32_t allow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t refuse = SECCOMP_RET_ERRNO | EAGAIN;
constexpr std::uint32_t unknown = SECCOMP_RET_ERRNO | ENOSYS;

constexpr sock_filter statement(std::uint16_t code, std::uint32_t k)
{
    return sock_filter{code, 0, 0, k};
}

// Jumps ahead by if_equal statements when the accumulator is k, else by
// if_not.
constexpr sock_filter jump_if(std::uint32_t k, std::uint8_t if_equal, std::uint8_t if_not)
{
    return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, if_equal, if_not, k};
}

// The numbers of fork and vfork, where the architecture has them (arm64 and
// riscv64 have neither): -1, which no call has, elsewhere.
#ifdef __NR_fork
constexpr std::uint32_t fork_call = __NR_fork;
#else
constexpr auto fork_call = static_cast<std::uint32_t>(-1);
#endif
#ifdef __NR_vfork
constexpr std::uint32_t vfork_call = __NR_vfork;
#else
constexpr auto vfork_call = static_cast<std::uint32_t>(-1);
#endif

// The filter: calls of another architecture go through, as do all but the
// four that create tasks.
constexpr sock_filter program[] = {
    statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    jump_if(MYTOOLS_BAN_ARCH, 1, 0),
    statement(BPF_RET | BPF_K, allow),
    statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    jump_if(__NR_clone3, 0, 1),
    statement(BPF_RET | BPF_K, unknown),
    jump_if(fork_call, 1, 0),
    jump_if(vfork_call, 0, 1),
    statement(BPF_RET | BPF_K, refuse),
    jump_if(__NR_clone, 1, 0),
    statement(BPF_RET | BPF_K, allow),
    statement(BPF_LD | BPF_W | BPF_ABS, flags_offset),
    sock_filter{BPF_JMP | BPF_JSET | BPF_K, 0, 1, CLONE_THREAD},
    statement(BPF_RET | BPF_K, allow),
    statement(BPF_RET | BPF_K, refuse),
};

// Installs the filter on every thread: seccomp's result.
long install()
{
    sock_fprog fprog = {static_cast<unsigned short>(sizeof program / sizeof program[0]),
                        const_cast<sock_filter *>(program)};
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &fprog);
}

#endif // MYTOOLS_BAN_ARCH

} // namespace

int ban()
{
#ifndef MYTOOLS_BAN_ARCH
    return ENOSYS;
#else
    long result = install();
    // Without CAP_SYS_ADMIN a filter needs no_new_privs, which TSYNC then
    // sets on every thread: no program they execute gains privileges.
    if (result < 0 && errno == EACCES && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
        result = install();
    if (result < 0)
        return errno;
    return result == 0 ? 0 : ESRCH; // the id of a thread that has a filter of its own
#endif
}

} // namespace creation_ban
