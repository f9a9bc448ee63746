// SPDX-License-Identifier: MIT

// Which way the image is written: beside the output in a temporary file that
// then replaces it, or in place where it cannot be replaced. Only the
// documented cases are written in place; any other failure to prepare the
// output ends the run with the earlier file untouched.
#include "new_calls.h"
#include "output/statx.h"
#include "output/steps.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>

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
int attribute_removal_error(int directory)
{
    constexpr const char* no_attribute = "system.";
    if (syscall(SYS_removexattrat, directory, ".", 0, no_attribute) == 0) {
        return 0;
    }
    const int error = errno;
    if (error != ENOSYS && error != EPERM) {
        return error;
    }
    // Before Linux 6.13, or under a system call filter that refuses the calls
    // it does not know with EPERM: the folder's descriptor through /proc.
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", directory);
    if (removexattr(path, no_attribute) == 0) {
        return 0;
    }
    return errno == ENOENT ? error : errno;  // ENOENT: no /proc
}

// A rename over the existing output is refused in an append-only or
// immutable folder, and in a sticky one where neither the folder nor the
// output belongs to the caller. Root is not taken to be exempt: without
// CAP_FOWNER, or in a user namespace that does not map the output's owner,
// the rename is refused to it too. Where that cannot be told, the rename will tell.
bool may_replace(const output_file& output)
{
    struct stat status {};
    const uid_t caller = geteuid();
    if (fstat(output.directory, &status) == 0 && (status.st_mode & S_ISVTX) != 0 &&
        output.earlier.st_uid != caller && status.st_uid != caller) {
        return false;
    }
    return !folder_locked(output.directory);
}

// The new image gets the earlier file's owner and group at once, or the
// output is written in place, as cp does, so that a rebuild by another user
// (not root) leaves the owner, group and ACL as they were.
bool owner_kept(const output_file& output)
{
    return fchown(output.fd, output.earlier.st_uid, output.earlier.st_gid) == 0;
}

// The file system has no unnamed temporary files (some FUSE and network ones).
bool unnamed_refused(int error)
{
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// The folder takes no new file from this caller (not writable, immutable):
// the one failure of the temporary file that writing in place answers.
bool folder_refuses(int error)
{
    return error == EACCES || error == EPERM;
}

// Opened without changing it: until the image is complete, or its first
// byte written in place, it stays as it is.
bool open_existing(output_file& output)
{
    output.existing =
        openat(output.directory, output.name, O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    struct stat opened {};
    if (output.existing < 0 || fstat(output.existing, &opened) != 0) {
        return false;
    }
    if (!same_file(opened, output.earlier)) {
        errno = ESTALE;  // replaced since it was looked at
        return false;
    }
    output.earlier = opened;
    return true;
}

// A temporary file in the output's folder, unnamed where the file system
// can, where it can later take the output's place.
bool open_beside(output_file& output, bool exists)
{
    if (exists && !may_replace(output)) {
        return open_in_place(output, exists);
    }
    const mode_t mode = exists ? 0600 : 0666;  // a new output gets what open gives
    bool opened = open_unnamed(output, mode);
    if (!opened && unnamed_refused(errno)) {
        // A named file could be neither renamed to the output's name nor
        // removed in a folder that keeps its names.
        if (!exists && folder_locked(output.directory)) {
            make_at_first_byte(output);
            return true;
        }
        opened = open_named(output, mode);
    }
    if (!opened) {
        return folder_refuses(errno) && open_in_place(output, exists);
    }
    if (exists && !owner_kept(output)) {
        close_temporary(output);
        return open_in_place(output, exists);
    }
    return true;
}

// The way for the file the path leads to now.
bool open_located(const char* path, output_file& output)
{
    output_kind kind = output_kind::new_file;
    if (!locate_output(path, output, kind)) {
        return false;
    }
    switch (kind) {
    case output_kind::not_regular:
        return open_by_path(path, output, false);  // a device, a FIFO: written as it is
    case output_kind::nameless:
    case output_kind::mount_point:
        return open_by_path(path, output, true);
    case output_kind::regular:
        // An existing output that the caller may not write stays as it is.
        return open_existing(output) && open_beside(output, true);
    case output_kind::new_file:
        return open_beside(output, false);
    }
    return false;
}

}  // namespace

// The folder's append-only and immutable flags, from statx on its O_PATH
// descriptor, which needs no read permission; where the file system does not
// report them there, from the ioctl, which needs a folder the caller may
// read; where neither tells (FUSE, which passes on neither), from whether the
// folder refuses a change to itself, as a folder with either flag does.
bool folder_locked(int directory)
{
    constexpr auto locked = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    struct statx status {};
    if (statx(directory, "", AT_EMPTY_PATH, 0, &status) == 0 &&
        (status.stx_attributes_mask & locked) == locked) {
        return (status.stx_attributes & locked) != 0;
    }
    const int probe = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    const bool told = probe >= 0 && ioctl(probe, FS_IOC_GETFLAGS, &flags) == 0;
    if (probe >= 0) {
        close(probe);
    }
    if (told) {
        return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
    }
    return attribute_removal_error(directory) == EPERM;
}

bool open_output(const char* path, std::uint64_t image_length, output_file& output)
{
    output.image_length = image_length;
    // Another run onto the same output may put its image in place while this
    // one looks: the file it leaves is as good to replace, so look again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (open_located(path, output)) {
            return true;
        }
        if (errno != ESTALE) {
            return false;
        }
        const int error = errno;
        abandon_output(output);
        output = output_file{.image_length = image_length};
        errno = error;
    }
    return false;
}

bool rebuild_in_place(output_file& output, int error)
{
    if (error != ENOSPC || output.way == output_way::in_place || output.existing < 0) {
        errno = error;
        return false;
    }
    // What the failed reservation took is given back first: the room for the
    // image is then reserved on the earlier file, locked, so that it is
    // reserved on what a run writing it now leaves.
    const bool given_back = ftruncate(output.fd, 0) == 0;
    close_temporary(output);
    output.room_for_one = true;
    // Other names of the earlier image must keep its bytes.
    if (!given_back || !open_in_place(output, true) || output.earlier.st_nlink != 1) {
        errno = error;
        return false;
    }
    return true;
}
