// Replacing an earlier image where that is not simple: a file system with
// room for one image only, where the earlier image's blocks may be shared or
// held by a quota; an earlier image with an ACL; an output that is a mount
// point. Each case runs the built binary on real file systems made here.
#include "file_systems.h"
#include "harness.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

const std::size_t mib = std::size_t{1} << 20;

struct stat status_of(const fs::path& path)
{
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path << ": " << std::strerror(errno);
    return status;
}

// Fills the file system with one file until about this much is free.
bool leave_free(const fs::path& filler, std::uint64_t wanted)
{
    struct statvfs space {};
    if (statvfs(filler.parent_path().c_str(), &space) != 0) {
        return false;
    }
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const bool filled = fd >= 0 && free_bytes > wanted &&
                        fallocate(fd, 0, 0, static_cast<off_t>(free_bytes - wanted)) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return filled;
}

std::uint64_t free_space(const fs::path& folder)
{
    struct statvfs space {};
    EXPECT_EQ(statvfs(folder.c_str(), &space), 0) << folder;
    return static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
}

// Another file made of the first `length` bytes' blocks, which the two then share.
bool share_start(const fs::path& from, const fs::path& to, std::uint64_t length)
{
    const int source = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int copy = open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    file_clone_range range{};
    range.src_fd = source;
    range.src_length = length;
    const bool shared = source >= 0 && copy >= 0 && ioctl(copy, FICLONERANGE, &range) == 0;
    for (const int fd : {source, copy}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    return shared;
}

void write_settled(const fs::path& path, const bytes& content)
{
    write_file(path, content);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(fsync(fd), 0) << path;
    close(fd);
}

class Replace : public Apart {};

// Room for the new image once the earlier one's blocks are freed, but not
// beside it: only the blocks no other file holds are freed by truncating it,
// and another name must keep its bytes. Where the image would not surely fit,
// the earlier image stays whole. The input is on another file system, so the
// body cannot be shared and must be reserved.
TEST_F(Replace, RoomForOneImageRebuildsInPlaceOnlyWhereTheImageSurelyFits)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount XFS on a loop device";
    }
    put_kernel(20 * mib - 5, 40);  // a 20 MiB image
    const bytes earlier = input_bytes(32 * mib);
    const std::uint64_t free_beside = 8 * mib;
    const struct {
        const char* what;
        std::uint64_t shared;  // of the earlier image's 32 MiB, with another file
        bool other_name;
        bool rebuilt;
    } cases[] = {
        {"half of it shared: 8 + 16 MiB free for 20", 16 * mib, false, true},
        {"three quarters shared: 8 + 8 MiB free for 20", 24 * mib, false, false},
        {"all of it shared: 8 MiB free for 20", 32 * mib, false, false},
        {"another hard link: its bytes are kept", 0, true, false},
    };
    int made = 0;
    for (const auto& c : cases) {
        const fs::path folder = dir / ("fs" + std::to_string(made++));
        fs::create_directory(folder);
        const loop_file_system xfs(folder, "xfs");
        if (!xfs.mounted) {
            GTEST_SKIP() << xfs.why_not;
        }
        const fs::path out = xfs.mount_point / "out";
        const fs::path keep = xfs.mount_point / "keep";
        fs::create_directory(out);
        fs::create_directory(keep);
        write_settled(out / "vmlinux.img", earlier);
        const ino_t earlier_inode = status_of(out / "vmlinux.img").st_ino;
        if (c.shared != 0) {
            ASSERT_TRUE(share_start(out / "vmlinux.img", keep / "copy", c.shared))
                << c.what << ": " << std::strerror(errno);
            ASSERT_EQ(shared_bytes(out / "vmlinux.img"), c.shared) << c.what;
        }
        if (c.other_name) {
            fs::create_hard_link(out / "vmlinux.img", keep / "copy");
        }
        sync();
        ASSERT_TRUE(leave_free(keep / "filler", free_beside)) << c.what;
        ASSERT_LE(free_space(out), free_beside) << c.what;
        ASSERT_GE(free_space(out), free_beside - mib) << c.what;

        const run_result result = run(input(), out / "vmlinux.img");
        const bytes held(earlier.begin(),
                         earlier.begin() +
                             static_cast<long>(c.other_name ? earlier.size() : c.shared));
        EXPECT_TRUE(read_file(keep / "copy") == held)
            << c.what << ": the other file lost the earlier bytes";
        EXPECT_EQ(listing(out), std::vector<std::string>{"vmlinux.img"}) << c.what;
        if (c.rebuilt) {
            EXPECT_EQ(result.status, 0) << c.what << "\n" << result.out;
            EXPECT_TRUE(read_file(out / "vmlinux.img") == image) << c.what;
            EXPECT_EQ(status_of(out / "vmlinux.img").st_ino, earlier_inode) << c.what;
        } else {
            EXPECT_EQ(result.status, 1) << c.what << "\n" << result.out;
            EXPECT_TRUE(result.out.ends_with("Error writing the output" + reason(ENOSPC)))
                << c.what << "\n"
                << result.out;
            EXPECT_TRUE(read_file(out / "vmlinux.img") == earlier)
                << c.what << ": the output is not the earlier image";
        }
    }
}

// A quota is no free space: a run that hits one never truncates the earlier
// image, whether the new one would fit the quota once the earlier one is gone
// or not at all. A btrfs quota group holds every user, root too.
TEST_F(Replace, QuotaExceededBesideTheEarlierImageKeepsIt)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount btrfs on a loop device";
    }
    put_kernel(20 * mib - 5, 40);  // a 20 MiB image
    const bytes earlier = input_bytes(16 * mib);
    const struct {
        const char* what;
        const char* limit;
    } cases[] = {
        {"16 MiB used of 24: the image fits only once the earlier one is gone", "24M"},
        {"16 MiB used of 18: the image never fits", "18M"},
    };
    int made = 0;
    for (const auto& c : cases) {
        const fs::path folder = dir / ("fs" + std::to_string(made++));
        fs::create_directory(folder);
        const loop_file_system btrfs(folder, "btrfs");
        if (!btrfs.mounted) {
            GTEST_SKIP() << btrfs.why_not;
        }
        const fs::path out = btrfs.mount_point / "out";
        fs::create_directory(out);
        write_settled(out / "vmlinux.img", earlier);
        if (run_tool({"btrfs", "quota", "enable", btrfs.mount_point.string()}) != 0) {
            GTEST_SKIP() << "btrfs cannot enable quota groups here";
        }
        ASSERT_EQ(run_tool({"btrfs", "qgroup", "limit", c.limit, btrfs.mount_point.string()}), 0);
        sync();  // the earlier image counted in the quota group

        const run_result result = run(input(), out / "vmlinux.img");
        EXPECT_EQ(result.status, 1) << c.what << "\n" << result.out;
        EXPECT_TRUE(result.out.ends_with("Error writing the output" + reason(EDQUOT)))
            << c.what << "\n"
            << result.out;
        EXPECT_TRUE(read_file(out / "vmlinux.img") == earlier)
            << c.what << ": the output is not the earlier image";
        EXPECT_EQ(listing(out), std::vector<std::string>{"vmlinux.img"}) << c.what;
    }
}

}  // namespace
