// SPDX-License-Identifier: MIT

// Faults and signals aimed at the real binary's calls on the input or the
// output only, by a preloaded shim: failed reads and writes, calls interrupted
// by a signal, and runs killed part-way. The output is built in an unnamed
// file, so the shim knows the input by its inode and takes every other
// regular file as the output.
#include "harness.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

const std::size_t input_length = 5 * block + 100;
const std::uint32_t padded = 0x60000;

// The ways the body can go here; a clone is tested where a file system shares blocks.
const struct {
    const char* name;
    const char* refuse;
} ways[] = {
    {"kernel copy", "clone"},
    {"block buffer", "clone,copy_file_range"},
};

class Fault : public Apart {
protected:
    void SetUp() override
    {
        Apart::SetUp();
        put_kernel(input_length, 100);
    }

    run_result run_aimed(const std::optional<fault>& aimed, const std::string& refuse,
                         std::size_t chunk = 0) const
    {
        return run(input(), output(),
                   {.file_size_limit = {},
                    .environment = shim_environment(input(), aimed, refuse, chunk)});
    }

    // An earlier image with a mode of its own, as a previous build left it.
    void put_earlier_image()
    {
        write_file(output(), earlier);
        fs::permissions(output(),
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }

    void expect_earlier_image_alone(const std::string& what) const
    {
        EXPECT_EQ(listing(dir / "out"), std::vector<std::string>{"vmlinux.img"}) << what;
        EXPECT_EQ(read_file(output()), earlier) << what;
        struct stat status {};
        ASSERT_EQ(stat(output().c_str(), &status), 0) << what;
        EXPECT_EQ(status.st_mode & 07777, 0640U) << what;
    }

    const bytes earlier = input_bytes(3 * block + 7);
};

// Each row aims at a call by what it is: the input's or the output's call
// that reaches an offset, or the cut to the padded length.
TEST_F(Fault, FailedReadOrWriteGivesItsLineAndLeavesTheEarlierImageAlone)
{
    const struct {
        const char* refuse;
        fault aimed;
        const char* line;
        int error;
        // Whether the marker's replacement is reported before the fault: only
        // once the first block has been read.
        bool replaced;
    } cases[] = {
        // Through the block buffer, in the middle of the image.
        {"clone,copy_file_range",
         {.side = "input", .action = "EIO", .offset = 2 * block},
         "Error reading the input",
         EIO,
         true},
        {"clone,copy_file_range",
         {.side = "output", .action = "EIO", .offset = 2 * block},
         "Error writing the output",
         EIO,
         true},
        {"clone,copy_file_range",
         {.side = "output", .action = "ENOSPC", .offset = 2 * block},
         "Error writing the output",
         ENOSPC,
         true},
        {"clone,copy_file_range",
         {.side = "output", .action = "EFBIG", .offset = 2 * block},
         "Error writing the output",
         EFBIG,
         true},
        // The first block's read, before any line of the marker.
        {"clone,copy_file_range",
         {.side = "input", .action = "EIO", .offset = 0},
         "Error reading the input",
         EIO,
         false},
        // A lasting fault in the kernel's copy is reported by the way it falls back to.
        {"clone",
         {.side = "input", .times = 0, .action = "EIO", .offset = block},
         "Error reading the input",
         EIO,
         true},
        {"clone",
         {.side = "output", .times = 0, .action = "EIO", .offset = block},
         "Error writing the output",
         EIO,
         true},
        // The stamped block's write, and the zeros' extension at the end.
        {"clone",
         {.side = "output", .action = "EIO", .offset = 0},
         "Error writing the output",
         EIO,
         true},
        {"clone",
         {.side = "output", .action = "EFBIG", .call = "ftruncate", .length = padded},
         "Error writing the output",
         EFBIG,
         true},
    };
    for (const auto& c : cases) {
        for (const bool earlier_image : {false, true}) {
            fs::remove(output());
            if (earlier_image) {
                put_earlier_image();
            }
            const std::string what = std::string(c.refuse) + ", " + described(c.aimed) +
                                     (earlier_image ? ", over an earlier image" : "");
            const run_result result = run_aimed(c.aimed, c.refuse);
            expect_fired(result, c.aimed, what);
            EXPECT_EQ(result.status, 1) << what;
            // The marker's lines come between, where the first block was read.
            EXPECT_TRUE(
                result.out.starts_with("Generating image\n" + lengths_line(input_length, padded)))
                << what << "\n"
                << result.out;
            const std::string before =
                c.replaced ? "Replaced with 00060000\n" : lengths_line(input_length, padded);
            EXPECT_TRUE(result.out.ends_with(before + c.line + reason(c.error)))
                << what << "\n"
                << result.out << result.err;
            if (earlier_image) {
                expect_earlier_image_alone(what);
            } else {
                EXPECT_EQ(listing(dir / "out"), std::vector<std::string>{}) << what;
            }
        }
    }
}

// Each row aims at a call that every way makes: the first block's read and
// write, a call in the middle of the body (a read or write of the block
// buffer, or the kernel's copy that holds that offset), and the zeros'
// extension at the end, so that each has the one ending of a run killed there.
TEST_F(Fault, RunKilledPartWayLeavesTheEarlierImageOrNothing)
{
    const fault cases[] = {
        {.side = "input", .action = "SIGKILL", .offset = 0},  // before the first block is read
        {.side = "input", .action = "SIGKILL", .offset = 2 * block},
        {.side = "output", .action = "SIGKILL", .offset = 0},  // the stamped block's write
        {.side = "output", .action = "SIGKILL", .offset = 2 * block},
        {.side = "output", .action = "SIGKILL", .call = "ftruncate", .length = padded},
        {.side = "input", .action = "SIGTERM", .offset = block},
        {.side = "output", .action = "SIGTERM", .offset = block},
    };
    for (const auto& way : ways) {
        for (const fault& aimed : cases) {
            for (const bool earlier_image : {false, true}) {
                fs::remove(output());
                if (earlier_image) {
                    put_earlier_image();
                }
                const std::string what = std::string(way.name) + ", " + described(aimed) +
                                         (earlier_image ? ", over an earlier image" : "");
                const run_result result = run_aimed(aimed, way.refuse);
                expect_fired(result, aimed, what);
                const int signal_number = aimed.action == "SIGKILL" ? SIGKILL : SIGTERM;
                EXPECT_EQ(result.status, 128 + signal_number) << what << "\n" << result.out;
                if (earlier_image) {
                    expect_earlier_image_alone(what);
                } else {
                    EXPECT_EQ(listing(dir / "out"), std::vector<std::string>{}) << what;
                }
            }
        }
    }
}

TEST_F(Fault, FastWayFailingPartWayStillGivesTheExactImage)
{
    // One block per kernel copy call, so that one fails in the middle of the
    // body; the block buffer takes over from there.
    const fault cases[] = {
        {.side = "input", .action = "EIO", .call = "copy_file_range", .offset = 2 * block},
        {.side = "output", .action = "EIO", .call = "copy_file_range", .offset = 2 * block},
        {.side = "output", .action = "ENOSPC", .call = "copy_file_range", .offset = block},
    };
    for (const fault& aimed : cases) {
        const std::string what = described(aimed);
        const run_result result = run_aimed(aimed, "clone", block);
        expect_fired(result, aimed, what);
        EXPECT_EQ(result.status, 0) << what << "\n" << result.out << result.err;
        EXPECT_EQ(read_file(output()), image) << what;
        EXPECT_EQ(listing(dir / "out"), std::vector<std::string>{"vmlinux.img"}) << what;
    }
}

TEST_F(Fault, InterruptedCallsAreRetriedAndTheImageComesOutWhole)
{
    const struct {
        const char* refuse;
        fault aimed;
    } cases[] = {
        // The first block's read, thrice.
        {"clone,copy_file_range", {.side = "input", .times = 3, .action = "EINTR", .offset = 0}},
        {"clone,copy_file_range",
         {.side = "input", .times = 4, .action = "EINTR", .offset = block}},
        // The stamped block's write.
        {"clone,copy_file_range", {.side = "output", .times = 3, .action = "EINTR", .offset = 0}},
        {"clone,copy_file_range",
         {.side = "output", .times = 3, .action = "EINTR", .offset = 2 * block}},
        // The kernel's copy.
        {"clone",
         {.side = "input",
          .times = 2,
          .action = "EINTR",
          .call = "copy_file_range",
          .offset = block}},
        {"clone",
         {.side = "output",
          .times = 2,
          .action = "EINTR",
          .call = "copy_file_range",
          .offset = block}},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.refuse) + ", " + described(c.aimed);
        const run_result result = run_aimed(c.aimed, c.refuse, block);
        expect_fired(result, c.aimed, what);
        EXPECT_EQ(result.status, 0) << what << "\n" << result.out << result.err;
        EXPECT_EQ(read_file(output()), image) << what;
        EXPECT_EQ(result.out.find("Error"), std::string::npos) << result.out;
    }
}

}  // namespace

// A signal that arrives while the image is put in place waits for the rename;
// once the image is in place the run has succeeded, and its status says so.
TEST_F(Fault, SignalWaitingForTheRenameEndsNoRunThatSucceeded)
{
    for (const char* action : {"SIGTERM", "SIGINT", "SIGUSR1", "SIGPIPE", "32"}) {
        put_earlier_image();
        const fault aimed{"rename", 1, 1, action};
        const run_result result = run_aimed(aimed, "");
        expect_fired(result, aimed, action);
        EXPECT_EQ(result.status, 0) << action << "\n" << result.out;
        EXPECT_EQ(read_file(output()), image) << action;
        EXPECT_EQ(listing(dir / "out"), std::vector<std::string>{"vmlinux.img"}) << action;
    }
}

// A file system that reports a write error only when the file is closed
// (NFS, FUSE) does so before the image is put in place.
TEST_F(Fault, WriteErrorReportedAtCloseKeepsTheEarlierImage)
{
    put_earlier_image();
    std::vector<std::string> environment = shim_environment(input(), std::nullopt);
    environment.emplace_back("FAULT_CLOSE=EIO");
    const run_result result = run(input(), output(), {.environment = environment});
    EXPECT_EQ(result.fired, std::vector<std::string>{"close EIO"}) << "the close never failed";
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_TRUE(result.out.ends_with("Error writing the output" + reason(EIO))) << result.out;
    expect_earlier_image_alone("an error at close");
}
