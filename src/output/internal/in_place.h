// SPDX-License-Identifier: MIT

// The output written in place, where it cannot be replaced. What such a run
// promises:
// - Until its first byte, the earlier file is as it was, byte for byte, under
//   the same inode: the input, the first block, the file-size limit, room for
//   the image and the run's lines are all tried before it. Room is held, not
//   counted: reserved on the file itself, its own blocks kept for the image
//   and its shared ones made its own. A run that gives up before the first
//   byte, or a signal then, gives back what the reservation took past the
//   file's end and puts its modification time back.
// - From its first byte, the earlier file is given up: a failure, or a signal
//   the run can catch, leaves no part of an image. The file is emptied, and
//   removed where its folder allows. Only SIGKILL and a power loss can leave a part.
// - A regular file is locked (an open file description lock) from before its
//   first byte until it is closed, and written only while its name still
//   leads to it: runs at once write it one after the other, and each leaves
//   its image whole.
// - A power loss part-way cannot keep the earlier bytes, but what it leaves
//   never passes as an image: a regular file's first block is written first
//   with its size fields holding 0, and made durable before the body; the
//   stamped first block is written last, once the body is durable.
// It is overwritten from its start and cut to the padded length at the end.
#pragma once

#ifndef PADSTAMP_OUTPUT_MODULE
#error "the output module's own header: outside it, include output/output.h"
#endif

#include "body/body.h"
#include "descriptor.h"
#include "output/output.h"
#include "room.h"

#include <climits>
#include <cstdint>

#include <sys/stat.h>

class in_place_output {
public:
    // The earlier regular file at folder/name, opened without changing it
    // (`earlier_file`), locked and known to be still under its name (ESTALE
    // where it is not). Written in place only because there was room for one
    // image, not two, it must have no other name that must keep its bytes
    // (ENOSPC otherwise).
    bool open_existing(int folder, const char* name, descriptor earlier_file,
                       std::uint64_t image_length, bool room_for_one);
    // A new file made under the name at once, exclusively (ESTALE where one
    // came since the name was looked at), locked, given up from the start.
    bool open_new(int folder, const char* name, std::uint64_t image_length);
    // A new file in a folder that keeps every name: made at the first byte.
    void open_at_first_byte(int folder, const char* name, std::uint64_t image_length);
    // By the path: a device or a FIFO as it is, or a regular file without a
    // name in a folder (a mount point, /proc/self/fd/N of a deleted file),
    // locked. `located` is what the path led to when it was looked at.
    bool open_by_path(const char* path, const struct stat& located, bool regular,
                      std::uint64_t image_length);

    // The output as the caller named it, for what the run says of it.
    void shown_as(const char* name) { shown_name_ = name; }
    int fd() const { return fd_.get(); }
    // Made at its first byte, by its name: opened then, not now.
    bool made_at_first_byte() const { return stage_ == stage::to_make; }
    // Before the first byte: the file-size limit, and room for the image's
    // first `room_length` bytes, those that take blocks.
    bool prepare(const body_source& input, std::uint64_t room_length);
    // At the first byte: the earlier file gives way to the image only now (a
    // new one whose folder would keep its name is made only now), and the
    // body's blocks are shared with the input where they can be. Then the
    // first block is written: a regular file's with its size fields 0.
    bool begin(const image_source& image, image_body& body);
    // Once the body is written: made durable, then a regular file's stamped
    // first block written, from the input's first block read again into the
    // block buffer, and made durable too.
    body_fault finish(const image_source& image);
    // Closes it; an incomplete regular one, or one whose close reports a
    // failed write, is given up. False with errno set where it is not whole.
    bool close(bool complete);

private:
    // Where the file is in its life; what a failure or a signal undoes follows from it.
    enum class stage {
        unlocked,             // a device, a FIFO: written as it is, nothing to undo
        to_make,              // a new file not made yet: nothing to undo
        locked,               // the earlier bytes as they were
        reserved,             // room reserved on it: given back on failure
        given_up_on_failure,  // from its first byte, or made new: emptied and removed on failure
        closed,
    };

    bool lock();
    bool still_under_its_name() const;
    bool make_new_file();
    bool take_over_file();
    void give_up_from_here();
    bool write_neutral_first_block(const image_source& image);
    body_fault write_stamped_first_block(const image_source& image);

    descriptor fd_;
    int folder_ = -1;  // borrowed from the located output; -1 where no name leads to it
    char name_[NAME_MAX + 1] = {};
    const char* shown_name_ = "";
    // The file's status once opened, then once locked: as it was before the
    // run changed it, which a reservation given back restores.
    struct stat status_ {};
    std::uint64_t image_length_ = 0;
    bool room_for_one_ = false;
    stage stage_ = stage::closed;
    // The first block as written before the body, size fields 0: its hash,
    // to know that the input's first block read again is the one stamped.
    bool neutral_first_block_ = false;
    std::uint64_t neutral_hash_ = 0;
    // The name was made for this image, here or by a run it took over from:
    // it survives a power loss only once the folder is synced too.
    bool name_made_ = false;
};
