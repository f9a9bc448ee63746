// SPDX-License-Identifier: MIT

// The output written in place, where it cannot be replaced. What such a run
// promises:
// - Until its first byte, the earlier file is as it was, byte for byte, under
//   the same inode: the input, the first block, the file-size limit, room for
//   the image and the run's lines are all tried before it.
// - From its first byte, the earlier file is given up: a failure, or a signal
//   the run can catch, leaves no part of an image. The file is emptied, and
//   removed where its folder allows. Only SIGKILL and a power loss can leave a part.
// - A regular file is locked (an open file description lock) from before its
//   first byte until it is closed, and written only while its name still
//   leads to it: runs at once write it one after the other, and each leaves
//   its image whole.
// It is overwritten from its start and cut to the padded length at the end.
#include "output/steps.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

// Takes the lock, then the file's status afresh.
bool lock_in_place(output_file& output)
{
    output.locked = take_lock(output.fd);
    return output.locked && fstat(output.fd, &output.earlier) == 0;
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

// A reservation counts as a change to the file: its modification time is put
// back, so that a build does not take the earlier image for a new one. Only
// the owner and root may set it.
void put_back_modification_time(const output_file& output)
{
    const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, output.earlier.st_mtim};
    futimens(output.fd, times);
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
    // Exclusively: a file that came since the name was looked at is looked
    // at again. A new file has no earlier bytes: it is given up from the start.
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

bool prepare_in_place(output_file& output)
{
    if (!output.locked) {
        return true;  // a device, a FIFO: written as it is
    }
    if (!within_size_limit(output)) {
        return false;
    }
    // A rebuild with room for one image counts the earlier image's blocks
    // instead: they are freed at the first byte. Where the earlier image holds
    // blocks enough, they are written over.
    const auto held = static_cast<std::uint64_t>(output.earlier.st_blocks) * 512;
    if (output.frees_earlier || held >= output.image_length) {
        return true;
    }
    output.reserved = true;
    if (fallocate(output.fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(output.image_length)) ==
        0) {
        return true;
    }
    // File systems that cannot reserve space go on without it.
    return errno != ENOSPC && errno != EDQUOT;
}

bool begin_in_place(output_file& output)
{
    if (!output.locked || output.written) {
        return true;
    }
    const sigset_t previous = hold_signals();
    output.written = true;
    remove_on_signals(output);
    const bool freed = !output.frees_earlier || ftruncate(output.fd, 0) == 0;
    const int error = errno;
    release_signals(previous);
    errno = error;
    return freed;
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
        put_back_modification_time(output);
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
