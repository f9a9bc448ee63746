// padstamp: turns a kernel image into a padded, stamped image.
//
// The run: check the command line, open the input, take its recorded length,
// open the output, then copy block by block through the one block buffer,
// stamping the first block and zero-filling up to the padded length.
#include "image/image.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A fixed array, so that taking the block buffer cannot fail.
std::uint8_t block_buffer[block_size];

int fail(const char* line)
{
    std::printf("%s\n", line);
    return 1;
}

int fail_with_reason(const char* line, int error)
{
    std::printf("%s: %s\n", line, std::strerror(error));
    return 1;
}

// Reads until the block is full or the input ends; a pipe delivers in pieces.
// Returns the bytes read, or -1 with errno set.
ssize_t read_block(int input, std::uint8_t* block)
{
    std::size_t filled = 0;
    while (filled < block_size) {
        const ssize_t got = read(input, block + filled, block_size - filled);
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

// One write request per block; only a short write (a file-size limit) makes
// another, which then reports why the block could not go out whole.
bool write_block(int output, const std::uint8_t* block)
{
    std::size_t written = 0;
    while (written < block_size) {
        const ssize_t put = write(output, block + written, block_size - written);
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

// Fills the block buffer with the input's next block, zeros where the input
// has ended. Once a read comes up short every later block is all zeros.
bool fill_block(int input, bool& input_ended)
{
    std::size_t filled = 0;
    if (!input_ended) {
        const ssize_t got = read_block(input, block_buffer);
        if (got < 0) {
            return false;
        }
        filled = static_cast<std::size_t>(got);
        input_ended = filled < block_size;
    }
    std::memset(block_buffer + filled, 0, block_size - filled);
    return true;
}

// Reserving the image's blocks before the first write lets the file system
// lay them out in one go, and finds a disk too small for the image before a
// single byte is written. The file keeps its size and grows only as blocks are
// written, so an interrupted run leaves a short file, never one with holes.
bool reserve_image(int output, std::uint32_t padded)
{
    if (fallocate(output, FALLOC_FL_KEEP_SIZE, 0, padded) == 0) {
        return true;
    }
    // Devices, pipes and file systems that cannot reserve space go on without it.
    if (errno != ENOSPC && errno != EDQUOT) {
        return true;
    }
    fail_with_reason("Error writing the output", errno);
    return false;
}

// Writes the whole image, printing the line of whatever fails.
bool write_image(int input, int output, std::uint32_t padded)
{
    bool input_ended = false;
    for (std::uint32_t remaining = padded; remaining != 0; remaining -= block_size) {
        if (!fill_block(input, input_ended)) {
            fail_with_reason("Error reading the input", errno);
            return false;
        }
        if (remaining == padded) {
            stamping_pass(block_buffer, padded, stdout);
        }
        if (!write_block(output, block_buffer)) {
            fail_with_reason("Error writing the output", errno);
            return false;
        }
    }
    return true;
}

// Writing the output would truncate the input before it is read.
bool same_file(const struct stat& input_status, const char* output_path)
{
    struct stat output_status {};
    return stat(output_path, &output_status) == 0 && output_status.st_dev == input_status.st_dev &&
           output_status.st_ino == input_status.st_ino;
}

bool is_regular_file(int fd)
{
    struct stat status {};
    return fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

// Everything after the input is open: its length, the output, the image.
int generate_image(int input, const char* input_path, const char* output_path)
{
    // The length is the one the file system records for the input path.
    struct stat opened_input {};
    struct stat recorded_input {};
    if (fstat(input, &opened_input) != 0 || stat(input_path, &recorded_input) != 0) {
        return fail_with_reason("Error reading the input", errno);
    }
    if (!fits_image(static_cast<std::uint64_t>(recorded_input.st_size))) {
        return fail("Input too large for an image");
    }
    if (same_file(opened_input, output_path)) {
        return fail("Input and output are the same file");
    }
    const int output = open(output_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (output < 0) {
        return fail("Error opening a file");
    }
    const bool output_is_regular = is_regular_file(output);

    const auto input_length = static_cast<std::uint32_t>(recorded_input.st_size);
    const std::uint32_t padded = padded_length(input_length);
    std::printf("vmlinux = 0x%.08" PRIX32 " / 0x%.08" PRIX32 "\n", input_length, padded);

    bool written = reserve_image(output, padded) && write_image(input, output, padded);
    if (close(output) != 0 && written) {
        written = false;
        fail_with_reason("Error writing the output", errno);
    }
    if (!written) {
        // A build system would take a broken image for an up-to-date one.
        if (output_is_regular) {
            unlink(output_path);
        }
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        // An empty argument vector has no invocation name to show; Linux
        // passes it on as a single empty name.
        const bool named = argc > 0 && argv[0][0] != '\0';
        std::printf("%s in out\n", named ? argv[0] : "padstamp");
        return 1;
    }
    const char* const input_path = argv[1];
    const char* const output_path = argv[2];
    std::printf("Generating image\n");

    // The output is opened (and so truncated) only once the input is open
    // and accepted, so a mistyped input path never destroys an existing image.
    const int input = open(input_path, O_RDONLY | O_CLOEXEC);
    if (input < 0) {
        return fail("Error opening a file");
    }
    const int status = generate_image(input, input_path, output_path);
    close(input);
    return status;
}
