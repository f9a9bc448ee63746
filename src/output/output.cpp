// SPDX-License-Identifier: MIT

#include "output/output.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// The named temporary file, for the signal handler to remove.
char named_temporary[PATH_MAX];
volatile std::sig_atomic_t named_temporary_exists = 0;

void remove_named_temporary(int signal_number)
{
    if (named_temporary_exists != 0) {
        unlink(named_temporary);
    }
    // The handler was reset on entry: raised again, the signal ends the run
    // with the status it would have had.
    raise(signal_number);
}

const int removal_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Only a caught signal can clean up; one that was ignored stays ignored.
void remove_named_temporary_on_signals()
{
    struct sigaction action {};
    action.sa_handler = remove_named_temporary;
    sigfillset(&action.sa_mask);
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    for (const int signal_number : removal_signals) {
        struct sigaction current {};
        if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            sigaction(signal_number, &action, nullptr);
        }
    }
}

// Held around the steps that must not be parted by a signal.
sigset_t hold_signals()
{
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous);
    return previous;
}

void release_signals(const sigset_t& previous)
{
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// Follows symbolic links from the output path to the file they name, which
// need not exist yet: a dangling link's target is created, as open does.
bool follow_links(const char* path, char (&target)[PATH_MAX])
{
    const std::size_t path_length = std::strlen(path);
    if (path_length >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(target, path, path_length + 1);
    for (int hops = 0; hops < 40; ++hops) {  // the kernel's own limit
        char link[PATH_MAX];
        const ssize_t length = readlink(target, link, sizeof link - 1);
        if (length < 0) {
            // Not a link, or nothing there yet: this is the file.
            return errno == EINVAL || errno == ENOENT;
        }
        const auto link_length = static_cast<std::size_t>(length);
        link[link_length] = '\0';
        // A relative link is relative to the directory it stands in.
        const char* const slash = std::strrchr(target, '/');
        const std::size_t keep =
            link[0] == '/' || slash == nullptr ? 0 : static_cast<std::size_t>(slash - target) + 1;
        if (keep + link_length >= PATH_MAX) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::memcpy(target + keep, link, link_length + 1);
    }
    errno = ELOOP;
    return false;
}

// The target's last component; empty when the path ends with a slash.
const char* target_name(const output_file& output)
{
    const char* const slash = std::strrchr(output.target, '/');
    return slash == nullptr ? output.target : slash + 1;
}

void target_directory(const output_file& output, char (&directory)[PATH_MAX])
{
    const char* const name = target_name(output);
    const auto length = static_cast<std::size_t>(name - output.target);
    if (length == 0) {
        std::memcpy(directory, ".", 2);
        return;
    }
    // Keep the slash of the root directory, drop any other.
    const std::size_t kept = length == 1 ? 1 : length - 1;
    std::memcpy(directory, output.target, kept);
    directory[kept] = '\0';
}

// A rename over the existing output is refused in an append-only or
// immutable directory, and in a sticky one where neither the directory nor
// the output belongs to the caller.
bool may_replace(const char* directory, const struct stat& existing)
{
    struct stat status {};
    if (stat(directory, &status) != 0) {
        return false;
    }
    const uid_t caller = geteuid();
    if ((status.st_mode & S_ISVTX) != 0 && caller != 0 && existing.st_uid != caller &&
        status.st_uid != caller) {
        return false;
    }
    const int probe = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (probe < 0) {
        return true;  // nothing to read the flags through; the rename will tell
    }
    int flags = 0;
    const bool locked = ioctl(probe, FS_IOC_GETFLAGS, &flags) == 0 &&
                        (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
    close(probe);
    return !locked;
}

bool open_unnamed(output_file& output, mode_t mode)
{
    output.fd = openat(output.directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (output.fd < 0) {
        return false;
    }
    output.way = output_way::unnamed;
    return true;
}

bool unnamed_refused(int error)
{
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

bool open_named(output_file& output, const char* directory)
{
    const int length =
        std::snprintf(named_temporary, sizeof named_temporary, "%s/.padstamp-XXXXXX", directory);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof named_temporary) {
        return false;
    }
    // The handlers are in place before the file exists, and the file is
    // marked as existing before any of them can run.
    const sigset_t previous = hold_signals();
    remove_named_temporary_on_signals();
    output.fd = mkostemp(named_temporary, O_CLOEXEC);
    named_temporary_exists = output.fd >= 0 ? 1 : 0;
    release_signals(previous);
    if (output.fd < 0) {
        return false;
    }
    output.way = output_way::named;
    return true;
}

bool open_in_place(const char* path, output_file& output)
{
    output.fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    output.way = output_way::in_place;
    return output.fd >= 0;
}

// Truncating only now: until here the existing output was merely opened.
bool truncate_existing_in_place(output_file& output)
{
    if (ftruncate(output.existing, 0) != 0) {
        return false;
    }
    output.fd = output.existing;
    output.existing = -1;
    output.way = output_way::in_place;
    return true;
}

void close_if_open(int& fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

void close_temporary(output_file& output)
{
    // Once placed, the name is the output's: never removed after that.
    if (output.way == output_way::named && named_temporary_exists != 0) {
        const sigset_t previous = hold_signals();
        unlink(named_temporary);
        named_temporary_exists = 0;
        release_signals(previous);
    }
    // An unnamed file has no name: closing it is removing it.
    close_if_open(output.fd);
}

// Owner and group first: a change of owner clears the set-user-ID bits,
// which the mode then sets again. A caller who may not give the file away may
// still give it a group of its own.
void keep_owner_and_mode(int fd, const struct stat& earlier)
{
    if (fchown(fd, earlier.st_uid, earlier.st_gid) != 0) {
        // Where the caller may set neither, the image keeps the caller's group.
        std::ignore = fchown(fd, static_cast<uid_t>(-1), earlier.st_gid);
    }
    fchmod(fd, earlier.st_mode & 07777);
}

mode_t new_file_mode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

bool link_unnamed(int fd, int directory, const char* name)
{
    char proc_path[32];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, proc_path, directory, name, AT_SYMLINK_FOLLOW) == 0) {
        return true;
    }
    // Without /proc, only a caller who may read any file can link by descriptor.
    return errno == ENOENT && linkat(fd, "", directory, name, AT_EMPTY_PATH) == 0;
}

bool random_name(char (&name)[32])
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char noise[12] = {};
    if (getrandom(noise, sizeof noise, 0) != static_cast<ssize_t>(sizeof noise)) {
        return false;
    }
    std::memcpy(name, ".padstamp-", 10);
    for (std::size_t i = 0; i < sizeof noise; ++i) {
        name[10 + i] = letters[noise[i] % (sizeof letters - 1)];
    }
    name[10 + sizeof noise] = '\0';
    return true;
}

// Link under a temporary name, then rename over the output: the rename is
// the one step that puts the image in place.
bool link_and_rename(const output_file& output)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        char temporary[32];
        if (!random_name(temporary)) {
            return false;
        }
        if (link_unnamed(output.fd, output.directory, temporary)) {
            if (renameat(output.directory, temporary, output.directory, target_name(output)) == 0) {
                return true;
            }
            const int error = errno;
            unlinkat(output.directory, temporary, 0);
            errno = error;
            return false;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

bool commit_unnamed(const output_file& output)
{
    // A SIGTERM between the link and the rename would leave the image under
    // its temporary name; held, it waits until both are done.
    const sigset_t previous = hold_signals();
    bool placed = false;
    if (output.existing < 0) {
        // Nothing to replace: straight to the name, unless another run got there first.
        placed = link_unnamed(output.fd, output.directory, target_name(output));
        if (!placed && errno == EEXIST) {
            placed = link_and_rename(output);
        }
    } else {
        placed = link_and_rename(output);
    }
    const int error = errno;
    release_signals(previous);
    errno = error;
    return placed;
}

bool commit_named(const output_file& output)
{
    const sigset_t previous = hold_signals();
    const bool placed = rename(named_temporary, output.target) == 0;
    const int error = errno;
    if (placed) {
        named_temporary_exists = 0;
    }
    release_signals(previous);
    errno = error;
    return placed;
}

// The followed links lead to the file the path names, or to nothing where it names nothing.
bool names_the_file(const output_file& output, bool exists, const struct stat& named)
{
    struct stat followed {};
    const bool target_exists = stat(output.target, &followed) == 0;
    return target_exists == exists &&
           (!exists || (followed.st_dev == named.st_dev && followed.st_ino == named.st_ino));
}

// Opened without truncating it: until the image is complete it stays as it is.
bool open_existing(output_file& output)
{
    output.existing = open(output.target, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    return output.existing >= 0 && fstat(output.existing, &output.earlier) == 0;
}

// A temporary file in the output's directory, unnamed where the file system
// can, where it can later take the output's place.
bool open_beside(output_file& output, bool exists)
{
    char directory[PATH_MAX];
    target_directory(output, directory);
    if (*target_name(output) == '\0' || (exists && !may_replace(directory, output.earlier))) {
        return false;
    }
    output.directory = open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (output.directory < 0) {
        return false;
    }
    return open_unnamed(output, exists ? 0600 : 0666) ||
           (unnamed_refused(errno) && open_named(output, directory));
}

// Closes the output written in place. A regular one that is incomplete, or
// whose close reports a failed write, is removed: a build system would take
// a broken image for an up-to-date one. False with errno set if the close failed.
bool close_in_place(output_file& output, bool complete)
{
    struct stat status {};
    const bool regular = fstat(output.fd, &status) == 0 && S_ISREG(status.st_mode);
    const bool closed = close(output.fd) == 0;
    const int error = errno;
    output.fd = -1;
    if ((!closed || !complete) && regular && output.target[0] != '\0') {
        unlink(output.target);
    }
    errno = error;
    return closed;
}

}  // namespace

bool open_output(const char* path, output_file& output)
{
    struct stat named {};
    const bool exists = stat(path, &named) == 0;
    if (exists && !S_ISREG(named.st_mode)) {
        return open_in_place(path, output);  // a device, a FIFO: written as it is
    }
    if (!follow_links(path, output.target) || !names_the_file(output, exists, named)) {
        // Links that are no paths to their file, such as /proc/self/fd/1: written
        // as it is, and never removed by a name that may be another file's.
        output.target[0] = '\0';
        return open_in_place(path, output);
    }
    if (exists && !open_existing(output)) {
        return false;  // the caller may not write it: it stays as it is
    }
    if (open_beside(output, exists)) {
        return true;
    }
    // No temporary file can be made here, or it could not be put in place.
    return exists ? truncate_existing_in_place(output) : open_in_place(path, output);
}

bool can_rebuild_in_place(const output_file& output, std::uint64_t image_length)
{
    struct statvfs space {};
    if (output.way == output_way::in_place || output.existing < 0 ||
        fstatvfs(output.existing, &space) != 0) {
        return false;
    }
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
    const auto earlier_bytes = static_cast<std::uint64_t>(output.earlier.st_blocks) * 512;
    return free_bytes + earlier_bytes >= image_length;
}

bool rebuild_in_place(output_file& output)
{
    close_temporary(output);
    return truncate_existing_in_place(output);
}

bool commit_output(output_file& output)
{
    if (output.way == output_way::in_place) {
        const bool closed = close_in_place(output, true);
        const int error = errno;
        abandon_output(output);
        errno = error;
        return closed;
    }
    if (output.existing >= 0) {
        keep_owner_and_mode(output.fd, output.earlier);
    } else if (output.way == output_way::named) {
        fchmod(output.fd, new_file_mode());  // made 0600; a new output gets what open gives
    }
    bool committed = false;
    if (output.way == output_way::named) {
        // A file system that reports write errors at close does so before the image is placed.
        committed = close(output.fd) == 0 && commit_named(output);
        output.fd = -1;
    } else {
        committed = commit_unnamed(output);
    }
    const int error = errno;
    abandon_output(output);  // what is left: the temporary file if it was not placed
    errno = error;
    return committed;
}

void abandon_output(output_file& output)
{
    if (output.way != output_way::in_place) {
        close_temporary(output);
    } else if (output.fd >= 0) {
        close_in_place(output, false);
    }
    close_if_open(output.existing);
    close_if_open(output.directory);
}
