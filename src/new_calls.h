// SPDX-License-Identifier: MIT

// Numbers of the system calls newer than the oldest kernel headers the build
// takes (Linux 4.18). A call added since Linux 5.1 has one number on every
// architecture, counted from its table's base on MIPS, where each ABI has a
// table of its own (__NR_Linux: 4000, 5000 or 6000).
#pragma once

#include <sys/syscall.h>

#ifdef __NR_Linux
#define PADSTAMP_FIRST_CALL __NR_Linux
#else
#define PADSTAMP_FIRST_CALL 0
#endif

#ifndef SYS_cachestat
#define SYS_cachestat (PADSTAMP_FIRST_CALL + 451)  // Linux 6.5
#endif
#ifndef SYS_removexattrat
#define SYS_removexattrat (PADSTAMP_FIRST_CALL + 466)  // Linux 6.13
#endif
#ifndef SYS_setxattrat
#define SYS_setxattrat (PADSTAMP_FIRST_CALL + 463)  // Linux 6.13
#endif
#ifndef SYS_open_tree_attr
#define SYS_open_tree_attr (PADSTAMP_FIRST_CALL + 467)  // Linux 6.15
#endif
#ifndef SYS_file_setattr
#define SYS_file_setattr (PADSTAMP_FIRST_CALL + 469)  // Linux 6.17
#endif
#ifndef SYS_fchmodat2
#define SYS_fchmodat2 (PADSTAMP_FIRST_CALL + 452)  // Linux 6.6
#endif
#ifndef SYS_mount_setattr
#define SYS_mount_setattr (PADSTAMP_FIRST_CALL + 442)  // Linux 5.12
#endif
#ifndef SYS_io_uring_setup
#define SYS_io_uring_setup (PADSTAMP_FIRST_CALL + 425)  // Linux 5.1, with the two after it
#define SYS_io_uring_enter (PADSTAMP_FIRST_CALL + 426)
#define SYS_io_uring_register (PADSTAMP_FIRST_CALL + 427)
#endif
#ifndef SYS_openat2
#define SYS_openat2 (PADSTAMP_FIRST_CALL + 437)  // Linux 5.6
#endif
#ifndef SYS_clone3
#define SYS_clone3 (PADSTAMP_FIRST_CALL + 435)  // Linux 5.3
#endif
#ifndef SYS_open_tree
#define SYS_open_tree (PADSTAMP_FIRST_CALL + 428)  // Linux 5.2, with the five after it
#define SYS_move_mount (PADSTAMP_FIRST_CALL + 429)
#define SYS_fsopen (PADSTAMP_FIRST_CALL + 430)
#define SYS_fsconfig (PADSTAMP_FIRST_CALL + 431)
#define SYS_fsmount (PADSTAMP_FIRST_CALL + 432)
#define SYS_fspick (PADSTAMP_FIRST_CALL + 433)
#endif
// The 64-bit-time calls of 32-bit targets (Linux 5.1), which a C library
// with 64-bit times calls.
#if !defined(SYS_utimensat_time64) && (defined(__i386__) || defined(__arm__))
#define SYS_utimensat_time64 (PADSTAMP_FIRST_CALL + 412)
#endif

// The attribute bits that kernels after 4.18 report, for headers that do not
// name them yet. Whether the kernel reports a bit at all, stx_attributes_mask says.
#include <sys/stat.h>
#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000  // Linux 5.8
#endif

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset (PADSTAMP_FIRST_CALL + 444)  // Linux 5.13
#define SYS_landlock_add_rule (PADSTAMP_FIRST_CALL + 445)
#define SYS_landlock_restrict_self (PADSTAMP_FIRST_CALL + 446)
#endif
