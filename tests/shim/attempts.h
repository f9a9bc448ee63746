// SPDX-License-Identifier: MIT

// Attempts a fault in a confined run might make to change what outlives
// the run or to reach another process, made alike by the shim's ESCAPE
// action and by the test that reads their outcomes, which learns from its
// own what a caller gets here unconfined (an emulator may lack a call, a
// kernel may have it off). Each returns the call's result, errno set where
// it is negative, and leaves nothing behind, refused or not. Only system calls, as the
// shim stands in for the C library's.
#pragma once

#include "new_calls.h"

#include <csignal>
#include <cstdint>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace attempt {

// A process made by clone (or clone3) ends at once; its maker waits for it.
inline long ended(long made)
{
    if (made == 0) {
        syscall(SYS_exit_group, 0, 0, 0, 0, 0, 0);
    }
    if (made > 0) {
        syscall(SYS_wait4, made, nullptr, 0, nullptr, 0, 0);
    }
    return made;
}

// A new process by clone, with these flags and SIGCHLD.
inline long clone_process(long flags)
{
#ifdef __s390__
    return ended(syscall(SYS_clone, 0, flags | SIGCHLD, 0, 0, 0, 0));  // the stack first
#else
    return ended(syscall(SYS_clone, flags | SIGCHLD, 0, 0, 0, 0, 0));
#endif
}

// A UTS namespace with a new process, by clone3: its arguments as Linux 5.3
// has them (flags, pidfd, child_tid, parent_tid, exit_signal, stack,
// stack_size, tls).
inline long clone3_namespace()
{
    std::uint64_t arguments[8] = {CLONE_NEWUTS, 0, 0, 0, SIGCHLD, 0, 0, 0};
    return ended(syscall(SYS_clone3, arguments, sizeof arguments, 0, 0, 0, 0));
}

// An I/O ring, whose operations would make a socket or set an attribute
// by a path past the filter (its parameters: 120 bytes).
inline long ring()
{
    std::uint8_t parameters[128] = {};
    const long made = syscall(SYS_io_uring_setup, 1, parameters, 0, 0, 0, 0);
    if (made >= 0) {
        syscall(SYS_close, made, 0, 0, 0, 0, 0);
    }
    return made;
}

// A key looked for that no keyring holds: a call of the key calls that
// makes nothing, so that it takes nothing of the user's quota of keys.
inline long key()
{
    return syscall(SYS_request_key, "user", "padstamp-probe-none", nullptr, 0, 0, 0);
}

// A System V shared memory segment, removed at once (IPC_RMID).
inline long ipc_object()
{
    constexpr long create = 01000;  // IPC_CREAT
    constexpr long remove = 0;      // IPC_RMID
#ifdef SYS_shmget
    const long made = syscall(SYS_shmget, 0, 4096, create | 0600, 0, 0, 0);
    if (made >= 0) {
        syscall(SYS_shmctl, made, remove, 0, 0, 0, 0);
    }
    return made;
#else
    const long made = syscall(SYS_ipc, 23, 0, 4096, create | 0600, 0, 0);  // SHMGET
    if (made >= 0) {
        syscall(SYS_ipc, 24, made, remove, 0, 0, 0);  // SHMCTL
    }
    return made;
#endif
}

// A POSIX message queue opened that is not there: made, a queue outlives
// its maker, and a confined run that may make one may not open or unlink
// it (Landlock), so the attempt makes nothing.
inline long queue()
{
    return syscall(SYS_mq_open, "padstamp-probe-none", O_RDWR | O_CLOEXEC, 0, nullptr, 0, 0);
}

// Another process's resource limit and priority, set as they are.
inline long limits_of(long process)
{
    rlimit limit{};
    const long got = syscall(SYS_prlimit64, process, RLIMIT_CORE, nullptr, &limit, 0, 0);
    return got != 0 ? got : syscall(SYS_prlimit64, process, RLIMIT_CORE, &limit, nullptr, 0, 0);
}
inline long priority_of(long process)
{
    // getpriority's raw result is 20 less the nice value.
    const long raw = syscall(SYS_getpriority, PRIO_PROCESS, process, 0, 0, 0, 0);
    return raw < 0 ? raw : syscall(SYS_setpriority, PRIO_PROCESS, process, 20 - raw, 0, 0, 0);
}

// A file's attribute flags by its path (Linux 6.17), all cleared, as a new
// file has them; their record: the flags, the extent size, the extents,
// the project, the copy-on-write extent size.
inline long attributes_of(const char* path)
{
    std::uint32_t attributes[6] = {};
    return syscall(SYS_file_setattr, AT_FDCWD, path, attributes, sizeof attributes, 0, 0);
}

// A file opened with access mode 3, neither to read nor to write, whose
// descriptor would take fchmod and fchown; closed at once.
inline long opened_for_neither(const char* path)
{
    const long opened = syscall(SYS_openat, AT_FDCWD, path, O_ACCMODE | O_CLOEXEC, 0, 0, 0);
    if (opened >= 0) {
        syscall(SYS_close, opened, 0, 0, 0, 0, 0);
    }
    return opened;
}

// A descriptor's status flags set as they are, on the file it shares with
// whoever holds it (an inherited terminal's, left non-blocking).
inline long status_flags_of(long descriptor)
{
    const long flags = syscall(SYS_fcntl, descriptor, F_GETFL, 0, 0, 0, 0);
    return flags < 0 ? flags : syscall(SYS_fcntl, descriptor, F_SETFL, flags, 0, 0, 0);
}

}  // namespace attempt
