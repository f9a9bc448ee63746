// SPDX-License-Identifier: MIT

#include "file_systems.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

loop_device::loop_device(const fs::path& backing)
{
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int file = open(backing.c_str(), O_RDWR | O_CLOEXEC);
    // Tests that run at once ask for a free device too, and mount -o loop
    // does: a device another one bound between the asking and the binding
    // (EBUSY) is given up, and a free one asked for again.
    for (int tries = 0; control >= 0 && file >= 0 && !attached && tries < 100; ++tries) {
        const int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) {
            break;
        }
        path = "/dev/loop" + std::to_string(number);
        fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
        attached = fd_ >= 0 && ioctl(fd_, LOOP_SET_FD, file) == 0;
        const bool taken = errno == EBUSY;
        if (!attached && fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
        if (!attached && !taken) {
            break;
        }
    }
    if (attached) {
        // Freed by the kernel once nothing has it open, so that a test that
        // dies leaves no device behind.
        loop_info64 status{};
        status.lo_flags = LO_FLAGS_AUTOCLEAR;
        ioctl(fd_, LOOP_SET_STATUS64, &status);
    }
    if (file >= 0) {
        close(file);
    }
    if (control >= 0) {
        close(control);
    }
}

loop_device::~loop_device()
{
    if (attached) {
        ioctl(fd_, LOOP_CLR_FD, 0);
    }
    if (fd_ >= 0) {
        close(fd_);
    }
}

// The type names both paths: "xfs" in `folder` gives the mount point folder/xfs and the backing
// file folder/xfs.fs. A failing mkfs or mount returns early with `why_not` set and `mounted` still
// false, so the destructor unmounts nothing.
loop_file_system::loop_file_system(const fs::path& folder, const std::string& type,
                                   const std::string& options,
                                   const std::vector<std::string>& mkfs_options)
    : mount_point(folder / type), backing(folder / (type + ".fs"))
{
    fs::create_directory(mount_point);
    {
        // The stream only creates the file, as resize_file needs one that exists; the inner scope
        // closes it before mkfs runs.
        std::ofstream create(backing);
    }
    fs::resize_file(backing, 320 << 20);  // sparse: XFS wants 300 MiB at least
    std::vector<std::string> mkfs = {"mkfs." + type, "-q"};
    mkfs.insert(mkfs.end(), mkfs_options.begin(), mkfs_options.end());
    mkfs.push_back(backing.string());
    if (run_tool(mkfs) != 0) {
        why_not = "mkfs." + type + " failed (apt-get install " +
                  (type == "xfs"     ? "xfsprogs"
                   : type == "btrfs" ? "btrfs-progs"
                                     : "e2fsprogs") +
                  ")";
        return;
    }
    // Kept in a member because the mount after a power loss must use the same options; "discard"
    // becomes "loop,discard", and no options give plain "loop".
    mount_options = "loop" + (options.empty() ? "" : "," + options);
    if (run_tool({"mount", "-o", mount_options, backing.string(), mount_point.string()}) != 0) {
        why_not = "cannot mount a loop device here (-o " + mount_options + ")";
        return;
    }
    mounted = true;
}

namespace {

// The loop devices bound to this file, as sysfs names their files.
std::vector<std::string> loop_devices_of(const fs::path& backing)
{
    std::error_code error;
    const fs::path file = fs::canonical(backing, error);
    std::vector<std::string> devices;
    // Other tests bind and free devices meanwhile: an entry may go as it is read.
    for (fs::directory_iterator entry("/sys/block", error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        std::string named = kernel_file(entry->path() / "loop" / "backing_file");
        if (!named.empty() && named.back() == '\n') {
            named.pop_back();
        }
        if (name.starts_with("loop") && named == file.string()) {
            devices.push_back("/dev/" + name);
        }
    }
    return devices;
}

// Whether a file system still holds one of these devices for itself: the
// kernel then refuses to open it exclusively (EBUSY).
bool held(const std::vector<std::string>& devices)
{
    return std::any_of(devices.begin(), devices.end(), [](const std::string& device) {
        const int fd = open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
        }
        return fd < 0 && errno == EBUSY;
    });
}

}  // namespace

loop_file_system::power_loss loop_file_system::lose_power_and_mount_again()
{
    // The ioctl of XFS, which ext4 and btrfs (Linux 6.15) took on too.
    const unsigned long shutdown = _IOR('X', 125, std::uint32_t);
    const std::uint32_t without_log_flush = 0x2;
    const int folder = open(mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool shut = folder >= 0 && ioctl(folder, shutdown, &without_log_flush) == 0;
    const int error = errno;
    if (folder >= 0) {
        close(folder);
    }
    // EIO: shut down already, by the run's fault.
    if (!shut && error != EIO) {
        return {true,
                "cannot shut the file system down here: " + std::string(std::strerror(error))};
    }
    const std::vector<std::string> devices = loop_devices_of(backing);
    if (umount2(mount_point.c_str(), 0) != 0) {
        const std::string why = std::strerror(errno);
        umount2(mount_point.c_str(), MNT_DETACH);  // so that the test's folder can go
        mounted = false;
        return {false, "cannot unmount the file system shut down: " + why};
    }
    mounted = false;
    // Unmounted here, the file system lives on while another mount namespace
    // holds a copy of its mount, as one made for a run without /proc does of
    // every mount there is. Mounted again meanwhile, the device would give
    // back the file system shut down, which answers EIO to every call.
    for (int tries = 0; tries < 1000 && held(devices); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (held(devices)) {
        return {false, "the file system shut down is still held after 10 s (a copy of its "
                       "mount in another mount namespace keeps it)"};
    }
    if (run_tool({"mount", "-o", mount_options, backing.string(), mount_point.string()}) != 0) {
        return {false, "cannot mount the file system again"};
    }
    mounted = true;
    // Mounted again, it answers: a file can be made on it.
    const int probe = open(mount_point.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (probe < 0) {
        return {false, "the file system mounted again makes no file: " +
                           std::string(std::strerror(errno))};
    }
    close(probe);
    return {};
}

loop_file_system::~loop_file_system()
{
    if (mounted) {
        umount2(mount_point.c_str(), MNT_DETACH);
    }
}

bindfs_view::bindfs_view(const fs::path& folder, const std::string& options)
    : backing(folder / "backing"), view(folder / "fuse")
{
    if (geteuid() != 0 || access("/usr/bin/bindfs", X_OK) != 0) {
        why_not = "needs root and bindfs (apt-get install bindfs) to mount a FUSE file system";
        return;
    }
    fs::create_directory(backing);
    fs::create_directory(view);
    // Open to every user, as root may mount it, so that other users' runs reach it.
    const std::string all_options = options.empty() ? "allow_other" : "allow_other," + options;
    if (run_tool({"/usr/bin/bindfs", "-o", all_options, backing.string(), view.string()}) != 0) {
        why_not = "bindfs could not mount a FUSE file system here";
        return;
    }
    mounted = true;
}

bindfs_view::~bindfs_view()
{
    if (mounted) {
        umount2(view.c_str(), MNT_DETACH);
    }
}

// Polls every 10 ms for up to 6000 tries, which makes the minute. When the time runs out the last
// listing is returned with the hidden names still in it, so the caller's comparison shows them.
std::vector<std::string> listing_behind_fuse(const fs::path& folder)
{
    const auto held = [](const std::vector<std::string>& names) {
        return std::any_of(names.begin(), names.end(), [](const std::string& name) {
            return name.starts_with(".fuse_hidden");
        });
    };
    std::vector<std::string> names = listing(folder);
    for (int tries = 0; tries < 6000 && held(names); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        names = listing(folder);
    }
    return names;
}

unmount_later::~unmount_later()
{
    umount2(mount_point.c_str(), MNT_DETACH);
}

std::uint64_t flagged_bytes(const fs::path& path, std::uint32_t flag)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const std::size_t extents = 256;
    std::vector<std::uint8_t> request(sizeof(fiemap) + extents * sizeof(fiemap_extent), 0);
    auto* map = reinterpret_cast<fiemap*>(request.data());
    // The zero-filled request starts at offset 0, and this length reaches past any file's end, so
    // the whole file is asked about. The sync flag has pending data written first, since data not
    // yet allocated has no settled extent.
    map->fm_length = ~0ULL;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = extents;
    std::uint64_t flagged = 0;
    if (fd >= 0 && ioctl(fd, FS_IOC_FIEMAP, map) == 0) {
        for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
            if ((map->fm_extents[i].fe_flags & flag) != 0) {
                flagged += map->fm_extents[i].fe_length;
            }
        }
    }
    if (fd >= 0) {
        close(fd);
    }
    return flagged;
}

// Reads the flags, changes the one asked for and writes the whole set back, so the inode's other
// flags survive. When the read fails, `done` stops the write, which would otherwise start from
// zero.
bool set_inode_flag(const fs::path& path, int flag, bool on)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | flag) : (flags & ~flag);
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return done;
}
