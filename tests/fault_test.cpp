// SPDX-License-Identifier: MIT

// Faults and signals aimed at the real binary's calls on the input or the
// output only, by a preloaded shim: failed reads and writes, calls interrupted
// by a signal, and runs killed part-way. The output is built in an unnamed
// file, so the shim knows the input by its inode and takes every other
// regular file as the output.
#include "file_systems.h"
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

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
        // The reservation, which fails for another reason than that the
        // file system has none.
        {"clone",
         {.side = "output", .action = "EIO", .call = "fallocate"},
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

// Each sync a run makes, failing with each error that a disk or a file
// system gone read-only gives, ends the run with status 1; what it leaves
// follows from where the sync stands.
class FailedSync : public Fault {
protected:
    enum class ending {
        before_the_name,  // the earlier image alone, or nothing for a first build
        under_the_name,   // only the name's sync failed: the new image alone
        given_up,         // made at its first byte: emptied, the folder keeping its name
    };

    struct sync_row {
        std::string what;
        const char* side;          // "output", the image's syncs, or "folder"
        long at;                   // which of that side's syncs fails
        bool folder_sync_refused;  // as by a file system that has none for folders
        ending left;
    };

    // Each row with each error, over nothing and, where `rebuilds`, over an
    // earlier image, written to folder/vmlinux.img.
    void expect_each_ending(const fs::path& folder, const char* refuse, bool append_only,
                            const std::vector<sync_row>& rows)
    {
        const fs::path target = folder / "vmlinux.img";
        for (const sync_row& row : rows) {
            for (const char* error : {"EROFS", "EIO", "ENOSPC", "EDQUOT"}) {
                for (const bool earlier_image : {false, true}) {
                    if (earlier_image && append_only) {
                        continue;  // a rebuild there is written in place: the in-place tests
                    }
                    fs::remove(target);
                    if (earlier_image) {
                        put_earlier_image();
                    }
                    if (append_only && !set_inode_flag(folder, FS_APPEND_FL, true)) {
                        GTEST_SKIP() << "cannot make a folder append-only here ("
                                     << std::strerror(errno) << ")";
                    }
                    const fault aimed{
                        .side = row.side, .at = row.at, .action = error, .call = "sync"};
                    const std::string what =
                        row.what + ", " + error + (earlier_image ? ", over an earlier image" : "");
                    const std::string refused = std::string(refuse) + ",clone" +
                                                (row.folder_sync_refused ? ",folder_sync" : "");
                    const run_result result =
                        run(input(), target,
                            {.environment = shim_environment(input(), aimed, refused)});
                    const std::vector<std::string> names = listing(folder);
                    const bool named = fs::exists(target);
                    const bytes left = named ? read_file(target) : bytes{};
                    if (append_only) {
                        set_inode_flag(folder, FS_APPEND_FL, false);
                    }

                    expect_fired(result, aimed, what);
                    if (row.folder_sync_refused) {
                        EXPECT_NE(std::find(result.fired.begin(), result.fired.end(),
                                            "refuse folder_sync"),
                                  result.fired.end())
                            << what << ": the folder's sync was never refused";
                    }
                    const int code = error_named(error);
                    EXPECT_EQ(result.status, 1) << what << "\n" << result.out << result.err;
                    EXPECT_TRUE(result.out.ends_with("Error writing the output" + reason(code)))
                        << what << "\n"
                        << result.out;
                    const char* const failed = row.left == ending::under_the_name
                                                   ? "sync the new image's name"
                                                   : "write the output";
                    EXPECT_EQ(result.err, std::string("padstamp: cannot ") + failed + " '" +
                                              target.string() + "'" + reason(code))
                        << what;
                    switch (row.left) {
                    case ending::before_the_name:
                        if (earlier_image) {
                            expect_earlier_image_alone(what);
                        } else {
                            EXPECT_EQ(names, std::vector<std::string>{}) << what;
                        }
                        break;
                    case ending::under_the_name:
                        EXPECT_EQ(names, std::vector<std::string>{"vmlinux.img"}) << what;
                        EXPECT_TRUE(left == image) << what << ": not the new image";
                        break;
                    case ending::given_up:
                        EXPECT_EQ(names, std::vector<std::string>{"vmlinux.img"}) << what;
                        EXPECT_TRUE(named && left.empty())
                            << what << ": a part of an image is left";
                        break;
                    }
                }
            }
        }
    }

    static int error_named(const std::string& name)
    {
        return name == "EROFS" ? EROFS : name == "EIO" ? EIO : name == "ENOSPC" ? ENOSPC : EDQUOT;
    }
};

// Replacing, the image is synced once before its name, and the name after
// it: the folder, or the image again where the folder has no sync.
TEST_F(FailedSync, ReplacingLeavesTheEarlierImageBeforeTheNameAndTheNewOneAfter)
{
    for (const auto& way :
         {std::pair{"an unnamed file", ""}, std::pair{"a named file", "tmpfile"}}) {
        const std::string on = std::string(way.first) + ", ";
        expect_each_ending(dir / "out", way.second, false,
                           {{on + "the image's sync", "output", 1, false, ending::before_the_name},
                            {on + "the folder's sync", "folder", 1, false, ending::under_the_name},
                            {on + "the image's sync that stands in for the folder's", "output", 2,
                             true, ending::under_the_name}});
    }
}

// A new file in a folder that keeps every name, without unnamed files, is
// made at its first byte and synced three times (its neutral first block,
// the body, the stamped first block), then its folder: any of them failing
// gives it up, emptied under the name the folder keeps.
TEST_F(FailedSync, NewFileMadeAtItsFirstByteIsGivenUp)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to make a folder append-only";
    }
    const fs::path folder = dir / "out" / "kept";
    fs::create_directory(folder);
    expect_each_ending(folder, "tmpfile", true,
                       {{"the neutral first block's sync", "output", 1, false, ending::given_up},
                        {"the body's sync", "output", 2, false, ending::given_up},
                        {"the stamped first block's sync", "output", 3, false, ending::given_up},
                        {"the folder's sync", "folder", 1, false, ending::given_up},
                        {"the image's sync that stands in for the folder's", "output", 4, true,
                         ending::given_up}});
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
