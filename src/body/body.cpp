// SPDX-License-Identifier: MIT

#include "body/body.h"

#include "image/image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether the file is a regular one; false with errno set where it cannot be told.
bool file_type(int fd, bool& regular)
{
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        return false;
    }
    regular = S_ISREG(status.st_mode);
    return true;
}

bool is_regular_file(int fd)
{
    bool regular = false;
    return file_type(fd, regular) && regular;
}

// This way cannot serve these two files (another file system, no reflinks,
// a range it will not take): the next way may.
bool refused(int error)
{
    return error == EOPNOTSUPP || error == EXDEV || error == EINVAL || error == ENOSYS ||
           error == EBADF || error == ETXTBSY || error == EPERM || error == ENOTTY;
}

bool share_blocks(int input, int output, const image_body& body)
{
    const file_clone_range range{
        .src_fd = input,
        .src_offset = body.from,
        .src_length = body.to - body.from,
        .dest_offset = body.from,
    };
    return ioctl(output, FICLONERANGE, &range) == 0;
}

// Writeback of what the copy wrote is started as each piece is complete,
// without waiting for it, so that the image is mostly on the disk by the
// time it is made durable, and that wait is short.
void write_behind(int output, std::uint64_t from, std::uint64_t to)
{
    if (to > from) {
        sync_file_range(output, static_cast<off_t>(from), static_cast<off_t>(to - from),
                        SYNC_FILE_RANGE_WRITE);
    }
}

// The next piece from `at`: at most `most` bytes, and never past `end`, so
// that it fits the memory that a piece is read into or counted in.
std::size_t piece_before(std::uint64_t at, std::uint64_t end, std::size_t most)
{
    return end - at < most ? static_cast<std::size_t>(end - at) : most;
}

// Returns how far the body got: its end, where the input ended early (it
// has shrunk since its length was taken), or where a fault stopped the copy.
std::uint64_t copy_in_kernel(int input, int output, const image_body& body, earlier_pages& earlier)
{
    auto in_at = static_cast<loff_t>(body.from);
    auto out_at = static_cast<loff_t>(body.from);
    const auto end = static_cast<loff_t>(body.to);
    while (in_at < end) {
        const std::size_t length =
            piece_before(static_cast<std::uint64_t>(in_at), body.to, copy_piece);
        hand_back_up_to(earlier, static_cast<std::uint64_t>(in_at) + length);
        const loff_t piece_at = out_at;
        const ssize_t copied = copy_file_range(input, &in_at, output, &out_at, length, 0);
        if (copied < 0 && errno == EINTR) {
            continue;
        }
        if (copied <= 0) {
            break;
        }
        write_behind(output, static_cast<std::uint64_t>(piece_at),
                     static_cast<std::uint64_t>(out_at));
    }
    return static_cast<std::uint64_t>(in_at);
}

// The zeros past the input's end are a hole: bytes the file holds past where
// the writing stopped (an earlier file written over) are cut there first,
// so that all up to the padded length reads as zeros.
bool cut_past(int output, std::uint64_t at)
{
    struct stat status {};
    return fstat(output, &status) == 0 && (static_cast<std::uint64_t>(status.st_size) <= at ||
                                           ftruncate(output, static_cast<off_t>(at)) == 0);
}

// At each copy piece's start: writeback of the one before started, and the
// earlier image's pages handed back up to this one's end.
void next_copy_piece(int output, bool regular_output, std::uint64_t at, std::uint64_t& piece_until,
                     earlier_pages& earlier)
{
    if (regular_output) {
        write_behind(output, piece_until - std::min(piece_until, copy_piece), at);
    }
    piece_until = at + copy_piece;
    hand_back_up_to(earlier, piece_until);
}

// Through the block buffer, from `at` to the padded length, in pieces that
// end on block boundaries, so that a device receives whole blocks. Past the
// input's end a regular output is extended instead: it reads back as zeros
// and costs no writes, nor room beyond what was held for the input's bytes,
// so its last piece ends with the input.
body_fault copy_plain(int input, int output, const image_body& body, std::uint64_t at,
                      earlier_pages& earlier, std::uint8_t* block_buffer)
{
    // Only a regular file is cut to the padded length: one that cannot be
    // told would keep what lies past it.
    bool regular_output = false;
    if (!file_type(output, regular_output)) {
        return body_fault::writing;
    }
    // A fast way that got part-way moved only its own offsets.
    if (at != body.from && lseek(output, static_cast<off_t>(at), SEEK_SET) < 0) {
        return body_fault::writing;
    }
    bool input_ended = at >= body.to;
    if (!input_ended && lseek(input, static_cast<off_t>(at), SEEK_SET) < 0) {
        return body_fault::reading;
    }
    std::uint64_t piece_until = at;
    while (at < body.padded && !(input_ended && regular_output)) {
        if (at >= piece_until) {
            next_copy_piece(output, regular_output, at, piece_until, earlier);
        }
        const std::uint64_t block_end = (at / block_size + 1) * block_size;
        const std::size_t piece =
            piece_before(at, std::min<std::uint64_t>(block_end, body.padded), block_size);
        std::size_t filled = 0;
        if (!input_ended) {
            const std::size_t wanted = piece_before(at, body.to, piece);
            const ssize_t got = read_fully(input, block_buffer, wanted);
            if (got < 0) {
                return body_fault::reading;
            }
            filled = static_cast<std::size_t>(got);
            input_ended = filled < wanted || at + filled >= body.to;
        }
        const std::size_t length = regular_output && input_ended ? filled : piece;
        std::memset(block_buffer + filled, 0, piece - filled);
        if (!write_fully(output, block_buffer, length)) {
            return body_fault::writing;
        }
        at += length;
    }
    if (regular_output && (!cut_past(output, at) || ftruncate(output, body.padded) != 0)) {
        return body_fault::writing;
    }
    return body_fault::none;
}

}  // namespace

void copy_instead(image_body& body, int error)
{
    body.way = refused(error) ? body_way::kernel_copy : body_way::plain;
}

void share_body(int input, int output, image_body& body)
{
    body.way = body_way::plain;
    if (body.to > body.from && is_regular_file(output)) {
        if (share_blocks(input, output, body)) {
            body.way = body_way::shared;
            return;
        }
        copy_instead(body, errno);
    }
}

body_fault copy_body(int input, int output, const image_body& body, earlier_pages& earlier,
                     std::uint8_t* block_buffer)
{
    std::uint64_t reached = body.from;
    if (body.way == body_way::shared) {
        reached = body.to;
    } else if (body.way == body_way::kernel_copy) {
        reached = copy_in_kernel(input, output, body, earlier);
    }
    return copy_plain(input, output, body, reached, earlier, block_buffer);
}

ssize_t read_fully(int input, std::uint8_t* buffer, std::size_t length)
{
    std::size_t filled = 0;
    while (filled < length) {
        const ssize_t got = read(input, buffer + filled, length - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(filled);
}

ssize_t read_block(int input, std::uint8_t* block)
{
    const ssize_t got = read_fully(input, block, block_size);
    if (got >= 0) {
        const auto filled = static_cast<std::size_t>(got);
        std::memset(block + filled, 0, block_size - filled);
    }
    return got;
}

bool write_fully(int output, const std::uint8_t* buffer, std::size_t length)
{
    std::size_t written = 0;
    while (written < length) {
        const ssize_t put = write(output, buffer + written, length - written);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            if (put == 0) {
                errno = EIO;
            }
            return false;
        }
        written += static_cast<std::size_t>(put);
    }
    return true;
}
