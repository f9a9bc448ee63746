// SPDX-License-Identifier: MIT

#include "output/durable.h"

#include "descriptor.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace {

// What refuses a sync for what it is (a pipe, a terminal, a read-only mount),
// not for a failed write.
bool cannot_be_synced(int error)
{
    return error == EINVAL || error == EROFS || error == ENOSYS || error == EOPNOTSUPP;
}

}  // namespace

bool make_durable(int fd)
{
    int synced = 0;
    do {
        synced = fsync(fd);
    } while (synced != 0 && errno == EINTR);
    return synced == 0 || cannot_be_synced(errno);
}

bool make_name_durable(int folder, int named_file)
{
    const descriptor readable(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return make_durable(readable.open() ? readable.get() : named_file);
}
