// SPDX-License-Identifier: MIT

// Putting the complete image in place under the output's name, in one
// step (a rename), or abandoning it after a failure.
#include "output/steps.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool link_unnamed(int fd, int directory, const char* name)
{
    char proc_path[32];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, proc_path, directory, name, AT_SYMLINK_FOLLOW) == 0) {
        return true;
    }
    // Without /proc, by the descriptor itself: before Linux 6.10 only a
    // caller who may read any file (CAP_DAC_READ_SEARCH) may do that.
    return errno == ENOENT && linkat(fd, "", directory, name, AT_EMPTY_PATH) == 0;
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
            if (renameat(output.directory, temporary, output.directory, output.name) == 0) {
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
        // Nothing to replace: straight to the name, unless another run got
        // there first. A folder that keeps every name would refuse the
        // rename over it, and keep the temporary name: that run's image stays.
        placed = link_unnamed(output.fd, output.directory, output.name);
        if (!placed && errno == EEXIST) {
            if (folder_locked(output.directory)) {
                errno = EEXIST;
            } else {
                placed = link_and_rename(output);
            }
        }
    } else {
        placed = link_and_rename(output);
    }
    keep_signals_held_once_placed(placed, previous);
    return placed;
}

bool commit_named(const output_file& output)
{
    const sigset_t previous = hold_signals();
    const bool placed =
        renameat(output.directory, named_temporary(), output.directory, output.name) == 0;
    if (placed) {
        removal_done();
    }
    keep_signals_held_once_placed(placed, previous);
    return placed;
}

}  // namespace

// Asked with the name ".", which the kernel refuses (EEXIST) only once it
// has found the file by the way asked and let the caller link it: so
// nothing is linked.
bool unnamed_linkable(int fd, int directory)
{
    return !link_unnamed(fd, directory, ".") && errno == EEXIST;
}

// Once the image is in place the run has succeeded; a signal from then on
// would end it with a status that says it failed, so signals stay held
// until it exits, and those that came are dropped with it.
void keep_signals_held_once_placed(bool placed, const sigset_t& previous)
{
    if (!placed) {
        const int error = errno;
        release_signals(previous);
        errno = error;
    }
}

void close_if_open(int& fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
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
    bool committed =
        output.existing < 0 || keep_permissions(output.fd, output.existing, output.earlier);
    // A file system that reports write errors at close (NFS, FUSE) does so
    // before the image is placed: the named file is closed, the unnamed one,
    // which is linked by its descriptor, through a copy of it.
    if (committed && output.way == output_way::named) {
        committed = close(output.fd) == 0 && commit_named(output);
        output.fd = -1;
    } else if (committed) {
        const int copy = dup(output.fd);
        committed = copy >= 0 && close(copy) == 0 && commit_unnamed(output);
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
