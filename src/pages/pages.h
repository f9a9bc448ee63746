// SPDX-License-Identifier: MIT

// The earlier image's cached pages. Rebuilding keeps the earlier image whole
// until the new one is in place, so for a while both are in the page cache.
// The new image's pages then come from memory the system has not touched for
// a while; on a virtual machine that hands free memory back to its host, each
// such page is a fault to the host, and a 1 GiB rebuild took several times as
// long as cp's, which truncates the earlier image first and reuses its pages.
// Instead, as the body is copied, the earlier image's pages are handed back
// once they are clean (on disk, so the image stays whole), piece by piece, for
// the next piece of the new image to reuse; dirty ones are written back a
// little ahead of the copy first.
#pragma once

#include <cstdint>

#include <sys/stat.h>

// The new image's body is copied in pieces of this length, each after the
// earlier image's pages before it have been handed back.
constexpr std::uint64_t copy_piece = std::uint64_t{8} << 20;

struct earlier_pages {
    int fd = -1;                     // the earlier image; -1: nothing to hand back
    std::uint64_t end = 0;           // its length
    std::uint64_t body_end = 0;      // where the new image's body ends
    std::uint64_t handed_back = 0;   // the pages before this are handed back
    std::uint64_t written_back = 0;  // writeback is started up to here
    bool writing_back = true;        // false once writeback fell behind the copy
};

// The earlier image's pages, where they are freed once the image is replaced
// (its only link is the output's name) and the kernel reports its page cache
// (Linux 6.5), for a body that ends at body_end.
earlier_pages pages_to_hand_back(int existing, const struct stat& earlier, std::uint64_t body_end);

// Before the new image is written up to `upto`: hands back the earlier
// image's clean pages up to there, and starts writing back those the copy
// will reach next. It never waits for the disk: where writeback falls behind
// the copy, it stops, and what is left is freed with the earlier image.
void hand_back_up_to(earlier_pages& pages, std::uint64_t upto);
