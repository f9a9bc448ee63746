// SPDX-License-Identifier: MIT

// The earlier image's pages, handed back on a real file in the temporary
// folder as a rebuild's copy reaches them.
#include "new_calls.h"
#include "pages/pages.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// The kernel counts cached pages of its own size: 4 KiB, 16 KiB or 64 KiB.
std::uint64_t page_count(std::uint64_t length)
{
    return length / static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

struct page_counts {
    std::uint64_t cached = 0;
    std::uint64_t dirty = 0;
    // Dropped by the kernel on its own, as it reclaims memory: each such
    // page leaves a shadow entry, which a page handed back does not.
    std::uint64_t evicted = 0;
};

// The kernel's own count (cachestat) for a range of the file; false where
// it does not report one.
bool count_pages(int fd, std::uint64_t offset, std::uint64_t length, page_counts& counts)
{
    struct {
        std::uint64_t offset, length;
    } range{offset, length};
    struct {
        std::uint64_t cached, dirty, writeback, evicted, recently_evicted;
    } stats{};
    if (syscall(SYS_cachestat, fd, &range, &stats, 0) != 0) {
        return false;
    }
    counts = {stats.cached, stats.dirty, stats.evicted};
    return true;
}

page_counts pages_in(int fd, std::uint64_t offset, std::uint64_t length)
{
    page_counts counts;
    EXPECT_TRUE(count_pages(fd, offset, length, counts));
    return counts;
}

// The pages of a range that were not handed back. Whether the kernel keeps
// them cached is up to it and to what else the host runs: one it reclaimed
// counts as kept, since the run had no say in it.
std::uint64_t kept(int fd, std::uint64_t offset, std::uint64_t length)
{
    const page_counts counts = pages_in(fd, offset, length);
    return counts.cached + counts.evicted;
}

class Pages : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "padstamp-pages.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        struct statfs kind {};
        ASSERT_EQ(statfs(dir.c_str(), &kind), 0);
        if (kind.f_type == TMPFS_MAGIC) {
            GTEST_SKIP() << "the temporary folder is on tmpfs, whose pages are never written back";
        }
        const std::vector<std::uint8_t> piece(mib, 0x5a);
        fd = open((dir / "vmlinux.img").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        for (std::uint64_t at = 0; at < length; at += mib) {
            ASSERT_EQ(write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        }
        page_counts counts;
        if (!count_pages(fd, 0, 0, counts) && errno == ENOSYS) {
            GTEST_SKIP() << "the page cache is not reported here (cachestat: a kernel before 6.5, "
                            "or qemu-user, which does not pass the call on)";
        }
    }

    void TearDown() override
    {
        if (fd >= 0) {
            close(fd);
        }
        fs::remove_all(dir);
    }

    earlier_pages pages_of_image() const
    {
        struct stat status {};
        EXPECT_EQ(fstat(fd, &status), 0);
        return pages_to_hand_back(fd, status, length);
    }

    const std::uint64_t length = 48 * mib;
    fs::path dir;
    int fd = -1;
};

TEST_F(Pages, CleanPagesAreHandedBackAsFarAsTheCopyHasGone)
{
    ASSERT_EQ(fdatasync(fd), 0);
    earlier_pages pages = pages_of_image();
    hand_back_up_to(pages, 16 * mib);
    EXPECT_EQ(pages_in(fd, 0, 16 * mib).cached, 0U);
    EXPECT_EQ(kept(fd, 16 * mib, length - 16 * mib), page_count(length - 16 * mib));
}

TEST_F(Pages, DirtyPagesAreWrittenBackAheadOfTheCopyThenHandedBack)
{
    earlier_pages pages = pages_of_image();
    hand_back_up_to(pages, 8 * mib);
    // Their writeback has started ahead of the copy, and none past the copy
    // is handed back. The kernel may have written some back on its own
    // before, busy with other files' dirty pages too: those were clean, and
    // handing them back was right.
    EXPECT_EQ(pages_in(fd, 0, 16 * mib).dirty, 0U);
    EXPECT_EQ(kept(fd, 8 * mib, length - 8 * mib), page_count(length - 8 * mib));

    ASSERT_EQ(fdatasync(fd), 0);  // as the disk finishes them while the copy goes on
    hand_back_up_to(pages, 16 * mib);
    EXPECT_EQ(pages_in(fd, 0, 16 * mib).cached, 0U);
    EXPECT_EQ(kept(fd, 16 * mib, length - 16 * mib), page_count(length - 16 * mib));
}

TEST_F(Pages, AnImageThatOutlivesTheRebuildKeepsItsPages)
{
    // Another link keeps the earlier image after the output's name is replaced.
    ASSERT_EQ(link((dir / "vmlinux.img").c_str(), (dir / "vmlinux.bak").c_str()), 0);
    ASSERT_EQ(fdatasync(fd), 0);
    earlier_pages pages = pages_of_image();
    hand_back_up_to(pages, 16 * mib);
    EXPECT_EQ(kept(fd, 0, length), page_count(length));
}

}  // namespace
