// SPDX-License-Identifier: GPL-3.0-or-later
// Pausing a process at a system call of the test's choosing, and handing out
// pids of the test's choosing, so that a race runs the same way every time.
//
// - A seccomp filter with a listener (seccomp user notification, Linux 5.0;
//   letting a call go on as made, SECCOMP_USER_NOTIF_FLAG_CONTINUE, 5.5)
//   hands each chosen call of the filtered threads to a supervising process,
//   which looks at it, acts, and lets it go on when it chooses.
// - In a pid namespace of the test's own with its own /proc, writing
//   /proc/sys/kernel/ns_last_pid makes the next process get a chosen pid.
#ifndef FREEZE_CALLS_H
#define FREEZE_CALLS_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../common/proc_state.h"
#include "../common/refuse_calls.h"

// One call that a filtered thread made and that waits for the supervisor.
struct HeldCall {
    std::uint64_t id = 0;
    pid_t tid = 0; // the thread that made it, as the supervisor sees it
    int nr = -1;   // system call number
    std::uint64_t args[6] = {};
};

// Installs, for the calling thread and the threads and processes it starts
// from now on, a filter that hands each of the count calls to a listener.
// Returns the listener's descriptor, or -1 with errno set.
inline int hand_calls_to_listener(const int *calls, std::size_t count)
{
    return filter_calls(calls, count, SECCOMP_RET_USER_NOTIF, SECCOMP_FILTER_FLAG_NEW_LISTENER);
}

// Sends descriptor fd over the Unix socket sock; false when that failed.
inline bool send_descriptor(int sock, int fd)
{
    char byte = 0;
    iovec data = {&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fd)] = {};
    msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof fd);
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    return sendmsg(sock, &message, 0) == 1;
}

// Receives a descriptor from the Unix socket sock; -1 when none came.
inline int receive_descriptor(int sock)
{
    char byte = 0;
    iovec data = {&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(sock, &message, MSG_CMSG_CLOEXEC) != 1)
        return -1;
    const cmsghdr *header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

// Waits up to timeout_ms for the next call; true with it in call.
inline bool next_call(int listener, HeldCall &call, int timeout_ms)
{
    pollfd ready = {listener, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) != 1 || (ready.revents & POLLIN) == 0)
        return false;
    // The kernel's notification may be larger than this header's struct.
    seccomp_notif_sizes sizes = {};
    if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0)
        return false;
    alignas(seccomp_notif) char buffer[512] = {};
    if (sizes.seccomp_notif > sizeof buffer)
        return false;
    auto *notif = reinterpret_cast<seccomp_notif *>(buffer);
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, notif) != 0)
        return false; // the caller was interrupted meanwhile
    call.id = notif->id;
    call.tid = static_cast<pid_t>(notif->pid);
    call.nr = notif->data.nr;
    for (int i = 0; i < 6; ++i)
        call.args[i] = notif->data.args[i];
    return true;
}

// Lets call go on as the thread made it.  False when it no longer waits (a
// signal interrupted it; it is made again afterwards, as a new call).
inline bool let_go(int listener, const HeldCall &call)
{
    seccomp_notif_resp response = {};
    response.id = call.id;
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    return ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response) == 0;
}

// Whether call still waits for an answer: false once a signal has
// interrupted it.
inline bool still_waits(int listener, const HeldCall &call)
{
    std::uint64_t id = call.id;
    return ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

// Ends call at once with result value, without making it: as if it had
// done its work.
inline bool answer(int listener, const HeldCall &call, std::int64_t value)
{
    seccomp_notif_resp response = {};
    response.id = call.id;
    response.val = value;
    return ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response) == 0;
}

// Ends call at once with the error error, without making it.
inline bool refuse(int listener, const HeldCall &call, int error)
{
    seccomp_notif_resp response = {};
    response.id = call.id;
    response.error = -error;
    return ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response) == 0;
}

// The string at address in the memory of thread tid; empty when unreadable.
inline std::string string_at(pid_t tid, std::uint64_t address)
{
    const int mem = open(proc_path(tid, "mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0)
        return "";
    char text[256] = {};
    const ssize_t n = pread(mem, text, sizeof text - 1, static_cast<off_t>(address));
    close(mem);
    return n > 0 ? std::string(text) : "";
}

// Moves the calling process's later children into a new pid namespace whose
// first process mounts its own /proc (enter_own_proc); false when refused.
inline bool new_pid_namespace()
{
    return unshare(CLONE_NEWPID | CLONE_NEWNS) == 0;
}

// Makes what is mounted at or below /proc from now on private to the mount
// namespace of the caller's own (it need not be a mount point: / is none in a
// chroot); false when refused.
inline bool keep_proc_mounts_private()
{
    return mount(nullptr, "/proc", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// For the first process of a new pid namespace: mounts a /proc of that
// namespace over /proc, in the private mount namespace it came with.
inline bool enter_own_proc()
{
    return keep_proc_mounts_private() && mount("proc", "/proc", "proc", 0, nullptr) == 0;
}

// Makes the next process or thread created in the caller's pid namespace get
// pid after + 1 (if free); false when refused.
inline bool set_last_pid(pid_t after)
{
    FILE *last = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (last == nullptr)
        return false;
    const bool written = std::fprintf(last, "%d", after) > 0;
    return std::fclose(last) == 0 && written;
}

#endif
