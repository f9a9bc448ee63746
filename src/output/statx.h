// SPDX-License-Identifier: MIT

// statx (Linux 4.11) for C libraries that have none (glibc before 2.28),
// made as the system call; and the attribute bits that kernels after 4.18
// report, for headers that do not name them yet. Whether the kernel reports
// a bit at all, stx_attributes_mask says.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#ifndef PADSTAMP_LIBC_STATX
#include <linux/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Named as the C library names it, beside the struct of the same name.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
inline int statx(int folder, const char* path, int flags, unsigned int mask, struct statx* status)
{
    return static_cast<int>(syscall(SYS_statx, folder, path, flags, mask, status));
}
#pragma GCC diagnostic pop
#endif

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000  // Linux 5.8
#endif
