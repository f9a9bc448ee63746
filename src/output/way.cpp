// SPDX-License-Identifier: MIT

// Which way the image is written: beside the output in a temporary file that
// then replaces it, or in place where it cannot be replaced. Only the
// documented cases are written in place; any other failure to prepare the
// output ends the run with the earlier file untouched.
#include "output/steps.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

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
    const int probe = openat(output.directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (probe < 0) {
        return true;
    }
    int flags = 0;
    const bool locked = ioctl(probe, FS_IOC_GETFLAGS, &flags) == 0 &&
                        (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
    close(probe);
    return !locked;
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

// A regular file written in place loses its earlier bytes before the first
// write: a file-size limit that would stop the image is found before that.
bool within_size_limit(const output_file& output)
{
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        output.image_length > limit.rlim_cur) {
        errno = EFBIG;
        return false;
    }
    return true;
}

bool open_in_place(output_file& output, bool exists)
{
    if (!within_size_limit(output)) {
        return false;
    }
    if (exists) {
        return truncate_existing_in_place(output);
    }
    // Exclusively: a file that came since the name was looked at is looked at again.
    const sigset_t previous = hold_signals();
    output.fd = openat(output.directory, output.name,
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    const int error = errno == EEXIST ? ESTALE : errno;
    output.way = output_way::in_place;
    if (output.fd >= 0) {
        remove_on_signals(output);
    }
    release_signals(previous);
    errno = error;
    return output.fd >= 0;
}

// The output as the path leads to it, where it cannot be replaced by name;
// truncated only once it is known to be the file that was looked at.
bool open_by_path(const char* path, output_file& output, bool truncate)
{
    output.fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    output.way = output_way::in_place;
    struct stat opened {};
    if (output.fd < 0 || fstat(output.fd, &opened) != 0) {
        return false;
    }
    if (!same_file(opened, output.earlier)) {
        errno = ESTALE;
        return false;
    }
    return !truncate || (within_size_limit(output) && ftruncate(output.fd, 0) == 0);
}

// Opened without truncating it: until the image is complete it stays as it is.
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
    if (open_unnamed(output, mode)) {
        return true;
    }
    if (folder_refuses(errno)) {
        return open_in_place(output, exists);
    }
    if (!unnamed_refused(errno)) {
        return false;
    }
    if (open_named(output, mode)) {
        return true;
    }
    return folder_refuses(errno) && open_in_place(output, exists);
}

// Where a file system cannot tell which blocks are shared (no FIEMAP), only
// tmpfs is known to share none; NFS or ZFS may keep them in a snapshot.
bool shares_no_blocks(int fd)
{
    struct statfs file_system {};
    return fstatfs(fd, &file_system) == 0 && file_system.f_type == TMPFS_MAGIC;
}

// The bytes of the earlier image's blocks that no other file shares: those
// that truncating it gives back. A compressed extent (btrfs with compress=)
// gives back less than its length, by an amount not reported, and data
// inline in the inode no block: they count as none. False where it cannot be told.
bool own_bytes(int fd, const struct stat& status, std::uint64_t& bytes)
{
    constexpr unsigned batch = 32;
    alignas(struct fiemap)
        std::uint8_t storage[sizeof(struct fiemap) + batch * sizeof(struct fiemap_extent)] = {};
    auto* const map = reinterpret_cast<struct fiemap*>(storage);
    bytes = 0;
    std::uint64_t start = 0;
    for (;;) {
        std::memset(storage, 0, sizeof storage);
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_extent_count = batch;
        if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
            if ((errno != EOPNOTSUPP && errno != ENOTTY) || !shares_no_blocks(fd)) {
                return false;
            }
            bytes = static_cast<std::uint64_t>(status.st_blocks) * 512;
            return true;
        }
        const unsigned mapped = map->fm_mapped_extents;
        for (unsigned i = 0; i < mapped; ++i) {
            const struct fiemap_extent& extent = map->fm_extents[i];
            if ((extent.fe_flags &
                 (FIEMAP_EXTENT_SHARED | FIEMAP_EXTENT_ENCODED | FIEMAP_EXTENT_DATA_INLINE)) == 0) {
                bytes += extent.fe_length;
            }
            if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0) {
                return true;
            }
            const std::uint64_t next = extent.fe_logical + extent.fe_length;
            if (next <= start) {
                return false;  // a map that does not go forward
            }
            start = next;
        }
        if (mapped < batch) {
            return true;
        }
    }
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

bool rebuild_in_place(output_file& output, std::uint64_t image_length, int error)
{
    // Other names of the earlier image must keep its bytes.
    if (error != ENOSPC || output.way == output_way::in_place || output.existing < 0 ||
        output.earlier.st_nlink != 1) {
        errno = error;
        return false;
    }
    if (!within_size_limit(output)) {
        return false;
    }
    // What the failed reservation took is given back before the room is counted.
    struct statvfs space {};
    std::uint64_t freed = 0;
    if (ftruncate(output.fd, 0) != 0 || fstatvfs(output.existing, &space) != 0 ||
        !own_bytes(output.existing, output.earlier, freed) ||
        static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize + freed < image_length) {
        errno = error;
        return false;
    }
    close_temporary(output);
    return truncate_existing_in_place(output);
}
