// SPDX-License-Identifier: MIT

// The output written in place, where it cannot be replaced. What such a run
// promises:
// - Until its first byte, the earlier file is as it was, byte for byte, under
//   the same inode: the input, the first block, the file-size limit, room for
//   the image and the run's lines are all tried before it. Room is held, not
//   counted: reserved on the file itself, its own blocks kept for the image
//   and its shared ones made its own. A run that gives up before the first
//   byte, or a signal then, gives back what the reservation took past the
//   file's end and puts its modification time back.
// - From its first byte, the earlier file is given up: a failure, or a signal
//   the run can catch, leaves no part of an image. The file is emptied, and
//   removed where its folder allows. Only SIGKILL and a power loss can leave a part.
// - A regular file is locked (an open file description lock) from before its
//   first byte until it is closed, and written only while its name still
//   leads to it: runs at once write it one after the other, and each leaves
//   its image whole.
// It is overwritten from its start and cut to the padded length at the end.
#include "output/statx.h"
#include "output/steps.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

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

// Waits for a run that writes the file now. An open file description lock
// (Linux 3.15) is the descriptor's own: no other file the run opens or
// closes can let go of it.
bool take_lock(int fd)
{
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    while (fcntl(fd, F_OFD_SETLKW, &whole) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// The file's status as the file system has it now: one that keeps it cached
// (FUSE, NFS) is asked again, as the file may have changed behind it,
// through the folder it mirrors or another mount. Also from a signal handler.
bool fresh_status(int fd, struct stat& status)
{
    struct statx asked {};
    statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &asked);
    return fstat(fd, &status) == 0;
}

// Takes the lock, then the file's status afresh.
bool lock_in_place(output_file& output)
{
    output.locked = take_lock(output.fd);
    return output.locked && fresh_status(output.fd, output.earlier);
}

// Once it is locked, the name is looked at again: a run that held the lock
// may have removed the file, or another put its image under the name. ESTALE then.
bool still_named(bool leads)
{
    if (!leads) {
        errno = ESTALE;
    }
    return leads;
}

// Emptied, then removed by a name known to lead to it; a mount point or a
// file without a name is emptied only.
void give_up_image(const output_file& output)
{
    empty_image(output.fd);
    struct stat status {};
    if (output.directory >= 0 && fstat(output.fd, &status) == 0 && names_the_file(output, status)) {
        unlinkat(output.directory, output.name, 0);
    }
}

bool short_of_room(int error)
{
    return error == ENOSPC || error == EDQUOT;
}

// Reserved without changing the file's length; false with errno set.
bool reserve_range(int fd, std::uint64_t from, std::uint64_t to, int mode)
{
    return from >= to || fallocate(fd, mode | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                                   static_cast<off_t>(to - from)) == 0;
}

// The blocks a body shared from the input would be: where the input holds
// these very blocks at the same offsets, sharing the body again takes no room
// for them. Where it cannot be told, it does not.
bool input_holds_same_blocks(const struct fiemap_extent& extent, std::uint64_t from,
                             std::uint64_t to, const body_source& input)
{
    constexpr unsigned batch = 32;
    alignas(struct fiemap)
        std::uint8_t storage[sizeof(struct fiemap) + batch * sizeof(struct fiemap_extent)] = {};
    auto* const map = reinterpret_cast<struct fiemap*>(storage);
    from = std::max(from, input.from);
    if (input.fd < 0 || from >= to) {
        return false;
    }
    map->fm_start = from;
    map->fm_length = to - from;
    map->fm_extent_count = batch;
    if (ioctl(input.fd, FS_IOC_FIEMAP, map) != 0) {
        return false;
    }
    std::uint64_t covered = from;
    for (unsigned i = 0; i < map->fm_mapped_extents && covered < to; ++i) {
        const struct fiemap_extent& piece = map->fm_extents[i];
        const std::uint64_t end = piece.fe_logical + piece.fe_length;
        if (piece.fe_logical > covered || end <= covered ||
            piece.fe_physical - piece.fe_logical != extent.fe_physical - extent.fe_logical) {
            return false;
        }
        covered = end;
    }
    return covered >= to;
}

// One extent of the file's map within [reached, length): the hole before it
// reserved, and where it is shared with another file, made the file's own
// (Linux 4.5, XFS). `anew` counts what writing over it still puts in new
// blocks: shared bytes that could not be made its own, and on a
// copy-on-write file system (btrfs) every written one.
bool hold_extent(int fd, const struct fiemap_extent& extent, std::uint64_t& reached,
                 std::uint64_t length, bool every_written, const body_source& input,
                 std::uint64_t& anew)
{
    const std::uint64_t from = std::max<std::uint64_t>(extent.fe_logical, reached);
    const std::uint64_t to = std::min<std::uint64_t>(extent.fe_logical + extent.fe_length, length);
    if (!reserve_range(fd, reached, std::min(from, length), 0)) {
        return false;
    }
    reached = std::max(reached, std::min(from, length));
    if (to <= from) {
        return true;  // wholly before what is held, or past the image
    }
    reached = to;
    if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0) {
        if (input_holds_same_blocks(extent, from, to, input) ||
            reserve_range(fd, from, to, FALLOC_FL_UNSHARE_RANGE)) {
            return true;
        }
        if (short_of_room(errno)) {
            return false;
        }
        anew += to - from;
    } else if (every_written && (extent.fe_flags & FIEMAP_EXTENT_UNWRITTEN) == 0) {
        anew += to - from;
    }
    return true;
}

// statfs gives a file system's magic number, 32 bits, in a signed word: on a
// 32-bit host one with the top bit set (btrfs's) reads as negative there.
bool on_file_system(int fd, std::uint32_t magic)
{
    struct statfs file_system {};
    return fstatfs(fd, &file_system) == 0 &&
           static_cast<std::uint32_t>(file_system.f_type) == magic;
}

// Room for [0, length) along the file's map (FIEMAP): only its holes and what
// lies past its end are reserved, as XFS takes room for the whole of a range
// while it reserves it, blocks the file has included. False with errno set:
// short of room, or another error where the map or the reservation cannot be had.
bool hold_along_map(int fd, std::uint64_t length, const body_source& input, std::uint64_t& anew)
{
    const bool every_written = on_file_system(fd, BTRFS_SUPER_MAGIC);
    constexpr unsigned batch = 32;
    alignas(struct fiemap)
        std::uint8_t storage[sizeof(struct fiemap) + batch * sizeof(struct fiemap_extent)] = {};
    auto* const map = reinterpret_cast<struct fiemap*>(storage);
    anew = 0;
    std::uint64_t reached = 0;
    for (bool more = true; more && reached < length;) {
        std::memset(storage, 0, sizeof storage);
        map->fm_start = reached;
        map->fm_length = length - reached;
        map->fm_extent_count = batch;
        if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
            return false;
        }
        const unsigned mapped = map->fm_mapped_extents;
        more = mapped == batch;
        for (unsigned i = 0; i < mapped; ++i) {
            const struct fiemap_extent& extent = map->fm_extents[i];
            const std::uint64_t before = reached;
            if (!hold_extent(fd, extent, reached, length, every_written, input, anew)) {
                return false;
            }
            more = more && (extent.fe_flags & FIEMAP_EXTENT_LAST) == 0 && reached > before;
        }
    }
    return reserve_range(fd, reached, length, 0);
}

// The bytes free on the file system of `fd` for an ordinary user: the
// blocks kept for root are not counted, as root in a user namespace cannot
// take them and ext4 keeps some from root too; false where the file system
// tells no size (a FUSE one that does not says 0 blocks).
bool free_bytes(int fd, std::uint64_t& bytes)
{
    struct statfs space {};
    if (fstatfs(fd, &space) != 0 || space.f_blocks == 0) {
        return false;
    }
    const auto unit =
        static_cast<std::uint64_t>(space.f_frsize != 0 ? space.f_frsize : space.f_bsize);
    bytes = static_cast<std::uint64_t>(space.f_bavail) * unit;
    return true;
}

// Where no room can be held (no fallocate: ext4 without extents, FUSE, some
// NFS), it is counted: what the image needs beyond `owned`, the bytes
// written over in place, must be free on the file system of `fd`, where it
// tells its size, with a margin for what the file system writes beside the
// data (indirect blocks, a copy-on-write file system's new extents). False
// with errno ENOSPC.
bool room_counted(int fd, std::uint64_t image_length, std::uint64_t owned)
{
    const std::uint64_t beyond = image_length > owned ? image_length - owned : 0;
    const std::uint64_t wanted = beyond + image_length / 64 + (std::uint64_t{1} << 20);
    std::uint64_t free = 0;
    errno = ENOSPC;
    return !free_bytes(fd, free) || free >= wanted;
}

// Whether the file system maps the file's blocks (FIEMAP): one that does
// not (FUSE, NFS) may write every block anew behind it (btrfs, a reflinked
// XFS file), so no block of the earlier file counts as room.
bool maps_blocks(int fd)
{
    alignas(struct fiemap) std::uint8_t storage[sizeof(struct fiemap)] = {};
    auto* const map = reinterpret_cast<struct fiemap*>(storage);
    map->fm_length = FIEMAP_MAX_OFFSET;
    return ioctl(fd, FS_IOC_FIEMAP, map) == 0;
}

// Room for the whole image on the file without changing its length or bytes:
// its own blocks are kept for the image, its holes and what lies past its
// end reserved, and the blocks it shares made its own; where they cannot be,
// what writing over them needs must be free. Without a map (tmpfs, NFS,
// FUSE) the whole range is reserved, and only tmpfs is known to write over
// its own blocks. A file system that cannot reserve space goes on without
// it, unless the image was to fit only in the earlier one's room.
bool reserve_room(const output_file& output, const body_source& input)
{
    std::uint64_t anew = 0;
    if (hold_along_map(output.fd, output.image_length, input, anew)) {
        std::uint64_t free = 0;
        errno = ENOSPC;
        return anew == 0 || (free_bytes(output.fd, free) && free >= anew);
    }
    if (short_of_room(errno)) {
        return false;
    }
    const bool held = reserve_range(output.fd, 0, output.image_length, 0);
    if (!held && short_of_room(errno)) {
        return false;
    }
    const auto owned =
        maps_blocks(output.fd) ? static_cast<std::uint64_t>(output.earlier.st_blocks) * 512 : 0;
    if (!held && !room_counted(output.fd, output.image_length, owned)) {
        return false;
    }
    const bool sure = held && on_file_system(output.fd, TMPFS_MAGIC);
    errno = ENOSPC;
    return sure || !output.room_for_one;
}

// A run that replaces the output takes no lock: its image may have been
// put under the name while this one wrote. Then this image is not in place,
// and the run must not say it is. ESTALE then.
bool still_under_its_name(const output_file& output)
{
    struct stat status {};
    return !output.locked || output.directory < 0 ||
           (fstat(output.fd, &status) == 0 && still_named(names_the_file(output, status)));
}

// Exclusively: a file that came since the name was looked at is looked at
// again. A new file has no earlier bytes: it is given up from the start.
bool make_new_file(output_file& output)
{
    const sigset_t previous = hold_signals();
    output.fd = openat(output.directory, output.name,
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    const int error = errno == EEXIST ? ESTALE : errno;
    if (output.fd >= 0) {
        output.written = true;
        remove_on_signals(output);
    }
    release_signals(previous);
    errno = error;
    return output.fd >= 0 && lock_in_place(output) &&
           still_named(names_the_file(output, output.earlier));
}

// A run onto the same new name made it first, in a folder that keeps every
// name: the name is that file's for good, and it is written over in turn,
// once that run lets go of its lock, as any file written in place.
bool take_over_file(output_file& output)
{
    struct stat named {};
    if (fstatat(output.directory, output.name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(named.st_mode)) {
        errno = ESTALE;
        return false;
    }
    output.fd = openat(output.directory, output.name, O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    return output.fd >= 0 && lock_in_place(output) &&
           still_named(names_the_file(output, output.earlier));
}

// From here a failure or a signal that ends the run gives the file up.
void give_up_from_here(output_file& output)
{
    const sigset_t previous = hold_signals();
    output.written = true;
    remove_on_signals(output);
    release_signals(previous);
}

}  // namespace

void empty_image(int fd)
{
    while (ftruncate(fd, 0) != 0 && errno == EINTR) {
    }
}

bool open_in_place(output_file& output, bool exists)
{
    output.way = output_way::in_place;
    if (exists) {
        output.fd = output.existing;
        output.existing = -1;
        return lock_in_place(output) && still_named(names_the_file(output, output.earlier));
    }
    return make_new_file(output);
}

void make_at_first_byte(output_file& output)
{
    output.way = output_way::in_place;
    output.made_at_first_byte = true;
}

bool open_by_path(const char* path, output_file& output, bool regular)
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
    return !regular || (lock_in_place(output) && still_named(path_leads_to(path, output.earlier)));
}

bool prepare_in_place(output_file& output, const body_source& input)
{
    if (output.made_at_first_byte) {
        return within_size_limit(output) && room_counted(output.directory, output.image_length, 0);
    }
    if (!output.locked) {
        return true;  // a device, a FIFO: written as it is
    }
    if (!within_size_limit(output)) {
        return false;
    }
    if (output.written) {
        return reserve_room(output, input);  // a new file has no earlier bytes to keep
    }
    // Due before the reservation, so that a signal meanwhile gives it back too.
    const sigset_t previous = hold_signals();
    output.reserved = true;
    give_back_on_signals(output);
    release_signals(previous);
    return reserve_room(output, input);
}

bool begin_in_place(output_file& output)
{
    if (output.made_at_first_byte) {
        output.made_at_first_byte = false;
        if (make_new_file(output)) {
            return true;
        }
        if (errno != ESTALE || output.fd >= 0 || !take_over_file(output)) {
            return false;
        }
    }
    if (output.locked && !output.written) {
        give_up_from_here(output);
    }
    return true;
}

// A reservation counts as a change to the file. What it took past the
// earlier end is freed by a truncation to the length the file has (ext4,
// XFS, btrfs and tmpfs free blocks past the end there; the bytes stay), and
// the modification time is put back, so that a build does not take the
// earlier image for a new one. Only the owner and root may set it. A file
// that the reservation left as it was (a file system that reserves nothing:
// FUSE, some NFS) is not touched.
void give_back_room(int fd, const struct stat& earlier)
{
    struct stat now {};
    if (!fresh_status(fd, now) ||
        (now.st_blocks == earlier.st_blocks && now.st_mtim.tv_sec == earlier.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == earlier.st_mtim.tv_nsec)) {
        return;
    }
    while (ftruncate(fd, now.st_size) != 0 && errno == EINTR) {
    }
    const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, earlier.st_mtim};
    futimens(fd, times);
}

bool close_in_place(output_file& output, bool complete)
{
    const sigset_t previous = hold_signals();
    // A write error that a file system reports at close (NFS, FUSE) comes
    // through a copy of the descriptor, while the image can still be given up.
    const int copy = complete ? dup(output.fd) : -1;
    const bool flushed = copy >= 0 && close(copy) == 0 && still_under_its_name(output);
    const int error_at_close = errno;
    if (!flushed && output.written) {
        give_up_image(output);
    } else if (!flushed && output.reserved) {
        give_back_room(output.fd, output.earlier);
    }
    errno = error_at_close;
    const bool closed = close(output.fd) == 0 && flushed;
    const int error = errno;
    output.fd = -1;
    removal_done();
    keep_signals_held_once_placed(closed, previous);
    errno = error;
    return closed;
}
