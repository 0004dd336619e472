// SPDX-License-Identifier: GPL-3.0-or-later
// p_handler's lookup of the process's children: the live ones listed in
// /proc/self/task/*/children are signalled, pass after pass, until the lists
// stand still.  It runs inside a signal handler, and so uses system calls and
// stack buffers only: no allocation, no stdio.
#include "children.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "creation_ban.h"
#include "proc_scan.h"

namespace children {

namespace {

// What one pass over the lists found: how many tasks the task directory held
// and how many pids their lists held, a digest of each that does not depend
// on their order, how many live children it signalled, and how many listed
// children it could not resolve.
struct Pass {
    std::int64_t tasks = 0;
    std::uint64_t task_digest = 0;
    std::int64_t listed = 0;
    std::uint64_t digest = 0;
    int signalled = 0;
    pid_t last_signalled = 0;
    int unresolved = 0;
    int unresolved_error = 0; // why the last of them could not be
};

// The lookup under way: what it has learnt of the system and of the caller,
// and what its passes have found.  One lookup runs at a time in a process
// (p_handler's first call, with every signal blocked); signal_live_children
// starts it afresh, and the routines below read and write it in place of
// passing it down.  A process forked meanwhile has a copy, which its own
// lookup starts afresh in turn.
struct Lookup {
    int depth = 0;      // pid namespaces between the one /proc shows and the caller's
    bool pidfds = true; // children signalled through pidfds until they are refused
    bool alone = false; // the caller's only thread: no one else can collect a child
    bool first = true;  // the first pass under way, which signals most children
    Failure failure;    // why the lookup stopped short
    Pass pass;          // what the pass under way has found
    int tasks = -1;     // /proc/self/task while a pass reads it, else -1
    off_t tasks_at = 0; // where its next read starts, once closed mid-pass
};

Lookup lookup;

// Records why the lookup falls short in slot, one of lookup.failure's: the
// first errno recorded there stays (a later one, or the 0 of a check that
// found nothing wrong, would hide it), and 0 records nothing.  Every
// failure goes through listing_failed or ending_failed.
void keep_first(int &slot, int error)
{
    if (slot == 0)
        slot = error;
}

// Records that the lists, or a listed child's state, could not be read.
void listing_failed(int error)
{
    keep_first(lookup.failure.listing, error);
}

// Records that a live child could not be ended.
void ending_failed(int error)
{
    keep_first(lookup.failure.ending, error);
}

// Copies the parts one after another into buf; false when they do not fit.
bool join(char *buf, std::size_t size, std::initializer_list<const char *> parts)
{
    std::size_t used = 0;
    for (const char *part : parts) {
        const std::size_t length = strlen(part);
        if (used + length >= size)
            return false;
        memcpy(buf + used, part, length);
        used += length;
    }
    buf[used] = '\0';
    return true;
}

// read(2), again while a signal interrupts it: what the last read returned.
ssize_t read_retrying(int fd, char *buf, std::size_t size)
{
    ssize_t n = 0;
    do {
        n = read(fd, buf, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Whether an open or read of a /proc entry failed only because the task or
// process behind it has gone, which is no failure of the lookup.
bool gone(int error)
{
    return error == ENOENT || error == ESRCH;
}

// Whether an errno says that no descriptor was to be had.
bool out_of_descriptors(int error)
{
    return error == EMFILE || error == ENFILE;
}

// Gives back the descriptor of /proc/self/task, which a pass holds while it
// reads the directory, for a process with no other descriptor free: the
// pass has the entries of its last read in hand, and reopens the directory
// where that read ended for its next.  Whether there was one to give back.
bool free_tasks_descriptor()
{
    if (lookup.tasks < 0)
        return false;
    lookup.tasks_at = lseek(lookup.tasks, 0, SEEK_CUR);
    close(lookup.tasks);
    lookup.tasks = -1;
    return true;
}

// Opens the file at path (relative to dir) for reading; where no
// descriptor is free, gives back the task directory's and tries again with
// full_path (the same file, from the root).
int open_to_read(int dir, const char *path, const char *full_path)
{
    const int flags = O_RDONLY | O_CLOEXEC;
    const int fd = openat(dir, path, flags);
    if (fd >= 0 || !out_of_descriptors(errno) || !free_tasks_descriptor())
        return fd;
    return openat(AT_FDCWD, full_path, flags);
}

// A buffer for the text of a /proc file.  The lookup reads two files at a
// time at most, a list and a child's status, each through a buffer of its
// own in static storage (a stack may be an alternate one of SIGSTKSZ
// bytes; one lookup runs at a time in a process).
using Text = char[256];
Text list_text;
Text status_text;

// Calls visit(number) for each decimal number in the file at path (relative to
// dir; full_path from the root); with a key, only for those on the first line
// that starts with the key.  Returns 0, or the errno of the open or read that
// failed.  Reads through buf with open, read and close only, so it is safe in
// a signal handler.
template <typename Visit>
int scan_numbers(int dir, const char *path, const char *full_path, const char *key, Text &buf,
                 Visit visit)
{
    const int fd = open_to_read(dir, path, full_path);
    if (fd < 0)
        return errno;
    proc_scan::Scan scan = proc_scan::start(key);
    ssize_t n = 0;
    bool more = true;
    while (more && (n = read_retrying(fd, buf, sizeof buf)) > 0)
        more = proc_scan::feed(scan, buf, static_cast<std::size_t>(n), visit);
    const int error = more && n < 0 ? errno : 0;
    if (more && error == 0)
        proc_scan::finish(scan, visit);
    close(fd);
    return error;
}

// How many threads the process has, as the Threads: line of its status
// counts them (not a read of /proc/self/task, which is the passes' to
// read); 0 when that cannot be read.
std::int64_t thread_count()
{
    std::int64_t threads = 0;
    scan_numbers(AT_FDCWD, "/proc/self/status", "/proc/self/status", "Threads:", status_text,
                 [&](std::int64_t number) { threads = number; });
    return threads;
}

// Reads the ids of the NSpid line of the status file at path into ids.
// Returns 0, or the errno of the open or read that failed.
int read_nspid(const char *path, proc_scan::Nspid &ids)
{
    return scan_numbers(AT_FDCWD, path, path, "NSpid:", status_text,
                        [&](std::int64_t id) { proc_scan::note(ids, id); });
}

// How many pid namespaces lie between the one that /proc shows and the
// caller's own (0 when /proc is the caller's); -1 with errno set when /proc
// does not show the caller (ESRCH: missing, hidden, of a namespace the
// caller is not in) or cannot be read.
int namespace_depth()
{
    proc_scan::Nspid ids = proc_scan::nspid(0);
    if (const int error = read_nspid("/proc/self/status", ids); error != 0) {
        errno = error;
        return -1;
    }
    if (ids.count == 0 || ids.last != getpid()) {
        errno = ESRCH;
        return -1;
    }
    return ids.count - 1;
}

// The caller's own id for a child that /proc lists as `listed`, read from
// the NSpid line of its status when /proc is of an outer namespace
// (lookup.depth above 0).  -1 with errno set when it cannot be had: ENOENT
// or ESRCH for a child that has gone, or that this /proc hides from the
// caller (hidepid, and a child that is not dumpable), which the lookup tells
// apart by whether the child stays listed; else that of a failed read.
pid_t local_pid(std::int64_t listed)
{
    if (lookup.depth == 0)
        return static_cast<pid_t>(listed);
    char digits[24];
    char path[48];
    if (!join(path, sizeof path, {"/proc/", proc_scan::decimal(listed, digits), "/status"})) {
        errno = ENAMETOOLONG;
        return -1;
    }
    proc_scan::Nspid ids = proc_scan::nspid(lookup.depth);
    if (const int error = read_nspid(path, ids); error != 0) {
        errno = error;
        return -1;
    }
    const auto pid = static_cast<pid_t>(ids.wanted);
    if (pid <= 0) { // no id in the caller's namespace: not to be resolved
        errno = ESRCH;
        return -1;
    }
    return pid;
}

// A child's end as waitid sees it, for the child that type and id name or,
// with P_ALL, for any child: `not_ours` when there is no such child (with
// P_ALL, no child at all).  __WALL counts children whose exit signal is not
// SIGCHLD too; a stopped child is live.  `unknown`, with errno set, when
// waitid itself failed.
enum class State : std::uint8_t { live, ended, not_ours, unknown };

// Whether waitid only looks at a child that has ended or collects it.
enum class Wait : int { look = WNOWAIT, collect = 0 };

// The state of the child that type and id name, without waiting for one to
// end; with Wait::collect, an ended child is collected too.
State state_of(idtype_t type, id_t id, Wait wait = Wait::look)
{
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(type, id, &info, WEXITED | WNOHANG | static_cast<int>(wait) | __WALL) != 0)
        return errno == ECHILD ? State::not_ours : State::unknown;
    return info.si_pid == 0 ? State::live : State::ended;
}

// A pidfd for the process pid (pidfd_open), or -1 with errno set.
int open_pidfd(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Whether the process behind a pidfd has exited, waiting up to timeout
// milliseconds (0: not at all) for it to.  A child traced by another process
// stays a zombie for its tracer until that collects it, and waitid tells its
// parent nothing of its end meanwhile: its pidfd is readable all the same.
bool has_exited(int pidfd, int timeout)
{
    pollfd exited = {pidfd, POLLIN, 0};
    return poll(&exited, 1, timeout) == 1 && (exited.revents & POLLIN) != 0;
}

// How signalling through a pidfd came out.  `no_descriptor`: none was free
// for the pidfd.
enum class Pidfd : std::uint8_t { sent, not_sent, refused, no_descriptor };

// Sends SIGKILL to pid through a pidfd, which names one process for good:
// a pid that has been collected and handed to another process in the meantime
// reaches nothing.  `refused` when the kernel or a filter does not offer the
// pidfd calls: pidfd_open or pidfd_send_signal answering ENOSYS or EPERM
// (kill(2) being allowed where pidfd_send_signal is not), or waitid answering
// P_PIDFD with EINVAL (Linux 5.3).  A child that waitid calls live but whose
// pidfd says it has exited waits for its tracer to collect it: after the
// first pass (whose signal reaches no such child, and costs nothing) it is
// not signalled, and counts as ended.  A waitid that fails otherwise leaves the
// child's state unknown: a failure of the lookup.  pidfd_open's ESRCH, EINVAL
// (Linux 5.3 to 6.14) and ENOENT (6.15 on) say that pid no longer names a
// process, but at most another process's thread: the child has gone.
Pidfd signal_by_pidfd(pid_t pid)
{
    int fd = open_pidfd(pid);
    if (fd < 0 && out_of_descriptors(errno) && free_tasks_descriptor())
        fd = open_pidfd(pid);
    if (fd < 0) {
        if (errno == ENOSYS || errno == EPERM)
            return Pidfd::refused;
        if (out_of_descriptors(errno))
            return Pidfd::no_descriptor;
        if (errno != ESRCH && errno != EINVAL && errno != ENOENT)
            listing_failed(errno);
        return Pidfd::not_sent;
    }
    Pidfd result = Pidfd::not_sent;
    const State state = state_of(P_PIDFD, static_cast<id_t>(fd));
    if (state == State::unknown && errno == EINVAL)
        result = Pidfd::refused;
    else if (state == State::unknown)
        listing_failed(errno);
    else if (state == State::live && (lookup.first || !has_exited(fd, 0))) {
        if (syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0)
            result = Pidfd::sent;
        else if (errno == ENOSYS || (errno == EPERM && kill(pid, 0) == 0))
            result = Pidfd::refused;
        else if (errno != ESRCH) // ESRCH: it has ended since
            ending_failed(errno);
    }
    close(fd);
    return result;
}

// Sends SIGKILL to pid if it is a live child of the process: whether it
// did.  A live child that may not be signalled is an ending failure, a
// child whose state waitid does not give a listing failure.
bool signal_by_pid(pid_t pid)
{
    const State state = state_of(P_PID, static_cast<id_t>(pid));
    if (state == State::unknown)
        listing_failed(errno);
    if (state != State::live)
        return false;
    if (kill(pid, SIGKILL) == 0)
        return true;
    if (errno != ESRCH)
        ending_failed(errno);
    return false;
}

// Sends SIGKILL to pid if it is a live child of the process (not gone, not
// ended, not another process's): whether it did.  Through a pidfd while
// pidfds are offered; where they are refused, clears lookup.pidfds and
// signals by pid from then on.  A child for which no descriptor is free is
// signalled by pid, which needs none.  So is every child in the first pass
// of a caller that has no other thread: there no one but the lookup can
// collect a child (SIGCHLD is at its default, and a child that was to be
// collected by the kernel under the caller's own setting is one that waitid
// no longer shows), so a pid that waitid shows as a live child stays that
// child's until the lookup collects it.  That spares the first pass a pidfd's
// opening and closing for each child, which is most of its cost while the
// children signalled before die on other cores; a child still live after it
// (traced, say) goes through a pidfd in the next.
bool signal_if_live(pid_t pid)
{
    if (lookup.alone && lookup.first)
        return signal_by_pid(pid);
    if (lookup.pidfds) {
        const Pidfd sent = signal_by_pidfd(pid);
        if (sent == Pidfd::no_descriptor)
            return signal_by_pid(pid);
        if (sent != Pidfd::refused)
            return sent == Pidfd::sent;
        lookup.pidfds = false;
    }
    return signal_by_pid(pid);
}

// Mixes a pid into a digest (the finaliser of splitmix64).
std::uint64_t mixed(std::int64_t pid)
{
    auto z = static_cast<std::uint64_t>(pid) + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31U);
}

// For a task whose children file is missing: 0 when the task has ended (its
// directory has gone too), else an errno.  A directory still there is a
// kernel's that cannot list children (ENOENT); a check that fails otherwise
// (a filter refusing faccessat2 with EPERM, say) says nothing of the task.
int missing_list_error(const char *task, const char *full_path)
{
    const int found = lookup.tasks >= 0 ? faccessat(lookup.tasks, task, F_OK, 0)
                                        : faccessat(AT_FDCWD, full_path, F_OK, 0);
    if (found == 0)
        return ENOENT;
    return gone(errno) ? 0 : errno;
}

// The root of the task directories, as the full paths name them.
constexpr char task_root[] = "/proc/self/task/";

// Counts a child that a list held in lookup.pass, and sends it SIGKILL
// if it is still live.
void signal_listed(std::int64_t listed)
{
    Pass &pass = lookup.pass;
    ++pass.listed;
    pass.digest += mixed(listed);
    const pid_t child = local_pid(listed);
    if (child < 0 && gone(errno)) {
        ++pass.unresolved;
        pass.unresolved_error = errno;
    } else if (child < 0) {
        listing_failed(errno);
    } else if (signal_if_live(child)) {
        ++pass.signalled;
        pass.last_signalled = child;
    }
}

// The children of a list read so far and not yet signalled.  A list is read
// whole before its children are signalled, up to batch_size of them at a
// time: a child that ends and is collected while the list is read moves the
// rest of it forward, and a thread that collects children as they end would
// otherwise make each part read after a signal skip about as many children
// as that signal ended.
std::int64_t batch[batch_size];
int batched = 0;

// Signals the children batched so far (signal_listed).
void signal_batch()
{
    for (int i = 0; i < batched; ++i)
        signal_listed(batch[i]);
    batched = 0;
}

// Reads the list of the task named `task` in /proc/self/task and sends
// SIGKILL to each listed child that is still live, counting them in
// lookup.pass.
void signal_list(const char *task)
{
    // In static storage, as the task directory's entries are (signal_pass):
    // p_handler runs on the caller's signal stack, which may be an
    // alternate one of SIGSTKSZ bytes.
    static char path[NAME_MAX + sizeof "/children"];
    static char full_path[sizeof task_root + NAME_MAX + sizeof "/children"];
    static char directory[sizeof task_root + NAME_MAX];
    if (!join(path, sizeof path, {task, "/children"}) ||
        !join(full_path, sizeof full_path, {task_root, task, "/children"}) ||
        !join(directory, sizeof directory, {task_root, task}))
        return;
    const int dir = lookup.tasks >= 0 ? lookup.tasks : AT_FDCWD;
    const char *const list = dir == AT_FDCWD ? full_path : path;
    const int error =
        scan_numbers(dir, list, full_path, nullptr, list_text, [](std::int64_t listed) {
            if (batched == batch_size)
                signal_batch();
            batch[batched++] = listed;
        });
    signal_batch();
    if (error == ENOENT)
        listing_failed(missing_list_error(task, directory));
    else if (error != 0 && !gone(error))
        listing_failed(error);
}

// Counts the task named `name` in lookup.pass.
void note_task(const char *name)
{
    std::int64_t tid = 0;
    proc_scan::Scan scan = proc_scan::start(nullptr);
    const auto keep = [&](std::int64_t number) { tid = number; };
    proc_scan::feed(scan, name, strlen(name), keep);
    proc_scan::finish(scan, keep);
    ++lookup.pass.tasks;
    lookup.pass.task_digest += mixed(tid);
}

// Opens /proc/self/task into lookup.tasks, where the last read of a pass
// that gave its descriptor back ended (else at its start): whether it could.
bool open_tasks()
{
    lookup.tasks = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lookup.tasks < 0) {
        listing_failed(errno);
        return false;
    }
    if (lookup.tasks_at != 0 && lseek(lookup.tasks, lookup.tasks_at, SEEK_SET) < 0) {
        listing_failed(errno);
        close(lookup.tasks);
        lookup.tasks = -1;
        return false;
    }
    return true;
}

// One pass over /proc/self/task/*/children: sends SIGKILL to each listed
// child that is still live.  What it found is in lookup.pass.
void signal_pass()
{
    lookup.pass = Pass{};
    lookup.tasks_at = 0;
    alignas(dirent64) static char entries[1024];
    for (;;) {
        if (lookup.tasks < 0 && !open_tasks())
            return;
        const long n = syscall(SYS_getdents64, lookup.tasks, entries, sizeof entries);
        if (n <= 0) {
            if (n < 0)
                listing_failed(errno);
            break;
        }
        for (long at = 0; at < n;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
            at += entry->d_reclen;
            if (entry->d_name[0] == '.')
                continue; // "." and "..": no tasks
            note_task(entry->d_name);
            signal_list(entry->d_name);
        }
    }
    close(lookup.tasks);
    lookup.tasks = -1;
}

// Whether two passes read the same task directory and the same lists.
bool same_lists(const Pass &a, const Pass &b)
{
    return a.tasks == b.tasks && a.task_digest == b.task_digest && a.listed == b.listed &&
           a.digest == b.digest;
}

// The longest a pass waits for its children to end, or pauses.
constexpr long longest_pause = 64000000L; // nanoseconds

// Waits until child, the last that a pass signalled, has exited, for
// longest_pause at most: the children signalled in a pass end roughly in
// turn, so once the last has, the next pass finds little left, and the
// wait ends as that end happens rather than after a fixed pause.  Whether
// it could wait on a pidfd (else the caller pauses).  A pidfd that comes to
// name another process only cuts the wait short or lets it run.
bool await_exit(pid_t child)
{
    const int fd = lookup.pidfds && child > 0 ? open_pidfd(child) : -1;
    if (fd < 0)
        return false;
    has_exited(fd, static_cast<int>(longest_pause / 1000000L));
    close(fd);
    return true;
}

// Collects every child of the process that has ended, without waiting for
// one.  A process that this one traces but did not fork is collected too
// once it has ended, which only hands it back to its own parent.
void collect_ended_children()
{
    while (state_of(P_ALL, 0, Wait::collect) == State::ended) {
    }
}

// Sets the process's limit of descriptors to limit, unless that is null, and
// gives the one it had in old, unless that is null: whether it could.  A
// bare prlimit64 system call, as safe in a signal handler as the lookup.
bool descriptor_limit(const rlimit64 *limit, rlimit64 *old)
{
    return syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, limit, old) == 0;
}

// The lookup uses up to three descriptors at once, and gets by with one
// (two under an outer /proc: free_tasks_descriptor, signal_if_live).  A
// process that has used all its soft limit gets them from the hard limit
// for the lookup's duration:
// the whole of it, since descriptors opened before the soft limit was lowered
// may fill the numbers just above it.  Returns whether it raised the limit,
// with the old one in saved.
bool raise_descriptor_limit(rlimit64 &saved)
{
    if (!descriptor_limit(nullptr, &saved) || saved.rlim_cur >= saved.rlim_max)
        return false;
    const rlimit64 raised = {saved.rlim_max, saved.rlim_max};
    return descriptor_limit(&raised, nullptr);
}

// The passes of the lookup, with their failure in lookup.failure.
//
// The claim: once two passes in a row have found no live child and read the
// same task directory and the same lists (the same counts and digests), the
// first of the two missed no child, so no live child is left.
//
// The misses.  The task directory and each list are read in parts by
// position.  A child collected while a list is read (by another thread, or
// by the kernel for a caller that ignored SIGCHLD) moves the rest of the
// list forward, and a thread that ends while the directory is read can make
// the next part start one entry too far: either way a part skips one.  A
// thread that ends hands its children to another thread, whose list may
// have been read already.  Each of these needs an entry that the pass had
// read (a child, or a thread) to leave, and what has left is not read by
// the next pass: the two passes differ.  So equal passes mean the first
// missed nothing, and it saw no live child.
//
// Collection and hidden children.  Between passes the children that have
// ended are collected: a pid namespace's init that is a child here cannot
// finish dying while another child in its namespace waits to be collected.
// A listed child whose status could not be read (under an outer /proc) has
// gone, and then no later pass lists it, or is hidden: when both equal
// passes found one, it is hidden, and the lookup fails rather than call it
// gone.
//
// Outside it: a thread of the caller's that keeps forking while this runs,
// which the creation ban (creation_ban.h) stops where it can be installed.
void run_passes()
{
    constexpr int max_passes = 200; // about 12 s of pauses in all
    timespec pause = {0, 1000000L};
    const Failure &failure = lookup.failure;
    lookup.depth = namespace_depth();
    if (lookup.depth < 0) {
        listing_failed(errno);
        return;
    }
    // No pass has run yet: a count no pass can have, so that the first pass
    // never equals it.
    Pass previous;
    previous.listed = -1;
    for (int pass = 0; pass < max_passes; ++pass) {
        signal_pass();
        lookup.first = false;
        const Pass &current = lookup.pass;
        if (failure.listing != 0 || failure.ending != 0)
            return;
        if (current.signalled == 0 && previous.signalled == 0 && same_lists(current, previous)) {
            if (current.unresolved > 0 && previous.unresolved > 0)
                listing_failed(current.unresolved_error);
            return;
        }
        // Killed children take a while to end and to be collected: the
        // pass waits for them where a pidfd tells when, else pauses.  Lists
        // that moved with no child signalled in this pass or the last move
        // by others' doing (threads, a thread collecting children): the pass
        // pauses for them to settle.  Each pause is twice the last, so that
        // a slow end costs a few passes, not many.  The pass just after one
        // that signalled needs no pause: it is the check of that one.
        const bool signalled = current.signalled > 0;
        if ((signalled && !await_exit(current.last_signalled)) ||
            (!signalled && previous.signalled == 0)) {
            nanosleep(&pause, nullptr);
            pause.tv_nsec = pause.tv_nsec * 2 < longest_pause ? pause.tv_nsec * 2 : longest_pause;
        }
        collect_ended_children();
        previous = current;
    }
    ending_failed(EAGAIN);
}

} // namespace

// Sends SIGKILL to every live direct child of the process, whichever of its
// threads forked it, as listed in /proc/self/task/*/children, and to nothing
// else, pass after pass until none is left (run_passes says why that misses
// none).  Returns no failure once no live child is left, or else the first
// reason found: a read of the lists failed, a listed child stayed
// unresolved, a live child may not be signalled, or (EAGAIN) the passes ran
// out with the lists still changing or a child still live.  The soft limit
// of descriptors is raised for the passes where the process has used it all
// (raise_descriptor_limit), and set back after them.
//
// Async-signal-safe: system calls and stack buffers only (mytools(3) lists
// them).
Failure signal_live_children()
{
    rlimit64 saved{};
    const bool raised = raise_descriptor_limit(saved);
    // Other threads could fork children faster than the passes end them:
    // from here on they cannot (the process's exit handlers neither).  Its
    // look at the thread count needs a descriptor too.
    const std::int64_t threads = thread_count();
    if (threads > 1)
        creation_ban::ban();
    lookup = Lookup{};
    lookup.alone = threads == 1;
    run_passes();
    if (raised)
        descriptor_limit(&saved, nullptr);
    return lookup.failure;
}

// Makes the children that end from now on stay until they are collected, by
// SIGCHLD at its default without SA_NOCLDWAIT, in place of SIG_IGN,
// SA_NOCLDWAIT or a handler that collects them.  Then no child is collected
// while a pass reads the lists, except by another thread waiting for one:
// no list moves, and no pid of a child is free to be handed to another
// process.  The lookup collects the ended ones itself, between passes.
void keep_ended_children(struct sigaction &callers)
{
    struct sigaction keep = {};
    keep.sa_handler = SIG_DFL;
    sigemptyset(&keep.sa_mask);
    sigaction(SIGCHLD, &keep, &callers);
}

// Collects children that have already ended, and returns whether a live one
// may be left: the answer that the lookup could not give.
bool live_child_left()
{
    for (;;) {
        collect_ended_children();
        const State state = state_of(P_ALL, 0);
        if (state != State::ended)
            return state != State::not_ours; // live, or unknown: may be
    }
}

} // namespace children
