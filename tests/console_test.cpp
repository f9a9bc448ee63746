// SPDX-License-Identifier: MIT

// The run's lines: where they go, and what it means for the image when they
// cannot go anywhere. No line may land in a file of the run, and the exit
// status must agree with what the output path holds.
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

const std::size_t input_length = 2 * block + 300;
const std::uint32_t padded = 0x30000;

class Console : public Apart {
protected:
    void SetUp() override
    {
        Apart::SetUp();
        put_kernel(input_length, 40);
    }

    // The lines of a run over the one-marker kernel, wherever they were sent.
    static void expect_run_lines(const std::string& text, const std::string& what)
    {
        EXPECT_TRUE(text.starts_with("Generating image\n" + lengths_line(input_length, padded)))
            << what << "\n"
            << text;
        EXPECT_TRUE(text.ends_with("Replaced with 00030000\n")) << what << "\n" << text;
    }

    const bytes earlier = input_bytes(block + 9);
};

ino_t inode_of(const fs::path& path)
{
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path << ": " << std::strerror(errno);
    return status.st_ino;
}

TEST_F(Console, ClosedStandardDescriptorsNeverTakeTheRunsLines)
{
    // Enough markers for their lines to fill the stream's buffer part-way,
    // while the output is open: it is flushed into whatever descriptor 1 is.
    content = input_bytes(5 * block + 100);
    for (std::size_t k = 0; k < 200; ++k) {
        put_marker(content, 10 + 64 * k, {0, 0, 0, 0});
    }
    write_file(input(), content);
    image = padded_copy(content);
    for (std::size_t k = 0; k < 200; ++k) {
        put_marker(image, 10 + 64 * k, stamped_field(static_cast<std::uint32_t>(image.size())));
    }
    const fs::path other = dir / "out" / "other-name.img";
    const struct {
        std::vector<int> closed;
        std::optional<fault> aimed;
    } cases[] = {
        {{0, 1}, std::nullopt},
        {{0, 1, 2}, std::nullopt},
        // Fails after the lines have been flushed, from the third block's write on.
        {{0, 1}, fault{.side = "output", .times = 0, .action = "EIO", .offset = 2 * block}},
        {{0, 1, 2}, fault{.side = "output", .times = 0, .action = "EIO", .offset = 2 * block}},
    };
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.closed.size()) + " closed" +
                                 (c.aimed ? ", failing at the output's third block" : "");
        fs::remove(output());
        fs::remove(other);
        write_file(output(), earlier);
        fs::create_hard_link(output(), other);
        const run_result result =
            run(input(), output(),
                {.environment = shim_environment(input(), c.aimed, "clone,copy_file_range"),
                 .closed_descriptors = c.closed});
        expect_fired(result, c.aimed, what);
        EXPECT_EQ(result.status, c.aimed ? 1 : 0) << what << "\n" << result.err;
        EXPECT_EQ(read_file(output()), c.aimed ? earlier : image) << what;
        EXPECT_EQ(read_file(other), earlier) << what;
        EXPECT_EQ(listing(dir / "out"), (std::vector<std::string>{"other-name.img", "vmlinux.img"}))
            << what;
    }
}

TEST_F(Console, ImageOnStandardOutputSendsTheLinesToStandardError)
{
    const fs::path img = dir / "out" / "img";
    const fs::path log = dir / "out" / "log";
    const struct {
        const char* what;
        fs::path output;
        std::optional<fs::path> stdout_file;
        bool lines_on_stderr;
    } cases[] = {
        {"/dev/stdout on a pipe", "/dev/stdout", std::nullopt, true},  // padstamp ... | cat > img
        {"/dev/stdout on a file", "/dev/stdout", img, true},           // padstamp ... > img
        {"the output's own path on standard output", img, img, true},
        {"a file other than standard output", img, log, false},
        {"/dev/null", "/dev/null", std::nullopt, false},
    };
    for (const auto& c : cases) {
        fs::remove(img);
        fs::remove(log);
        const run_result result = run(input(), c.output, {.stdout_file = c.stdout_file});
        EXPECT_EQ(result.status, 0) << c.what << "\n" << result.out << result.err;
        const bool piped_image = !c.stdout_file && c.output == "/dev/stdout";
        if (piped_image) {
            EXPECT_EQ(bytes(result.out.begin(), result.out.end()), image) << c.what;
        } else if (c.output != "/dev/null") {
            EXPECT_EQ(read_file(img), image) << c.what;
        }
        if (c.lines_on_stderr) {
            expect_run_lines(result.err, c.what);
        } else {
            const bytes lines = c.stdout_file ? read_file(*c.stdout_file) : bytes{};
            expect_run_lines(c.stdout_file ? std::string(lines.begin(), lines.end()) : result.out,
                             c.what);
            EXPECT_EQ(result.err, "") << c.what;
        }
    }
}

// Where the lines cannot be written, and the status of a run and of a check
// there: a check whose verdict is lost says nothing of the image, so it
// gives 2, as cmp and diff do, and not the 1 of an inconsistent image.
struct lost_lines {
    const char* what;
    run_options options;
    int run_status;
    int check_status;
};

std::vector<lost_lines> where_lines_are_lost()
{
    return {
        {"a pipe whose reader has gone",
         {.stdout_reader_gone = true},
         128 + SIGPIPE,
         128 + SIGPIPE},
        {"a pipe whose reader has gone, SIGPIPE ignored",
         {.ignored_signals = {SIGPIPE}, .stdout_reader_gone = true},
         1,
         2},
        {"/dev/full", {.stdout_file = "/dev/full"}, 1, 2},
    };
}

// Standard output on a file in a folder the caller cannot search: the path
// /dev/stdout cannot be followed to it, yet it is standard output, and the
// lines must not go into it.
TEST_F(Console, StandardOutputThatCannotBeFollowedStillTakesNoLines)
{
    const uid_t user = 4005;
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to give the file to another user in a folder of root's";
    }
    if (const std::string why = why_not_as_user(user); !why.empty()) {
        GTEST_SKIP() << why;
    }
    fs::permissions(dir, fs::perms::all);
    fs::permissions(dir / "in", fs::perms::all);
    fs::permissions(input(), fs::perms::all);
    const fs::path hidden = dir / "hidden";
    fs::create_directory(hidden);
    fs::permissions(hidden, fs::perms::owner_all);
    const fs::path file = hidden / "image";
    write_file(file, {});
    ASSERT_EQ(chown(file.c_str(), user, user), 0);
    const run_result result = run(input(), "/dev/stdout", {.user = user, .stdout_file = file});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.starts_with("Generating image\nError opening a file\n")) << result.err;
    EXPECT_TRUE(read_file(file).empty()) << "the lines went into the file";
}

TEST_F(Console, LinesThatCannotBeWrittenFailTheRunAndKeepTheEarlierImage)
{
    for (const lost_lines& c : where_lines_are_lost()) {
        for (const bool earlier_image : {true, false}) {
            const std::string what =
                std::string(c.what) + (earlier_image ? "" : ", no earlier image");
            fs::remove(output());
            ino_t earlier_inode = 0;
            if (earlier_image) {
                write_file(output(), earlier);
                earlier_inode = inode_of(output());
            }
            const run_result result = run(input(), output(), c.options);
            EXPECT_EQ(result.status, c.run_status) << what << "\n" << result.err;
            if (earlier_image) {
                EXPECT_EQ(read_file(output()), earlier) << what;
                EXPECT_EQ(inode_of(output()), earlier_inode) << what;
                EXPECT_EQ(listing(dir / "out"), std::vector<std::string>{"vmlinux.img"}) << what;
            } else {
                EXPECT_EQ(listing(dir / "out"), std::vector<std::string>{}) << what;
            }
        }
    }
}

TEST_F(Console, CheckWhoseLinesCannotBeWrittenEndsWithStatusTwo)
{
    write_file(output(), image);
    for (const lost_lines& c : where_lines_are_lost()) {
        const run_result result =
            run_with_argv({PADSTAMP_BINARY, "--check", output().string()}, c.options);
        EXPECT_EQ(result.status, c.check_status) << c.what << "\n" << result.err;
    }
}

TEST_F(Console, HelpAndVersionThatCannotBeWrittenEndWithStatusOne)
{
    for (const char* form : {"--help", "--version"}) {
        const run_result result =
            run_with_argv({PADSTAMP_BINARY, form}, {.stdout_file = "/dev/full"});
        EXPECT_EQ(result.status, 1) << form;
    }
}

}  // namespace
