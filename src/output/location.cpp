// SPDX-License-Identifier: MIT

// Where the output is: the file the output path names, with its symbolic
// links followed under the kernel's own rules for this caller (such as
// fs.protected_symlinks in sticky folders), the folder it stands in, and
// whether it is a mount point or no regular file at all. Nothing here needs
// /proc: a chroot or a build sandbox may have none.
#include "output/statx.h"
#include "output/steps.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opens the folder of `file_path`, relative to `from` where it is relative,
// and keeps the last component as the name. A path that ends with a slash
// names a folder, never a file to write.
bool open_folder(int from, const char* file_path, output_file& output)
{
    const char* const slash = std::strrchr(file_path, '/');
    const char* const name = slash == nullptr ? file_path : slash + 1;
    const std::size_t name_length = std::strlen(name);
    if (name_length == 0) {
        errno = EISDIR;
        return false;
    }
    if (name_length > NAME_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    char folder[PATH_MAX];
    const auto folder_length = static_cast<std::size_t>(name - file_path);
    if (folder_length == 0) {
        std::memcpy(folder, ".", 2);
    } else {
        std::memcpy(folder, file_path, folder_length);  // shorter than the path itself
        folder[folder_length] = '\0';
    }
    output.directory = openat(from, folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (output.directory < 0) {
        return false;
    }
    std::memcpy(output.name, name, name_length + 1);
    return true;
}

// Whether the kernel says the file is the root of a mount (Linux 5.8 on);
// nothing where it does not say.
std::optional<bool> reported_mount_root(int fd)
{
    struct statx status {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &status) != 0 ||
        (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) {
        return std::nullopt;
    }
    return (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// The ID of the mount a file is in; false where its file system gives no
// file handles (overlayfs without nfs_export).
bool mount_of(int fd, int& mount_id)
{
    alignas(struct file_handle)
        std::uint8_t storage[sizeof(struct file_handle) + MAX_HANDLE_SZ] = {};
    auto* const handle = reinterpret_cast<struct file_handle*>(storage);
    handle->handle_bytes = MAX_HANDLE_SZ;
    return name_to_handle_at(fd, "", handle, &mount_id, AT_EMPTY_PATH) == 0;
}

// Where the kernel does not say: a file in another mount than its folder's
// is mounted on its name; where that cannot be told, at least one on
// another file system than its folder's is. A file bind-mounted from the
// same file system then goes unnoticed, and the rename over it fails (EBUSY)
// with the file untouched.
bool in_mount_of_its_own(int fd, int folder)
{
    int file_mount = 0;
    int folder_mount = 0;
    if (mount_of(fd, file_mount) && mount_of(folder, folder_mount)) {
        return file_mount != folder_mount;
    }
    struct stat file {};
    struct stat folder_status {};
    return fstat(fd, &file) == 0 && fstat(folder, &folder_status) == 0 &&
           file.st_dev != folder_status.st_dev;
}

bool last_component_is_link(const char* path, bool& link)
{
    struct stat status {};
    if (lstat(path, &status) != 0) {
        return false;
    }
    link = S_ISLNK(status.st_mode);
    return true;
}

// fs.protected_symlinks, taken as set where it cannot be read.
bool links_protected()
{
    const int setting = open("/proc/sys/fs/protected_symlinks", O_RDONLY | O_CLOEXEC);
    char value = '1';
    if (setting >= 0) {
        if (read(setting, &value, 1) != 1) {
            value = '1';
        }
        close(setting);
    }
    return value != '0';
}

// The one link the kernel does not follow under fs.protected_symlinks: in a
// sticky, world-writable folder, a link of neither the caller nor the
// folder's owner.
bool kernel_would_follow(const struct stat& folder, const struct stat& link)
{
    const bool open_sticky = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
    return !open_sticky || link.st_uid == geteuid() || link.st_uid == folder.st_uid ||
           !links_protected();
}

// What stands at output.directory/output.name.
enum class name_holds {
    nothing,
    link,
    other,  // a file or a folder: the links end there
};

// The text of a link the kernel would follow, owned by the caller or not.
bool read_followed_link(int found, const struct stat& folder, const struct stat& status,
                        char (&link)[PATH_MAX])
{
    if (!kernel_would_follow(folder, status)) {
        errno = EACCES;
        return false;
    }
    const ssize_t length = readlinkat(found, "", link, sizeof link);
    if (length < 0) {
        return false;
    }
    if (static_cast<std::size_t>(length) >= sizeof link) {
        errno = ENAMETOOLONG;
        return false;
    }
    link[length] = '\0';
    return true;
}

// What stands at output.directory/output.name, and the text of a link
// there; its owner and its text come from one descriptor, so that no other
// link put there in between can take its place. False with errno set where
// it cannot be told, or the link is one the kernel would not follow.
bool read_name(const output_file& output, name_holds& holds, char (&link)[PATH_MAX])
{
    const int found = openat(output.directory, output.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (found < 0) {
        holds = name_holds::nothing;
        return errno == ENOENT;
    }
    struct stat folder {};
    struct stat status {};
    bool read = fstat(output.directory, &folder) == 0 && fstat(found, &status) == 0;
    holds = S_ISLNK(status.st_mode) ? name_holds::link : name_holds::other;
    if (read && holds == name_holds::link) {
        read = read_followed_link(found, folder, status, link);
    }
    const int error = errno;
    close(found);
    errno = error;
    return read;
}

// Follows the links from output.directory/output.name as the kernel
// follows them for the caller: each only where it would follow it, and each
// one's folder part opened, and so resolved, by the kernel from the folder
// the link stands in; output.directory and output.name end at the first
// name that holds no link, and `holds` says what it holds.
bool follow_links(output_file& output, name_holds& holds)
{
    for (int links = 0;; ++links) {
        char link[PATH_MAX];
        if (!read_name(output, holds, link)) {
            return false;
        }
        if (holds != name_holds::link) {
            return true;
        }
        if (links == 40) {  // the kernel's own limit
            errno = ELOOP;
            return false;
        }
        const int link_folder = output.directory;
        output.directory = -1;
        const bool opened = open_folder(link_folder, link, output);
        const int error = errno;
        close(link_folder);
        errno = error;
        if (!opened) {
            return false;
        }
    }
}

// A regular file: where the path's last component is a link, the file
// stands where the links lead, which the kernel has just shown it follows
// for the caller; they are read again here, and the file found at their
// end must be the one the kernel opened.
bool locate_regular(const char* path, output_file& output, output_kind& kind)
{
    bool link = false;
    if (!last_component_is_link(path, link) || !open_folder(AT_FDCWD, path, output)) {
        return false;
    }
    name_holds holds = name_holds::other;
    if (link && !follow_links(output, holds) && errno != ENOENT && errno != ENOTDIR) {
        return false;
    }
    if (holds == name_holds::other && names_the_file(output, output.earlier)) {
        kind = output_kind::regular;
        return true;
    }
    if (!link || (output.earlier.st_nlink != 0 && !path_leads_to(path, output.earlier))) {
        errno = ESTALE;  // replaced while it was looked at
        return false;
    }
    // Deleted, or in another mount namespace: no name of ours leads back to it.
    close_if_open(output.directory);
    kind = output_kind::nameless;
    return true;
}

bool locate_existing(const char* path, int found, output_file& output, output_kind& kind)
{
    if (fstat(found, &output.earlier) != 0) {
        if (errno == ENOENT) {
            errno = ESTALE;  // a FUSE file system's entry removed meanwhile
        }
        return false;
    }
    if (!S_ISREG(output.earlier.st_mode)) {
        kind = output_kind::not_regular;
        return true;
    }
    // A file bind-mounted onto its name (a container's volume) cannot be renamed over.
    const std::optional<bool> mount_root = reported_mount_root(found);
    if (mount_root.value_or(false)) {
        kind = output_kind::mount_point;
        return true;
    }
    if (!locate_regular(path, output, kind)) {
        return false;
    }
    if (!mount_root && kind == output_kind::regular &&
        in_mount_of_its_own(found, output.directory)) {
        close_if_open(output.directory);
        kind = output_kind::mount_point;
    }
    return true;
}

// A dangling link: where it leads, the image is created. The kernel follows
// a link only by opening what it names, and would create a file there; so
// the links are read here instead.
bool locate_link_target(const char* path, output_file& output)
{
    name_holds holds = name_holds::nothing;
    if (!open_folder(AT_FDCWD, path, output) || !follow_links(output, holds)) {
        return false;
    }
    if (holds != name_holds::nothing) {
        errno = ESTALE;  // it came since the path was opened
        return false;
    }
    return true;
}

bool locate_new(const char* path, output_file& output, output_kind& kind)
{
    bool link = false;
    if (last_component_is_link(path, link) && link) {
        if (!locate_link_target(path, output)) {
            return false;
        }
    } else if (!open_folder(AT_FDCWD, path, output)) {
        return false;
    }
    kind = output_kind::new_file;
    return true;
}

}  // namespace

bool same_file(const struct stat& one, const struct stat& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

bool names_the_file(const output_file& output, const struct stat& file)
{
    struct stat named {};
    return fstatat(output.directory, output.name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(named, file);
}

bool path_leads_to(const char* path, const struct stat& file)
{
    const int found = open(path, O_PATH | O_CLOEXEC);
    struct stat status {};
    const bool leads = found >= 0 && fstat(found, &status) == 0 && same_file(status, file);
    if (found >= 0) {
        close(found);
    }
    return leads;
}

bool locate_output(const char* path, output_file& output, output_kind& kind)
{
    // Opening the path is where the kernel applies its rules to the links on
    // the way: a link it will not follow for this caller fails here (EACCES).
    const int found = open(path, O_PATH | O_CLOEXEC);
    if (found < 0) {
        return errno == ENOENT && locate_new(path, output, kind);
    }
    const bool located = locate_existing(path, found, output, kind);
    const int error = errno;
    close(found);
    errno = error;
    return located;
}
