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

TEST_F(Fault, FailedReadOrWriteGivesItsLineAndLeavesTheEarlierImageAlone)
{
    const struct {
        const char* refuse;
        fault aimed;
        const char* line;
        int error;
    } cases[] = {
        // Through the block buffer, in the middle of the image.
        {"clone,copy_file_range", {"input", 3, 1, "EIO"}, "Error reading the input", EIO},
        {"clone,copy_file_range", {"output", 3, 1, "EIO"}, "Error writing the output", EIO},
        {"clone,copy_file_range", {"output", 3, 1, "ENOSPC"}, "Error writing the output", ENOSPC},
        {"clone,copy_file_range", {"output", 3, 1, "EFBIG"}, "Error writing the output", EFBIG},
        // A lasting fault in the kernel's copy is reported by the way it falls back to.
        {"clone", {"input", 2, 0, "EIO"}, "Error reading the input", EIO},
        {"clone", {"output", 2, 0, "EIO"}, "Error writing the output", EIO},
        // The stamped block's write, and the zeros' extension at the end.
        {"clone", {"output", 1, 1, "EIO"}, "Error writing the output", EIO},
        {"clone", {"output", 3, 1, "EFBIG"}, "Error writing the output", EFBIG},
    };
    for (const auto& c : cases) {
        for (const bool earlier_image : {false, true}) {
            fs::remove(output());
            if (earlier_image) {
                put_earlier_image();
            }
            const std::string what = std::string(c.refuse) + " " + c.aimed.side + " " +
                                     std::to_string(c.aimed.at) + " " + c.aimed.action +
                                     (earlier_image ? " over an earlier image" : "");
            const run_result result = run_aimed(c.aimed, c.refuse);
            EXPECT_EQ(result.status, 1) << what;
            // The marker's lines come between, where the first block was read.
            EXPECT_TRUE(
                result.out.starts_with("Generating image\n" + lengths_line(input_length, padded)))
                << what << "\n"
                << result.out;
            EXPECT_TRUE(
                result.out.ends_with("Replaced with 00060000\n" + std::string(c.line) +
                                     reason(c.error)) ||
                result.out.ends_with(lengths_line(input_length, padded) + c.line + reason(c.error)))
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

TEST_F(Fault, RunKilledPartWayLeavesTheEarlierImageOrNothing)
{
    const struct {
        fault aimed;
    } cases[] = {
        {{"input", 1, 1, "SIGKILL"}},  // before the first block is read
        {{"input", 3, 1, "SIGKILL"}},  {{"output", 1, 1, "SIGKILL"}},  // the stamped block's write
        {{"output", 3, 1, "SIGKILL"}}, {{"input", 2, 1, "SIGTERM"}},  {{"output", 2, 1, "SIGTERM"}},
    };
    for (const auto& way : ways) {
        for (const auto& c : cases) {
            for (const bool earlier_image : {false, true}) {
                fs::remove(output());
                if (earlier_image) {
                    put_earlier_image();
                }
                const std::string what = std::string(way.name) + " " + c.aimed.side + " " +
                                         std::to_string(c.aimed.at) + " " + c.aimed.action +
                                         (earlier_image ? " over an earlier image" : "");
                const run_result result = run_aimed(c.aimed, way.refuse);
                const int signal_number = c.aimed.action == "SIGKILL" ? SIGKILL : SIGTERM;
                // Where a way makes fewer calls than aimed at, the run ends whole.
                if (result.status == 0) {
                    EXPECT_EQ(read_file(output()), image) << what;
                    continue;
                }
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
    // One block per kernel copy call, so that the second one fails in the
    // middle of the body; the block buffer takes over from there.
    const struct {
        fault aimed;
    } cases[] = {
        {{"input", 3, 1, "EIO"}},
        {{"output", 3, 1, "EIO"}},
        {{"output", 2, 1, "ENOSPC"}},
    };
    for (const auto& c : cases) {
        const std::string what = c.aimed.side + " " + c.aimed.action;
        const run_result result = run_aimed(c.aimed, "clone", block);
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
        {"clone,copy_file_range", {"input", 1, 3, "EINTR"}},  // the first block's read, thrice
        {"clone,copy_file_range", {"input", 2, 4, "EINTR"}},
        {"clone,copy_file_range", {"output", 1, 3, "EINTR"}},  // the stamped block's write
        {"clone,copy_file_range", {"output", 3, 3, "EINTR"}},
        {"clone", {"input", 2, 2, "EINTR"}},  // the kernel's copy
        {"clone", {"output", 2, 2, "EINTR"}},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.refuse) + " " + c.aimed.side + " " +
                                 std::to_string(c.aimed.at) + "+" + std::to_string(c.aimed.times);
        const run_result result = run_aimed(c.aimed, c.refuse, block);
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
    for (const char* action : {"SIGTERM", "SIGINT", "SIGUSR1", "SIGPIPE"}) {
        put_earlier_image();
        const run_result result = run_aimed(fault{"rename", 1, 1, action}, "");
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
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_TRUE(result.out.ends_with("Error writing the output" + reason(EIO))) << result.out;
    expect_earlier_image_alone("an error at close");
}
