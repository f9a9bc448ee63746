// SPDX-License-Identifier: MIT

// Built, never run: src/output/statx.h where the C library declares no statx
// (glibc before 2.28), as a build finds it there. glibc declares statx only
// for _GNU_SOURCE, which this file's build leaves out (tests/CMakeLists.txt).
#include "output/statx.h"

// Whether the kernel reports the mount-root attribute for this descriptor.
bool mount_root_reported(int fd)
{
    struct statx status {};
    return statx(fd, "", 0, STATX_BASIC_STATS, &status) == 0 &&
           (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
}
