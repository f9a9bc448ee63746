// SPDX-License-Identifier: MIT

// The ways the image's body goes: blocks shared with the input, a copy in
// the kernel, the block buffer. Each way is forced in turn by refusing the
// ones before it, and each must give the same bytes. Sharing needs a file
// system with reflinks: small XFS and btrfs file systems on loop devices,
// where the tests run as root.
#include "file_systems.h"
#include "harness.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

const struct {
    const char* name;
    const char* refuse;
} ways[] = {
    {"the cheapest way", ""},
    {"kernel copy", "clone"},
    {"block buffer", "clone,copy_file_range"},
};

// The input with a marker near its start, and the image it must give.
struct kernel_and_image {
    bytes kernel;
    bytes image;
};

kernel_and_image with_marker(std::size_t length)
{
    kernel_and_image made{input_bytes(length), {}};
    if (length >= 40) {
        put_marker(made.kernel, 20, {0, 0, 0, 0});
    }
    made.image = padded_copy(made.kernel);
    if (length >= 40) {
        put_marker(made.image, 20, stamped_field(static_cast<std::uint32_t>(made.image.size())));
    }
    return made;
}

class Body : public Run {
protected:
    // Every way, on sizes around the block boundaries, in this folder.
    static void expect_every_way_gives_the_image(const fs::path& folder)
    {
        // The last spans several of the pieces a body is copied in (8 MiB).
        for (const std::size_t length :
             {std::size_t{100}, block - 1, block, block + 1, 3 * block + 5, 4 * block,
              37 * block + 4097, (std::size_t{17} << 20) + 3 * block + 5}) {
            const kernel_and_image made = with_marker(length);
            write_file(folder / "vmlinux", made.kernel);
            for (const auto& way : ways) {
                fs::remove(folder / "vmlinux.img");
                const run_result result =
                    run(folder / "vmlinux", folder / "vmlinux.img",
                        {.environment = shim_environment(folder / "vmlinux", {}, way.refuse)});
                EXPECT_EQ(result.status, 0) << way.name << " " << length << "\n" << result.out;
                EXPECT_EQ(read_file(folder / "vmlinux.img"), made.image)
                    << way.name << ", " << length << " bytes, in " << folder;
            }
        }
    }

    // The input changes after its length was taken: the image follows the
    // recorded length on every way, zeros past what the input still holds.
    static void expect_the_recorded_length_to_rule(const fs::path& folder)
    {
        const std::size_t length = 5 * block + 333;
        const kernel_and_image made = with_marker(length);
        for (const auto& way : ways) {
            for (const char* change : {"GROW", "SHRINK"}) {
                write_file(folder / "vmlinux", made.kernel);
                // At the first block's read, once the length is taken.
                const fault aimed{.side = "input", .action = change, .offset = 0};
                const run_result result =
                    run(folder / "vmlinux", folder / "vmlinux.img",
                        {.environment = shim_environment(folder / "vmlinux", aimed, way.refuse)});
                expect_fired(result, aimed,
                             std::string(way.name) + ", input " + change + " in " +
                                 folder.string());
                bytes expected = made.image;
                if (std::string(change) == "SHRINK") {
                    std::fill(expected.begin() + 2 * block, expected.end(), 0);
                }
                EXPECT_EQ(result.status, 0) << way.name << " " << change << "\n" << result.out;
                EXPECT_EQ(read_file(folder / "vmlinux.img"), expected)
                    << way.name << ", input " << change << " in " << folder;
            }
        }
    }
};

TEST_F(Body, EveryWayGivesTheSameImage)
{
    expect_every_way_gives_the_image(dir);
}

TEST_F(Body, TheRecordedLengthRulesWhenTheInputChangesUnderTheRun)
{
    expect_the_recorded_length_to_rule(dir);
}

TEST_F(Body, ShortInputsAndPipesHaveNoBodyOnAnyWay)
{
    // A device records no length: one block of what it delivers.
    for (const auto& way : ways) {
        const run_result result =
            run("/dev/zero", dir / "zero.img",
                {.environment = shim_environment("/dev/zero", {}, way.refuse)});
        EXPECT_EQ(result.status, 0) << way.name << "\n" << result.out;
        EXPECT_EQ(read_file(dir / "zero.img"), bytes(block, 0)) << way.name;
    }
}

// One file system with reflinks a test, so that one the host cannot make
// is skipped with its reason while the other's tests still run.
class SharedBlocks : public Body, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        Body::SetUp();
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to mount " << GetParam() << " on a loop device";
        }
        file_system = std::make_unique<loop_file_system>(dir, GetParam());
        if (!file_system->mounted) {
            GTEST_SKIP() << GetParam() << ": " << file_system->why_not;
        }
        point = file_system->mount_point;
    }

    void TearDown() override
    {
        file_system.reset();
        Body::TearDown();
    }

    std::unique_ptr<loop_file_system> file_system;
    fs::path point;
};

TEST_P(SharedBlocks, BodyIsSharedWithTheInputAndTheImageIsExact)
{
    const std::size_t length = 64 * block + 1000;
    const kernel_and_image made = with_marker(length);
    write_file(point / "vmlinux", made.kernel);
    sync();
    const run_result result = run(point / "vmlinux", point / "vmlinux.img");
    EXPECT_EQ(result.status, 0) << point << "\n" << result.out;
    EXPECT_EQ(read_file(point / "vmlinux.img"), made.image) << point;
    // All of the body's whole file system blocks; the stamped block and the zeros are not.
    EXPECT_GE(flagged_bytes(point / "vmlinux.img", FIEMAP_EXTENT_SHARED), length - block - 4096)
        << point;
    EXPECT_LT(flagged_bytes(point / "vmlinux.img", FIEMAP_EXTENT_SHARED), length) << point;
    fs::remove(point / "vmlinux.img");
}

TEST_P(SharedBlocks, EveryWayAndEveryChangeOfTheInputGivesTheSameImage)
{
    expect_every_way_gives_the_image(point);
    expect_the_recorded_length_to_rule(point);
}

TEST_P(SharedBlocks, FailedCloneGoesOnThePlainWayOrReportsItsSide)
{
    const struct {
        fault aimed;
        int status;
        const char* line;
    } cases[] = {
        // The clone alone, on either side, and every call of a side.
        {{.side = "input", .action = "EIO", .call = "clone"}, 0, ""},
        {{.side = "output", .action = "EIO", .call = "clone"}, 0, ""},
        {{.side = "input", .times = 0, .action = "EIO"}, 1, "Error reading the input"},
        {{.side = "output", .times = 0, .action = "EIO"}, 1, "Error writing the output"},
    };
    const kernel_and_image made = with_marker(7 * block + 3);
    write_file(point / "vmlinux", made.kernel);
    for (const auto& c : cases) {
        const std::string what = point.string() + ", " + described(c.aimed);
        fs::remove(point / "vmlinux.img");
        const run_result result =
            run(point / "vmlinux", point / "vmlinux.img",
                {.environment = shim_environment(point / "vmlinux", c.aimed)});
        expect_fired(result, c.aimed, what);
        EXPECT_EQ(result.status, c.status) << what << "\n" << result.out;
        if (c.status == 0) {
            EXPECT_EQ(read_file(point / "vmlinux.img"), made.image) << what;
        } else {
            EXPECT_TRUE(result.out.ends_with(c.line + reason(EIO))) << what << result.out;
            EXPECT_FALSE(fs::exists(point / "vmlinux.img")) << what;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystem, SharedBlocks, ::testing::Values("xfs", "btrfs"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             return std::string(param.param);
                         });

// The earlier image as a build left it: just written (its pages dirty), or
// long since on disk.
void put_earlier(const fs::path& path, const bytes& earlier, bool settled)
{
    write_file(path, earlier);
    if (settled) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(fdatasync(fd), 0);
        close(fd);
    }
}

// What the earlier image holds on disk, not only in the cache.
bytes on_disk(const fs::path& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(fdatasync(fd), 0);
    EXPECT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    close(fd);
    return read_file(path);
}

// A rebuild hands the earlier image's pages back as the body is copied,
// writing them back first where they are dirty: the image still comes out
// exact, and a run that fails late leaves the earlier image whole.
TEST_F(Apart, RebuildOverALargeEarlierImageGivesTheImageOrKeepsTheEarlierOne)
{
    put_kernel((std::size_t{20} << 20) + 3 * block + 5, 100);
    bytes earlier = input_bytes(std::size_t{24} << 20);
    std::transform(earlier.begin(), earlier.end(), earlier.begin(),
                   [](std::uint8_t byte) { return static_cast<std::uint8_t>(~byte); });
    const struct {
        const char* name;
        const char* refuse;
    } rebuild_ways[] = {
        {"kernel copy", "clone"},
        {"block buffer", "clone,copy_file_range"},
    };
    // Every output call from the one that writes 20 MiB on, in the body's last piece.
    const fault late{.side = "output", .times = 0, .action = "EIO", .offset = 20 << 20};
    for (const auto& way : rebuild_ways) {
        for (const bool settled : {false, true}) {
            const std::string what =
                std::string(way.name) + (settled ? ", earlier image on disk" : ", just written");
            put_earlier(output(), earlier, settled);
            const run_result failed = run(
                input(), output(), {.environment = shim_environment(input(), late, way.refuse)});
            expect_fired(failed, late, what);
            EXPECT_EQ(failed.status, 1) << what << "\n" << failed.out;
            EXPECT_EQ(listing(dir / "out"), std::vector<std::string>{"vmlinux.img"}) << what;
            EXPECT_TRUE(on_disk(output()) == earlier) << what;

            put_earlier(output(), earlier, settled);
            const run_result rebuilt =
                run(input(), output(), {.environment = shim_environment(input(), {}, way.refuse)});
            EXPECT_EQ(rebuilt.status, 0) << what << "\n" << rebuilt.out;
            EXPECT_TRUE(read_file(output()) == image) << what;
        }
    }
}

}  // namespace
