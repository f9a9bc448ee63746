// SPDX-License-Identifier: MIT

// Replacing an earlier image where that is not simple: a file system with
// room for one image only, where the earlier image's blocks may be shared or
// held by a quota; an earlier image with an ACL; an output that is a mount
// point. Each case runs the built binary on real file systems made here.
#include "file_systems.h"
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// Why a test of ACLs cannot run here, from setfacl's status: 127 where it
// is not installed.
std::string why_no_acl(int setfacl_status, const fs::path& folder)
{
    return setfacl_status == 127 ? std::string("setfacl is not installed (apt-get install acl)")
                                 : "setfacl cannot set an ACL in " + folder.string() +
                                       " (a file system without ACLs, or mounted without them)";
}

const std::size_t mib = std::size_t{1} << 20;

// Written out where the file system reserves nothing (ext4 without extents).
bool write_zeros(int fd, std::uint64_t length)
{
    static const bytes zeros(mib);
    for (std::uint64_t done = 0; done < length;) {
        const auto piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), length - done));
        const ssize_t written = write(fd, zeros.data(), piece);
        if (written <= 0) {
            return false;
        }
        done += static_cast<std::uint64_t>(written);
    }
    return true;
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
    const std::uint64_t length = free_bytes > wanted ? free_bytes - wanted : 0;
    // To leave none, ext4 keeps what a reservation took before it ran out.
    const bool filled =
        fd >= 0 && free_bytes > wanted &&
        (fallocate(fd, 0, 0, static_cast<off_t>(length)) == 0 || (wanted == 0 && errno == ENOSPC) ||
         (errno == EOPNOTSUPP && write_zeros(fd, length)));
    if (fd >= 0) {
        close(fd);
    }
    return filled;
}

// Fills the file system with small files, then removes them: what was free
// is then in small pieces, and a file emptied there needs new blocks to map
// them again.
void scatter_free_space(const fs::path& folder)
{
    std::vector<fs::path> pieces;
    for (bool taken = true; taken;) {
        pieces.push_back(folder / ("piece" + std::to_string(pieces.size())));
        const int fd = open(pieces.back().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        taken = fd >= 0 && fallocate(fd, 0, 0, 16 << 10) == 0;
        if (fd >= 0) {
            close(fd);
        }
    }
    for (const fs::path& piece : pieces) {
        fs::remove(piece);
    }
    sync();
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

// The access ACL, entry by entry as getfacl names them; empty where the file has none.
std::string access_acl(const fs::path& path)
{
    std::vector<std::uint8_t> value(4096);
    const ssize_t length =
        getxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size());
    if (length < 0) {
        EXPECT_EQ(errno, ENODATA) << path << ": " << std::strerror(errno);
        return "";
    }
    // A version, then entries of a tag, the permissions and an id, stored
    // little-endian, which is also the order of the machines this runs on.
    static const struct {
        std::uint16_t tag;
        const char* name;
    } tags[] = {{0x01, "user:"},  {0x02, "user:"}, {0x04, "group:"},
                {0x08, "group:"}, {0x10, "mask:"}, {0x20, "other:"}};
    std::string text;
    for (std::size_t at = 4; at + 8 <= static_cast<std::size_t>(length); at += 8) {
        std::uint16_t tag = 0;
        std::uint16_t permissions = 0;
        std::uint32_t id = 0;
        std::memcpy(&tag, value.data() + at, 2);
        std::memcpy(&permissions, value.data() + at + 2, 2);
        std::memcpy(&id, value.data() + at + 4, 4);
        for (const auto& t : tags) {
            if (t.tag == tag) {
                const bool named = tag == 0x02 || tag == 0x08;
                text += t.name + (named ? std::to_string(id) : "") + ":";
            }
        }
        text += (permissions & 4) != 0 ? "r" : "-";
        text += (permissions & 2) != 0 ? "w" : "-";
        text += (permissions & 1) != 0 ? "x " : "- ";
    }
    return text;
}

void write_settled(const fs::path& path, const bytes& content)
{
    write_file(path, content);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(fsync(fd), 0) << path;
    close(fd);
}

class Replace : public Apart {
protected:
    // A new folder for each case's file system.
    fs::path next_folder()
    {
        fs::path folder = dir / ("fs" + std::to_string(folders_made++));
        fs::create_directory(folder);
        return folder;
    }

    int folders_made = 0;
};

// Room for the new image once the earlier one's blocks are freed, but not
// beside it: the image is written over the earlier one's blocks, and those it
// shares with another file must first be made its own; another name must
// keep its bytes. Where the room cannot be held before the first byte, the
// earlier image stays whole. The input is on another file system, so the
// body cannot be shared and must be reserved.
TEST_F(Replace, RoomForOneImageRebuildsInPlaceOnlyWhereTheImageSurelyFits)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount XFS on a loop device";
    }
    put_kernel(5 * mib - 5, 40);  // a 5 MiB image
    const bytes earlier = input_bytes(8 * mib);
    const std::uint64_t free_beside = 2 * mib;
    const struct {
        const char* what;
        std::uint64_t shared;  // of the earlier image's 8 MiB, with another file
        bool other_name;
        bool rebuilt;
    } cases[] = {
        {"none of it shared: written over its own blocks", 0, false, true},
        {"half a MiB shared: 2 MiB free to make it its own", mib / 2, false, true},
        {"half of it shared: 2 MiB free to make 4 its own", 4 * mib, false, false},
        {"all of it shared: 2 MiB free for 5", 8 * mib, false, false},
        {"another hard link: its bytes are kept", 0, true, false},
    };
    for (const auto& c : cases) {
        const fs::path folder = next_folder();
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
            ASSERT_EQ(flagged_bytes(out / "vmlinux.img", FIEMAP_EXTENT_SHARED), c.shared) << c.what;
        }
        if (c.other_name) {
            fs::create_hard_link(out / "vmlinux.img", keep / "copy");
        }
        sync();
        ASSERT_TRUE(leave_free(keep / "filler", free_beside)) << c.what;
        ASSERT_LE(free_space(out), free_beside) << c.what;
        ASSERT_GE(free_space(out), free_beside - mib / 4) << c.what;

        const run_result result = run(input(), out / "vmlinux.img");
        const bytes held(earlier.begin(),
                         earlier.begin() +
                             static_cast<long>(c.other_name ? earlier.size() : c.shared));
        if (!held.empty()) {
            EXPECT_TRUE(read_file(keep / "copy") == held)
                << c.what << ": the other file lost the earlier bytes";
        }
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

// Room for one image, held before the first byte, covers every byte the
// copy then writes: through the block buffer (an input on another file
// system, no kernel copy), the last piece ends with the input, the zeros
// after it being a hole. So with room for the input's bytes and a little
// less than a block more, the image is written, where the buffer's whole
// last block once failed for want of room after the first byte and gave
// the earlier image up; with less, the earlier image stays.
TEST_F(Replace, RoomForOneImageCoversEveryByteTheBlockBufferWrites)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount a tmpfs";
    }
    put_kernel(1100000, 64);  // a 0x110000-byte image
    const bytes earlier = input_bytes(0x100000);
    // Beyond the earlier image's 256 pages, the input's bytes take 13 more.
    const std::uint64_t page = 4096;
    const struct {
        std::uint64_t free;
        bool rebuilt;
    } cases[] = {{12 * page, false}, {13 * page, true}, {14 * page, true}, {15 * page, true}};
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.free) + " bytes free";
        const fs::path small = next_folder();
        ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8m"), 0) << std::strerror(errno);
        const unmount_later unmount{small};
        write_file(small / "vmlinux.img", earlier);
        ASSERT_TRUE(leave_free(small / "filler", c.free)) << what;
        ASSERT_EQ(free_space(small), c.free) << what;
        const run_result result =
            run(input(), small / "vmlinux.img",
                {.environment = shim_environment(input(), std::nullopt, "clone,copy_file_range")});
        const bytes left = read_file(small / "vmlinux.img");
        if (c.rebuilt) {
            EXPECT_EQ(result.status, 0) << what << "\n" << result.out;
            EXPECT_TRUE(left == image) << what << ": not the image";
        } else {
            EXPECT_EQ(result.status, 1) << what << "\n" << result.out;
            EXPECT_TRUE(left == earlier) << what << ": not the earlier image";
        }
    }
}

// A reservation that fails keeps what room it took before it failed (ext4
// does): it is given back before the room is reserved over the earlier image,
// so that an image larger than the earlier one still fits where it did. The
// same image rebuilt with no room left fits in the blocks it has, however
// scattered the free space once was, which would take new blocks to map
// again once freed.
TEST_F(Replace, RoomForOneImageRebuildsInPlaceOverTheEarlierImagesBlocks)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount ext4 on a loop device";
    }
    put_kernel(5 * mib - 5, 40);  // a 5 MiB image
    const struct {
        const char* what;
        bool same_image;  // else a 4 MiB earlier one with 2 MiB free
        bool scattered;   // the free space filled with small files and emptied again first
    } cases[] = {
        {"larger than the earlier one: 2 + 4 MiB for 5", false, false},
        {"the same image, no room left", true, false},
        {"the same image, no room left, free space once scattered", true, true},
    };
    for (const auto& c : cases) {
        const fs::path folder = next_folder();
        // No blocks kept for root, which would give it room beside the earlier image.
        const loop_file_system ext4(folder, "ext4", "", {"-m", "0"});
        if (!ext4.mounted) {
            GTEST_SKIP() << ext4.why_not;
        }
        if (c.scattered) {
            scatter_free_space(ext4.mount_point);
        }
        const fs::path out = ext4.mount_point / "out";
        fs::create_directory(out);
        write_settled(out / "vmlinux.img", c.same_image ? image : input_bytes(4 * mib));
        const ino_t earlier_inode = status_of(out / "vmlinux.img").st_ino;
        sync();
        ASSERT_TRUE(leave_free(ext4.mount_point / "filler", c.same_image ? 0 : 2 * mib)) << c.what;

        const run_result result = run(input(), out / "vmlinux.img");
        EXPECT_EQ(result.status, 0) << c.what << "\n" << result.out;
        EXPECT_TRUE(read_file(out / "vmlinux.img") == image) << c.what;
        EXPECT_EQ(status_of(out / "vmlinux.img").st_ino, earlier_inode) << c.what;
        EXPECT_EQ(listing(out), std::vector<std::string>{"vmlinux.img"}) << c.what;
    }
}

// Written in place (a bind-mounted file), the earlier image's blocks shared
// with another file are made its own first, which takes room; those it
// shares with the input at the same place, as an image the input was shared
// into, take none, as the body is shared again.
TEST_F(Replace, ImageWrittenInPlaceMakesItsSharedBlocksItsOwnUnlessTheInputHoldsThem)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount XFS on a loop device";
    }
    put_kernel(5 * mib - 5, 40);  // a 5 MiB image
    const struct {
        const char* what;
        bool shared_with_input;  // else with a copy of the earlier image
        int status;
        // Without the kernel's copy, which on XFS shares blocks too, only
        // the clone of the body can keep the input's blocks.
        std::string refused = {};
    } cases[] = {
        {"shared with the input: 1 MiB free is enough", true, 0},
        {"shared with the input, the body cloned: 1 MiB free is enough", true, 0,
         "copy_file_range"},
        {"shared with another file: 1 MiB free for 5", false, 1},
    };
    for (const auto& c : cases) {
        const fs::path folder = next_folder();
        const loop_file_system xfs(folder, "xfs");
        if (!xfs.mounted) {
            GTEST_SKIP() << xfs.why_not;
        }
        const fs::path kernel = xfs.mount_point / "vmlinux";
        const fs::path host = xfs.mount_point / "host.img";
        const fs::path out = xfs.mount_point / "out" / "vmlinux.img";
        write_settled(kernel, read_file(input()));
        ASSERT_EQ(run(kernel, host).status, 0) << c.what;  // its body shared with the kernel
        const bytes earlier = read_file(host);
        if (!c.shared_with_input) {
            write_settled(kernel, read_file(input()));  // the kernel's blocks its own again
            ASSERT_TRUE(share_start(host, xfs.mount_point / "copy", earlier.size())) << c.what;
        }
        fs::create_directory(out.parent_path());
        write_file(out, {});
        ASSERT_EQ(mount(host.c_str(), out.c_str(), nullptr, MS_BIND, nullptr), 0) << c.what;
        const unmount_later unmount{out};
        sync();
        ASSERT_TRUE(leave_free(xfs.mount_point / "filler", mib)) << c.what;

        const run_result result =
            run(kernel, out,
                c.refused.empty()
                    ? run_options{}
                    : run_options{.environment = shim_environment(kernel, {}, c.refused)});
        EXPECT_EQ(result.status, c.status) << c.what << "\n" << result.out;
        EXPECT_TRUE(read_file(host) == (c.status == 0 ? image : earlier)) << c.what;
        if (c.status == 0) {
            EXPECT_GE(flagged_bytes(host, FIEMAP_EXTENT_SHARED), 5 * mib - block - 4096)
                << c.what << ": the body is not shared with the input";
        }
        if (c.status != 0) {
            EXPECT_TRUE(result.out.ends_with("Error writing the output" + reason(ENOSPC)))
                << c.what << "\n"
                << result.out;
        }
    }
}

// Where no room can be held (fallocate refused), it is counted as the file
// system will take it: ext4 without extents writes over the earlier image's
// own blocks, which count as room; behind FUSE, which maps no blocks, the
// file system behind may write every block anew (XFS, where the earlier
// image shares its blocks with a copy), and none do.
TEST_F(Replace, RoomThatCannotBeHeldIsCountedAsTheFileSystemTakesIt)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount file systems on loop devices";
    }
    put_kernel(5 * mib - 5, 40);  // a 5 MiB image
    {
        const loop_file_system ext4(next_folder(), "ext4", "",
                                    {"-O", "^extent,^64bit,^flex_bg", "-m", "0"});
        if (!ext4.mounted) {
            GTEST_SKIP() << ext4.why_not;
        }
        const fs::path host = ext4.mount_point / "host.img";
        const fs::path out = ext4.mount_point / "out" / "vmlinux.img";
        write_settled(host, input_bytes(4 * mib));  // a new image's last MiB needs room
        fs::create_directory(out.parent_path());
        write_file(out, {});
        ASSERT_EQ(mount(host.c_str(), out.c_str(), nullptr, MS_BIND, nullptr), 0);
        const unmount_later unmount{out};
        sync();
        // The filler's own indirect blocks take about 1 MiB of the 4 left.
        ASSERT_TRUE(leave_free(ext4.mount_point / "filler", 4 * mib));

        const run_result result = run(input(), out);
        EXPECT_EQ(result.status, 0) << "ext4 without extents\n" << result.out;
        EXPECT_TRUE(read_file(host) == image);
    }
}

// Behind FUSE, where btrfs also counts free room for its metadata as free:
// each file system behind a test, so that one the host cannot make is
// skipped alone.
class BehindFuse : public Replace, public ::testing::WithParamInterface<const char*> {};

TEST_P(BehindFuse, RoomThatCannotBeHeldIsCountedAsTheFileSystemTakesIt)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount file systems on loop devices";
    }
    put_kernel(5 * mib - 5, 40);  // a 5 MiB image
    const std::string type = GetParam();
    const loop_file_system behind(next_folder(), type);
    if (!behind.mounted) {
        GTEST_SKIP() << behind.why_not;
    }
    const bindfs_view bindfs(behind.mount_point);
    if (!bindfs.mounted) {
        GTEST_SKIP() << bindfs.why_not;
    }
    const fs::path folder = bindfs.backing / "out";
    fs::create_directory(folder);
    const bytes earlier = input_bytes(5 * mib);
    write_settled(folder / "vmlinux.img", earlier);
    ASSERT_TRUE(share_start(folder / "vmlinux.img", bindfs.backing / "copy", earlier.size()))
        << type << ": " << std::strerror(errno);
    // Written in place: the folder behind the mount is append-only.
    if (!set_inode_flag(folder, FS_APPEND_FL, true)) {
        GTEST_SKIP() << "cannot make a folder append-only here (" << std::strerror(errno) << ")";
    }
    sync();
    const bool filled = leave_free(behind.mount_point / "filler", mib);
    sync();
    const run_result result = run(input(), bindfs.view / "out" / "vmlinux.img");
    const std::vector<std::string> names = listing_behind_fuse(folder);
    set_inode_flag(folder, FS_APPEND_FL, false);
    ASSERT_TRUE(filled) << type;
    EXPECT_EQ(result.status, 1) << type << " behind bindfs\n" << result.out;
    EXPECT_TRUE(result.out.ends_with("Error writing the output" + reason(ENOSPC))) << type << "\n"
                                                                                   << result.out;
    EXPECT_TRUE(read_file(folder / "vmlinux.img") == earlier) << type;
    EXPECT_EQ(names, std::vector<std::string>{"vmlinux.img"}) << type;
}

INSTANTIATE_TEST_SUITE_P(Replace, BehindFuse, ::testing::Values("xfs", "btrfs"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             return std::string(param.param);
                         });

// A quota is no free space: a run that hits one never truncates the earlier
// image, whether the new one would fit the quota once the earlier one is gone
// or not at all. A btrfs quota group holds every user, root too.
TEST_F(Replace, QuotaExceededBesideTheEarlierImageKeepsIt)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount btrfs on a loop device";
    }
    put_kernel(5 * mib - 5, 40);  // a 5 MiB image
    const bytes earlier = input_bytes(4 * mib);
    const struct {
        const char* what;
        const char* limit;
    } cases[] = {
        {"4 MiB used of 6: the image fits only once the earlier one is gone", "6M"},
        {"4 MiB used of 4.5: the image never fits", "4608K"},
    };
    for (const auto& c : cases) {
        const fs::path folder = next_folder();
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

// A compressed extent (btrfs with compress=, Fedora's default) gives back
// less than its length once it is freed, by an amount the file system does
// not report: it is no room to rebuild in place on.
TEST_F(Replace, CompressedEarlierImageIsKeptWhereItsBlocksFreeLessThanItsLength)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount btrfs on a loop device";
    }
    put_kernel(5 * mib - 5, 40);  // a 5 MiB image, which does not compress
    const loop_file_system btrfs(dir, "btrfs", "compress=zstd");
    if (!btrfs.mounted) {
        GTEST_SKIP() << btrfs.why_not;
    }
    const fs::path out = btrfs.mount_point / "out";
    fs::create_directory(out);
    // 8 MiB of text, as an image another tool wrote: a few KiB on disk.
    bytes earlier(8 * mib);
    for (std::size_t at = 0; at < earlier.size(); ++at) {
        earlier[at] = static_cast<std::uint8_t>("an earlier image, compressed\n"[at % 29]);
    }
    write_settled(out / "vmlinux.img", earlier);
    if (flagged_bytes(out / "vmlinux.img", FIEMAP_EXTENT_ENCODED) == 0) {
        GTEST_SKIP() << "btrfs did not compress the earlier image here";
    }
    sync();
    ASSERT_TRUE(leave_free(btrfs.mount_point / "filler", 2 * mib));

    const run_result result = run(input(), out / "vmlinux.img");
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_TRUE(result.out.ends_with("Error writing the output" + reason(ENOSPC))) << result.out;
    EXPECT_TRUE(read_file(out / "vmlinux.img") == earlier) << "the output is not the earlier image";
    EXPECT_EQ(listing(out), std::vector<std::string>{"vmlinux.img"});
}

// Another user's image that the caller may write, in a team folder the
// caller may write: the caller cannot give a new file that owner and group,
// so the image is written in place, and the owner, group, mode, ACL and other
// names stay as they were. The caller's own image is still replaced. The
// cases with an ACL are a test of their own, which a host that sets none skips.
class GivenAway : public Replace, public ::testing::WithParamInterface<bool> {};

TEST_P(GivenAway, ImageTheCallerCannotGiveAwayKeepsItsOwnerGroupAndAcl)
{
    if (const std::string why = why_not_as_user(4002); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const bool with_acl = GetParam();
    put_kernel(2 * block + 300, 40);
    fs::permissions(dir, fs::perms::all);
    fs::permissions(dir / "in", fs::perms::all);
    ASSERT_EQ(chown((dir / "out").c_str(), 0, 5000), 0);
    ASSERT_EQ(chmod((dir / "out").c_str(), 02777), 0);
    const struct {
        const char* what;
        const char* acl;  // setfacl -m on the earlier file
        uid_t owner;
        gid_t group;
        mode_t mode;
        bool replaced;
    } cases[] = {
        {"others may write", "", 4001, 5000, 0662, false},
        {"an ACL names the caller", "u:4002:rw", 4001, 5000, 0600, false},
        {"an ACL denies the caller's group", "u:4002:rw,g:4002:-", 4001, 5000, 0664, false},
        {"the caller's own, in its own group", "", 4002, 4002, 0640, true},
    };
    for (const auto& c : cases) {
        if ((*c.acl != '\0') != with_acl) {
            continue;
        }
        write_file(output(), input_bytes(block + 9));
        ASSERT_EQ(chown(output().c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(output().c_str(), c.mode), 0);
        fs::remove(dir / "other-name.img");
        fs::create_hard_link(output(), dir / "other-name.img");
        if (*c.acl != '\0') {
            const int set = run_tool({"setfacl", "-m", c.acl, output().string()});
            if (set != 0) {
                GTEST_SKIP() << why_no_acl(set, dir);
            }
        }
        const struct stat before = status_of(output());
        const std::string acl = access_acl(output());

        const run_result result = run(input(), output(), {.user = 4002});
        EXPECT_EQ(result.status, 0) << c.what << "\n" << result.out;
        EXPECT_TRUE(read_file(output()) == image) << c.what;
        const struct stat after = status_of(output());
        EXPECT_EQ(after.st_ino != before.st_ino, c.replaced) << c.what;
        EXPECT_EQ(after.st_uid, c.owner) << c.what;
        EXPECT_EQ(after.st_gid, c.group) << c.what;
        EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777)
            << c.what << ": mode " << std::oct << after.st_mode;
        EXPECT_EQ(access_acl(output()), acl) << c.what;
        EXPECT_EQ(read_file(dir / "other-name.img") == image, !c.replaced) << c.what;
        EXPECT_EQ(listing(dir / "out"), std::vector<std::string>{"vmlinux.img"}) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Replace, GivenAway, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "WithAnAcl" : "WithoutAnAcl");
                         });

// What a replaced image keeps of the earlier file's permissions: exactly its
// access ACL, or none where it had none, whatever the folder's default ACL.
class Acl : public Apart {
protected:
    void SetUp() override
    {
        Apart::SetUp();
        put_kernel(2 * block + 300, 40);
        write_file(dir / "probe", {});
        if (const int set = run_tool({"setfacl", "-m", "u:nobody:r", (dir / "probe").string()});
            set != 0) {
            GTEST_SKIP() << why_no_acl(set, dir);
        }
        fs::remove(dir / "probe");
    }

    // The owning group may not read or write; the named user may, and so
    // the mask, which is what the group bits of the mode show.
    static constexpr const char* earlier_acl = "u:nobody:rw,g::-,m::rw,o::-";
    const bytes earlier = input_bytes(block + 9);
};

TEST_F(Acl, ReplacedImageCarriesExactlyTheEarlierAccessAcl)
{
    const struct {
        const char* what;
        const char* acl;             // setfacl -m on the earlier file
        const char* folder_default;  // setfacl -d -m on the folder, once the file is there
    } cases[] = {
        {"an ACL", earlier_acl, ""},
        {"an ACL, in a folder with another default ACL", earlier_acl, "u:daemon:rwx,g::rwx,o::r"},
        {"no ACL, in a folder with a default ACL", "", "u:nobody:rw,g::rw,o::r"},
    };
    int made = 0;
    for (const auto& c : cases) {
        const fs::path folder = dir / ("out" + std::to_string(made++));
        const fs::path target = folder / "vmlinux.img";
        fs::create_directory(folder);
        write_file(target, earlier);
        ASSERT_EQ(chmod(target.c_str(), 0640), 0);
        if (*c.acl != '\0') {
            ASSERT_EQ(run_tool({"setfacl", "-m", c.acl, target.string()}), 0) << c.what;
        }
        if (*c.folder_default != '\0') {
            ASSERT_EQ(run_tool({"setfacl", "-d", "-m", c.folder_default, folder.string()}), 0)
                << c.what;
        }
        const std::string acl = access_acl(target);
        ASSERT_EQ(acl.empty(), *c.acl == '\0') << c.what << ": " << acl;
        const struct stat before = status_of(target);

        const run_result result = run(input(), target);
        EXPECT_EQ(result.status, 0) << c.what << "\n" << result.out;
        EXPECT_EQ(read_file(target), image) << c.what;
        const struct stat after = status_of(target);
        EXPECT_NE(after.st_ino, before.st_ino) << c.what << ": not replaced but rewritten";
        EXPECT_EQ(access_acl(target), acl) << c.what;
        EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777) << c.what;
        EXPECT_EQ(listing(folder), std::vector<std::string>{"vmlinux.img"}) << c.what;
    }
}

TEST_F(Acl, NewOutputInAFolderWithADefaultAclGetsWhatOpenGives)
{
    ASSERT_EQ(run_tool({"setfacl", "-d", "-m", "u:nobody:rw,g::r,o::-", (dir / "out").string()}),
              0);
    const fs::path opened = dir / "out" / "opened";
    write_file(opened, {});  // open(O_CREAT) with 0666, as any program makes a file
    const std::string acl = access_acl(opened);
    ASSERT_NE(acl, "");
    const mode_t mode = status_of(opened).st_mode & 07777;
    fs::remove(opened);

    const run_result result = run(input(), output());
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(read_file(output()), image);
    EXPECT_EQ(access_acl(output()), acl);
    EXPECT_EQ(status_of(output()).st_mode & 07777, mode);
    EXPECT_EQ(listing(dir / "out"), std::vector<std::string>{"vmlinux.img"});
}

// Where no ACL can be set, the mode alone cannot say what the ACL said: it
// gives no one more than the ACL gave, and the owning group no more than its
// own entry within the mask.
TEST_F(Acl, WhereNoAclCanBeSetTheModeIsNoWiderThanTheEarlierPermissions)
{
    const struct {
        const char* acl;
        mode_t widest;
    } cases[] = {
        {earlier_acl, 0600},                    // the mask alone would give the group rw
        {"u:nobody:rw,g::rw,m::r,o::-", 0640},  // the group's entry alone would give it rw
    };
    for (const auto& c : cases) {
        write_file(output(), earlier);
        ASSERT_EQ(chmod(output().c_str(), 0640), 0);
        ASSERT_EQ(run_tool({"setfacl", "-m", c.acl, output().string()}), 0) << c.acl;

        const run_result result =
            run(input(), output(), {.environment = shim_environment(input(), {}, "fsetxattr")});
        EXPECT_EQ(result.status, 0) << c.acl << "\n" << result.out;
        EXPECT_EQ(read_file(output()), image) << c.acl;
        EXPECT_EQ(access_acl(output()), "") << c.acl;
        const mode_t mode = status_of(output()).st_mode & 07777;
        EXPECT_EQ(mode & ~c.widest, 0U) << c.acl << ": mode " << std::oct << mode;
        EXPECT_EQ(listing(dir / "out"), std::vector<std::string>{"vmlinux.img"}) << c.acl;
    }
}

// An ACL that fails to be written (a disk error, no room for its block, a
// quota) is no file system without ACLs: narrowing the mode instead would
// take access from the users the ACL names. The run fails, and the earlier
// image stays with its ACL.
TEST_F(Acl, FailedAclWriteKeepsTheEarlierImageAndItsAcl)
{
    for (const auto& [action, error] :
         {std::pair{"EIO", EIO}, std::pair{"ENOSPC", ENOSPC}, std::pair{"EDQUOT", EDQUOT}}) {
        write_file(output(), earlier);
        ASSERT_EQ(chmod(output().c_str(), 0640), 0);
        ASSERT_EQ(run_tool({"setfacl", "-m", earlier_acl, output().string()}), 0);
        const std::string acl = access_acl(output());
        const fault aimed{.side = "output", .action = action, .call = "fsetxattr"};
        const run_result result =
            run(input(), output(), {.environment = shim_environment(input(), aimed)});
        expect_fired(result, aimed, action);
        EXPECT_EQ(result.status, 1) << action << "\n" << result.out;
        EXPECT_TRUE(result.out.ends_with("Error writing the output" + reason(error)))
            << action << "\n"
            << result.out;
        EXPECT_EQ(read_file(output()), earlier) << action;
        EXPECT_EQ(access_acl(output()), acl) << action;
        EXPECT_EQ(listing(dir / "out"), std::vector<std::string>{"vmlinux.img"}) << action;
    }
}

// A file bind-mounted onto the output path, as into a container, cannot be
// replaced: it is written in place, and stays mounted. Before Linux 5.8 the
// kernel does not say that a file is the root of a mount: the file's mount
// and its folder's are compared, or failing that, their file systems.
TEST_F(Apart, MountedFileIsWrittenInPlaceAndStaysMounted)
{
    put_kernel(2 * block + 300, 40);
    const bytes earlier = input_bytes(block + 9);
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directory(elsewhere);
    if (mount("tmpfs", elsewhere.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a file system here (" << std::strerror(errno)
                     << "); this test needs root";
    }
    const unmount_later unmount_elsewhere{elsewhere};
    write_file(output(), {});  // a bind mount needs a file to stand on
    fs::create_directory(dir / "links");
    fs::create_symlink(output(), dir / "links" / "vmlinux.img");
    const struct {
        const char* what;
        const char* kernel;
        const char* refuse;
        fs::path host;
        bool found;  // as a mount point, and so written in place
    } cases[] = {
        {"this kernel", "", "", dir / "host.img", true},
        {"Linux 4.18", "4.18", "", dir / "host.img", true},
        {"Linux 4.18 without file handles, from another file system", "4.18", "name_to_handle_at",
         elsewhere / "host.img", true},
        // Nothing tells it from a file of its own then: the rename over it
        // fails, and it keeps its bytes.
        {"Linux 4.18 without file handles, from the same file system", "4.18", "name_to_handle_at",
         dir / "host.img", false},
    };
    for (const auto& c : cases) {
        write_file(c.host, earlier);
        ASSERT_EQ(mount(c.host.c_str(), output().c_str(), nullptr, MS_BIND, nullptr), 0)
            << c.what << ": " << std::strerror(errno);
        const unmount_later unmount{output()};
        const ino_t host_inode = status_of(c.host).st_ino;
        run_options options{.environment = shim_environment(input(), std::nullopt, c.refuse)};
        options.environment.push_back(std::string("FAULT_KERNEL=") + c.kernel);
        for (const fs::path& path : {output(), dir / "links" / "vmlinux.img"}) {
            const std::string what = c.what + (", " + path.string());
            write_file(c.host, earlier);
            const run_result result = run(input(), path, options);
            if (c.found) {
                EXPECT_EQ(result.status, 0) << what << "\n" << result.out;
                EXPECT_TRUE(read_file(c.host) == image) << what;
            } else {
                EXPECT_EQ(result.status, 1) << what;
                EXPECT_TRUE(result.out.ends_with("Error writing the output" + reason(EBUSY)))
                    << what << "\n"
                    << result.out;
                EXPECT_TRUE(read_file(c.host) == earlier) << what;
            }
            EXPECT_EQ(status_of(c.host).st_ino, host_inode) << what;
            EXPECT_EQ(status_of(output()).st_ino, host_inode) << what << ": no longer mounted";
            EXPECT_EQ(listing(dir / "out"), std::vector<std::string>{"vmlinux.img"}) << what;
        }
    }

    const fs::path host = dir / "host.img";
    ASSERT_EQ(mount(host.c_str(), output().c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    const unmount_later unmount{output()};
    // Written in place, it loses its bytes before the first write: a
    // file-size limit that would stop the image is found before that.
    write_file(host, earlier);
    const run_result limited = run(input(), output(), {.file_size_limit = block});
    EXPECT_EQ(limited.status, 1) << limited.out;
    EXPECT_TRUE(limited.out.ends_with("Error writing the output" + reason(EFBIG))) << limited.out;
    EXPECT_TRUE(read_file(host) == earlier) << "the mounted file lost its earlier bytes";
}

}  // namespace
