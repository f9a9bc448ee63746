// SPDX-License-Identifier: MIT

#include "room.h"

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
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <mtd/mtd-abi.h>

namespace {

// A file's map of extents (FIEMAP), read a batch at a time.
class extent_map {
public:
    static constexpr unsigned batch = 32;

    // The extents of [from, to) of the file, up to `count` of them; false
    // with errno set where the file system keeps no map.
    bool read(int fd, std::uint64_t from, std::uint64_t to, unsigned count = batch)
    {
        std::memset(storage_, 0, sizeof storage_);
        map()->fm_start = from;
        map()->fm_length = to - from;
        map()->fm_extent_count = count;
        return ioctl(fd, FS_IOC_FIEMAP, map()) == 0;
    }
    unsigned mapped() { return map()->fm_mapped_extents; }
    const struct fiemap_extent& extent(unsigned i) { return map()->fm_extents[i]; }

private:
    struct fiemap* map() { return reinterpret_cast<struct fiemap*>(storage_); }

    alignas(struct fiemap)
        std::uint8_t storage_[sizeof(struct fiemap) + batch * sizeof(struct fiemap_extent)] = {};
};

// Reserved without changing the file's length; false with errno set.
bool reserve_range(int fd, std::uint64_t from, std::uint64_t to, int mode)
{
    if (from >= to) {
        return true;
    }
    int reserved = 0;
    do {
        reserved = fallocate(fd, mode | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                             static_cast<off_t>(to - from));
    } while (reserved != 0 && errno == EINTR);
    return reserved == 0;
}

// What says that this file system (or a filter in front of it) has no such
// reservation or map, rather than that one failed: room is then counted
// instead. An I/O error, a file too large and the like fail the run before
// its first byte.
bool cannot_reserve_here(int error)
{
    return error == EOPNOTSUPP || error == ENOSYS || error == EINVAL || error == ENOTTY ||
           error == ENODEV || error == ESPIPE || error == EPERM;
}

// The blocks a body shared from the input would be: where the input holds
// these very blocks at the same offsets, sharing the body again takes no room
// for them. Where it cannot be told, it does not.
bool input_holds_same_blocks(const struct fiemap_extent& extent, std::uint64_t from,
                             std::uint64_t to, const body_source& input)
{
    from = std::max(from, input.from);
    extent_map map;
    if (input.fd < 0 || from >= to || !map.read(input.fd, from, to)) {
        return false;
    }
    std::uint64_t covered = from;
    for (unsigned i = 0; i < map.mapped() && covered < to; ++i) {
        const struct fiemap_extent& piece = map.extent(i);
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
        if (!cannot_reserve_here(errno)) {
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
// False with errno set where it cannot be asked.
bool file_system_type(int fd, std::uint32_t& magic)
{
    struct statfs file_system {};
    if (fstatfs(fd, &file_system) != 0) {
        return false;
    }
    magic = static_cast<std::uint32_t>(file_system.f_type);
    return true;
}

bool on_file_system(int fd, std::uint32_t magic)
{
    std::uint32_t found = 0;
    return file_system_type(fd, found) && found == magic;
}

// Room for [0, length) along the file's map (FIEMAP): only its holes and what
// lies past its end are reserved, as XFS takes room for the whole of a range
// while it reserves it, blocks the file has included. False with errno set:
// short of room, or another error where the map or the reservation cannot be had.
bool hold_along_map(int fd, std::uint64_t length, const body_source& input, std::uint64_t& anew)
{
    std::uint32_t magic = 0;
    if (!file_system_type(fd, magic)) {
        return false;
    }
    const bool every_written = magic == BTRFS_SUPER_MAGIC;
    anew = 0;
    std::uint64_t reached = 0;
    for (bool more = true; more && reached < length;) {
        extent_map map;
        if (!map.read(fd, reached, length)) {
            return false;
        }
        const unsigned mapped = map.mapped();
        more = mapped == extent_map::batch;
        for (unsigned i = 0; i < mapped; ++i) {
            const struct fiemap_extent& extent = map.extent(i);
            const std::uint64_t before = reached;
            if (!hold_extent(fd, extent, reached, length, every_written, input, anew)) {
                return false;
            }
            more = more && (extent.fe_flags & FIEMAP_EXTENT_LAST) == 0 && reached > before;
        }
    }
    return reserve_range(fd, reached, length, 0);
}

// Where the file system tells no size (a FUSE one that does not says 0 blocks).
constexpr std::uint64_t untold = ~std::uint64_t{0};

// The bytes free on the file system of `fd` for an ordinary user: the
// blocks kept for root are not counted, as root in a user namespace cannot
// take them and ext4 keeps some from root too; `untold` where the file
// system tells no size. False with errno set where it cannot be asked.
bool free_bytes(int fd, std::uint64_t& bytes)
{
    struct statfs space {};
    if (fstatfs(fd, &space) != 0) {
        return false;
    }
    if (space.f_blocks == 0) {
        bytes = untold;
        return true;
    }
    const auto unit =
        static_cast<std::uint64_t>(space.f_frsize != 0 ? space.f_frsize : space.f_bsize);
    bytes = static_cast<std::uint64_t>(space.f_bavail) * unit;
    return true;
}

}  // namespace

// No fallocate: ext4 without extents, FUSE, some NFS. The margin is for
// indirect blocks and a copy-on-write file system's new extents.
bool room_counted(int fd, std::uint64_t image_length, std::uint64_t owned)
{
    const std::uint64_t beyond = image_length > owned ? image_length - owned : 0;
    const std::uint64_t wanted = beyond + image_length / 64 + (std::uint64_t{1} << 20);
    std::uint64_t free = 0;
    if (!free_bytes(fd, free)) {
        return false;
    }
    errno = ENOSPC;
    return free == untold || free >= wanted;
}

namespace {

// Whether the file system maps the file's blocks (FIEMAP): one that does
// not (FUSE, NFS) may write every block anew behind it (btrfs, a reflinked
// XFS file), so no block of the earlier file counts as room.
bool maps_blocks(int fd)
{
    extent_map map;
    return map.read(fd, 0, FIEMAP_MAX_OFFSET, 0);
}

}  // namespace

bool fits_device(int fd, const struct stat& device, std::uint64_t image_length)
{
    // MTD's character devices have a major number of their own; another
    // driver's could take the same ioctl number for something else.
    constexpr unsigned mtd_major = 90;
    std::uint64_t size = 0;
    if (S_ISBLK(device.st_mode)) {
        if (ioctl(fd, BLKGETSIZE64, &size) != 0) {
            return true;
        }
    } else if (S_ISCHR(device.st_mode) && major(device.st_rdev) == mtd_major) {
        struct mtd_info_user info {};
        if (ioctl(fd, MEMGETINFO, &info) != 0) {
            return true;
        }
        size = info.size;
    } else {
        return true;
    }
    errno = ENOSPC;
    return size >= image_length;
}

bool reserve_beside(int fd, std::uint64_t image_length)
{
    return reserve_range(fd, 0, image_length, 0) || cannot_reserve_here(errno);
}

// Without a map (tmpfs, NFS, FUSE) the whole range is reserved, and only
// tmpfs is known to write over its own blocks.
bool reserve_in_place(int fd, const struct stat& earlier, std::uint64_t image_length,
                      const body_source& input, bool room_for_one)
{
    std::uint64_t anew = 0;
    if (hold_along_map(fd, image_length, input, anew)) {
        std::uint64_t free = 0;
        if (anew == 0) {
            return true;
        }
        if (!free_bytes(fd, free)) {
            return false;
        }
        errno = ENOSPC;
        return free != untold && free >= anew;
    }
    if (!cannot_reserve_here(errno)) {
        return false;
    }
    const bool held = reserve_range(fd, 0, image_length, 0);
    if (!held && !cannot_reserve_here(errno)) {
        return false;
    }
    const auto owned = maps_blocks(fd) ? static_cast<std::uint64_t>(earlier.st_blocks) * 512 : 0;
    if (!held && !room_counted(fd, image_length, owned)) {
        return false;
    }
    const bool sure = held && on_file_system(fd, TMPFS_MAGIC);
    errno = ENOSPC;
    return sure || !room_for_one;
}
