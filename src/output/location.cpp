// SPDX-License-Identifier: MIT

// Where the output is: the file the output path names, with its symbolic
// links resolved by the kernel under its own rules for this caller (such as
// fs.protected_symlinks in sticky folders), the folder it stands in, and
// whether it is a mount point or no regular file at all.
#include "output/steps.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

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

// The path by which the kernel reached an open file. Not a path (a pipe,
// another mount namespace) where it does not start with a slash; false with
// ENAMETOOLONG where it does not fit.
bool resolved_path(int fd, char (&resolved)[PATH_MAX])
{
    char magic_link[32];
    std::snprintf(magic_link, sizeof magic_link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(magic_link, resolved, sizeof resolved);
    if (length < 0) {
        return false;
    }
    if (static_cast<std::size_t>(length) >= sizeof resolved) {
        errno = ENAMETOOLONG;
        return false;
    }
    resolved[length] = '\0';
    return true;
}

// A file bind-mounted onto its name (a container's volume) cannot be renamed over.
bool is_mount_root(int fd)
{
    struct statx status {};
    return statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &status) == 0 &&
           (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Whether output.directory and output.name lead to this very file.
bool names_the_file(const output_file& output, const struct stat& file)
{
    struct stat named {};
    return fstatat(output.directory, output.name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(named, file);
}

// Whether the path, as the kernel resolves it now, still leads to this file.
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

bool last_component_is_link(const char* path, bool& link)
{
    struct stat status {};
    if (lstat(path, &status) != 0) {
        return false;
    }
    link = S_ISLNK(status.st_mode);
    return true;
}

// A regular file: where the path's last component is a link, the file
// stands where the kernel's resolution led, which is read back from the
// descriptor rather than worked out again here.
bool locate_regular(const char* path, int found, output_file& output, output_kind& kind)
{
    bool link = false;
    if (!last_component_is_link(path, link)) {
        return false;
    }
    if (!link) {
        if (!open_folder(AT_FDCWD, path, output)) {
            return false;
        }
        if (!names_the_file(output, output.earlier)) {
            errno = ESTALE;  // replaced while it was looked at
            return false;
        }
        kind = output_kind::regular;
        return true;
    }
    char resolved[PATH_MAX];
    if (!resolved_path(found, resolved)) {
        return false;
    }
    if (resolved[0] == '/') {
        if (open_folder(AT_FDCWD, resolved, output)) {
            if (names_the_file(output, output.earlier)) {
                kind = output_kind::regular;
                return true;
            }
            if (output.earlier.st_nlink != 0 && !path_leads_to(path, output.earlier)) {
                errno = ESTALE;  // replaced while it was looked at
                return false;
            }
        } else if (errno != ENOENT && errno != ENOTDIR) {
            return false;
        }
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
    if (is_mount_root(found)) {
        kind = output_kind::mount_point;
        return true;
    }
    return locate_regular(path, found, output, kind);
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

// Reads the link at output.directory/output.name, where the kernel would
// follow it; its owner and its text come from one descriptor, so that no
// other link put there in between can take its place.
ssize_t read_link(const output_file& output, char (&link)[PATH_MAX])
{
    const int found = openat(output.directory, output.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (found < 0) {
        return -1;
    }
    struct stat folder {};
    struct stat status {};
    ssize_t length = -1;
    if (fstat(output.directory, &folder) == 0 && fstat(found, &status) == 0) {
        if (!S_ISLNK(status.st_mode)) {
            errno = ESTALE;  // it came since the path was opened
        } else if (!kernel_would_follow(folder, status)) {
            errno = EACCES;
        } else {
            length = readlinkat(found, "", link, sizeof link);
        }
    }
    const int error = errno;
    close(found);
    errno = error;
    return length;
}

// A dangling link: where it leads, the image is created. The kernel follows
// a link only by opening what it names, and would create a file there; so
// the links are read here instead, each only where the kernel would follow
// it, and each one's folder part is opened, and so resolved, by the kernel,
// from the folder the link stands in.
bool locate_link_target(const char* path, output_file& output)
{
    if (!open_folder(AT_FDCWD, path, output)) {
        return false;
    }
    for (int links = 0;; ++links) {
        char link[PATH_MAX];
        const ssize_t length = read_link(output, link);
        if (length < 0) {
            return errno == ENOENT;  // nothing there: this is where the image goes
        }
        if (links == 40) {  // the kernel's own limit
            errno = ELOOP;
            return false;
        }
        if (static_cast<std::size_t>(length) >= sizeof link) {
            errno = ENAMETOOLONG;
            return false;
        }
        link[length] = '\0';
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
