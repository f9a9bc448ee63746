// SPDX-License-Identifier: MIT

#include "pages/pages.h"

#include "new_calls.h"

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Page cache statistics of a file (Linux 6.5).
struct cachestat_range {
    std::uint64_t offset;
    std::uint64_t length;  // 0: to the end
};
struct cachestat {
    std::uint64_t cached;
    std::uint64_t dirty;
    std::uint64_t writeback;
    std::uint64_t evicted;
    std::uint64_t recently_evicted;
};

// Writeback is started at most this far ahead of the pages handed back, so
// that a slow disk never has more of the earlier image queued than this.
constexpr std::uint64_t ahead = std::uint64_t{32} << 20;
// The copy this far past the first page not yet clean: the disk is slower
// than the copy, and writing back more would only cost it time.
constexpr std::uint64_t lag_limit = std::uint64_t{64} << 20;

bool page_stats(int fd, std::uint64_t offset, std::uint64_t length, cachestat& stats)
{
    cachestat_range range{offset, length};
    return syscall(SYS_cachestat, fd, &range, &stats, 0) == 0;
}

// Clean pieces only: on dirty ones POSIX_FADV_DONTNEED would start their
// writeback itself, the whole range at once, and still fail to drop them.
void hand_back_clean_pieces(earlier_pages& pages, std::uint64_t upto)
{
    const std::uint64_t end = std::min(upto, pages.end);
    while (pages.handed_back < end) {
        const std::uint64_t length = std::min(copy_piece, end - pages.handed_back);
        cachestat stats{};
        if (!page_stats(pages.fd, pages.handed_back, length, stats) || stats.dirty != 0 ||
            stats.writeback != 0) {
            return;
        }
        if (stats.cached != 0) {
            posix_fadvise(pages.fd, static_cast<off_t>(pages.handed_back),
                          static_cast<off_t>(length), POSIX_FADV_DONTNEED);
        }
        pages.handed_back += length;
    }
}

// Starts writeback without waiting for it; the image reaches the disk no
// differently than it would have once the kernel wrote it back by itself.
// Only as much as the rest of the copy can reuse: the earlier image is freed
// after the new one is in place, and waits for its writeback then.
void write_back_ahead(earlier_pages& pages, std::uint64_t upto)
{
    const std::uint64_t still_to_copy = pages.body_end - std::min(upto, pages.body_end);
    const std::uint64_t until =
        std::min(pages.end, pages.handed_back + std::min(ahead, still_to_copy));
    while (pages.written_back < until) {
        const std::uint64_t length = std::min(copy_piece, until - pages.written_back);
        if (sync_file_range(pages.fd, static_cast<off_t>(pages.written_back),
                            static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE) != 0) {
            pages.writing_back = false;
            return;
        }
        pages.written_back += length;
    }
}

}  // namespace

earlier_pages pages_to_hand_back(int existing, const struct stat& earlier, std::uint64_t body_end)
{
    earlier_pages pages;
    cachestat stats{};
    // One page is enough to learn whether the kernel reports the page cache;
    // the whole file would cost a walk over all its pages.
    if (existing >= 0 && S_ISREG(earlier.st_mode) && earlier.st_nlink == 1 &&
        page_stats(existing, 0, 1, stats)) {
        pages.fd = existing;
        pages.end = static_cast<std::uint64_t>(earlier.st_size);
        pages.body_end = body_end;
    }
    return pages;
}

void hand_back_up_to(earlier_pages& pages, std::uint64_t upto)
{
    if (pages.fd < 0) {
        return;
    }
    hand_back_clean_pieces(pages, upto);
    if (upto - std::min(upto, pages.handed_back) > lag_limit) {
        pages.writing_back = false;
    }
    if (pages.writing_back) {
        write_back_ahead(pages, upto);
    } else if (pages.handed_back >= pages.written_back) {
        pages.fd = -1;  // all that was written back is handed back: nothing more to come
    }
}
