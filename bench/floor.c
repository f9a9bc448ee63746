// SPDX-License-Identifier: MIT
//
// The floor: the least a program must do to write padstamp's image with the
// same promise, that the output holds the earlier image or the whole new one
// after a power loss, and the new one after it has ended 0. bench/run times
// padstamp against it and checks that both write the same bytes.
//
//   floor INPUT OUTPUT             beside the output in an unnamed file, then
//                                  linked or renamed over it
//   floor --in-place INPUT OUTPUT  over the output itself
//
// Replacing: O_TMPFILE in the output's folder, the earlier file's owner, the
// body shared with the input (FICLONERANGE) or room held for the image and
// the body copied in the kernel (copy_file_range), the stamped first block,
// the length cut to the padded one, the earlier file's ACL and mode, one sync
// (fdatasync for a new image; fsync where the mode and ACL were given, so
// that they survive too), the link or the rename, and the folder's fsync.
// In place: the first block with its size fields 0, made durable, then the
// body, then the stamped first block, each with fdatasync: the name, owner
// and mode stay as they were. It handles no signal and holds no lock: its
// only reader is the benchmark.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

enum { block_size = 0x10000, marker_length = 15, field_length = 4 };

static const char marker[] = "VEXO_PART_MAGIC";
static const char access_acl[] = "system.posix_acl_access";
static uint8_t block[block_size];

static void fail(const char* what)
{
    fprintf(stderr, "floor: %s: %s\n", what, strerror(errno));
    exit(1);
}

// Every marker in the first block, in ascending order, gets this length in
// its size field: bits 31-24, 15-8, 23-16 and 7-0 in field bytes 0 to 3.
static void stamp(uint32_t length)
{
    const uint8_t field[field_length] = {(uint8_t)(length >> 24), (uint8_t)(length >> 8),
                                         (uint8_t)(length >> 16), (uint8_t)length};
    for (size_t at = 0; at + marker_length + field_length <= block_size; ++at) {
        if (memcmp(block + at, marker, marker_length) == 0) {
            memcpy(block + at + marker_length, field, field_length);
        }
    }
}

static void read_first_block(int input)
{
    size_t filled = 0;
    while (filled < block_size) {
        const ssize_t got = pread(input, block + filled, block_size - filled, (off_t)filled);
        if (got < 0) {
            fail("reading the input");
        }
        if (got == 0) {
            break;
        }
        filled += (size_t)got;
    }
}

static void write_first_block(int output)
{
    if (pwrite(output, block, block_size, 0) != block_size) {
        fail("writing the first block");
    }
}

// The body shared with the input where the file system can; otherwise
// copied in the kernel, into room held first where `hold` asks for it (a
// new file): for the input's bytes, as the zeros after them are a hole.
static void write_body(int input, int output, uint64_t input_length, int hold)
{
    if (input_length <= block_size) {
        return;
    }
    const struct file_clone_range range = {
        .src_fd = input,
        .src_offset = block_size,
        .src_length = input_length - block_size,
        .dest_offset = block_size,
    };
    if (ioctl(output, FICLONERANGE, &range) == 0) {
        return;
    }
    if (hold && fallocate(output, FALLOC_FL_KEEP_SIZE, 0, (off_t)input_length) != 0 &&
        errno != EOPNOTSUPP) {
        fail("holding room for the image");
    }
    loff_t in_at = block_size;
    loff_t out_at = block_size;
    while ((uint64_t)in_at < input_length) {
        const ssize_t copied =
            copy_file_range(input, &in_at, output, &out_at, input_length - (uint64_t)in_at, 0);
        if (copied <= 0) {
            fail("copying the body");
        }
    }
}

// The earlier file's ACL, or none where it had none, then its mode.
static void keep_permissions(int folder, const char* name, int output, mode_t mode)
{
    const int earlier = openat(folder, name, O_RDONLY | O_CLOEXEC);
    uint8_t acl[4096];
    const ssize_t length = earlier < 0 ? -1 : fgetxattr(earlier, access_acl, acl, sizeof acl);
    if (length >= 0) {
        if (fsetxattr(output, access_acl, acl, (size_t)length, 0) != 0) {
            fail("giving the image the earlier ACL");
        }
    } else if (fremovexattr(output, access_acl) != 0 && errno != ENODATA &&
               errno != EOPNOTSUPP) {
        fail("taking the folder's default ACL off the image");
    }
    if (earlier >= 0) {
        close(earlier);
    }
    if (fchmod(output, mode & 07777) != 0) {
        fail("giving the image the earlier mode");
    }
}

static int replace(int input, const char* path, uint64_t input_length, uint32_t padded)
{
    char folder_path[PATH_MAX];
    const char* const slash = strrchr(path, '/');
    const char* const name = slash ? slash + 1 : path;
    snprintf(folder_path, sizeof folder_path, "%.*s", slash ? (int)(slash - path) : 1,
             slash ? path : ".");
    const int folder = open(folder_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        fail("opening the output's folder");
    }
    struct stat earlier;
    const int rebuild = fstatat(folder, name, &earlier, 0) == 0;
    const int output = openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, rebuild ? 0600 : 0666);
    if (output < 0) {
        fail("making the unnamed file");
    }
    if (rebuild && fchown(output, earlier.st_uid, earlier.st_gid) != 0) {
        fail("giving the image the earlier owner");
    }
    write_body(input, output, input_length, 1);
    write_first_block(output);
    if (ftruncate(output, padded) != 0) {
        fail("cutting the image to its length");
    }
    if (rebuild) {
        keep_permissions(folder, name, output, earlier.st_mode);
    }
    if ((rebuild ? fsync(output) : fdatasync(output)) != 0) {
        fail("making the image durable");
    }
    char fd_path[64];
    snprintf(fd_path, sizeof fd_path, "/proc/self/fd/%d", output);
    if (rebuild) {
        char temporary[NAME_MAX + 1];
        snprintf(temporary, sizeof temporary, ".floor-%ld", (long)getpid());
        if (linkat(AT_FDCWD, fd_path, folder, temporary, AT_SYMLINK_FOLLOW) != 0 ||
            renameat(folder, temporary, folder, name) != 0) {
            fail("putting the image in place");
        }
    } else if (linkat(AT_FDCWD, fd_path, folder, name, AT_SYMLINK_FOLLOW) != 0) {
        fail("naming the image");
    }
    if (fsync(folder) != 0) {
        fail("making the name durable");
    }
    return 0;
}

static int write_in_place(int input, const char* path, uint64_t input_length, uint32_t padded)
{
    const int output = open(path, O_WRONLY | O_CLOEXEC);
    if (output < 0) {
        fail("opening the output");
    }
    stamp(0);
    write_first_block(output);
    if (fdatasync(output) != 0) {
        fail("making the neutral first block durable");
    }
    // What lies past the input's end reads as zeros only once it is cut.
    if (ftruncate(output, input_length > block_size ? (off_t)input_length : block_size) != 0) {
        fail("cutting the earlier bytes");
    }
    write_body(input, output, input_length, 0);
    if (ftruncate(output, padded) != 0 || fdatasync(output) != 0) {
        fail("making the body durable");
    }
    read_first_block(input);
    stamp(padded);
    write_first_block(output);
    if (fdatasync(output) != 0) {
        fail("making the stamped first block durable");
    }
    return 0;
}

int main(int argc, char** argv)
{
    const int in_place = argc == 4 && strcmp(argv[1], "--in-place") == 0;
    if (argc != 3 + in_place) {
        fprintf(stderr, "usage: floor [--in-place] INPUT OUTPUT\n");
        return 2;
    }
    const int input = open(argv[1 + in_place], O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (input < 0 || fstat(input, &status) != 0) {
        fail("opening the input");
    }
    const uint32_t input_length = (uint32_t)status.st_size;
    const uint32_t padded = (input_length & 0xFFFF0000U) + block_size;
    read_first_block(input);
    if (in_place) {
        return write_in_place(input, argv[3], input_length, padded);
    }
    stamp(padded);
    return replace(input, argv[2], input_length, padded);
}
