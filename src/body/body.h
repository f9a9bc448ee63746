// SPDX-License-Identifier: MIT

// The image's body: the input's bytes from the end of the first block up to
// the input's recorded length, and the zeros after it up to the padded
// length. Only the first block differs from the input, so the body goes by
// the cheapest way the two files allow: blocks shared with the input
// (FICLONERANGE), a copy inside the kernel (copy_file_range), or the block
// buffer. Each way falls back to the next, from where it stopped.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

#include "pages/pages.h"

// An image reaches 4 GiB: its offsets and lengths, lseek's, fallocate's and
// ftruncate's, would be narrowed by a 32-bit off_t.
static_assert(sizeof(off_t) == sizeof(std::uint64_t), "build with _FILE_OFFSET_BITS=64");

enum class body_way {
    shared,       // the body's blocks are the input's; the zeros are a hole
    kernel_copy,  // the image's blocks are reserved; the body is copied in the kernel
    plain,        // the image's blocks are reserved where they can be; through the buffer
};

struct image_body {
    std::uint64_t from = 0;    // the end of the first block
    std::uint64_t to = 0;      // the input's recorded length: never copied past
    std::uint32_t padded = 0;  // the image's end
    body_way way = body_way::plain;
};

enum class body_fault {
    none,
    reading,  // the input failed: errno says why
    writing,  // the output failed: errno says why
};

// Shares the body's blocks with the input where the file system can: into a
// regular output at the body's own offset, which a file system with reflinks
// accepts past the file's end. Sets the way the body then goes.
void share_body(int input, int output, image_body& body);

// Where the blocks could not be shared for this reason (`error`), the way
// the body goes instead.
void copy_instead(image_body& body, int error);

// After the first block: the body, then zeros up to the padded length, in
// pieces, the earlier image's pages before each handed back first. A way
// that fails part-way hands over to the block buffer (the run's one buffer,
// of one block) from where it stopped, which either succeeds or reports
// the side that failed.
body_fault copy_body(int input, int output, const image_body& body, earlier_pages& earlier,
                     std::uint8_t* block_buffer);

// Reads until the length is read or the input ends (a pipe delivers in
// pieces). Returns the bytes read, or -1 with errno set.
ssize_t read_fully(int input, std::uint8_t* buffer, std::size_t length);

// One block, or what the input holds of it, zeros where it ends first: the
// bytes read, or -1 with errno set.
ssize_t read_block(int input, std::uint8_t* block);

// Writes it all, going on after a short write; false with errno set.
bool write_fully(int output, const std::uint8_t* buffer, std::size_t length);
