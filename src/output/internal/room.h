// SPDX-License-Identifier: MIT

// Room for the image, held before its first byte so that a file system too
// small for it is found while the earlier file is still as it was: reserved
// where the file system can reserve, counted where it cannot.
#pragma once

#ifndef PADSTAMP_OUTPUT_MODULE
#error "the output module's own header: outside it, include output/output.h"
#endif

#include <cstdint>

#include <sys/stat.h>

// The input from where the image's body begins: blocks the earlier file
// shares with it there stay shared when the body is shared with the input again.
struct body_source {
    int fd = -1;
    std::uint64_t from = 0;
};

// A device written in place holds the image: a block device, or an MTD
// flash device (a character device firmware is written to), asked its size
// where it answers. False with errno ENOSPC where it is too small.
bool fits_device(int fd, const struct stat& device, std::uint64_t image_length);

// Into a new, empty file: the image's blocks, the file's length unchanged.
// False with errno set: ENOSPC or EDQUOT when the image does not fit, or
// another error of the reservation (EIO). File systems that cannot reserve
// (EOPNOTSUPP: FUSE, some NFS) go on without it.
bool reserve_beside(int fd, std::uint64_t image_length);

// On an earlier file written in place, without changing its length or bytes:
// its own blocks kept for the image, its holes and what lies past its end
// reserved, the blocks it shares made its own; where they cannot be, what
// writing over them needs must be free. A file system that cannot reserve
// goes on without it, unless the image was to fit only in the earlier one's
// room (`room_for_one`). False with errno set, also where the reservation
// or the file system's map fails for another reason than that it has none.
bool reserve_in_place(int fd, const struct stat& earlier, std::uint64_t image_length,
                      const body_source& input, bool room_for_one);

// Where no room can be held, it is counted: what the image needs beyond
// `owned`, the bytes written over in place, must be free on the file system
// of `fd`, where it tells its size, with a margin for what the file system
// writes beside the data. False with errno ENOSPC, or the error of asking.
bool room_counted(int fd, std::uint64_t image_length, std::uint64_t owned);
