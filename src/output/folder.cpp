// SPDX-License-Identifier: MIT

#include "folder.h"

#include "descriptor.h"
#include "new_calls.h"

#include <cerrno>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// The error with which the folder refuses to lose an extended attribute
// named "system.", which no file can carry, so that asking removes nothing.
// The kernel refuses any change to a folder with the append-only or the
// immutable flag with EPERM before it looks at the name; otherwise it leaves
// system names to the file system, which knows no such name (EOPNOTSUPP),
// whoever asks: unlike a user name, it needs no write permission, and a
// sticky folder does not refuse it to a caller who does not own it.
int attribute_removal_error(int folder)
{
    constexpr const char* no_attribute = "system.";
    if (syscall(SYS_removexattrat, folder, ".", 0, no_attribute) == 0) {
        return 0;
    }
    const int error = errno;
    if (error != ENOSYS && error != EPERM) {
        return error;
    }
    // Before Linux 6.13, or under a system call filter that refuses the calls
    // it does not know with EPERM: the folder's descriptor through /proc.
    const proc_fd_path path(folder);
    if (removexattr(path.text, no_attribute) == 0) {
        return 0;
    }
    return errno == ENOENT ? error : errno;  // ENOENT: no /proc
}

}  // namespace

// The folder's append-only and immutable flags, from statx on its O_PATH
// descriptor, which needs no read permission; where the file system does not
// report them there, from the ioctl, which needs a folder the caller may
// read; where neither tells (FUSE, which passes on neither), from whether the
// folder refuses a change to itself, as a folder with either flag does.
bool folder_keeps_names(int folder)
{
    constexpr auto locked = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    struct statx status {};
    if (statx(folder, "", AT_EMPTY_PATH, 0, &status) == 0 &&
        (status.stx_attributes_mask & locked) == locked) {
        return (status.stx_attributes & locked) != 0;
    }
    const descriptor probe(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int flags = 0;
    const bool told = probe.open() && ioctl(probe.get(), FS_IOC_GETFLAGS, &flags) == 0;
    if (told) {
        return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
    }
    return attribute_removal_error(folder) == EPERM;
}

// Root is not taken to be exempt: without CAP_FOWNER, or in a user namespace
// that does not map the output's owner, the rename is refused to it too.
// Where that cannot be told, the rename will tell.
bool replacing_refused(int folder, const struct stat& earlier)
{
    struct stat status {};
    const uid_t caller = geteuid();
    if (fstat(folder, &status) == 0 && (status.st_mode & S_ISVTX) != 0 &&
        earlier.st_uid != caller && status.st_uid != caller) {
        return true;
    }
    return folder_keeps_names(folder);
}
