// SPDX-License-Identifier: MIT

#include "durable.h"

#include "descriptor.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool synced(int fd, int (*sync)(int))
{
    int result = 0;
    do {
        result = sync(fd);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// What holds no data of its own on a disk, so that the kernel has no sync for
// it. A block device has one: its failed sync is a failure.
bool has_no_sync_of_its_own(int fd)
{
    struct stat status {};
    return fstat(fd, &status) == 0 &&
           (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode) || S_ISSOCK(status.st_mode));
}

// A sync's failure, but where the descriptor has no sync of its own.
bool nothing_to_sync(int fd)
{
    const int error = errno;
    const bool nothing = error == EINVAL && has_no_sync_of_its_own(fd);
    errno = error;
    return nothing;
}

}  // namespace

bool make_durable(int fd)
{
    return synced(fd, fsync) || nothing_to_sync(fd);
}

bool make_data_durable(int fd)
{
    return synced(fd, fdatasync) || nothing_to_sync(fd);
}

bool make_name_durable(int folder, int named_file)
{
    const descriptor readable(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable.open()) {
        if (synced(readable.get(), fsync)) {
            return true;
        }
        if (errno != EINVAL) {
            return false;
        }
    }
    return make_durable(named_file);
}
