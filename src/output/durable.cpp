// SPDX-License-Identifier: MIT

#include "output/durable.h"

#include "descriptor.h"
#include "image/image.h"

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

// FNV-1a, 64 bits: no cryptographic strength is asked of it, only that a
// changed block is known for one.
std::uint64_t block_hash(const std::uint8_t* block)
{
    std::uint64_t hash = 0xCBF29CE484222325U;
    for (std::size_t i = 0; i < block_size; ++i) {
        hash = (hash ^ block[i]) * 0x100000001B3U;
    }
    return hash;
}
