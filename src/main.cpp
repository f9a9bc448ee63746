// SPDX-License-Identifier: MIT

// padstamp: turns a kernel image into a padded, stamped image.
//
// The run: check the command line, open the input, look at the output path,
// take the input's recorded length, open the output (a file for the image
// beside it, or the output itself where it is written in place), confine
// the run, read and stamp the first block, prepare room for the image,
// write out the lines, then the first block, the body and the zeros up to
// the padded length, make it durable and put it in place. `--check` reads
// an image back against the format instead.
#include "body/body.h"
#include "confinement/confinement.h"
#include "descriptor.h"
#include "image/image.h"
#include "names/quoted.h"
#include "output/output.h"

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A fixed array, so that taking the block buffer cannot fail.
std::uint8_t block_buffer[block_size];

// Where the run's lines go: standard output, unless the image does.
std::FILE* console = stdout;

int fail(const char* line)
{
    std::fprintf(console, "%s\n", line);
    return 1;
}

int fail_with_reason(const char* line, int error)
{
    std::fprintf(console, "%s: %s\n", line, std::strerror(error));
    return 1;
}

// The console's line says what failed; this line on standard error says
// which file, as the caller named it, and the system's reason. It follows
// the console's line where both streams reach one terminal.
void name_the_file(const char* failed, const char* path, int error)
{
    std::fflush(console);
    std::fprintf(stderr, "padstamp: cannot %s ", failed);
    print_quoted(stderr, path);
    std::fprintf(stderr, ": %s\n", std::strerror(error));
}

// The file the run reads, named in its reading errors: the input, or the image under --check.
const char* reading_what = "read the input";
const char* reading_path = "";

int fail_reading(int error)
{
    fail_with_reason("Error reading the input", error);
    name_the_file(reading_what, reading_path, error);
    return 1;
}

int fail_writing(const char* output_path, int error)
{
    fail_with_reason("Error writing the output", error);
    name_the_file("write the output", output_path, error);
    return 1;
}

// The whole new image is under the output's name, but a power loss may
// undo the name: a build tool would take the target as made, so the run
// fails all the same, and says which step failed.
int fail_after_placing(const char* output_path, int error)
{
    fail_with_reason("Error writing the output", error);
    name_the_file("sync the new image's name", output_path, error);
    return 1;
}

int fail_opening(const char* failed, const char* path, int error)
{
    fail("Error opening a file");
    name_the_file(failed, path, error);
    return 1;
}

// Whether the lines so far have reached the console. A status of 0 would
// otherwise claim what the caller never saw; the reason goes to standard
// error, where there is one apart from the lines.
bool lines_written()
{
    if (std::fflush(console) == 0 && std::ferror(console) == 0) {
        return true;
    }
    const int error = errno;
    if (console != stderr) {
        std::fprintf(stderr, "Error writing to standard output: %s\n", std::strerror(error));
    }
    return false;
}

// A descriptor of 0, 1 or 2 that the caller left closed would be taken by
// the first file the run opens, and the lines would be written into it.
bool standard_descriptors_open()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
            if (null != fd) {
                return false;
            }
        }
    }
    return true;
}

int usage(int argc, char** argv)
{
    // An empty argument vector has no invocation name to show; Linux
    // passes it on as a single empty name.
    const char* const name = argc > 0 && argv[0][0] != '\0' ? argv[0] : "padstamp";
    std::printf("%s in out\n", name);
    // After the usage line, where both streams reach one terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "Try '%s --help'.\n", name);
    return 1;
}

int help()
{
    std::printf("Usage: padstamp [--] INPUT OUTPUT\n"
                "       padstamp --check [--] IMAGE\n"
                "       padstamp -h | --help | --version\n"
                "\n"
                "padstamp INPUT OUTPUT  writes INPUT zero-filled to whole 64 KiB blocks, with\n"
                "                       the padded length stamped behind every VEXO_PART_MAGIC\n"
                "                       marker in the first block, as the image OUTPUT.\n"
                "padstamp --check IMAGE checks that IMAGE is a whole number of blocks, has a\n"
                "                       marker, and that every marker's size field holds its\n"
                "                       length.\n"
                "\n"
                "A -- before the operands starts them, for a name that begins with -.\n"
                "Exit status: 0 when the image was written or is consistent, 1 otherwise;\n"
                "with --check, 2 where IMAGE cannot be opened or read, or the lines cannot be\n"
                "written, as cmp and diff give it.\n"
                "Manual page: man padstamp (man -l build/padstamp.1 in a build tree).\n");
    return lines_written() ? 0 : 1;
}

int version()
{
    std::printf("padstamp %s\n", PADSTAMP_VERSION);
    return lines_written() ? 0 : 1;
}

// What the first block showed that the image does not say by itself. The
// format has the run write the image all the same, and build systems rely
// on its status, so a successful run warns of it on standard error.
struct first_block_warnings {
    bool unstamped = false;  // no marker in the scan window
    bool cut = false;        // a stream that delivered more than its one block
};
first_block_warnings warnings;

// A pipe or a device records no length, so its image is its first block.
// One byte more tells whether the stream held more; bytes past the recorded
// length are never copied, so taking it changes no image.
bool delivers_more_than_its_image(int input, std::size_t filled, std::uint32_t padded)
{
    struct stat status {};
    if (filled != block_size || padded != block_size || fstat(input, &status) != 0 ||
        S_ISREG(status.st_mode)) {
        return false;
    }
    std::uint8_t next = 0;
    return read_fully(input, &next, 1) == 1;
}

// After the run's lines, where both streams reach one terminal.
void warn_of_first_block(const char* input_path)
{
    if (warnings.unstamped) {
        std::fprintf(stderr, "padstamp: no %.*s marker in the first block of ",
                     static_cast<int>(marker.size()), marker.data());
        print_quoted(stderr, input_path);
        std::fprintf(stderr, ": the image is not stamped\n");
    }
    if (warnings.cut) {
        std::fprintf(stderr, "padstamp: ");
        print_quoted(stderr, input_path);
        std::fprintf(stderr,
                     " records no length (a pipe or a device): the image holds only its first "
                     "%" PRIu32 " bytes\n",
                     block_size);
    }
}

void print_lengths(std::uint32_t input_length, std::uint32_t padded)
{
    std::fprintf(console, "vmlinux = 0x%.08" PRIX32 " / 0x%.08" PRIX32 "\n", input_length, padded);
}

// Everything after the input is open, up to the complete image, durable;
// the run's status so far. Everything that can fail before the first byte comes
// first, the run's lines too: a run whose lines are lost (a full disk, a
// reader gone) fails and keeps the earlier image.
int write_image(int input, const char* input_path, located_output where, output_file& output)
{
    const char* const output_path = where.path;
    // The length is the one the file system records for the input path.
    struct stat opened_input {};
    struct stat recorded_input {};
    if (fstat(input, &opened_input) != 0 || stat(input_path, &recorded_input) != 0) {
        return fail_reading(errno);
    }
    // The length and the bytes must be one file's: one renamed over the path
    // since it was opened would give its length to the other's bytes.
    if (recorded_input.st_dev != opened_input.st_dev ||
        recorded_input.st_ino != opened_input.st_ino) {
        return fail_reading(ESTALE);
    }
    if (!fits_image(static_cast<std::uint64_t>(recorded_input.st_size))) {
        return fail("Input too large for an image");
    }
    if (is_the_input(where, input, opened_input)) {
        return fail("Input and output are the same file");
    }
    const auto input_length = static_cast<std::uint32_t>(recorded_input.st_size);
    const std::uint32_t padded = padded_length(input_length);
    if (!output.open(std::move(where), padded)) {
        return fail_opening("open the output", output_path, errno);
    }
    // From here the run reaches only what it has open and the output's folder.
    bool opens_by_name = false;
    const int folder = output.folder_to_confine(opens_by_name);
    if (!confine_run(folder, opens_by_name)) {
        return fail_opening("confine the run beside", output_path, errno);
    }
    print_lengths(input_length, padded);

    // The first block as the input delivers it, whole even if the input has
    // grown (a pipe records no length), stamped before the output's bytes are
    // touched, so that its lines come first.
    const ssize_t got = read_block(input, block_buffer);
    if (got < 0) {
        return fail_reading(errno);
    }
    warnings.unstamped = next_marker(block_buffer, 0) == scan_window_positions;
    warnings.cut = delivers_more_than_its_image(input, static_cast<std::size_t>(got), padded);
    stamping_pass(block_buffer, padded, console);
    switch (output.write({.input = input,
                          .input_length = input_length,
                          .padded = padded,
                          .block_buffer = block_buffer,
                          .stamp = stamp_size_fields,
                          .lines_written = lines_written})) {
    case write_outcome::written:
        return 0;
    case write_outcome::lines_lost:
        return 1;
    case write_outcome::reading:
        return fail_reading(errno);
    case write_outcome::writing:
        return fail_writing(output_path, errno);
    }
    return 1;
}

int run(const char* input_path, const char* output_path)
{
    // A file-size limit is a write error to report, not a reason to be killed
    // with the earlier image's replacement half-written.
    std::signal(SIGXFSZ, SIG_IGN);
    // The output is looked at once, and only once the input is open (its
    // open may wait, on a FIFO, while the output path changes); the look
    // chooses the lines' stream, and what went wrong is reported after the
    // input's failure.
    descriptor input(open(input_path, O_RDONLY | O_CLOEXEC));
    const int input_error = errno;
    located_output where = locate_output(output_path);
    if (is_standard_output(where)) {
        console = stderr;
    }
    std::fprintf(console, "Generating image\n");
    if (!input.open()) {
        return fail_opening("open the input", input_path, input_error);
    }
    reading_path = input_path;
    output_file output;
    if (write_image(input.get(), input_path, std::move(where), output) != 0) {
        return 1;
    }
    // Putting the image in place takes a descriptor of its own.
    input.reset();
    switch (output.commit()) {
    case commit_outcome::committed:
        break;
    case commit_outcome::failed:
        return fail_writing(output_path, errno);
    case commit_outcome::placed_not_durable:
        return fail_after_placing(output_path, errno);
    }
    warn_of_first_block(input_path);
    return 0;
}

// The image's length: recorded for a file, counted for a stream.
bool length_of_image(int image, std::uint64_t first_block_length, std::uint64_t& length)
{
    struct stat status {};
    if (fstat(image, &status) != 0) {
        return false;
    }
    if (S_ISREG(status.st_mode)) {
        length = static_cast<std::uint64_t>(status.st_size);
        return true;
    }
    // Only what follows the first block is read here; the first stays in the
    // block buffer. An endless stream (/dev/zero) is too large once it is
    // longer than any image.
    static std::uint8_t rest[block_size];
    length = first_block_length;
    ssize_t got = first_block_length == block_size ? block_size : 0;
    while (got == block_size && length <= largest_image_length) {
        got = read_fully(image, rest, block_size);
        if (got < 0) {
            return false;
        }
        length += static_cast<std::uint64_t>(got);
    }
    return true;
}

// As cmp and diff give it: a pipeline can tell a bad image (1) from one it
// could not look at (2).
constexpr int check_trouble = 2;

int check(const char* image_path)
{
    std::printf("Checking image\n");
    descriptor image(open(image_path, O_RDONLY | O_CLOEXEC));
    if (!image.open()) {
        fail_opening("open the image", image_path, errno);
        return check_trouble;
    }
    reading_what = "read the image";
    reading_path = image_path;
    // From here the check reaches only the image it has open.
    if (!confine_run(-1, false)) {
        fail_opening("confine the run to", image_path, errno);
        return check_trouble;
    }
    const ssize_t got = read_block(image.get(), block_buffer);
    std::uint64_t length = 0;
    if (got < 0 || !length_of_image(image.get(), static_cast<std::uint64_t>(got), length)) {
        fail_reading(errno);
        return check_trouble;
    }
    image.reset();
    std::printf("image = 0x%.08" PRIX64 "\n", length);

    const image_check found = check_image(block_buffer, length, stdout);
    switch (found.verdict) {
    case image_verdict::consistent:
        std::printf("Image is consistent\n");
        return 0;
    case image_verdict::not_whole_blocks:
        return fail("Image length is not a whole number of blocks");
    case image_verdict::too_large:
        return fail("Image too large");
    case image_verdict::no_marker:
        return fail("No marker in the first block");
    case image_verdict::wrong_size_field:
        std::printf("Size field at 0x%.08zX does not hold the image length\n", found.size_field_at);
        return 1;
    }
    return 1;
}

bool is(const char* argument, const char* option)
{
    return std::strcmp(argument, option) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!standard_descriptors_open()) {
        return 1;
    }
    // Fully buffered even on a terminal, so that a line that cannot be
    // written fails in the flush before the image is placed, with its own reason.
    std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    if (argc == 2 && (is(argv[1], "--help") || is(argv[1], "-h"))) {
        return help();
    }
    if (argc == 2 && is(argv[1], "--version")) {
        return version();
    }
    // Anything else is a file name: `padstamp --help x` reads a file named --help.
    const bool checking = argc > 1 && is(argv[1], "--check");
    int first_operand = checking ? 2 : 1;
    if (first_operand < argc && is(argv[first_operand], "--")) {
        ++first_operand;
    }
    const int operands = argc - first_operand;
    if (checking && operands == 1) {
        const int status = check(argv[first_operand]);
        return lines_written() ? status : check_trouble;
    }
    if (!checking && operands == 2) {
        return run(argv[first_operand], argv[first_operand + 1]);
    }
    return usage(argc, argv);
}
