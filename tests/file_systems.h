// SPDX-License-Identifier: MIT

// The file systems the tests make of their own (on loop devices, tmpfs,
// FUSE, bind mounts), and what they ask of them.
#pragma once

#include "harness.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <linux/fiemap.h>

// A file system of its own kind, made in a file with these options to mkfs
// and mounted on a loop device with these mount options.
class loop_file_system {
public:
    loop_file_system(const fs::path& folder, const std::string& type,
                     const std::string& options = "",
                     const std::vector<std::string>& mkfs_options = {});
    loop_file_system(const loop_file_system&) = delete;
    loop_file_system& operator=(const loop_file_system&) = delete;
    ~loop_file_system();

    // What a power loss came to: the file system mounted again as a new
    // mount of what was made durable, or why not. A host whose kernel
    // cannot shut this file system down skips; a power loss that did not
    // take effect (the file system not unmounted, or still held as it was
    // shut down, or mounted again and not answering) fails the test.
    struct power_loss {
        bool host_cannot = false;
        std::string why_not;  // empty: mounted again, and it answers
    };

    // A power loss: the file system is shut down without flushing its log
    // (FS_IOC_SHUTDOWN), so that only what was made durable stays, then
    // unmounted and mounted again.
    power_loss lose_power_and_mount_again();

    fs::path mount_point;
    fs::path backing;
    std::string mount_options;
    bool mounted = false;
    std::string why_not;
};

// A free loop device attached to the file `backing`, detached when it goes
// (needs root).
class loop_device {
public:
    explicit loop_device(const fs::path& backing);
    loop_device(const loop_device&) = delete;
    loop_device& operator=(const loop_device&) = delete;
    ~loop_device();

    std::string path;
    bool attached = false;

private:
    int fd_ = -1;
};

// A FUSE view of the folder `backing` at `view`, made by bindfs: a file
// system without unnamed temporary files, with a device number of its own.
// Made in `folder`; unmounted when it goes.
class bindfs_view {
public:
    // `options` are the mount's own (-o), beside allow_other.
    explicit bindfs_view(const fs::path& folder, const std::string& options = "");
    bindfs_view(const bindfs_view&) = delete;
    bindfs_view& operator=(const bindfs_view&) = delete;
    ~bindfs_view();

    fs::path backing;
    fs::path view;
    bool mounted = false;
    std::string why_not;
};

// The names in a folder behind a FUSE mount, once the FUSE server has let
// go of what a run held open as it ended: a file replaced while open is kept
// under a .fuse_hidden name until the kernel's asynchronous release of it
// reaches the server, which a loaded machine delays. At most a minute.
std::vector<std::string> listing_behind_fuse(const fs::path& folder);

// Unmounts when the test ends, however it ends, before its folder is removed.
struct unmount_later {
    explicit unmount_later(fs::path path) : mount_point(std::move(path)) {}
    unmount_later(const unmount_later&) = delete;
    unmount_later& operator=(const unmount_later&) = delete;
    ~unmount_later();

    fs::path mount_point;
};

// The bytes of a file in extents the file system marks with this FIEMAP
// flag: FIEMAP_EXTENT_SHARED (with another file), FIEMAP_EXTENT_ENCODED (compressed).
std::uint64_t flagged_bytes(const fs::path& path, std::uint32_t flag);

// chattr's flags (FS_APPEND_FL, FS_IMMUTABLE_FL) on a file or a folder, set
// or cleared through the ioctl; false where the file system has none.
bool set_inode_flag(const fs::path& path, int flag, bool on);
