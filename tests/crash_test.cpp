// SPDX-License-Identifier: MIT

// A power loss, made real: the file system the output is on is shut down
// without flushing its log, at a chosen moment, then mounted again. The
// output path then holds the earlier image or the whole new one; after a
// run that ended with status 0, always the new one. Written in place, where
// the earlier bytes cannot be kept, what is left is the new image whole or
// something that fails a check.
#include "file_systems.h"
#include "harness.h"

#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class Crash : public Run, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        Run::SetUp();
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to mount file systems on loop devices";
        }
        file_system = std::make_unique<loop_file_system>(dir, GetParam());
        if (!file_system->mounted) {
            GTEST_SKIP() << file_system->why_not;
        }
        kernel = input_bytes(5 * block + 333);
        put_marker(kernel, 4000, {0, 0, 0, 0});
        image = padded_copy(kernel);
        const auto field = stamped_field(0x60000);
        std::copy(field.begin(), field.end(), image.begin() + 4000 + marker.size());
    }

    void TearDown() override
    {
        file_system.reset();
        Run::TearDown();
    }

    fs::path folder() const { return file_system->mount_point / "out"; }

    // What another process does meanwhile: a file of its own made durable,
    // which commits the journal with whatever the run left in it.
    void commit_the_journal() const
    {
        write_file(file_system->mount_point / "other", input_bytes(4096));
        const int other = open((file_system->mount_point / "other").c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_GE(other, 0);
        if (other >= 0) {
            EXPECT_EQ(fsync(other), 0);
            close(other);
        }
    }

    std::unique_ptr<loop_file_system> file_system;
    bytes kernel;
    bytes image;
};

TEST_P(Crash, PowerLossAfterARunThatSucceededKeepsTheNewImage)
{
    const struct {
        const char* what;
        bool earlier_image;
        bool append_only;  // the folder keeps its names: written in place
        bool journal_committed;
    } cases[] = {
        {"a first build", false, false, false},
        {"a first build, the journal committed after", false, false, true},
        {"a rebuild", true, false, false},
        {"a rebuild, the journal committed after", true, false, true},
        {"a rebuild in place", true, true, false},
        {"a rebuild in place, the journal committed after", true, true, true},
    };
    // A kernel of 20 MiB: on btrfs a mode given to the image after its own
    // sync was lost to a power loss after such a rebuild, though the folder
    // was synced after the rename; with a kernel of a few blocks it was
    // kept, and the fault stayed hidden.
    bytes large_kernel = input_bytes(20 << 20);
    put_marker(large_kernel, 4000, {0, 0, 0, 0});
    const bytes large_image = [&large_kernel] {
        bytes stamped = padded_copy(large_kernel);
        put_marker(stamped, 4000, stamped_field(static_cast<std::uint32_t>(stamped.size())));
        return stamped;
    }();
    const fs::path input = dir / "vmlinux";
    write_file(input, large_kernel);
    for (const auto& c : cases) {
        const std::string what = std::string(GetParam()) + ": " + c.what;
        std::error_code ignored;
        fs::remove_all(folder(), ignored);
        ASSERT_TRUE(fs::create_directory(folder())) << what;
        const fs::path output = folder() / "vmlinux.img";
        // A mode of its own, unlike the 0600 the image is made with before
        // it is given the earlier file's.
        if (c.earlier_image) {
            write_file(output, input_bytes(3 * block));
            ASSERT_EQ(chmod(output.c_str(), 0664), 0) << what;
        }
        if (c.append_only && !set_inode_flag(folder(), FS_APPEND_FL, true)) {
            ADD_FAILURE() << what << ": cannot make the folder append-only";
            continue;
        }
        sync();
        const run_result result = run(input, output);
        EXPECT_EQ(result.status, 0) << what << "\n" << result.out << result.err;
        if (c.journal_committed) {
            commit_the_journal();
        }
        const auto lost = file_system->lose_power_and_mount_again();
        if (lost.host_cannot) {
            GTEST_SKIP() << lost.why_not;
        }
        ASSERT_EQ(lost.why_not, "") << what;
        EXPECT_TRUE(read_file(output) == large_image) << what << ": not the new image";
        if (c.earlier_image) {
            EXPECT_EQ(status_of(output).st_mode & 07777, 0664U)
                << what << ": the earlier file's mode was not made durable";
        }
        if (c.append_only) {
            set_inode_flag(folder(), FS_APPEND_FL, false);
        }
    }
}

// What a power loss part-way leaves, at each moment a way reaches. Every
// later sync fails on a file system shut down, so the run ends with status
// 1 whatever the moment. Before the reservation nothing has changed: the
// earlier image alone (nothing for a first build). Later, where the output
// is replaced, the earlier image or the new one whole (nothing or the new
// image for a first build); written in place, one of those or a file that
// fails a check.
TEST_P(Crash, PowerLossPartWayLeavesTheEarlierImageOrTheNewOneWhole)
{
    const std::uint64_t padded = 0x60000;
    const struct {
        const char* what;
        fault aimed;
        const char* first_build_call = nullptr;  // the aimed call where there is no earlier image
        bool replacing_only = false;             // a moment only the replacing way reaches
        bool nothing_changed = false;            // before anything of the new image is written
    } moments[] = {
        {.what = "before the reservation",
         .aimed = {.side = "output", .action = "SHUTDOWN", .call = "fallocate"},
         .nothing_changed = true},
        {"at the first byte",
         {.side = "output", .action = "SHUTDOWN", .call = "write", .offset = 0}},
        {"part-way through the body",
         {.side = "output", .action = "SHUTDOWN", .offset = 3 * block}},
        {"at the cut to the padded length",
         {.side = "output", .action = "SHUTDOWN", .call = "ftruncate", .length = padded}},
        {"right after the first sync",
         {.side = "output", .action = "SHUTDOWN", .after = true, .call = "sync"}},
        {.what = "right after the image is named",
         .aimed = {.side = "rename", .action = "SHUTDOWN", .after = true, .call = "rename"},
         .first_build_call = "link",
         .replacing_only = true},
    };
    const struct {
        const char* what;
        bool earlier_image;
        bool append_only;  // the folder keeps its names: written in place
    } ways[] = {
        {"a first build", false, false},
        {"a rebuild", true, false},
        {"a rebuild in place", true, true},
    };
    const fs::path input = dir / "vmlinux";
    write_file(input, kernel);
    const bytes earlier = input_bytes(3 * block);
    for (const auto& way : ways) {
        for (const auto& moment : moments) {
            if (moment.replacing_only && way.append_only) {
                continue;  // nothing is named in place
            }
            for (const bool journal_committed : {false, true}) {
                const std::string what = std::string(GetParam()) + ": " + way.what + ", " +
                                         moment.what +
                                         (journal_committed ? ", the journal committed first" : "");
                std::error_code ignored;
                fs::remove_all(folder(), ignored);
                ASSERT_TRUE(fs::create_directory(folder())) << what;
                const fs::path output = folder() / "vmlinux.img";
                if (way.earlier_image) {
                    write_file(output, earlier);
                }
                const fs::path other = file_system->mount_point / "other";
                write_file(other, input_bytes(4096));
                if (way.append_only && !set_inode_flag(folder(), FS_APPEND_FL, true)) {
                    ADD_FAILURE() << what << ": cannot make the folder append-only";
                    continue;
                }
                sync();
                fault aimed = moment.aimed;
                if (!way.earlier_image && moment.first_build_call != nullptr) {
                    aimed.call = moment.first_build_call;
                }
                run_options options{.environment = shim_environment(input, aimed)};
                options.environment.push_back("FAULT_SHUTDOWN=" +
                                              file_system->mount_point.string());
                if (journal_committed) {
                    options.environment.push_back("FAULT_COMMIT=" + other.string());
                }
                const run_result result = run(input, output, options);
                expect_fired(result, aimed, what);
                const auto lost = file_system->lose_power_and_mount_again();
                if (lost.host_cannot) {
                    GTEST_SKIP() << lost.why_not;
                }
                ASSERT_EQ(lost.why_not, "") << what;
                const bool exists = fs::exists(output);
                const bytes left = exists ? read_file(output) : bytes{};
                const bool whole = exists && left == image;
                EXPECT_EQ(result.status, 1) << what << ": a run shut down part-way\n"
                                            << result.out << result.err;
                if (result.status == 0) {
                    EXPECT_TRUE(whole) << what << ": the run ended 0 without the new image";
                }
                if (moment.nothing_changed) {
                    EXPECT_EQ(exists, way.earlier_image) << what;
                    EXPECT_TRUE(!exists || left == earlier) << what << ": not the earlier image";
                } else if (way.append_only) {
                    const bool passes =
                        exists &&
                        run_with_argv({"padstamp", "--check", output.string()}).status == 0;
                    EXPECT_TRUE(whole || (exists && left == earlier) || !passes)
                        << what << ": a part of an image that passes a check";
                } else if (way.earlier_image) {
                    EXPECT_TRUE(whole || (exists && left == earlier))
                        << what << ": neither the earlier image nor the new one";
                } else {
                    EXPECT_TRUE(whole || !exists) << what << ": a part of an image";
                }
                if (way.append_only) {
                    set_inode_flag(folder(), FS_APPEND_FL, false);
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, Crash, ::testing::Values("ext4", "xfs", "btrfs"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             return std::string(param.param);
                         });

}  // namespace
