// SPDX-License-Identifier: MIT

// The forms beside the run: --help, --version and --check IMAGE, end to end.
#include "harness.h"

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs the built program with chosen argument vectors and compares its exit status and output with
// what is expected, for the help, version and check forms. Most tests first have a normal run
// write an image, then pass that image, or a damaged variant of it, to the check form through a
// small helper. The files are made in the fixture's folder, so later steps rely on the names
// earlier ones left there. Status 1 stands for bad usage, a failed run or a broken image, while 2
// is kept for a check that could not look at its image.
std::string first_line(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

TEST_F(Run, EachArgumentVectorPicksItsForm)
{
    const struct {
        std::vector<std::string> arguments;
        std::string first_line;
        // The expected exit status. Rows with a wrong number of operands expect the usage line,
        // which repeats argv[0] as given, and status 1.
        int status;
    } cases[] = {
        {{"--help"}, "Usage: padstamp [--] INPUT OUTPUT", 0},
        {{"-h"}, "Usage: padstamp [--] INPUT OUTPUT", 0},
        {{"--version"}, std::string("padstamp ") + PADSTAMP_VERSION, 0},
        {{"--check"}, "./name in out", 1},
        {{"--check", "a", "b"}, "./name in out", 1},
        {{"--check", "--"}, "./name in out", 1},
        {{"--version", "a", "b"}, "./name in out", 1},
        {{"--", "x"}, "./name in out", 1},
        {{"--", "a", "b", "c"}, "./name in out", 1},
        {{"--help", "x"}, "Generating image", 1},  // a run whose input is named --help
        {{"-h", "x"}, "Generating image", 1},
        {{"--check", "missing.img"}, "Checking image", 2},  // as cmp and diff give it
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {"./name"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const run_result result = run_with_argv(argv);
        EXPECT_EQ(first_line(result.out), c.first_line) << c.arguments[0];
        EXPECT_EQ(result.status, c.status) << c.arguments[0];
    }
    // The rows that take an option's name as the input fail to open it, and must not leave their
    // output x behind.
    EXPECT_FALSE(fs::exists("x"));
    const run_result help = run_with_argv({"padstamp", "--help"});
    for (const char* part :
         {"padstamp --check [--] IMAGE", "Exit status", "with --check, 2 where", "man padstamp"}) {
        EXPECT_NE(help.out.find(part), std::string::npos) << part << "\n" << help.out;
    }
}

run_result check(const fs::path& image)
{
    return run_with_argv({PADSTAMP_BINARY, "--check", image.string()});
}

// A `--` starts the operands, so that any name can follow it; a name that
// begins with `-` but is no option of the tool's is a file name as before.
TEST_F(Run, DoubleDashStartsTheOperandsAndNamesLikeOptionsStayFileNames)
{
    bytes kernel = input_bytes(block + 7);
    put_marker(kernel, 40, {0, 0, 0, 0});
    write_file(dir / "-vmlinux", kernel);
    write_file(dir / "--check", kernel);
    bytes image = padded_copy(kernel);
    put_marker(image, 40, stamped_field(2 * block));
    // Order matters here: the first two rows write -a.img and -b.img, which the last two then
    // check.
    const struct {
        std::vector<std::string> arguments;
        const char* image;  // written by the run, or checked
    } cases[] = {
        {{"--", "-vmlinux", "-a.img"}, "-a.img"},  {{"-vmlinux", "-b.img"}, "-b.img"},
        {{"--", "--check", "--c.img"}, "--c.img"}, {{"--check", "--", "-a.img"}, "-a.img"},
        {{"--check", "-b.img"}, "-b.img"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {PADSTAMP_BINARY};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        // Running inside the folder lets the operands be bare names; with a full path in front
        // they would no longer begin with a dash.
        const run_result result = run_with_argv(argv, {.working_directory = dir});
        const std::string what = c.arguments[0] + " " + c.arguments[1];
        EXPECT_EQ(result.status, 0) << what << "\n" << result.out << result.err;
        EXPECT_EQ(result.err, "") << what;
        // For the checking rows this shows that the check left the image as it was.
        EXPECT_EQ(read_file(dir / c.image), image) << what;
    }
    // A mistyped option is a file name too, and the error names it.
    const run_result mistyped =
        run_with_argv({PADSTAMP_BINARY, "--chek", "-a.img"}, {.working_directory = dir});
    EXPECT_EQ(mistyped.status, 1);
    EXPECT_EQ(mistyped.out, "Generating image\nError opening a file\n");
    EXPECT_EQ(mistyped.err, "padstamp: cannot open the input '--chek'" + reason(ENOENT));
    // The output named in the failed run already existed, and must survive it byte for byte.
    EXPECT_EQ(read_file(dir / "-a.img"), image);
}

TEST_F(Run, EveryImageThatARunWritesPassesTheCheck)
{
    // Edges of the first block: a marker of 15 bytes and its 4-byte field at 65516 end at 65535,
    // the whole length of that input, and at 65517 they end exactly at the block boundary, 65536.
    // Markers at 20, 40 and 60 leave one byte between one field and the next marker.
    const struct {
        std::size_t length;
        std::vector<std::size_t> markers;
    } cases[] = {
        {100, {0}},
        {block - 1, {40, 65516}},
        {block, {3000}},
        {block + 1, {20, 40, 60}},
        {3 * block + 5, {100}},
        {2 * block + 100, {0, 65517}},
    };
    for (const auto& c : cases) {
        bytes content = input_bytes(c.length);
        for (const std::size_t position : c.markers) {
            // The field starts out nonzero, so the run has to overwrite it whatever it held.
            put_marker(content, position, {0x12, 0x34, 0x56, 0x78});
        }
        write_file(dir / "in", content);
        // Stops the test on failure, since out.img is reused and the previous row's image would
        // otherwise be checked.
        ASSERT_EQ(run(dir / "in", dir / "out.img").status, 0) << c.length;
        const run_result result = check(dir / "out.img");
        EXPECT_EQ(result.status, 0) << c.length << "\n" << result.out;
        // Padding always adds at least one byte: an input of block - 1 gives 0x00010000, while one
        // of exactly block gives 0x00020000.
        const auto padded = static_cast<std::uint32_t>((c.length / block + 1) * block);
        std::string expected = "Checking image\n";
        char line[64];
        std::snprintf(line, sizeof line, "image = 0x%.08X\n", padded);
        expected += line;
        // The positions in a row are in ascending order, because the report is compared as one
        // text and lists the markers by offset.
        for (const std::size_t position : c.markers) {
            std::snprintf(line, sizeof line, "Magic at 0x%.08zX holds %.08X\n", position, padded);
            expected += line;
        }
        EXPECT_EQ(result.out, expected + "Image is consistent\n") << c.length;
    }
}

TEST_F(Run, AnImageFromAPipeIsCountedByReadingItToItsEnd)
{
    bytes content = input_bytes(3 * block + 5);
    put_marker(content, 64, {0, 0, 0, 0});
    write_file(dir / "in", content);
    ASSERT_EQ(run(dir / "in", dir / "out.img").status, 0);
    const bytes image = read_file(dir / "out.img");
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own
    // thread while the check reads. No ASSERT may stand between here and the join: returning with
    // the thread still joinable would end the test program.
    std::thread writer([&] { write_file(fifo, image); });
    const run_result result = check(fifo);
    writer.join();
    EXPECT_EQ(result.status, 0) << result.out;
    // A FIFO has no length to ask for. The count is 3 * 65536 + 5 bytes padded to four blocks,
    // 262144 or 0x00040000, and the marker at 64 is 0x40.
    EXPECT_EQ(result.out, "Checking image\nimage = 0x00040000\n"
                          "Magic at 0x00000040 holds 00040000\nImage is consistent\n");
}

// An endless stream is too large once it is longer than any image. The time
// limit keeps a run that reads on from hanging the tests.
TEST_F(Run, AnEndlessStreamIsTooLargeOnceLongerThanAnyImage)
{
    std::vector<std::string> limited = {"timeout", "60"};
    const std::vector<std::string> command =
        binary_command({PADSTAMP_BINARY, "--check", "/dev/zero"});
    limited.insert(limited.end(), command.begin(), command.end());
    // timeout passes on the command's own status, 1 here, and gives 124 when it had to stop it.
    // Only after this is it fit to run the check again without a limit, for its output.
    ASSERT_EQ(run_tool(limited), 1) << "124: still reading after a minute";
    const run_result result = check("/dev/zero");
    EXPECT_EQ(result.status, 1);
    // 0x100000000 is 4 GiB, one more than a 32-bit size field can hold.
    EXPECT_TRUE(result.out.ends_with("\nimage = 0x100000000\nImage too large\n")) << result.out;
}

TEST_F(Run, ImagesThatBreakTheFormatFailTheCheckWithTheirReason)
{
    bytes content = input_bytes(2 * block + 7);
    put_marker(content, 40, {0, 0, 0, 0});
    put_marker(content, 900, {0, 0, 0, 0});
    write_file(dir / "in", content);
    ASSERT_EQ(run(dir / "in", dir / "good.img").status, 0);
    const bytes good = read_file(dir / "good.img");

    bytes changed = good;
    // The image is three blocks, 0x00030000, so this byte goes from 0x03 to 0x02 and the field
    // reads 0x00020000. That is still a whole number of blocks, so only comparing it with the real
    // length finds it, and the intact field of the first marker must not end the search.
    changed[900 + marker.size() + 2] ^= 0x01;  // the second field's bits 23-16
    write_file(dir / "changed.img", changed);
    write_file(dir / "truncated.img", bytes(good.begin(), good.end() - 1));
    // Padded to whole blocks, so that the missing marker is the only thing wrong.
    write_file(dir / "unmarked.img", padded_copy(input_bytes(block + 5)));
    write_file(dir / "empty.img", {});
    {
        // resize_file needs an existing file; the inner scope closes the stream before that.
        std::ofstream create(dir / "huge.img");
    }
    // 4 GiB is a whole number of blocks, so the size limit is what has to refuse it.
    fs::resize_file(dir / "huge.img", 0x100000000);  // sparse
    fs::create_directory(dir / "folder");

    // An image that breaks the format is 1; one that cannot be looked at, 2.
    const struct {
        // The offset expected for changed.img is where the field starts, 900 + 15 = 915 or 0x393,
        // not the byte that was changed. An empty image is refused for its length too, although
        // zero is a multiple of the block.
        const char* name;
        std::string last_line;
        int status;
    } cases[] = {
        {"changed.img", "Size field at 0x00000393 does not hold the image length", 1},
        {"truncated.img", "Image length is not a whole number of blocks", 1},
        {"empty.img", "Image length is not a whole number of blocks", 1},
        {"unmarked.img", "No marker in the first block", 1},
        {"huge.img", "Image too large", 1},
        {"folder", "Error reading the input: Is a directory", 2},
        {"missing.img", "Error opening a file", 2},
    };
    for (const auto& c : cases) {
        const run_result result = check(dir / c.name);
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_TRUE(result.out.starts_with("Checking image\n")) << result.out;
        // The leading newline makes the whole last line match, not just its tail.
        EXPECT_TRUE(result.out.ends_with("\n" + c.last_line + "\n")) << c.name << "\n"
                                                                     << result.out;
    }
    EXPECT_EQ(read_file(dir / "good.img"), good);
}

}  // namespace
