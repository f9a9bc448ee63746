// SPDX-License-Identifier: MIT

// Where the output is, looked at once: the folder of the file the output
// path names, with its symbolic links followed under the kernel's own rules
// for this caller (such as fs.protected_symlinks in sticky folders), the
// file's name there, and whether it is a new name, a regular file, a mount
// point or no regular file at all. The folder is opened first and its name
// looked at without following it: a name that holds no link (the usual
// case) takes no further look. Only fs.protected_symlinks is read from
// /proc, and taken as set where there is none (a chroot, a build sandbox).
#include "location.h"
#include "output/output.h"

#include "descriptor.h"
#include "image/image.h"
#include "new_calls.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opens the folder of `file_path`, relative to `from` where it is relative,
// and keeps the last component as the name. A path that ends with a slash
// names a folder, never a file to write.
bool open_folder(int from, const char* file_path, located_output& where)
{
    const char* const slash = std::strrchr(file_path, '/');
    const char* const name = slash == nullptr ? file_path : slash + 1;
    const std::size_t name_length = std::strlen(name);
    if (name_length == 0) {
        // The kernel says why, as it would open it: a file there is not a
        // folder (ENOTDIR); a folder, or nothing, is no file to write.
        const descriptor found(openat(from, file_path, O_PATH | O_CLOEXEC));
        errno = found.open() || errno == ENOENT ? EISDIR : errno;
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
    } else if (folder_length >= sizeof folder) {
        errno = ENAMETOOLONG;
        return false;
    } else {
        std::memcpy(folder, file_path, folder_length);
        folder[folder_length] = '\0';
    }
    where.folder.reset(openat(from, folder, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!where.folder.open()) {
        return false;
    }
    std::memcpy(where.name, name, name_length + 1);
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

// fs.protected_symlinks, taken as set where it cannot be read.
bool links_protected()
{
    const descriptor setting(open("/proc/sys/fs/protected_symlinks", O_RDONLY | O_CLOEXEC));
    char value = '1';
    if (setting.open() && read(setting.get(), &value, 1) != 1) {
        value = '1';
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

// What stands at where.folder/where.name.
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

// What stands at where.folder/where.name, and the text of a link there; its
// owner and its text come from one descriptor, so that no other link put
// there in between can take its place. False with errno set where it cannot
// be told, or the link is one the kernel would not follow.
bool read_name(const located_output& where, name_holds& holds, char (&link)[PATH_MAX])
{
    const descriptor found(openat(where.folder.get(), where.name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!found.open()) {
        holds = name_holds::nothing;
        return errno == ENOENT;
    }
    struct stat folder {};
    struct stat status {};
    const bool read = fstat(where.folder.get(), &folder) == 0 && fstat(found.get(), &status) == 0;
    holds = S_ISLNK(status.st_mode) ? name_holds::link : name_holds::other;
    return read &&
           (holds != name_holds::link || read_followed_link(found.get(), folder, status, link));
}

// Follows the links from where.folder/where.name as the kernel follows them
// for the caller: each only where it would follow it, and each one's folder
// part opened, and so resolved, by the kernel from the folder the link
// stands in; where.folder and where.name end at the first name that holds no
// link, and `holds` says what it holds. The kernel's own open of the whole
// path comes first (locate_through_link), but it gives the file alone: not
// the folder it is named in and its name there, which the temporary file
// and the rename need, and which no call gives without /proc; and a link
// that leads nowhere, to a new output, opens nothing at all.
bool follow_links(located_output& where, name_holds& holds)
{
    for (int links = 0;; ++links) {
        char link[PATH_MAX];
        if (!read_name(where, holds, link)) {
            return false;
        }
        if (holds != name_holds::link) {
            return true;
        }
        if (links == 40) {  // the kernel's own limit
            errno = ELOOP;
            return false;
        }
        const descriptor link_folder = std::move(where.folder);
        if (!open_folder(link_folder.get(), link, where)) {
            return false;
        }
    }
}

// A regular file in a folder, known by `found`: a mount point where it is
// mounted on its name (a container's volume), which cannot be renamed over.
void settle_regular(int found, std::optional<bool> mount_root, located_output& where)
{
    where.kind = output_kind::regular;
    if (mount_root.value_or(false) ||
        (!mount_root && in_mount_of_its_own(found, where.folder.get()))) {
        where.folder.reset();
        where.kind = output_kind::mount_point;
    }
}

// Not a regular file (a device, a FIFO, a folder), or mounted on its name:
// written in place by the path, and never removed.
bool settle_by_status(int found, located_output& where, std::optional<bool>& mount_root)
{
    if (!S_ISREG(where.file.st_mode)) {
        where.folder.reset();
        where.kind = output_kind::not_regular;
        return true;
    }
    mount_root = reported_mount_root(found);
    if (mount_root.value_or(false)) {
        where.folder.reset();
        where.kind = output_kind::mount_point;
        return true;
    }
    return false;
}

bool status_of_found(int found, struct stat& status)
{
    if (fstat(found, &status) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        errno = ESTALE;  // a FUSE file system's entry removed meanwhile
    }
    return false;
}

// The name holds a link. Opening the path is where the kernel applies its
// rules to the links on the way: a link it will not follow for this caller
// fails here (EACCES). Where it leads to a regular file, the links are read
// again here, and the file found at their end must be the one the kernel
// opened; where they lead nowhere, the image is created there, as the kernel
// follows a link only by opening what it names, and would create a file there.
bool locate_through_link(const char* path, located_output& where)
{
    const descriptor found(open(path, O_PATH | O_CLOEXEC));
    name_holds holds = name_holds::nothing;
    if (!found.open()) {
        if (errno != ENOENT || !follow_links(where, holds)) {
            return false;
        }
        if (holds != name_holds::nothing) {
            errno = ESTALE;  // it came since the path was opened
            return false;
        }
        where.kind = output_kind::new_file;
        return true;
    }
    std::optional<bool> mount_root;
    if (!status_of_found(found.get(), where.file)) {
        return false;
    }
    if (settle_by_status(found.get(), where, mount_root)) {
        return true;
    }
    if (!follow_links(where, holds) && errno != ENOENT && errno != ENOTDIR) {
        return false;
    }
    if (holds == name_holds::other && names_the_file(where.folder.get(), where.name, where.file)) {
        settle_regular(found.get(), mount_root, where);
        return true;
    }
    if (where.file.st_nlink != 0 && !path_leads_to(path, where.file)) {
        errno = ESTALE;  // replaced while it was looked at
        return false;
    }
    // Deleted, or in another mount namespace: no name of ours leads back to it.
    where.folder.reset();
    where.kind = output_kind::nameless;
    return true;
}

bool locate(const char* path, located_output& where)
{
    // The kernel opens no path this long, whatever its folder part.
    if (std::strlen(path) >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (!open_folder(AT_FDCWD, path, where)) {
        return false;
    }
    const descriptor found(openat(where.folder.get(), where.name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!found.open()) {
        where.kind = output_kind::new_file;
        return errno == ENOENT;
    }
    if (!status_of_found(found.get(), where.file)) {
        return false;
    }
    if (S_ISLNK(where.file.st_mode)) {
        where.file = {};
        return locate_through_link(path, where);
    }
    std::optional<bool> mount_root;
    if (!settle_by_status(found.get(), where, mount_root)) {
        settle_regular(found.get(), mount_root, where);
    }
    return true;
}

}  // namespace

bool same_inode(const struct stat& one, const struct stat& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

bool same_time(const struct timespec& one, const struct timespec& other)
{
    return one.tv_sec == other.tv_sec && one.tv_nsec == other.tv_nsec;
}

bool names_the_file(int folder, const char* name, const struct stat& file)
{
    struct stat named {};
    return fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(named, file);
}

bool path_leads_to(const char* path, const struct stat& file)
{
    const descriptor found(open(path, O_PATH | O_CLOEXEC));
    struct stat status {};
    return found.open() && fstat(found.get(), &status) == 0 && same_inode(status, file);
}

located_output locate_output(const char* path)
{
    located_output where;
    where.path = path;
    if (!locate(path, where)) {
        where.error = errno;
        where.folder.reset();
    }
    return where;
}

bool is_standard_output(const located_output& where)
{
    struct stat standard_output {};
    struct stat found {};
    // Where the look failed, the kernel's own resolution of the path still
    // tells (a link through a folder the caller may not read, say).
    if (where.error != 0 && stat(where.path, &found) != 0) {
        return false;
    }
    return (where.error != 0 || where.kind != output_kind::new_file) &&
           fstat(STDOUT_FILENO, &standard_output) == 0 &&
           same_inode(where.error != 0 ? found : where.file, standard_output);
}

namespace {

// Whether the first `length` bytes of the two files are the same; true
// where one of them cannot be read, as for an output that cannot be opened:
// a read error tells nothing, and the run must not write over its input.
bool same_first_bytes(int one, int other, std::uint64_t length)
{
    std::uint8_t one_piece[4096];
    std::uint8_t other_piece[4096];
    for (std::uint64_t at = 0; at < length;) {
        const std::size_t wanted = length - at < sizeof one_piece
                                       ? static_cast<std::size_t>(length - at)
                                       : sizeof one_piece;
        const ssize_t got = pread(one, one_piece, wanted, static_cast<off_t>(at));
        if (got < 0) {
            return true;
        }
        if (got == 0) {
            return false;  // shorter than it was: another file's length
        }
        const ssize_t other_got =
            pread(other, other_piece, static_cast<std::size_t>(got), static_cast<off_t>(at));
        if (other_got < 0) {
            return true;
        }
        if (other_got != got ||
            std::memcmp(one_piece, other_piece, static_cast<std::size_t>(got)) != 0) {
            return false;
        }
        at += static_cast<std::uint64_t>(got);
    }
    return true;
}

}  // namespace

// The same file seen through another mount (bindfs, NFS) has another device
// number, and a view may show other times (bindfs --ctime-from-mtime), but
// its inode number, its length and its bytes are its own: the first block's
// are compared, read by positions that leave the input's offset where it is.
// An output that cannot be read is taken for the input where its inode
// number and length are the input's.
bool is_the_input(const located_output& where, int input, const struct stat& input_status)
{
    const struct stat& output = where.file;
    if (where.error != 0 || where.kind == output_kind::new_file ||
        output.st_ino != input_status.st_ino) {
        return false;
    }
    if (output.st_dev == input_status.st_dev) {
        return true;
    }
    if (!S_ISREG(output.st_mode) || !S_ISREG(input_status.st_mode) ||
        output.st_size != input_status.st_size) {
        return false;
    }
    const descriptor readable(
        where.folder.open()
            ? openat(where.folder.get(), where.name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC)
            : open(where.path, O_RDONLY | O_NOCTTY | O_CLOEXEC));
    const auto length = static_cast<std::uint64_t>(output.st_size);
    return !readable.open() ||
           same_first_bytes(input, readable.get(), length < block_size ? length : block_size);
}
