// SPDX-License-Identifier: MIT

// The built binary, end to end: each case runs it in a temporary folder and
// compares its lines, exit status and image byte for byte.
#include "file_systems.h"
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numeric>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST_F(Run, WrongArgumentCountPrintsTheUsageLineOnly)
{
    const std::vector<std::vector<std::string>> argument_lists = {
        {},
        {(dir / "in").string()},
        {(dir / "in").string(), (dir / "out").string(), (dir / "extra").string()},
    };
    write_file(dir / "in", input_bytes(10));
    for (const auto& arguments : argument_lists) {
        std::vector<std::string> argv = {"./some-name"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const run_result result = run_with_argv(argv);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "./some-name in out\n");
        EXPECT_EQ(result.err, "Try './some-name --help'.\n");
        EXPECT_FALSE(fs::exists(dir / "out"));
        EXPECT_FALSE(fs::exists(dir / "extra"));
    }
}

TEST_F(Run, EmptyArgumentVectorPrintsTheUsageLineWithTheToolsName)
{
    if (emulated) {
        GTEST_SKIP() << "qemu-user always gives the binary an argument 0";
    }
    const run_result result = run_with_argv({});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "padstamp in out\n");
    EXPECT_EQ(result.err, "Try 'padstamp --help'.\n");
}

// The cases run as the caller, and the one run as another user where the
// caller is root, each a test, so that a host where no other user can run
// the binary skips that one alone.
class Refused : public Run, public ::testing::WithParamInterface<bool> {};

// Standard output keeps the console's line alone; standard error names the
// file that failed, as it was given, and the system's reason.
TEST_P(Refused, FileThatCannotBeOpenedIsNamedWithItsReasonAndNoImageIsDestroyed)
{
    const bool by_another_user = GetParam();
    const bytes earlier_image = input_bytes(3000);
    write_file(dir / "in", input_bytes(10));
    write_file(dir / "existing.img", earlier_image);
    write_file(dir / "read-only.img", earlier_image);
    ASSERT_EQ(chmod((dir / "read-only.img").c_str(), 0444), 0);
    fs::create_directory(dir / "folder");
    // Root may write any file: it writes the read-only one as another user.
    const bool as_root = geteuid() == 0;
    if (by_another_user && !as_root) {
        GTEST_SKIP() << "not root: the read-only output is refused to the caller itself, "
                        "in the test of the caller's cases";
    }
    if (const std::string why = by_another_user ? why_not_as_user(4004) : ""; !why.empty()) {
        GTEST_SKIP() << why;
    }
    fs::permissions(dir, fs::perms::all);
    const auto folder_length = static_cast<std::uint32_t>(status_of(dir / "folder").st_size);
    const std::string folder_read_error =
        "Generating image\n" + lengths_line(folder_length, (folder_length & 0xFFFF0000U) + block) +
        "Error reading the input: Is a directory\n";
    const std::string refused = "Generating image\nError opening a file\n";
    const auto named = [](const char* failed, const fs::path& path, int error) {
        return "padstamp: cannot " + std::string(failed) + " '" + path.string() + "'" +
               reason(error);
    };
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        std::string out;
        std::string err;
        bool by_another_user = false;
    } cases[] = {
        {"input missing",
         {(dir / "missing").string(), (dir / "existing.img").string()},
         refused,
         named("open the input", dir / "missing", ENOENT)},
        {"output folder missing",
         {(dir / "in").string(), (dir / "no-such-folder" / "out.img").string()},
         refused,
         named("open the output", dir / "no-such-folder" / "out.img", ENOENT)},
        {"output a folder",
         {(dir / "in").string(), (dir / "folder").string()},
         refused,
         named("open the output", dir / "folder", EISDIR)},
        // The kernel's own reasons, as it would give them opening the path.
        {"output a file named as a folder",
         {(dir / "in").string(), (dir / "existing.img").string() + "/"},
         refused,
         named("open the output", (dir / "existing.img").string() + "/", ENOTDIR)},
        {"output path past PATH_MAX",
         {(dir / "in").string(), (dir / std::string(PATH_MAX, 'o')).string()},
         refused,
         named("open the output", dir / std::string(PATH_MAX, 'o'), ENAMETOOLONG)},
        {"output not writable",
         {(dir / "in").string(), (dir / "read-only.img").string()},
         refused,
         named("open the output", dir / "read-only.img", EACCES),
         as_root},
        {"a folder as input",
         {(dir / "folder").string(), (dir / "out.img").string()},
         folder_read_error,
         named("read the input", dir / "folder", EISDIR)},
        {"image missing",
         {"--check", (dir / "missing").string()},
         "Checking image\nError opening a file\n",
         named("open the image", dir / "missing", ENOENT)},
        {"a folder as image",
         {"--check", (dir / "folder").string()},
         "Checking image\nError reading the input: Is a directory\n",
         named("read the image", dir / "folder", EISDIR)},
    };
    for (const auto& c : cases) {
        if (c.by_another_user != by_another_user) {
            continue;
        }
        std::vector<std::string> argv = {PADSTAMP_BINARY};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        run_options options;
        if (c.by_another_user) {
            options.user = 4004;
        }
        const run_result result = run_with_argv(argv, options);
        // --check gives 2 for an image it cannot open or read, as cmp does.
        EXPECT_EQ(result.status, c.arguments[0] == "--check" ? 2 : 1) << c.what;
        EXPECT_EQ(result.out, c.out) << c.what;
        EXPECT_EQ(result.err, c.err) << c.what;
        EXPECT_EQ(read_file(dir / "existing.img"), earlier_image) << c.what;
        EXPECT_EQ(read_file(dir / "read-only.img"), earlier_image) << c.what;
        EXPECT_FALSE(fs::exists(dir / "out.img")) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Run, Refused, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "AsAnotherUser" : "AsTheCaller");
                         });

TEST_F(Run, ImageIsTheInputZeroFilledToThePaddedLength)
{
    const struct {
        std::size_t input_length;
        std::uint32_t padded;
    } cases[] = {
        {0, 0x10000},     {1, 0x10000},         {block - 1, 0x10000},
        {block, 0x20000}, {block + 1, 0x20000}, {3 * block + 5, 0x40000},
    };
    for (const auto& c : cases) {
        const bytes content = input_bytes(c.input_length);
        write_file(dir / "in", content);
        const run_result result = run(dir / "in", dir / "out.img");
        EXPECT_EQ(result.status, 0) << c.input_length;
        EXPECT_EQ(result.out,
                  "Generating image\n" +
                      lengths_line(static_cast<std::uint32_t>(c.input_length), c.padded));
        // These inputs carry no marker.
        EXPECT_EQ(result.err, unstamped_warning(dir / "in"));
        const bytes image = read_file(dir / "out.img");
        EXPECT_EQ(image.size(), c.padded) << c.input_length;
        EXPECT_EQ(image, padded_copy(content)) << c.input_length;
    }
}

// One marker's three lines, as parsed back from the run's output.
struct marker_report {
    std::size_t position = 0;
    std::uintptr_t marker_address = 0;
    std::uintptr_t buffer_address = 0;
    std::string found;
    std::string replaced;
};

// A %p address's hexadecimal digits, read into the type that holds a pointer.
std::uintptr_t address(const std::ssub_match& digits)
{
    const std::string text = digits.str();
    std::uintptr_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return value;
}

// Parses every marker's lines, holding them to their exact formats: eight
// upper-case digits for the position and the new field, %p addresses.
std::vector<marker_report> parse_marker_lines(const std::string& text)
{
    static const std::regex lines("Magic at 0x([0-9A-F]{8}) 0x([0-9a-f]+) 0x([0-9a-f]+)\n"
                                  "Found Magic ([0-9A-F]{4,8})\n"
                                  "Replaced with ([0-9A-F]{8})\n");
    std::vector<marker_report> reports;
    for (auto match = std::sregex_iterator(text.begin(), text.end(), lines);
         match != std::sregex_iterator(); ++match) {
        reports.push_back({std::stoul((*match)[1], nullptr, 16), address((*match)[2]),
                           address((*match)[3]), (*match)[4], (*match)[5]});
    }
    EXPECT_EQ(reports.size() * 3,
              static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) - 2)
        << "every line after the first two belongs to a marker:\n"
        << text;
    return reports;
}

TEST_F(Run, MarkersInTheFirstBlockAreStampedAndReported)
{
    bytes content = input_bytes(2 * block + 100);
    put_marker(content, 0, {0x12, 0x34, 0x56, 0x78});
    put_marker(content, 65517, {0x00, 0x00, 0x00, 0x00});       // its field ends the block
    put_marker(content, block + 10, {0x01, 0x02, 0x03, 0x04});  // later blocks are never looked at
    write_file(dir / "in", content);

    const run_result result = run(dir / "in", dir / "out.img");
    EXPECT_EQ(result.status, 0);

    bytes expected = padded_copy(content);
    put_marker(expected, 0, {0x00, 0x00, 0x03, 0x00});
    put_marker(expected, 65517, {0x00, 0x00, 0x03, 0x00});
    EXPECT_EQ(read_file(dir / "out.img"), expected);

    ASSERT_EQ(result.out.rfind("Generating image\n" + lengths_line(2 * block + 100, 0x30000), 0),
              0U)
        << result.out;
    const std::vector<marker_report> reports = parse_marker_lines(result.out);
    ASSERT_EQ(reports.size(), 2U) << result.out;
    EXPECT_EQ(reports[0].position, 0U);
    EXPECT_EQ(reports[0].found, "12563478");
    EXPECT_EQ(reports[1].position, 65517U);
    EXPECT_EQ(reports[1].found, "0000");
    for (const marker_report& report : reports) {
        EXPECT_EQ(report.replaced, "00030000");
        EXPECT_EQ(report.marker_address - report.buffer_address, report.position);
    }
    EXPECT_EQ(reports[0].buffer_address, reports[1].buffer_address);
}

// Writes the pieces into a FIFO one at a time, pausing so that each arrives alone.
void deliver_in_pieces(const fs::path& fifo, const bytes& content,
                       const std::vector<std::size_t>& pieces)
{
    const int fd = open(fifo.c_str(), O_WRONLY);
    std::size_t at = 0;
    for (std::size_t piece : pieces) {
        if (write(fd, content.data() + at, piece) != static_cast<ssize_t>(piece)) {
            break;  // the reader has taken its block and gone
        }
        at += piece;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(fd);
}

TEST_F(Run, PipeYieldsOneBlockOfWhatItDelivers)
{
    const fs::path fifo = dir / "fifo";
    const struct {
        std::vector<std::size_t> pieces;
        std::string err;
    } cases[] = {
        {{100, 20000, 30000}, ""},         // ends before the block is full
        {{100, 20000, 30000, 15436}, ""},  // ends as the block is full
        // Delivers more than one block, by one byte and by many.
        {{100, 20000, 30000, 15436, 1}, cut_warning(fifo)},
        {{100, 20000, 30000, 40000, 9}, cut_warning(fifo)},
    };
    for (const auto& c : cases) {
        const std::size_t total = std::accumulate(c.pieces.begin(), c.pieces.end(), std::size_t{0});
        bytes content = input_bytes(total);
        // This marker straddles the second and third pieces.
        const std::size_t position = 20100 - 5;
        put_marker(content, position, {0, 0, 0, 0});
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::thread writer(deliver_in_pieces, fifo, content, c.pieces);
        const run_result result = run(fifo, dir / "out.img");
        writer.join();
        fs::remove(fifo);

        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, c.err) << total;
        EXPECT_EQ(result.out.rfind("Generating image\n" + lengths_line(0, 0x10000), 0), 0U)
            << result.out;
        const std::vector<marker_report> reports = parse_marker_lines(result.out);
        ASSERT_EQ(reports.size(), 1U) << result.out;
        EXPECT_EQ(reports[0].position, position);
        bytes expected = content;
        expected.resize(block, 0);
        put_marker(expected, position, {0x00, 0x00, 0x01, 0x00});
        EXPECT_EQ(read_file(dir / "out.img"), expected) << total;
    }
}

// The image is written as the format has it, with the status and the
// lines of any run; only standard error says that it is not what was meant.
// A marked input is warned of by no run (the tests that hold standard
// error empty).
TEST_F(Run, AnUnstampedOrCutImageIsWarnedOf)
{
    write_file(dir / "unmarked", input_bytes(block + 1));
    bytes late = input_bytes(block + 1);
    put_marker(late, 65518, {0, 0, 0, 0});  // its field would end past the block
    write_file(dir / "marker past the window", late);
    const std::string unmarked_lines = "Generating image\n" + lengths_line(block + 1, 2 * block);
    const struct {
        fs::path input;
        fs::path output;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {dir / "unmarked", dir / "out.img", 0, unmarked_lines, unstamped_warning(dir / "unmarked")},
        {dir / "marker past the window", dir / "out.img", 0, unmarked_lines,
         unstamped_warning(dir / "marker past the window")},
        // An endless stream: the one byte more is read and the run ends.
        {"/dev/zero", dir / "out.img", 0, "Generating image\n" + lengths_line(0, block),
         unstamped_warning("/dev/zero") + cut_warning("/dev/zero")},
        // A run that fails leaves no image to warn of.
        {dir / "unmarked", dir / "missing" / "out.img", 1,
         "Generating image\nError opening a file\n",
         "padstamp: cannot open the output '" + (dir / "missing" / "out.img").string() + "'" +
             reason(ENOENT)},
    };
    for (const auto& c : cases) {
        const run_result result = run(c.input, c.output);
        const std::string what = c.input.string() + " as " + c.output.string();
        EXPECT_EQ(result.status, c.status) << what;
        EXPECT_EQ(result.out, c.out) << what;
        EXPECT_EQ(result.err, c.err) << what;
    }
    // Where the image goes to standard output, the lines go to standard
    // error, and the warning after them.
    const run_result piped = run(dir / "unmarked", "/dev/stdout");
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, unmarked_lines + unstamped_warning(dir / "unmarked"));
}

TEST_F(Run, InputAndOutputNamingTheSameFileAreRefused)
{
    const bytes kernel = input_bytes(block + 77);
    write_file(dir / "vmlinux", kernel);
    fs::create_symlink(dir / "vmlinux", dir / "symlink");
    fs::create_hard_link(dir / "vmlinux", dir / "hardlink");
    for (const char* output : {"vmlinux", "symlink", "hardlink"}) {
        const run_result result = run(dir / "vmlinux", dir / output);
        EXPECT_EQ(result.status, 1) << output;
        EXPECT_EQ(result.out, "Generating image\nInput and output are the same file\n") << output;
        EXPECT_EQ(read_file(dir / "vmlinux"), kernel) << output;
    }
}

// Another mount's view of the input, as a FUSE file system gives it, has a
// device number of its own; written as the output, the input would be lost.
TEST_F(Run, InputSeenThroughAnotherMountIsTheSameFile)
{
    // A view that shows other times (the change time from the modification
    // time) cannot hide the file's inode number, length or bytes.
    for (const char* options : {"", "ctime-from-mtime"}) {
        const fs::path folder = dir / (std::string("view") + options);
        fs::create_directory(folder);
        const bindfs_view bindfs(folder, options);
        if (!bindfs.mounted) {
            GTEST_SKIP() << bindfs.why_not;
        }
        const bytes kernel = input_bytes(block + 77);
        for (const bool append_only : {false, true}) {
            for (const bool input_behind : {true, false}) {
                const std::string what =
                    std::string(options) + (append_only ? ", append-only" : "") +
                    (input_behind ? ", input behind the view" : ", input in it");
                const fs::path behind = bindfs.backing / "vmlinux";
                const fs::path seen = bindfs.view / "vmlinux";
                set_inode_flag(bindfs.backing, FS_APPEND_FL, false);
                fs::remove(behind);
                write_file(behind, kernel);
                if (append_only && !set_inode_flag(bindfs.backing, FS_APPEND_FL, true)) {
                    continue;  // no append-only folders here: the others still run
                }
                const run_result result = input_behind ? run(behind, seen) : run(seen, behind);
                set_inode_flag(bindfs.backing, FS_APPEND_FL, false);
                EXPECT_EQ(result.status, 1) << what;
                EXPECT_EQ(result.out, "Generating image\nInput and output are the same file\n")
                    << what;
                EXPECT_EQ(read_file(behind), kernel) << what;
            }
        }
        // A copy with its times kept is another file.
        write_file(bindfs.backing / "copy", kernel);
        ASSERT_EQ(run_tool({"touch", "-r", (bindfs.backing / "vmlinux").string(),
                            (bindfs.backing / "copy").string()}),
                  0);
        const run_result copy = run(bindfs.backing / "vmlinux", bindfs.view / "copy");
        EXPECT_EQ(copy.status, 0) << options << "\n" << copy.out;
        EXPECT_TRUE(read_file(bindfs.backing / "copy") == padded_copy(kernel)) << options;
    }
}

// A name is shown quoted for a shell: one made to forge a line or drive the
// terminal can do neither.
TEST_F(Run, NameThatCouldForgeALineIsShownEscaped)
{
    const std::string name = "\x1b]0;PWNED\a\x1b[2J\nfake line: Image is consistent";
    const run_result result = run(dir / name, dir / "out.img");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Generating image\nError opening a file\n");
    EXPECT_EQ(result.err, "padstamp: cannot open the input '" + dir.string() +
                              "/'$'\\033'']0;PWNED'$'\\a\\033''[2J'$'\\n''fake line: Image is "
                              "consistent'" +
                              reason(ENOENT));
}

// The length and the bytes are one file's: an input path renamed over once
// the run has opened it names another file than the one it reads.
TEST_F(Run, InputReplacedOnceOpenedIsAReadErrorAndLeavesNoOutput)
{
    const fs::path input = dir / "vmlinux";
    write_file(input, input_bytes(2 * block + 3));
    write_file(dir / "newer", input_bytes(5 * block));
    run_options options{.environment = shim_environment(input, std::nullopt)};
    options.environment.push_back("FAULT_REPLACE_INPUT=" + (dir / "newer").string() + ":" +
                                  input.string());
    const run_result result = run(input, dir / "out.img", options);
    EXPECT_EQ(result.fired, std::vector<std::string>{"replace-input"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Generating image\nError reading the input" + reason(ESTALE));
    EXPECT_EQ(result.err,
              "padstamp: cannot read the input '" + input.string() + "'" + reason(ESTALE));
    EXPECT_FALSE(fs::exists(dir / "out.img"));
}

TEST_F(Run, InputTooLargeForAnImageIsRefusedBeforeTheOutputIsCreated)
{
    // Sparse files: their recorded length is all that matters here.
    for (const off_t length : {off_t{0xFFFF0000}, off_t{0x100000010}}) {
        {
            std::ofstream touch(dir / "huge");
        }
        ASSERT_EQ(truncate((dir / "huge").c_str(), length), 0) << std::strerror(errno);
        const run_result result = run(dir / "huge", dir / "out.img");
        EXPECT_EQ(result.status, 1) << length;
        EXPECT_EQ(result.out, "Generating image\nInput too large for an image\n") << length;
        EXPECT_FALSE(fs::exists(dir / "out.img")) << length;
    }
}

TEST_F(Run, DirectoryAsInputIsAReadErrorAndLeavesNoOutput)
{
    fs::create_directory(dir / "folder");
    const run_result result = run(dir / "folder", dir / "out.img");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out.rfind("Generating image\nvmlinux = ", 0), 0U) << result.out;
    EXPECT_TRUE(result.out.ends_with("\nError reading the input" + reason(EISDIR))) << result.out;
    EXPECT_FALSE(fs::exists(dir / "out.img"));
}

TEST_F(Run, FullDeviceIsAWriteErrorAndTheDeviceStays)
{
    write_file(dir / "in", input_bytes(100));
    const run_result result = run(dir / "in", "/dev/full");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Generating image\n" + lengths_line(100, 0x10000) +
                              "Error writing the output" + reason(ENOSPC));
    struct stat status {};
    ASSERT_EQ(stat("/dev/full", &status), 0);
    EXPECT_TRUE(S_ISCHR(status.st_mode));
}

TEST_F(Run, FileSizeLimitIsAWriteErrorAndLeavesNoPartialImage)
{
    write_file(dir / "in", input_bytes(3 * block));
    // Two blocks and a half: the third block's write comes up short first.
    const run_result result = run(dir / "in", dir / "out.img",
                                  {.file_size_limit = 2 * block + block / 2, .environment = {}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Generating image\n" + lengths_line(3 * block, 0x40000) +
                              "Error writing the output" + reason(EFBIG));
    EXPECT_FALSE(fs::exists(dir / "out.img"));
}

TEST_F(Run, ExistingLongerOutputEndsUpExactlyThePaddedLength)
{
    const bytes content = input_bytes(block + 3);
    write_file(dir / "in", content);
    write_file(dir / "out.img", input_bytes(5 * block + 11));
    const run_result result = run(dir / "in", dir / "out.img");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(dir / "out.img"), padded_copy(content));
}

TEST_F(Run, DiskTooSmallForTheImageIsFoundBeforeAnythingIsWritten)
{
    const fs::path small = dir / "small";
    fs::create_directory(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a small file system here (" << std::strerror(errno)
                     << "); this test needs root";
    }
    write_file(dir / "in", input_bytes(2 * block * 16));
    const run_result result = run(dir / "in", small / "out.img");
    const std::string left = fs::exists(small / "out.img") ? "out.img left" : "";
    umount2(small.c_str(), MNT_DETACH);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Generating image\n" + lengths_line(2 * block * 16, 0x210000) +
                              "Error writing the output" + reason(ENOSPC));
    EXPECT_EQ(left, "");
    if (!result.bytes_written) {
        GTEST_SKIP() << "the ended run's write accounting (/proc/PID/io) cannot be read here, so "
                        "that it wrote nothing but its lines is not checked";
    }
    // Its only writes were its lines: a single block would be more than that.
    EXPECT_LT(*result.bytes_written, block);
}

}  // namespace
